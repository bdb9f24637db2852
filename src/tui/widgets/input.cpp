/*
 * Edits one line of UTF-8 text and draws the part that fits the widget. Keys, pastes and clicks
 * change value_ and cursor_, a byte offset into it; key and paste edits end in changed(), which
 * posts a copy of the text. Columns are worked out from shown(), the text or its bullets, and
 * clamp_view() moves view_, the first visible cell, until the cursor is in sight. Painting clamps
 * again, since the width may differ and some setters only refresh.
 */
#include "tui/widgets/input.h"

#include "tui/text/width.h"

namespace mrn::tui {

Input::Input(std::string value, std::string placeholder, bool password)
    : value_(sanitize_utf8(value)), placeholder_(std::move(placeholder)), password_(password) {
    add_type("Input");
    set_focusable(true);
    cursor_ = value_.size();
}

void Input::set_value(std::string value) {
    value_.clear();
    // Reset before the insert: insert_text() inserts at cursor_, and an old offset past the end of
    // the emptied string would make std::string::insert throw.
    cursor_ = 0;
    insert_text(value);
    cursor_ = value_.size();
    changed();
}

void Input::set_placeholder(std::string p) {
    placeholder_ = std::move(p);
    refresh(true);
}

void Input::set_password(bool on) {
    password_ = on;
    refresh();
}

void Input::set_cursor(size_t pos) {
    pos = std::min(pos, value_.size());
    // Snap to a cluster boundary.
    size_t p = 0;
    // Walks whole clusters and stops before the one that would pass pos, so an offset inside a
    // cluster snaps back to its start: with "e" and a combining accent (3 bytes), pos 1 gives 0.
    while (p < pos) {
        size_t e = next_cluster(value_, p).end;
        if (e > pos) break;
        p = e;
    }
    cursor_ = p;
    refresh();
}

void Input::insert_text(std::string_view text) {
    std::string clean;
    std::string valid = sanitize_utf8(text);
    for (size_t i = 0; i < valid.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(valid[i]);
        if (c == '\n' || c == '\r' || c == '\t') {
            // The CR of a CR LF is skipped and its LF adds the blank, so "a\r\nb" becomes "a b"
            // with a single blank.
            if (c == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n') continue;
            clean += ' ';
        } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
            ++i;  // a C1 control (U+0080 to U+009F)
        } else if (c >= 0x20 && c != 0x7f) {
            clean += valid[i];
        }
    }
    value_.insert(cursor_, clean);
    // The cursor stays right after the text, on a code point boundary even
    // where the text joined a cluster after it: the next code point typed
    // (of an emoji sequence, say) goes after this one.
    cursor_ += clean.size();
    refresh();
}

std::string Input::shown() const {
    if (!password_) return value_;
    std::string out;
    for (size_t p = 0; p < value_.size(); p = next_cluster(value_, p).end) out += "•";
    return out;
}

// A password counts one cell per cluster, as each is drawn as one bullet whatever its own width.
int Input::cursor_cell() const {
    if (!password_) return display_width(std::string_view(value_).substr(0, cursor_));
    int n = 0;
    for (size_t p = 0; p < cursor_; p = next_cluster(value_, p).end) ++n;
    return n;
}

void Input::changed() {
    clamp_view();
    refresh();
    auto m = std::make_shared<Changed>();
    m->input = this;
    m->value = value_;
    post_message(m);
}

void Input::clamp_view() {
    int w = content_region().width;
    if (w <= 0) w = 1;
    int c = cursor_cell();
    if (c < view_) view_ = c;
    // With w 10, view_ 0 and the cursor in column 12, view_ becomes 3 and the cursor sits in the
    // last cell, 9.
    if (c >= view_ + w) view_ = c - w + 1;
    int total = display_width(shown());
    // After a deletion the view slides back to fill the field, keeping one cell past the text for
    // the cursor: total 5, w 10 and view_ 3 give 0.
    if (view_ > 0 && total - view_ < w - 1) view_ = std::max(0, total - w + 1);
    // A side where text is hidden shows a marker in its outer cell: the
    // cursor stays off that cell.
    if (w >= 3) {
        if (view_ > 0 && c == view_) view_ = c - 1;
        // With w 10, the cursor in column 12 and 20 cells of text, the right marker needs cell 9,
        // so view_ goes on from 3 to 4 and the cursor to cell 8.
        if (total > view_ + w && c >= view_ + w - 1) view_ = c - w + 2;
    }
}

// Cursor moves fall through to the clamp at the end; edits return early because changed() has
// already clamped and refreshed. A key with no use here returns false and alters nothing.
bool Input::on_key(const KeyEvent& k) {
    const std::string& key = k.key;
    if (key == "left") {
        if (cursor_ > 0) cursor_ = prev_cluster_start(value_, cursor_);
    } else if (key == "right") {
        if (cursor_ < value_.size()) cursor_ = next_cluster(value_, cursor_).end;
    } else if (key == "ctrl+left" || key == "alt+b") {
        while (cursor_ > 0 && value_[cursor_ - 1] == ' ') --cursor_;
        while (cursor_ > 0 && value_[cursor_ - 1] != ' ') cursor_ = prev_cluster_start(value_, cursor_);
    } else if (key == "ctrl+right" || key == "alt+f") {
        while (cursor_ < value_.size() && value_[cursor_] == ' ') ++cursor_;
        while (cursor_ < value_.size() && value_[cursor_] != ' ') cursor_ = next_cluster(value_, cursor_).end;
    } else if (key == "home" || key == "ctrl+a") {
        cursor_ = 0;
    } else if (key == "end" || key == "ctrl+e") {
        cursor_ = value_.size();
    } else if (key == "backspace") {
        if (cursor_ == 0) return true;
        size_t s = prev_cluster_start(value_, cursor_);
        value_.erase(s, cursor_ - s);
        cursor_ = s;
        changed();
        return true;
    } else if (key == "delete" || key == "ctrl+d") {
        if (cursor_ >= value_.size()) return true;
        size_t e = next_cluster(value_, cursor_).end;
        value_.erase(cursor_, e - cursor_);
        changed();
        return true;
    } else if (key == "ctrl+u") {
        value_.erase(0, cursor_);
        cursor_ = 0;
        changed();
        return true;
    } else if (key == "ctrl+k") {
        value_.erase(cursor_);
        changed();
        return true;
    } else if (key == "ctrl+w") {
        // Blanks before the cursor go first, then the word up to the blank before it: "foo bar "
        // with the cursor at its end leaves "foo ".
        size_t p = cursor_;
        while (p > 0 && value_[p - 1] == ' ') --p;
        while (p > 0 && value_[p - 1] != ' ') p = prev_cluster_start(value_, p);
        value_.erase(p, cursor_ - p);
        cursor_ = p;
        changed();
        return true;
    } else if (key == "enter") {
        auto m = std::make_shared<Submitted>();
        m->input = this;
        m->value = value_;
        post_message(m);
        return true;
    } else if (!k.text.empty() && key.rfind("ctrl+", 0) != 0 && key.rfind("alt+", 0) != 0) {
        insert_text(k.text);
        changed();
        return true;
    } else {
        return false;
    }
    clamp_view();
    refresh();
    return true;
}

bool Input::on_paste(const PasteEvent& p) {
    insert_text(p.text);
    changed();
    return true;
}

bool Input::on_click(int x, int) {
    int target = view_ + x;
    std::string s = shown();
    size_t p = 0;
    int col = 0;
    size_t vp = 0;  // matching position in value_
    // For a password, p walks the bullets, three bytes each, while vp walks the clusters of
    // value_: a click on cell 2 of an unscrolled "abc" ends with p 6 and vp 2. A click on the
    // second half of a wide character puts the cursor before it.
    while (p < s.size()) {
        auto c = next_cluster(s, p);
        if (col + c.width > target) break;
        col += c.width;
        p = c.end;
        vp = password_ ? next_cluster(value_, vp).end : p;
    }
    cursor_ = std::min(vp, value_.size());
    refresh();
    return true;
}

int Input::content_width() { return std::max(display_width(placeholder_), display_width(shown())) + 1; }

void Input::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& c = content_region();
    if (c.empty()) return;
    Rect area = c.intersect(clip);
    clamp_view();
    Style base = text_style();
    if (value_.empty()) {
        Style ph = base;
        ph.attrs |= kDim;
        buf.put_text(c.x, c.y, placeholder_, ph, area);
    } else {
        std::string s = shown();
        int col = 0;
        size_t p = 0;
        while (p < s.size()) {
            auto cl = next_cluster(s, p);
            if (col >= view_) break;
            if (col + cl.width > view_) {  // a wide character cut at the left edge
                col += cl.width;
                p = cl.end;
                break;
            }
            col += cl.width;
            p = cl.end;
        }
        // col can be past view_ after a cut wide character: one in columns 2 and 3 with view_ 3
        // leaves col 4, so the text starts at cell 1.
        buf.put_text(c.x + (col - view_), c.y, std::string_view(s).substr(p), base, area);
        // Where text is hidden, a marker at that side.
        if (c.width >= 3) {
            Style mark = base;
            mark.attrs |= kDim;
            if (view_ > 0) buf.put_text(c.x, c.y, std::string(LEFT_MARK), mark, area);
            if (display_width(s) > view_ + c.width) {
                buf.put_text(c.right() - 1, c.y, std::string(RIGHT_MARK), mark, area);
            }
        }
    }
    if (has_focus()) {
        Style cur;
        cur.attrs = kReverse;
        int x = c.x + cursor_cell() - view_;
        int w = 1;
        if (cursor_ < value_.size() && !password_) w = std::max(1, next_cluster(value_, cursor_).width);
        buf.patch_style({x, c.y, w, 1}, cur, area);
    }
}

// Relies on view_ as last clamped: set_cursor() and on_click() leave it for the next paint.
std::optional<std::pair<int, int>> Input::cursor_position() const {
    const Rect& c = content_region();
    return std::make_pair(c.x + cursor_cell() - view_, c.y);
}

}  // namespace mrn::tui
