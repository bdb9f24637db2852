/*
 * Lets an external editor change the input by way of a temporary file. edit_in_editor() writes the
 * text, has the supplied runner execute a shell script that opens the file, and reads it back only
 * after exit code 0. A failed step returns early with `problem` set and no text, while a
 * cancellation is rethrown.
 */
#include "app/terminal/editor_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/terminal/output_widgets.h"
#include "core/async.h"
#include "core/failure.h"
#include "tool/shell_session.h"

namespace mrn::app {

namespace {

// Removes the file however the edit ends.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, since its meaning would depend on the working directory.
    if (dir && *dir == '/' && std::filesystem::is_directory(dir)) {
        return dir;
    }
    return "/tmp";
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // write() may take fewer bytes than offered, so the loop drops what was written and sends
        // the rest; an interrupted call is repeated.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string text_for_editor(std::string_view input) {
    std::string text = CommandInput::with_line_breaks(input);
    if (!text.empty()) {
        text += '\n';
    }
    return text;
}

std::string editor_script(std::string_view path) {
    // The shell picks the editor and splits it into words ("code --wait").
    std::string quoted = "'";
    for (const char c : path) {
        // A single quote closes the quoted string, adds an escaped quote and opens it again: a'b
        // becomes 'a'\''b'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return "${VISUAL:-${EDITOR:-vi}} " + quoted + "'";
}

asio::awaitable<EditorResult> edit_in_editor(std::string input, const tool::ShellSession& shell, EditorRunner run) {
    EditorResult result;
    TempFile file;
    std::string pattern = temp_directory() + "/mrn-edit-XXXXXX.txt";
    // mkstemps makes the file with mode 0600, the user's own.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) {
        result.problem = "无法创建临时文件: " + std::string(std::strerror(errno));
        co_return result;
    }
    file.path = pattern;
    const bool written = write_all(fd, text_for_editor(input));
    ::close(fd);
    if (!written) {
        result.problem = "无法写入临时文件";
        co_return result;
    }
    const auto prepared = shell.prepare(editor_script(file.path), false);
    auto ran = co_await core::capture(run(prepared.script(), prepared.context()));
    if (!ran.ok()) {
        if (ran.cancelled()) {
            std::rethrow_exception(ran.error);
        }
        result.problem = core::describe(ran.error);
        co_return result;
    }
    if (*ran.value != 0) {
        result.problem = "编辑器以退出码 " + std::to_string(*ran.value) + " 结束，输入未改变";
        co_return result;
    }
    std::ifstream in(file.path, std::ios::binary);
    if (!in) {
        result.problem = "无法读回临时文件";
        co_return result;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Taken as read: a final line feed, such as the one text_for_editor() adds, is not removed
    // here.
    result.text = content.str();
    co_return result;
}

}  // namespace mrn::app
