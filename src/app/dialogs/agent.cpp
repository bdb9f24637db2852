/*
 * Draws the agents as a scrolling block of markup text and moves a cursor through it by keys. The
 * constructor orders the entries and finds the cursor's first row; later the keys change
 * selected_index and view_start follows it. Every redraw goes through _refresh_view, which moves
 * the visible window before the text is built, because the drawing starts at view_start. The box
 * asks for the same refresh when its size changes, since the number of entries shown and the wrap
 * width both come from measured sizes.
 */
#include "app/dialogs/agent.h"

#include <algorithm>
#include <string_view>

#include "core/text.h"
#include "tui/text/line_break.h"
#include "tui/text/markup.h"
#include "tui/text/width.h"
#include "tui/tree/app.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/label.h"
#include "tui/widgets/static.h"

namespace mrn::app::dialogs {

namespace {

// The dialog box; a change of its size redraws the list.
class AgentDialogBox : public tui::Vertical {
public:
    explicit AgentDialogBox(std::function<void()> on_size) : on_size_(std::move(on_size)) {}
    void on_resize() override {
        if (!on_size_ || !app()) {
            return;
        }
        // The function holds a plain pointer to the dialog, and the queued call may run after the
        // dialog has closed. It therefore runs only if the box is still alive and mounted.
        app()->call_later([weak = weak_from_this(), fn = on_size_] {
            auto self = weak.lock();
            if (self && self->is_mounted()) {
                fn();
            }
        });
    }

private:
    std::function<void()> on_size_;
};

// `name` on one line: each line break (LF, CR, CR LF, VT, FF, NEL, the line
// and paragraph separators) shown as "⏎".
std::string one_line(std::string_view name) {
    static constexpr std::string_view kBreakSymbol = "⏎";
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            // CR LF is one break, so "a\r\nb" becomes "a⏎b" with a single symbol.
            if (c == '\r' && i + 1 < name.size() && name[i + 1] == '\n') {
                ++i;
            }
            out += kBreakSymbol;
        } else if (name.substr(i, 2) == "\xc2\x85" || name.substr(i, 3) == "\u2028" || name.substr(i, 3) == "\u2029") {
            // NEL takes two bytes in UTF-8 and the two separators three; the loop's own increment
            // steps over the last byte, so one less is added here.
            i += name[i] == '\xc2' ? 1 : 2;
            out += kBreakSymbol;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

AgentEntry default_agent_entry() { return {"", "智能问答"}; }

AgentSelectionDialog::AgentSelectionDialog(std::vector<AgentEntry> list, Callback cb, std::optional<AgentEntry> current)
    : current_agent(current.value_or(default_agent_entry())), callback(std::move(cb)) {
    add_type("AgentSelectionDialog");
    agents = _reorder_agents(list, current_agent);
    // Only ids are compared. As the current agent is placed right after the default entry, the
    // cursor starts at 1 when the list holds it and otherwise stays at 0.
    for (size_t i = 0; i < agents.size(); ++i) {
        if (agents[i].first == current_agent.first) {
            selected_index = static_cast<int>(i);
            break;
        }
    }
}

std::vector<AgentEntry> AgentSelectionDialog::_reorder_agents(const std::vector<AgentEntry>& list,
                                                              const AgentEntry& current) {
    std::vector<AgentEntry> out{default_agent_entry()};
    if (list.empty()) {
        return out;
    }
    bool found = false;
    std::vector<AgentEntry> kept;
    for (const auto& entry : list) {
        // The default entry is already in front, so a list that brings its own, as
        // get_agent_list's does, does not show it twice.
        if (entry.first.empty()) {
            continue;
        }
        // Each entry with the current id is taken out here and one is put back below, so the
        // current agent appears once even if the list repeats it. With agents a, b, c and current
        // b the order becomes default, b, a, c.
        if (!current.first.empty() && entry.first == current.first) {
            found = true;
            continue;
        }
        kept.push_back(entry);
    }
    if (found) {
        // The caller's entry is used, not the list's, so the name shown is the one passed in as
        // current.
        out.push_back(current);
    }
    out.insert(out.end(), kept.begin(), kept.end());
    return out;
}

void AgentSelectionDialog::compose() {
    auto outer = tui::with(std::make_shared<tui::Container>(), "agent-dialog-screen");
    mount(outer);
    auto box = std::make_shared<AgentDialogBox>([this] { _refresh_view(); });
    box->set_id("agent-dialog");
    outer->mount(box);
    // Not an owner: the pointer is kept only to measure the box, which the widget tree holds.
    dialog_ = box.get();
    box->mount(tui::with(std::make_shared<tui::Label>("OS 智能助手"), "agent-dialog-title"));
    box->mount(tui::with(std::make_shared<tui::Static>("", true), "agent-content"));
    box->mount(tui::with(std::make_shared<tui::Label>("使用上下键选择，回车确认，ESC取消 | ✓ 表示当前选中"),
                         "agent-dialog-help"));
}

void AgentSelectionDialog::on_mount() { _refresh_view(); }

void AgentSelectionDialog::_refresh_view() {
    _adjust_view_to_selection();
    _update_display();
}

int AgentSelectionDialog::_calculate_visible_items() const {
    if (!dialog_ || dialog_->region().height <= 0) {
        return default_visible_items;
    }
    // A box 24 rows high leaves 10: thirty entries show 10 and six show 6. A box 15 rows high
    // leaves 1, which is raised to 3. The result can exceed the number of entries, so users of it
    // must check the list's size as well.
    const int rows = dialog_->region().height - 5 - 5 - 4;
    return std::max(min_visible_items, std::min(rows, static_cast<int>(agents.size())));
}

void AgentSelectionDialog::_adjust_view_to_selection() {
    const int visible = _calculate_visible_items();
    const int n = static_cast<int>(agents.size());
    if (n <= visible) {
        view_start = 0;
        return;
    }
    // Scrolls no further than needed to keep the cursor in view: with 5 visible entries and the
    // window at 0, moving to index 5 sets the start to 1.
    if (selected_index < view_start) {
        view_start = selected_index;
    } else if (selected_index >= view_start + visible) {
        view_start = selected_index - visible + 1;
    }
    // Needed when the box grows: with 10 entries, a start of 5 and now 8 visible, the start drops
    // to 2, so the window stays full.
    view_start = std::clamp(view_start, 0, std::max(0, n - visible));
}

namespace {

// `text` in rows of at most `width` cells, broken where the line-breaking
// rules allow (anywhere in a run too long for one row).
std::vector<std::string> wrap_rows(const std::string& text, int width) {
    std::vector<std::string> rows;
    // A width of zero or less turns wrapping off.
    if (width <= 0 || tui::display_width(text) <= width) {
        return {text};
    }
    const auto breaks = tui::line_break_opportunities(text);
    size_t start = 0;
    size_t last_break = 0;  // the latest opportunity in the current row
    int used = 0;
    size_t p = 0;
    while (p < text.size()) {
        const auto cl = tui::next_cluster(text, p);
        // The test p > start gives each row at least one cluster; without it a cluster wider than
        // the row would loop forever.
        if (used + cl.width > width && p > start) {
            // With width 5, "abc def" overflows at "e": the last opportunity is offset 4, so the
            // row is "abc" without its trailing space and the next one starts at "d". With no
            // opportunity in the row, the cut falls right before the cluster that does not fit.
            const size_t cut = last_break > start ? last_break : p;
            rows.push_back(std::string(core::rstrip(std::string_view(text).substr(start, cut - start))));
            start = cut;
            last_break = start;
            // What lies between the cut and p moves to the new row and is measured again; p stays,
            // so the same cluster is tried once more.
            used = tui::display_width(std::string_view(text).substr(start, p - start));
            continue;
        }
        used += cl.width;
        p = cl.end;
        if (std::binary_search(breaks.begin(), breaks.end(), p)) {
            last_break = p;
        }
    }
    rows.push_back(text.substr(start));
    return rows;
}

}  // namespace

std::string AgentSelectionDialog::_format_line(const std::string& name, bool cursor, bool current, int width) {
    // A name is one entry of the list, whatever it holds; a long one wraps
    // inside the dialog, under its first row.
    std::string shown;
    // Four cells go to the marker in front of the name, and later rows are indented by four spaces
    // to match. A width of 40 leaves 36 for the name; 8 or less turns wrapping off.
    for (const auto& row : wrap_rows(one_line(name), width > 8 ? width - 4 : 0)) {
        if (!shown.empty()) {
            shown += "\n    ";
        }
        // Escaping comes after wrapping, so that added escape characters do not count as cells;
        // unescaped, brackets in a name could be read as markup.
        shown += tui::escape_markup(row);
    }
    if (cursor && current) {
        return "[white on green]► ✓ " + shown + "[/white on green]";
    }
    if (cursor) {
        return "[white on blue]►   " + shown + "[/white on blue]";
    }
    if (current) {
        return "[bright_green]  ✓ " + shown + "[/bright_green]";
    }
    return "[bright_white]    " + shown + "[/bright_white]";
}

void AgentSelectionDialog::_update_display() {
    auto* content = query_one<tui::Static>("agent-content");
    if (!content) {
        return;
    }
    const int visible = _calculate_visible_items();
    const int n = static_cast<int>(agents.size());
    std::string text;
    for (int i = std::max(0, view_start), shown = 0; i < n && shown < visible; ++i, ++shown) {
        const auto& entry = agents[static_cast<size_t>(i)];
        if (!text.empty()) {
            text += '\n';
        }
        // The cursor is found by index but the check mark by id, so the mark stays on the current
        // agent while the cursor moves.
        text += _format_line(entry.second, i == selected_index, entry.first == current_agent.first,
                             content->content_region().width);
    }
    // Reached only when no entry was drawn, as for an empty list; the default entry then stands
    // in, which is also what Enter chooses.
    if (text.empty()) {
        text = _format_line(default_agent_entry().second, true, true);
    }
    try {
        content->update(std::move(text));
    } catch (const std::exception&) {
        // Names are escaped; a failure here would only keep the old list.
    }
}

bool AgentSelectionDialog::on_key(const tui::KeyEvent& k) {
    const std::string& key = k.key;
    if (key == "escape") {
        dismiss();
    } else if (key == "enter") {
        const bool inside = selected_index >= 0 && selected_index < static_cast<int>(agents.size());
        const AgentEntry chosen = inside ? agents[static_cast<size_t>(selected_index)] : default_agent_entry();
        // A copy is called, so the function object outlives any change the call makes to the
        // member. The dialog itself must still exist afterwards, because dismiss() follows.
        auto cb = callback;
        if (cb) {
            cb(chosen);
        }
        dismiss();
    } else if (key == "up") {
        // The cursor stops at both ends of the list and does not wrap around.
        if (selected_index > 0) {
            --selected_index;
            _refresh_view();
        }
    } else if (key == "down") {
        if (selected_index + 1 < static_cast<int>(agents.size())) {
            ++selected_index;
            _refresh_view();
        }
    } else if (key == "tab" || key == "shift+tab") {
        // The list is the only thing to operate; keep the focus here.
    } else {
        return false;
    }
    return true;
}

}  // namespace mrn::app::dialogs
