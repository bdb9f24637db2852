#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tui/stylesheet/stylesheet.h"
#include "tui/tree/notifications.h"
#include "tui/tree/screen.h"

namespace asio {
class io_context;
}

namespace mrn::tui {

// The application: screen stack, stylesheet, themes, key dispatch, message
// queue, timers and the frame loop. Everything runs on one asio::io_context
// (the application's own, or one given to the constructor), so coroutines
// of the program run on the same loop as the interface.
class App {
public:
    explicit App(asio::io_context* io = nullptr);
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- for subclasses --------------------------------------------------
    // Builds the default screen's widgets (mount into screen()).
    virtual void compose() {}
    virtual void on_mount() {}

    // --- running ---------------------------------------------------------
    // Runs in the terminal until exit(); returns the exit code. The
    // terminal is restored on every way out.
    int run();
    void exit(int code = 0);
    [[nodiscard]] bool running() const;
    [[nodiscard]] asio::io_context& io_context();

    // --- screens ---------------------------------------------------------
    [[nodiscard]] Screen& screen();  // the top screen
    [[nodiscard]] Screen& default_screen();
    [[nodiscard]] size_t screen_count() const;
    [[nodiscard]] const std::vector<std::shared_ptr<Screen>>& screen_stack() const;
    void push_screen(std::shared_ptr<Screen> s, std::function<void(std::any)> on_result = {});
    void pop_screen();
    // Called after every push and pop; returns an id for
    // remove_screen_listener.
    int add_screen_listener(std::function<void()> fn);
    void remove_screen_listener(int id);

    // --- look ------------------------------------------------------------
    [[nodiscard]] Stylesheet& stylesheet();
    // Loads a stylesheet file; throws StylesheetError with a clear message.
    void load_stylesheet(const std::filesystem::path& path);
    void add_css(std::string_view css, std::string_view source = "inline");
    [[nodiscard]] bool dark() const;
    void set_dark(bool dark);
    // Whether the terminal is known to show OSC 8 hyperlinks (see
    // detect_caps()); where it is not, Markdown links show their address
    // after their text. A headless app says yes unless told otherwise
    // (before its content is drawn).
    [[nodiscard]] bool hyperlinks_shown() const;
    void set_hyperlinks_shown(bool shown);
    // Called after every theme change; returns an id for remove_theme_listener.
    int add_theme_listener(std::function<void(bool dark)> fn);
    void remove_theme_listener(int id);
    void set_title(std::string title);
    [[nodiscard]] const std::string& title() const;

    // --- keys, focus, messages ---------------------------------------------
    void bind(Binding b);
    void bind(const std::string& keys, const std::string& description, std::function<void()> action, bool show = true);
    [[nodiscard]] const BindingSet& bindings() const;
    // Bindings the footer shows now: focused widget and its ancestors,
    // screen, then application.
    [[nodiscard]] std::vector<const Binding*> active_bindings() const;
    [[nodiscard]] Widget* focused() const;
    void set_focus(Widget* w);
    template <class M>
    void on(std::function<void(M&)> handler) {
        handlers_.on<M>(std::move(handler));
    }
    // Queues a message for the application's handlers.
    void post_message(std::shared_ptr<Message> m);
    // Runs `fn` on the loop, after the current event.
    void call_later(std::function<void()> fn);
    // Runs `fn` after the next frame is painted.
    void call_after_refresh(std::function<void()> fn);

    // --- timers ------------------------------------------------------------
    TimerId set_timer(Duration delay, std::function<void()> fn);
    TimerId set_interval(Duration every, std::function<void()> fn);
    void cancel_timer(TimerId id);
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;

    // --- notifications -----------------------------------------------------
    // The message is shown with the process's secrets masked
    // (core::mask_secrets). Returns its id for dismiss_notification.
    NotificationId notify(std::string message, std::string title = {}, Severity severity = Severity::Information,
                          Duration timeout = std::chrono::seconds(5));
    // Takes notification `id` down before it expires (one that is gone
    // already, or 0, is no change): a newer message that replaces it does
    // not stack above it.
    void dismiss_notification(NotificationId id);
    [[nodiscard]] const std::vector<Notification>& notifications() const;

    // --- clipboard -----------------------------------------------------------
    // Sends `text` as the screen shows it (core::drop_controls: no control
    // character but line feed and tab) to the terminal's clipboard (OSC 52);
    // false when that is over MAX_CLIPBOARD_BYTES and nothing was sent. Headless, the sequence
    // is kept in clipboard_writes() instead.
    bool copy_to_clipboard(std::string_view text);
    [[nodiscard]] const std::string& clipboard_writes() const { return clipboard_writes_; }

    // --- the terminal window ---------------------------------------------------
    // Writes `sequence` (a bell, a title, a notification) to the terminal as
    // it is; nothing while a program has the terminal. Headless, it is kept
    // in terminal_writes() instead. The caller makes it safe.
    void send_to_terminal(std::string_view sequence);
    [[nodiscard]] const std::string& terminal_writes() const { return terminal_writes_; }
    // Whether the terminal window has the focus, as its focus reports tell
    // (true until one says otherwise: a terminal without them never does).
    [[nodiscard]] bool terminal_focused() const { return terminal_focused_; }
    // Called when a focus report changes terminal_focused().
    virtual void on_terminal_focus(bool /*focused*/) {}
    // Sees every key before anything else; true when it used the key (key
    // sequences such as ctrl+x ctrl+e, keys meant for another widget).
    virtual bool before_key(const KeyEvent& /*key*/) { return false; }

    // --- frames --------------------------------------------------------------
    // The smallest window the screens are drawn in (none by default): a
    // smaller one shows one line that says so, until it is larger. Below
    // `short_height` rows the screens have the class "-short" (the default
    // stylesheet hides their Header then).
    void set_window_limits(Size minimum, int short_height);
    void request_frame(bool layout);
    [[nodiscard]] Size size() const;
    [[nodiscard]] const CellBuffer& frame_buffer() const;
    [[nodiscard]] uint64_t paint_count() const;
    void bump_style_generation();
    [[nodiscard]] uint64_t style_generation() const;

    // --- used by the headless driver and the terminal runner ---------------
    struct Impl;
    [[nodiscard]] Impl& impl() { return *impl_; }
    void start(Size size, bool headless);
    void feed(const InputEvent& e);
    void resize(Size size);
    // Handles queued messages and due timers, and paints when needed.
    // Returns true when it did anything.
    bool process(bool force_paint = false);

private:
    void dispatch_key(const KeyEvent& k);
    void dispatch_mouse(const MouseEvent& m);
    void paint();
    void mount_screen(Screen& s);
    void notify_screen_listeners();
    std::unique_ptr<Impl> impl_;
    MessageHandlers handlers_;
    std::string clipboard_writes_;
    std::string terminal_writes_;
    bool terminal_focused_ = true;
    friend class Widget;
    friend class Screen;
};

}  // namespace mrn::tui
