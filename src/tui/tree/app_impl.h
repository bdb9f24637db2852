#pragma once

// Private state of App; included only by the toolkit's own sources.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "tui/render/renderer.h"
#include "tui/terminal/input_decoder.h"
#include "tui/terminal/terminal.h"
#include "tui/tree/app.h"

namespace mrn::tui {

struct App::Impl {
    asio::io_context* io = nullptr;
    std::unique_ptr<asio::io_context> own_io;
    std::shared_ptr<Screen> default_screen;
    std::vector<std::shared_ptr<Screen>> stack;
    Stylesheet css;
    bool dark = true;
    // Whether OSC 8 hyperlinks show, when set (else the terminal's caps).
    std::optional<bool> hyperlinks;
    std::map<int, std::function<void(bool)>> theme_listeners;
    std::map<int, std::function<void()>> screen_listeners;
    int next_listener = 1;
    std::string title;
    BindingSet bindings;

    std::deque<std::function<void()>> queue;
    bool process_posted = false;
    std::vector<std::function<void()>> after_refresh;

    struct Timer {
        std::chrono::steady_clock::time_point due;
        Duration every{0};
        std::function<void()> fn;
    };
    std::map<TimerId, Timer> timers;
    TimerId next_timer = 1;
    std::optional<asio::steady_timer> wake;
    std::chrono::steady_clock::time_point wake_at{};

    bool headless = true;
    bool started = false;
    std::chrono::steady_clock::time_point virtual_now{};
    std::vector<Notification> notes;
    NotificationId next_note = 1;

    Size size{80, 24};
    // Below this the screens are not laid out; one line says so instead.
    Size minimum{0, 0};
    int short_height = 0;
    CellBuffer front;
    CellBuffer back;
    bool have_front = false;
    bool dirty = true;
    bool layout_dirty = true;
    uint64_t style_gen = 1;
    uint64_t laid_out_gen = 0;
    uint64_t paints = 0;
    std::chrono::steady_clock::time_point last_paint{};

    bool running = false;
    bool exit_requested = false;
    int exit_code = 0;

    InputDecoder decoder;
    Terminal* terminal = nullptr;
    // While a program has the terminal (tui/tree/terminal_handoff.h): the
    // terminal stepped aside from. `terminal` is null then, so that nothing
    // is painted.
    Terminal* aside = nullptr;
    // The terminal runner's input reader, stopped while stepped aside.
    std::function<void()> stop_input;
    std::function<void()> start_input;
    Renderer renderer;
    std::optional<asio::steady_timer> escape_timer;

    void schedule(App& app);
    void arm_wake(App& app);
};

}  // namespace mrn::tui
