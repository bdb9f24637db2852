/*
 * Turns the difference between two cell buffers into one string of terminal output. The loop goes
 * row by row, skips unchanged cells and tracks the cursor, style and link the terminal has by
 * then, so that a sequence is sent only when one of them must change. This tracking starts afresh
 * in each call, which is why a frame ends by closing its link and resetting its style. prev must
 * match what the screen really shows, or stale cells remain.
 */
#include "tui/render/renderer.h"

namespace mrn::tui {

std::string Renderer::frame(const CellBuffer* prev, const CellBuffer& next,
                            std::optional<std::pair<int, int>> cursor) const {
    std::string out;
    bool full = prev == nullptr || prev->size() != next.size();
    // The reset comes first because many terminals erase with the current background colour.
    if (full) out += "\x1b[0m\x1b[2J";
    int cx = -1, cy = -1;  // known cursor position, -1 when unknown
    // Null until the first style is sent, so the first cell written always sends one.
    const Style* cur_style = nullptr;
    Style pen;
    uint32_t link = 0;
    bool any = false;
    for (int y = 0; y < next.height(); ++y) {
        for (int x = 0; x < next.width(); ++x) {
            const Cell& c = next.at(x, y);
            if (!full) {
                bool same = prev->at(x, y) == c;
                // A changed second half redraws its first half.
                if (same && c.width == 2 && x + 1 < next.width() && !(prev->at(x + 1, y) == next.at(x + 1, y)))
                    same = false;
                if (same) continue;
            }
            int lead = x;
            if (c.width == 0) {
                if (x > 0 && next.at(x - 1, y).width == 2) {
                    lead = x - 1;
                } else {
                    // An orphan second half: show a blank.
                    if (cx != x || cy != y) EscapeWriter::move_to(out, x, y);
                    if (!cur_style || !(pen == c.style)) {
                        out += writer_.sgr(c.style);
                        pen = c.style;
                        cur_style = &pen;
                    }
                    out += ' ';
                    cx = x + 1;
                    cy = y;
                    continue;
                }
            }
            const Cell& lc = next.at(lead, y);
            if (!any) {
                any = true;
                if (!full && writer_.caps().synchronized_output) out += "\x1b[?2026h";
            }
            // For "ab" in one style at the top left, "a" needs a move and a style; "b" needs
            // neither, since cx is already 1.
            if (cx != lead || cy != y) EscapeWriter::move_to(out, lead, y);
            // The link is left out of this comparison because it has its own sequence below.
            if (!cur_style || !(pen.fg == lc.style.fg && pen.bg == lc.style.bg && pen.attrs == lc.style.attrs)) {
                out += writer_.sgr(lc.style);
                pen = lc.style;
                cur_style = &pen;
            }
            uint32_t want = writer_.caps().hyperlinks ? lc.style.link : 0;
            // An open link has passed this check already, so only a new one is tested. A refused
            // address becomes 0, which closes the open link and shows plain text.
            if (want != 0 && want != link && !EscapeWriter::linkable(link_url(want))) want = 0;
            if (want != link) {
                EscapeWriter::hyperlink(out, want != 0 ? link_url(want) : std::string());
                link = want;
            }
            if (lc.ambiguous && lc.width == 2) {
                // Terminals that draw this cluster one cell wide would keep
                // the old text in its second cell: blank both cells first.
                out += "  ";
                EscapeWriter::move_to(out, lead, y);
            }
            // Something must be printed even for empty text, or the cursor would not advance as
            // counted below.
            out += lc.text.empty() ? std::string(" ") : lc.text;
            int adv = lc.width == 2 ? 2 : 1;
            cx = lead + adv;
            cy = y;
            // After the last column terminals hold the cursor back until the next character, so in
            // 80 columns a cx of 80 becomes unknown and the next cell gets its own move.
            if (lc.ambiguous || cx >= next.width()) cx = -1;  // do not trust the terminal's count
            // Together with the loop's own step this passes over the second half, which is drawn
            // already.
            if (lc.width == 2) x = lead + 1;
        }
    }
    if (link != 0) out += "\x1b]8;;\x1b\\";
    if (cur_style) out += "\x1b[0m";
    // Placed before the end of the synchronized update, so the cursor moves together with the new
    // cells.
    if (cursor) EscapeWriter::move_to(out, cursor->first, cursor->second);
    if (any && !full && writer_.caps().synchronized_output) out += "\x1b[?2026l";
    if (full && !any && cursor) return out;
    return out;
}

}  // namespace mrn::tui
