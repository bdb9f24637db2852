/*
 * Turns program output into styled text of bounded size, tracks whether the user has seen the
 * newest output, and adds history and multi-line paste to the input line. In OutputLine, finished
 * lines stay as they are while the line under way is held in `terminal_` and rewritten from
 * `open_start_`; whatever changes the text has to move that offset with it. CommandInput compares
 * the field with the entry it last showed to notice an edit, before and after the base class
 * handles a key.
 */
#include "app/terminal/output_widgets.h"

#include <cstdlib>
#include <optional>

#include "tui/render/cell_buffer.h"
#include "tui/text/width.h"

namespace mrn::app {

FocusableContainer::FocusableContainer() {
    add_type("FocusableContainer");
    set_focusable(true);
}

bool FocusableContainer::on_key(const tui::KeyEvent& k) {
    const std::string& key = k.key;
    if (key == "up") {
        scroll_lines(-1);
    } else if (key == "down") {
        scroll_lines(1);
    } else if (key == "page_up" || key == "page_down") {
        // scroll_page_lines() refreshes by itself, hence the early return.
        scroll_page_lines(key == "page_up" ? -1 : 1);
        return true;
    } else if (key == "home") {
        scroll_home();
    } else if (key == "end") {
        scroll_to(max_scroll_y());
    } else {
        return false;
    }
    refresh();
    return true;
}

void FocusableContainer::scroll_page_lines(int direction) {
    const int step = direction < 0 ? -1 : 1;
    for (int i = 0; i < PAGE_LINES; ++i) {
        scroll_lines(step);
    }
    refresh();
}

// Only the first output that arrives while scrolled back asks for a refresh; for later chunks the
// flag is already set and the mark already shows.
void FocusableContainer::follow_output() {
    if (at_end()) {
        scroll_end();
    } else if (!new_output_) {
        new_output_ = true;
        refresh();
    }
}

void FocusableContainer::paint_overlay(tui::CellBuffer&, const tui::Rect&) {
    // Back at the end, the output below has been seen. (The mark itself is
    // shown by the status row, outside the text.)
    if (at_end()) {
        // Cleared while painting, so it does not matter what moved the view to the end. If the
        // flag stayed set, scrolling back later would show the mark for output already seen.
        new_output_ = false;
    }
}

namespace {

// NO_COLOR (set and not empty) drops the styles of programs' output.
bool output_styles_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

tui::Color to_color(const core::TextAttrs::Color& c) {
    using Kind = core::TextAttrs::Color::Kind;
    switch (c.kind) {
        case Kind::Indexed:
            // An indexed colour carries its palette index in `r`; `g` and `b` are not used.
            return tui::Color::indexed(c.r);
        case Kind::Rgb:
            return tui::Color::rgb(c.r, c.g, c.b);
        case Kind::Default:
            break;
    }
    return tui::Color::unset();  // the line's own colour
}

tui::Style to_style(const core::TextAttrs& a) {
    tui::Style s;
    s.fg = to_color(a.fg);
    s.bg = to_color(a.bg);
    static constexpr std::pair<uint16_t, uint16_t> kFlags[] = {
        {core::TextAttrs::kBold, tui::kBold},     {core::TextAttrs::kDim, tui::kDim},
        {core::TextAttrs::kItalic, tui::kItalic}, {core::TextAttrs::kUnderline, tui::kUnderline},
        {core::TextAttrs::kBlink, tui::kBlink},   {core::TextAttrs::kReverse, tui::kReverse},
        {core::TextAttrs::kStrike, tui::kStrike},
    };
    for (const auto& [from, to] : kFlags) {
        if (a.flags & from) s.attrs |= to;
    }
    return s;
}

// Adds `line` to `out`, its styled runs marked (each followed by a mark
// back to the line's own style, so that no style reaches past its run).
void add_line(const core::TextLine& line, std::string& out, std::vector<tui::Static::StyleMark>& marks) {
    for (const auto& run : line) {
        if (!run.attrs.is_default()) {
            // Marks are byte offsets into `out`, not into the widget's whole text. Plain "ab",
            // bold "cd" and plain "e" give a bold mark at 2 and a reset at 4.
            marks.push_back({static_cast<uint32_t>(out.size()), to_style(run.attrs)});
            out += run.text;
            marks.push_back({static_cast<uint32_t>(out.size()), tui::Style{}});
        } else {
            out += run.text;
        }
    }
}

}  // namespace

OutputLine::OutputLine(std::string text, bool command) : tui::Static(std::move(text), false) {
    add_type("OutputLine");
    if (command) {
        add_class("command-line");
    }
    // The initial text counts as finished, so a carriage return in later output cannot rewrite it.
    // The call is qualified because the parameter `text` hides the accessor and has been moved
    // from.
    open_start_ = tui::Static::text().size();
    terminal_.set_styles(output_styles_wanted());
}

void OutputLine::update(std::string content) {
    omitted_ = 0;
    // A half-written line of the old content must not be played into the new one, so the terminal
    // restarts and the open line begins at the end of the new text.
    terminal_.reset();
    tui::Static::update(std::move(content));
    open_start_ = text().size();
}

void OutputLine::append(std::string_view more) {
    if (more.empty()) {
        return;
    }
    // The short way needs an empty open line, default attributes and no character that moves back
    // or starts a sequence. A chunk that continues a half line takes the other way, since that
    // line has to be rewritten.
    if (terminal_.open_empty() && terminal_.attrs().is_default() &&
        more.find_first_of("\r\b\x1b") == std::string_view::npos) {
        // Whole lines of plain text (the usual case) go in as they are; the
        // terminal takes the line under way.
        const size_t nl = more.rfind('\n');
        // After "ab\ncd" the text holds all of it, the terminal only "cd", and `open_start_` is 3.
        // A following "ef\n" finishes "cdef", which replaces the text from 3 on; `open_start_`
        // then becomes 8.
        const std::string_view tail = nl == std::string_view::npos ? more : more.substr(nl + 1);
        tui::Static::append(more);
        terminal_.write(tail);
        open_start_ = text().size() - tail.size();
    } else {
        terminal_.write(more);
        std::string out;
        std::vector<StyleMark> marks;
        for (const auto& line : terminal_.take_finished()) {
            add_line(line, out, marks);
            out += '\n';
        }
        // Taken before the open line is added: what lies in front of this offset is finished and
        // will not be rewritten by a later chunk.
        const size_t open_at = out.size();
        add_line(terminal_.open_line(), out, marks);
        replace_from(open_start_, out, marks);
        open_start_ += open_at;
    }
    // Cutting starts above 110,000 lines and goes down to 100,000, so a long stream pays for it
    // once in about 10,000 lines and not for each new one.
    if (output_lines() > output_cut_point(MAX_OUTPUT_LINES) || text().size() > output_cut_point(MAX_OUTPUT_BYTES)) {
        drop_oldest_lines();
    }
}

size_t OutputLine::output_lines() const {
    const std::string& all = text();
    size_t lines = line_count() - (omitted_ > 0 ? 1 : 0);
    if (!all.empty() && all.back() == '\n' && lines > 0) {
        --lines;  // the empty line after the last line feed
    }
    return lines;
}

void OutputLine::drop_front_lines(size_t lines) {
    const std::string& all = text();
    size_t from = omitted_ > 0 ? all.find('\n') + 1 : 0;
    // Length of the count line with its line feed, or 0 if nothing was omitted yet.
    const size_t keep_head = from;
    for (; lines > 0; --lines) {
        const size_t end = all.find('\n', from);
        if (end == std::string::npos) {
            break;  // the line being written stays
        }
        from = end + 1;
    }
    if (from == keep_head) {
        return;
    }
    // A copy, because `all` refers to the very text that replace_front() changes.
    const std::string head = all.substr(0, keep_head);
    const size_t dropped_bytes = from - keep_head;
    replace_front(from, head);
    // Cannot go below zero: only lines with a line feed are dropped, and the open line, which has
    // none, starts after them.
    open_start_ -= dropped_bytes;
}

void OutputLine::drop_final_line_feed() {
    const std::string& all = text();
    if (!all.empty() && all.back() == '\n') {
        replace_from(all.size() - 1, "");
        terminal_.reset();
        open_start_ = text().size();
    }
}

void OutputLine::drop_oldest_lines() {
    const std::string& all = text();
    // Past the line that counts what was dropped before.
    size_t from = omitted_ > 0 ? all.find('\n') + 1 : 0;
    size_t lines = output_lines();
    size_t dropped = 0;
    // The byte limit is measured without the count line. A single line longer than the limit stays
    // whole until its line feed arrives.
    while (lines > MAX_OUTPUT_LINES || all.size() - from > MAX_OUTPUT_BYTES) {
        const size_t end = all.find('\n', from);
        if (end == std::string::npos) {
            break;  // the line being written stays
        }
        from = end + 1;
        --lines;
        ++dropped;
    }
    if (dropped == 0) {
        return;
    }
    omitted_ += dropped;
    const std::string note = "… " + std::to_string(omitted_) + " 行已省略\n";
    const size_t before = text().size();
    replace_front(from, note);
    // The count line may be new or gain a digit, so the shift comes from the text's size before
    // and after. Adding first keeps the unsigned sum from passing below zero.
    open_start_ = open_start_ + text().size() - before;
}

MarkdownOutputLine::MarkdownOutputLine(std::string markdown_content) : tui::MarkdownView(std::move(markdown_content)) {
    add_type("MarkdownOutputLine");
}

void MarkdownOutputLine::update_markdown(std::string markdown_content) { update(std::move(markdown_content)); }

void MarkdownOutputLine::append_markdown(std::string_view chunk) { append(chunk); }

ProgressOutputLine::ProgressOutputLine(std::string markdown_content, std::string id)
    : MarkdownOutputLine(std::move(markdown_content)), step_id(std::move(id)) {
    add_type("ProgressOutputLine");
    add_class("progress-line");
    // Reads get_content() because the parameter has been moved into the base class.
    statuses_.push_back(Status{created_at, get_content()});
}

void ProgressOutputLine::show_status(std::string markdown_content) {
    // Has to come before the update, which changes get_content(). A repeated text adds no entry,
    // so the time of its first showing is kept.
    if (markdown_content != get_content()) {
        Status now{std::chrono::system_clock::now(), markdown_content};
        if (statuses_.size() < MAX_STATUSES) {
            statuses_.push_back(std::move(now));
        } else {
            // With 100 entries the first 99 stay and the last slot holds the newest status.
            statuses_.back() = std::move(now);
        }
    }
    update_markdown(std::move(markdown_content));
}

CommandInput::CommandInput(std::shared_ptr<History> history)
    : tui::Input("", std::string(PLACEHOLDER)), history_(std::move(history)) {
    add_type("CommandInput");
    set_id(std::string(ID));
}

bool CommandInput::on_key(const tui::KeyEvent& k) {
    // Text put in the field from elsewhere ends the walk.
    end_walk_if_edited();
    if (history_) {
        if (k.key == "up" || k.key == "down") {
            return walk(k.key == "up");
        }
        // Outside a walk, escape goes on to the base class.
        if (k.key == "escape" && walking_) {
            walking_ = false;
            set_value(typed_);
            return true;
        }
        if (k.key == "enter") {
            // The entry shown stays in the field for the base class to handle; only the walk is
            // over, so the next up starts from a new typed line.
            walking_ = false;
        }
    }
    const bool used = tui::Input::on_key(k);
    end_walk_if_edited();
    return used;
}

bool CommandInput::on_paste(const tui::PasteEvent& p) {
    // Line breaks at either end (a line copied with its end) are dropped,
    // those between lines are marked.
    std::string_view text = p.text;
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string marked;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // A CR LF pair makes one mark: "a\r\nb\n" becomes "a⏎b", while two line feeds in a row
            // between lines make two marks.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            marked += LINE_BREAK_MARK;
        } else {
            marked += text[i];
        }
    }
    const bool used = tui::Input::on_paste(tui::PasteEvent{marked});
    end_walk_if_edited();
    return used;
}

std::string CommandInput::with_line_breaks(std::string_view line) {
    std::string out;
    for (size_t at = 0;;) {
        const size_t mark = line.find(LINE_BREAK_MARK, at);
        out.append(line.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
        if (mark == std::string_view::npos) break;
        out += '\n';
        at = mark + LINE_BREAK_MARK.size();
    }
    return out;
}

void CommandInput::end_walk_if_edited() {
    if (walking_ && value() != shown_) {
        walking_ = false;
    }
}

bool CommandInput::walk(bool older) {
    // The entries, oldest first, and after them the line ctrl+c cleared.
    const auto& entries = history_->entries();
    const std::string& draft = history_->draft();
    // With three entries and a draft, the draft has index 3 and `count` is 4, the position of the
    // typed line.
    const size_t count = entries.size() + (draft.empty() ? 0 : 1);
    auto entry = [&](size_t i) -> const std::string& { return i < entries.size() ? entries[i] : draft; };
    // The history may have become shorter since the last step; the walk then starts again from the
    // text now in the field.
    if (index_ >= count) {
        walking_ = false;
    }
    if (!walking_) {
        if (!older) {
            return true;  // the typed line is the newest there is
        }
        typed_ = value();
        index_ = count;
    }
    const std::string current = value();
    // With the entries "git log", "ls", "git log" and "git" typed, the first up shows index 2. The
    // second finds nothing: "ls" lacks the prefix and index 0 equals the text shown.
    auto offered = [&](size_t i) { return entry(i).starts_with(typed_) && entry(i) != current; };
    std::optional<size_t> found;
    if (older) {
        // Tests before it decrements, so the unsigned index runs from `index_` - 1 down to 0 and
        // the loop is skipped at 0.
        for (size_t i = index_; i-- > 0;) {
            if (offered(i)) {
                found = i;
                break;
            }
        }
        if (!found) {
            return true;  // nothing older: the field stays as it is
        }
    } else {
        for (size_t i = index_ + 1; i < count; ++i) {
            if (offered(i)) {
                found = i;
                break;
            }
        }
        if (!found) {
            walking_ = false;
            set_value(typed_);
            return true;
        }
    }
    walking_ = true;
    index_ = *found;
    // Must match what the field gets, or the next key would take the entry for an edit and end the
    // walk.
    shown_ = entry(index_);
    set_value(shown_);
    return true;
}

}  // namespace mrn::app
