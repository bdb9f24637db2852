// SPDX-License-Identifier: Apache-2.0
// A program's output as the window shows it: any bytes, cut into pieces as
// pipes deliver them, pass OutputFilter and TerminalLines without a crash;
// what the filter lets through holds no escape sequence but SGR, erase in
// line and column in the forms it writes and no control but LF, CR, tab and
// backspace, whatever the cuts; the lines played from it hold no control but tabs and are the same
// whatever the cuts; the plain text for the model holds none but LF and tab.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_text.h"
#include "core/text.h"

namespace {

using namespace mrn::core;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: %s\n", what, escape_controls(text).c_str());
    std::abort();
}

bool c1_at(std::string_view s, size_t i) {
    return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// What the filter gave: SGR as "ESC [ digits and ';' m", the line controls.
void check_filtered(std::string_view s) {
    if (utf8_error_offset(s)) fail("filtered text is not UTF-8", s);
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x1b) {
            if (i + 1 >= s.size() || s[i + 1] != '[') fail("an escape that is no CSI got through", s);
            size_t j = i + 2;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
            if (j >= s.size() || (s[j] != 'm' && s[j] != 'K' && s[j] != 'G')) {
                fail("a CSI that is no SGR, erase or column got through", s);
            }
            if (s[j] != 'm' && s.substr(i + 2, j - i - 2).find(';') != std::string_view::npos) {
                fail("an erase or column with more than one number got through", s);
            }
            i = j;
        } else if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\b') || c == 0x7f || c1_at(s, i)) {
            fail("a control got through", s);
        }
    }
}

void check_clean(std::string_view s, bool line_feeds) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t' && !(line_feeds && c == '\n')) || c == 0x7f || c1_at(s, i)) {
            fail("a control in the text shown", s);
        }
    }
}

struct Played {
    std::vector<TextLine> lines;
    TextLine open;
    bool operator==(const Played&) const = default;
};

Played play(std::string_view text, const std::vector<size_t>& cuts) {
    OutputFilter filter;
    TerminalLines lines;
    Played out;
    size_t at = 0;
    for (size_t k = 0; at < text.size(); ++k) {
        const size_t n = cuts.empty() ? text.size() : std::max<size_t>(1, cuts[k % cuts.size()]);
        const std::string piece = filter.feed(text.substr(at, n));
        at += n;
        check_filtered(piece);
        lines.write(piece);
        if (!lines.attrs().is_default()) fail("a piece ends with its colours on", piece);
    }
    out.lines = lines.take_finished();
    out.open = lines.open_line();
    for (const auto& line : out.lines)
        for (const auto& run : line) check_clean(run.text, false);
    for (const auto& run : out.open) check_clean(run.text, false);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first bytes give the piece lengths (up to four), the rest is the
    // output.
    std::vector<size_t> cuts;
    size_t skip = 0;
    if (size > 0) {
        const size_t count = data[0] % 5;
        for (size_t i = 1; i <= count && i < size; ++i) cuts.push_back(data[i] % 64 + 1);
        skip = std::min(size, count + 1);
    }
    const std::string text =
        decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + skip, size - skip));
    const Played whole = play(text, {});
    const Played pieces = play(text, cuts);
    if (!(whole == pieces)) fail("the cuts changed what shows", text);
    check_clean(terminal_plain_text(text), true);
    return 0;
}
