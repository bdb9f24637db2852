#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tui/tree/app.h"

namespace mrn::tui {

// Runs an application (or a single screen) without a terminal, at a given
// size, on a virtual clock: toolkit timers fire only when advance() moves
// the clock; work posted to the io_context runs in run_until_idle().
class HeadlessDriver {
public:
    HeadlessDriver(App& app, Size size);
    // Runs `screen` on a bare application that the driver owns.
    HeadlessDriver(std::shared_ptr<Screen> screen, Size size);
    ~HeadlessDriver();

    App& app() { return *app_; }

    // Gives `w` the focus, first showing the tab pages that hold it.
    void focus(Widget* w);
    // Key names as in KeyEvent ("a", "ctrl+q", "enter", "tab").
    void press(const std::string& key);
    void press_keys(std::initializer_list<std::string> keys);
    // Each code point of `text` as a key press.
    void type(const std::string& text);
    void paste(const std::string& text);
    // Raw terminal bytes through the input decoder.
    void feed_bytes(const std::string& bytes);
    void click(int x, int y);
    void wheel(int x, int y, bool down);
    void resize(Size size);

    // Runs posted work, messages and due timers until nothing is left, then
    // paints. Returns the number of rounds.
    int run_until_idle();
    // Moves the virtual clock, firing due timers, then runs until idle.
    void advance(std::chrono::milliseconds by);
    // Runs the io_context for real time until `done` holds or `timeout`
    // passes (for work waiting on sockets or processes); true if done.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // The screen as text (trailing blanks of rows removed).
    [[nodiscard]] std::string text();
    // One row of the screen as text.
    [[nodiscard]] std::string row(int y);
    // The screen as text with the style of each run of cells, one row a
    // line: "[bold fg=#ffffff bg=#0178d4]text[/]".
    [[nodiscard]] std::string styled_text();
    [[nodiscard]] const Cell& cell(int x, int y);
    // The text of the cells inside every bordered widget of `screen` (its
    // boxes), one row of one box a line.
    [[nodiscard]] std::string text_in_boxes(Screen& screen);
    // Position of `needle` on the screen, or (-1, -1).
    [[nodiscard]] std::pair<int, int> find_text(const std::string& needle);

private:
    std::unique_ptr<App> owned_;
    App* app_;
};

}  // namespace mrn::tui
