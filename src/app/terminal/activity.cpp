/*
 * Stateless, independent helpers that flatten and cut text to a width in cells, read an exit code
 * out of a status line and shorten a duration.
 */
#include "app/terminal/activity.h"

#include <charconv>

#include "core/text.h"
#include "tui/text/width.h"

namespace mrn::app {

std::string one_row(std::string_view text, int cells) {
    std::string flat = core::drop_controls(core::strip(text));
    for (char& c : flat) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    if (tui::display_width(flat) <= cells) return flat;
    std::string out;
    int used = 0;
    size_t p = 0;
    while (p < flat.size()) {
        const auto cl = tui::next_cluster(flat, p);
        // One cell stays reserved for the ellipsis: with `cells` 10, clusters are taken while
        // their widths add up to at most 9, and a wide character that would pass that is left out
        // whole.
        if (used + cl.width > cells - 1) break;
        out.append(flat, p, cl.end - p);
        used += cl.width;
        p = cl.end;
    }
    return out + "…";
}

std::optional<int> exit_code_in_status(std::string_view chunk) {
    chunk = core::strip(chunk);
    for (std::string_view prefix : {std::string_view("[命令完成] 退出码: "), std::string_view("[命令失败] 退出码: ")}) {
        if (chunk.substr(0, prefix.size()) != prefix) continue;
        const std::string_view number = chunk.substr(prefix.size());
        int code = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), code);
        // The number must fill the rest of the chunk, so trailing text or a value too large for
        // int gives no code.
        if (ec == std::errc() && end == number.data() + number.size()) return code;
    }
    return std::nullopt;
}

std::string format_elapsed(std::chrono::steady_clock::duration elapsed) {
    const auto s = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m" + two(s % 60) + "s";
    // Seconds are dropped from one hour on: 3725 s gives "1h02m".
    return std::to_string(s / 3600) + "h" + two(s / 60 % 60) + "m";
}

}  // namespace mrn::app
