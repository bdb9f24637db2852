/*
 * Builds and paints a one-row text with facts on the left and the current activity or a temporary
 * hint on the right. Each paint asks the probe for fresh facts, passes them through format_status
 * and keeps the result in shown_. The interval timer and the hint's timer only request repaints,
 * so what appears depends on the clock, ticks_ and hint_ at paint time.
 */
#include "app/terminal/status_row.h"

#include <array>

#include "app/terminal/activity.h"
#include "app/terminal/output_widgets.h"
#include "tui/text/width.h"
#include "tui/tree/app.h"

namespace mrn::app {

namespace {

constexpr std::array<std::string_view, 10> kSpinner = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

std::string shorten_home(const std::string& path, const std::string& home) {
    if (home.empty() || home == "/") return path;
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (path == h) return "~";
    // The '/' check keeps a sibling out: with home "/home/a", "/home/a/x" becomes "~/x" but
    // "/home/ab" stays whole.
    if (path.size() > h.size() && path.compare(0, h.size(), h) == 0 && path[h.size()] == '/') {
        return "~" + path.substr(h.size());
    }
    return path;
}

std::string format_status(const StatusFacts& facts, std::chrono::steady_clock::time_point now, std::string_view spinner,
                          std::string_view hint, int width) {
    std::string left;
    for (const std::string* part : {&facts.backend, &facts.model, &facts.agent, &facts.directory}) {
        if (part->empty()) continue;
        if (!left.empty()) left += " · ";
        left += *part;
    }
    std::string right;
    if (!hint.empty()) {
        right = std::string(hint);
    } else if (!facts.activity.empty()) {
        right = facts.activity;
        if (facts.since) {
            right = std::string(spinner) + " " + right + " · " + format_elapsed(now - *facts.since);
        }
    }
    if (facts.new_output) {
        if (!right.empty()) right += "  ";
        right += FocusableContainer::NEW_OUTPUT_MARK;
    }
    if (width <= 0) return {};
    right = one_row(right, width);
    // Widths are counted in terminal cells, not bytes. With width 20 and a right side of 4 cells,
    // room is 14; a left side of 6 then gets a gap of 10.
    const int right_w = tui::display_width(right);
    // Two blanks between the sides, and the left side cut to what is left.
    const int room = width - right_w - (right.empty() ? 0 : 2);
    left = room > 1 ? one_row(left, room) : std::string();
    const int gap = width - tui::display_width(left) - right_w;
    // Clamped because a negative gap cast to size_t would ask for a huge string.
    return left + std::string(static_cast<size_t>(std::max(0, gap)), ' ') + right;
}

StatusRow::StatusRow(Probe probe) : probe_(std::move(probe)) {
    add_type("StatusRow");
    set_id(std::string(ID));
    // Notifications stand above it, as above the input line under it.
    add_class("keep-clear-of-notes");
}

void StatusRow::work_changed(bool running) {
    // Testing timer_ makes repeated calls with the same state harmless: no second interval starts
    // and the spinner doesn't jump back.
    if (running && !timer_) {
        ticks_ = 0;
        timer_ = set_interval(TICK, [this] {
            ++ticks_;
            refresh();
        });
    } else if (!running && timer_) {
        cancel_timer(*timer_);
        timer_.reset();
    }
    refresh();
}

void StatusRow::show_hint(std::string text, std::chrono::milliseconds duration) {
    hint_ = std::move(text);
    if (app()) {
        hint_until_ = app()->now() + duration;
    }
    // Expiry is decided in paint_content by hint_until_; this timer only triggers the repaint that
    // drops the hint. A timer left from an earlier hint therefore can't end a newer one early.
    set_timer(duration, [this] { refresh(); });
    refresh();
}

void StatusRow::on_unmount() { timer_.reset(); }

void StatusRow::paint_content(tui::CellBuffer& buf, const tui::Rect& clip) {
    const tui::Rect& c = content_region();
    const tui::Rect area = c.intersect(clip);
    if (area.empty() || !app()) {
        return;
    }
    const auto now = app()->now();
    const std::string_view hint = !hint_.empty() && now < hint_until_ ? std::string_view(hint_) : std::string_view();
    const StatusFacts facts = probe_ ? probe_() : StatusFacts{};
    // Laid out for the full content width, not the clipped area, so a partial repaint puts the
    // text in the same cells.
    shown_ = format_status(facts, now, kSpinner[ticks_ % kSpinner.size()], hint, c.width);
    tui::Style base = text_style();
    buf.put_text(c.x, c.y, shown_, base, area);
    // The mark of new output below stands out at the right end.
    const std::string_view mark = FocusableContainer::NEW_OUTPUT_MARK;
    // On a narrow row the mark may have been cut off; then nothing is painted over the text.
    if (facts.new_output && std::string_view(shown_).ends_with(mark)) {
        tui::Style strong = base;
        strong.attrs |= tui::kReverse | tui::kBold;
        const int x = c.x + tui::display_width(shown_) - tui::display_width(mark);
        buf.put_text(x, c.y, std::string(mark), strong, area);
    }
}

}  // namespace mrn::app
