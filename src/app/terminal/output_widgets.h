#pragma once

// The widgets of the terminal's output area and its input line.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/terminal/history.h"
#include "core/terminal_text.h"
#include "tui/tree/scroll_view.h"
#include "tui/widgets/input.h"
#include "tui/widgets/markdown_view.h"
#include "tui/widgets/static.h"

namespace mrn::app {

// The scrolling output area. It takes the focus and, while focused, scrolls
// with up/down (one line), page_up/page_down (ten lines), home and end;
// every other key passes on. Output that arrives while the user has
// scrolled back leaves the view where it is; new_output_below() holds (the
// status row shows NEW_OUTPUT_MARK) until the view is at the end again.
class FocusableContainer : public tui::ScrollView {
public:
    static constexpr int PAGE_LINES = 10;
    static constexpr std::string_view NEW_OUTPUT_MARK = "↓ 新输出";
    FocusableContainer();
    bool on_key(const tui::KeyEvent& k) override;
    // PAGE_LINES single-line steps, up for a negative `direction`.
    void scroll_page_lines(int direction);
    // Output was added: the view follows it while at the end (as of the
    // last layout); scrolled back, it stays and the mark shows.
    void follow_output();
    // There is output below that the user has not seen (the mark shows).
    [[nodiscard]] bool new_output_below() const { return new_output_ && !at_end(); }
    void paint_overlay(tui::CellBuffer& buf, const tui::Rect& clip) override;

private:
    bool new_output_ = false;
};

// How much of one output the window keeps: at least the newest lines up to
// either limit; once an output is a tenth past one, its oldest lines go
// down to the limit (one line at the top says how many), so that `tail -f`
// can run for days and dropping is rare.
inline constexpr size_t MAX_OUTPUT_LINES = 100'000;
inline constexpr size_t MAX_OUTPUT_BYTES = size_t{64} << 20;
// Past this an output is cut back to the limit (`limit` plus a tenth).
constexpr size_t output_cut_point(size_t limit) { return limit + limit / 10; }

// Plain text, shown literally (square brackets never become markup).
class OutputLine : public tui::Static {
public:
    explicit OutputLine(std::string text = {}, bool command = false);
    void update(std::string content);
    // Adds a program's output to the end, as a terminal shows it (see
    // core::TerminalLines): a carriage return rewrites the line under way
    // and only its last state stays; SGR sequences style the text (not
    // with NO_COLOR set); other controls are dropped. Costs the new text
    // and the line under way. Past a cut point above the oldest lines are
    // dropped.
    void append(std::string_view more);
    // Lines of output held, without the line that counts the dropped ones
    // and without the empty line after a final line feed.
    [[nodiscard]] size_t output_lines() const;
    // Drops the oldest `lines` lines (after the count line, which stays
    // and is not updated); what a part of a longer output does.
    void drop_front_lines(size_t lines);
    // Takes off a line feed at the end (the next part of the output starts
    // a row of its own), styles kept.
    void drop_final_line_feed();
    [[nodiscard]] const std::string& text_content() const { return text(); }
    [[nodiscard]] const std::string& get_content() const { return text(); }
    // Lines dropped from the top so far.
    [[nodiscard]] size_t omitted_lines() const { return omitted_; }
    // When the line was made (the session record's time).
    const std::chrono::system_clock::time_point created_at = std::chrono::system_clock::now();

private:
    void drop_oldest_lines();
    size_t omitted_ = 0;
    // The line under way: where it starts in the text, and the terminal
    // that plays the output into lines.
    size_t open_start_ = 0;
    core::TerminalLines terminal_;
};

// Rendered Markdown; code blocks follow the application's theme ("material"
// dark, "xcode" light) and are rendered again when the theme changes.
class MarkdownOutputLine : public tui::MarkdownView {
public:
    explicit MarkdownOutputLine(std::string markdown_content = {});
    // Replaces the raw text and renders it whole.
    void update_markdown(std::string markdown_content);
    // Grows the raw text; only the last block is rendered again, and what is
    // shown equals update_markdown() of the whole text.
    void append_markdown(std::string_view chunk);
    [[nodiscard]] const std::string& current_content() const { return markdown(); }
    [[nodiscard]] const std::string& get_content() const { return markdown(); }
    // When the line was made (the session record's time).
    const std::chrono::system_clock::time_point created_at = std::chrono::system_clock::now();
};

// The latest status of one tool, rewritten in place. It keeps each status
// it showed with its time, so that the session record has each one where
// it happened (a tool's "执行完成" after its confirmation, not at its start).
class ProgressOutputLine : public MarkdownOutputLine {
public:
    struct Status {
        std::chrono::system_clock::time_point time;
        std::string text;
    };
    explicit ProgressOutputLine(std::string markdown_content = {}, std::string step_id = {});
    [[nodiscard]] const std::string& get_step_id() const { return step_id; }
    // Shows `markdown_content` as the tool's status now.
    void show_status(std::string markdown_content);
    // Oldest first; the first is the one the line was made with. Past
    // MAX_STATUSES the newest replaces the last kept (a tool that reports
    // its progress very often does not grow the record without end).
    [[nodiscard]] const std::vector<Status>& statuses() const { return statuses_; }
    static constexpr size_t MAX_STATUSES = 100;
    std::string step_id;

private:
    std::vector<Status> statuses_;
};

// The command line at the bottom. With a history, up and down walk through
// the earlier lines, newest first, and only through those that start with
// what was typed before the walk began; a text shown just before is never
// offered again at once. Down past the newest gives back the typed line,
// and so does escape, which ends the walk; an edit also ends it and makes
// the edited text the typed line. A line that ctrl+c cleared (the history's
// draft) is offered first, as the newest entry.
class CommandInput : public tui::Input {
public:
    static constexpr std::string_view ID = "command-input";
    static constexpr std::string_view PLACEHOLDER = "输入命令或问题...";
    // A line break of pasted text, as the one-line field shows it: lines
    // pasted together stay lines (two commands are not one command with the
    // other's words as arguments).
    static constexpr std::string_view LINE_BREAK_MARK = "⏎";
    explicit CommandInput(std::shared_ptr<History> history = {});
    bool on_key(const tui::KeyEvent& k) override;
    bool on_paste(const tui::PasteEvent& p) override;
    // `line` with each LINE_BREAK_MARK as a line feed again.
    static std::string with_line_breaks(std::string_view line);
    // True while a line of the history is shown.
    [[nodiscard]] bool walking_history() const { return walking_; }

private:
    // One step back (older) or forward (newer); true when the key is used.
    bool walk(bool older);
    void end_walk_if_edited();

    std::shared_ptr<History> history_;
    bool walking_ = false;
    // The line being typed when the walk began (also the prefix), and the
    // index of the entry shown (entries().size() for the typed line).
    std::string typed_;
    size_t index_ = 0;
    // The entry shown; any other text in the field means it was edited.
    std::string shown_;
};

}  // namespace mrn::app
