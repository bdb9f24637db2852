/*
 * Appends a text piece by piece to one MarkdownView and checks after each piece that the view
 * shows the same lines as a full render of the text so far. The view lives through all steps, so
 * whatever it keeps between appends is put to the test. WholeRender supplies the expected lines
 * for the steps before the last, and first_difference() words the first mismatch, which ends the
 * check. An empty result means that every step agreed.
 */
#include "tui/testing/markdown_stream_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "tui/markdown/blocks.h"
#include "tui/markdown/renderer.h"
#include "tui/widgets/markdown_view.h"

namespace mrn::tui {

namespace {

// `s` quoted, with control characters and bytes of broken UTF-8 visible.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        // Where char is signed, the bytes of "é" would be negative, count as below 0x20 and be
        // escaped instead of copied.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || c == '"' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The first difference between the lines a view shows and the full render,
// or nothing.
std::optional<std::string> first_difference(const Lines& shown, const Lines& full) {
    // Common lines are compared first, so a changed line is reported ahead of a differing line
    // count.
    const size_t n = std::min(shown.size(), full.size());
    for (size_t i = 0; i < n; ++i) {
        if (shown[i] == full[i]) {
            continue;
        }
        std::string what = "line " + std::to_string(i) + ": the view shows " + quoted(shown[i].plain()) +
                           ", the full render " + quoted(full[i].plain());
        if (shown[i].plain() == full[i].plain()) {
            what += " (same text, other styles or spans)";
        }
        return what;
    }
    if (shown.size() != full.size()) {
        const bool more = shown.size() > full.size();
        return "the view shows " + std::to_string(shown.size()) + " lines, the full render " +
               std::to_string(full.size()) + "; first extra line " + std::to_string(n) + " " +
               quoted((more ? shown : full)[n].plain()) + (more ? " (only in the view)" : " (missing in the view)");
    }
    return std::nullopt;
}

// render_markdown() of growing texts, each block's lines remembered by its
// text and width: the blocks before the last rarely change from one step to
// the next, and rendering them all again made every check quadratic.
class WholeRender {
public:
    explicit WholeRender(const MarkdownTheme& theme) : theme_(theme) {}

    Lines operator()(std::string_view raw, int width) {
        // The block offsets below count bytes of this converted copy, not of `raw`, whose line
        // ends may be longer.
        const std::string text = with_lf_line_ends(raw);
        Lines out;
        const std::vector<size_t> starts = block_starts(text);
        for (size_t i = 0; i < starts.size(); ++i) {
            const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
            const Lines& piece = block(std::string_view(text).substr(starts[i], end - starts[i]), width);
            // A block without lines must not add a separator either: blocks of 2, 0 and 3 lines
            // give 2 + 1 + 3 = 6 lines.
            if (piece.empty()) continue;
            if (!out.empty()) out.emplace_back();
            out.insert(out.end(), piece.begin(), piece.end());
        }
        return out;
    }

private:
    const Lines& block(std::string_view text, int width) {
        // The key owns its text because `text` points into a string local to the caller, while the
        // entry outlives that call.
        auto key = std::make_pair(std::string(text), width);
        auto it = blocks_.find(key);
        if (it == blocks_.end()) it = blocks_.emplace(std::move(key), render_markdown_piece(text, width, theme_)).first;
        // The reference stays valid when later blocks are added, since a std::map does not move
        // its entries.
        return it->second;
    }

    // The theme is not part of the key, so it must not change while blocks_ holds lines.
    MarkdownTheme theme_;
    std::map<std::pair<std::string, int>, Lines> blocks_;
};

}  // namespace

std::optional<std::string> markdown_stream_mismatch(std::string_view text, const std::vector<size_t>& cuts,
                                                    const std::vector<int>& widths) {
    // Turns the cuts into rising end offsets: for 10 bytes, cuts 7, 0, 3, 7, 12 become 3, 7, 10.
    // The text size is added last, so even an empty text gets one step.
    std::vector<size_t> ends;
    for (const size_t cut : cuts) {
        if (cut > 0 && cut < text.size()) {
            ends.push_back(cut);
        }
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    ends.push_back(text.size());

    const MarkdownTheme theme = MarkdownTheme::for_dark(true);
    WholeRender whole(theme);
    MarkdownView view;
    size_t from = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
        const size_t to = ends[k];
        // Widths are taken in turn, so 80 and 40 give 80, 40, 80 and the view also has to lay out
        // its earlier text anew. Values below 1 become 1.
        const int width = widths.empty() ? 80 : std::max(1, widths[k % widths.size()]);
        view.append(text.substr(from, to - from));
        const std::string_view so_far = text.substr(0, to);
        // (The last step against render_markdown() itself.)
        const Lines full = k + 1 == ends.size() ? render_markdown(so_far, width, theme) : whole(so_far, width);
        if (auto diff = first_difference(view.lines(width), full)) {
            return "after appending bytes " + std::to_string(from) + ".." + std::to_string(to) + " of " +
                   std::to_string(text.size()) + " (piece " + std::to_string(k) + ") at width " +
                   std::to_string(width) + ": " + *diff;
        }
        from = to;
    }
    return std::nullopt;
}

std::optional<std::string> markdown_stream_mismatch(std::string_view text, const std::vector<size_t>& cuts, int width) {
    return markdown_stream_mismatch(text, cuts, std::vector<int>{width});
}

}  // namespace mrn::tui
