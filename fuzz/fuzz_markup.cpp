// SPDX-License-Identifier: Apache-2.0
// Inline markup ("[bold red]x[/]"): any text parses or fails with
// MarkupError, and any text passed through escape_markup() shows exactly as
// the same text would as plain lines.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tui/text/markup.h"

namespace {

using namespace mrn::tui;

std::string joined(const Lines& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line.plain();
        out += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)parse_markup(text);
    } catch (const MarkupError&) {}
    const std::string escaped = escape_markup(text);
    Lines shown;
    try {
        shown = parse_markup(escaped);
    } catch (const MarkupError& e) {
        std::fprintf(stderr, "escaped text does not parse: %s\n", e.what());
        std::abort();
    }
    const std::string want = joined(plain_lines(text));
    const std::string got = joined(shown);
    if (got != want) {
        std::fprintf(stderr, "escaped text shows as\n%s\ninstead of\n%s\n", got.c_str(), want.c_str());
        std::abort();
    }
    return 0;
}
