#pragma once

// Composing the input line in the user's editor (ctrl+x ctrl+e, as in
// bash): the line goes into a private temporary file, the editor ($VISUAL,
// else $EDITOR, else vi, as the lines' shell session has them) runs on it
// with the terminal, and what was saved comes back.

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"

namespace mrn::tool {
class ShellSession;
}

namespace mrn::app {

// Runs `script` (in `context`) with the terminal and gives its exit status.
using EditorRunner = std::function<asio::awaitable<int>(std::string script, core::ShellContext context)>;

// The input line as the editor gets it: each marked line break a line feed,
// and a line feed at the end.
std::string text_for_editor(std::string_view input);

// The script that opens the editor on `path`.
std::string editor_script(std::string_view path);

// What came back from the editor, or why nothing did.
struct EditorResult {
    std::optional<std::string> text;
    std::string problem;
};

// Writes `input` to a new file of mode 0600 in the temporary directory,
// runs the editor on it through `run` in `shell`'s directory and
// environment, reads it back and removes it. No text when the editor ended
// with a status other than 0 or the file could not be read back.
asio::awaitable<EditorResult> edit_in_editor(std::string input, const tool::ShellSession& shell, EditorRunner run);

}  // namespace mrn::app
