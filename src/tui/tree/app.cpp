/*
 * Runs the interface as a loop in which input, queued callbacks and timers change state,
 * request_frame() marks that state dirty, and process() runs the queue, then the due timers, then
 * paint(). Two paths lead to process(): schedule() posts it for work that is ready, and arm_wake()
 * sets one asio timer for work that falls due later. Painting composes the visible screens into
 * the back buffer, hands it to the renderer with the front one, then swaps the two. Frames are
 * scheduled and painted only once start() has finished mounting. Headless, time is a virtual clock
 * and no wake is armed, so timers fire when process() is called after that clock has moved.
 */
#include "tui/tree/app.h"

#include <asio/post.hpp>

#include <algorithm>

#include "core/known_secrets.h"
#include "core/text.h"
#include "tui/stylesheet/default_css.h"
#include "tui/terminal/clipboard.h"
#include "tui/text/width.h"
#include "tui/tree/app_impl.h"
#include "tui/tree/layout.h"
#include "tui/tree/scroll_view.h"

namespace mrn::tui {

using Clock = std::chrono::steady_clock;
// Leaves at most about 62 frames a second on a real terminal; headless apps and forced paints
// ignore it.
constexpr auto kFrameInterval = std::chrono::milliseconds(16);

// However many requests arrive, one process() is posted at a time. The handler refers to the app,
// which must still exist when it runs.
void App::Impl::schedule(App& app) {
    if (process_posted || !io) return;
    process_posted = true;
    asio::post(*io, [&app] {
        // Cleared before process(), which calls schedule() again when callbacks are left over;
        // with the flag still set that call would do nothing and they would be stranded.
        app.impl_->process_posted = false;
        app.process();
    });
}

// One asio timer serves every app timer and the next throttled frame by waiting for the earliest.
// With a timer due in 100 ms and a dirty frame last painted 4 ms ago, it wakes in 12 ms.
void App::Impl::arm_wake(App& app) {
    if (headless || !io) return;
    std::optional<Clock::time_point> at;
    for (auto& [id, t] : timers)
        if (!at || t.due < *at) at = t.due;
    if (dirty) {
        auto p = last_paint + kFrameInterval;
        if (!at || p < *at) at = p;
    }
    if (!at) return;
    if (!wake) wake.emplace(*io);
    // Setting the same expiry again would only cancel the pending wait and start an identical one.
    if (wake_at == *at) return;
    wake_at = *at;
    // Moving the expiry cancels the earlier wait, whose handler then gets an error code and
    // returns without calling process().
    wake->expires_at(*at);
    wake->async_wait([&app](const std::error_code& ec) {
        if (ec) return;
        // Forgets the time that has just passed; an equal time asked for next would otherwise look
        // already armed and no wake would come.
        app.impl_->wake_at = {};
        app.process();
    });
}

// With no loop given the app owns one; either way the rest of the code goes through the plain `io`
// pointer. The default screen exists from here on, so screen() has something to return before
// start().
App::App(asio::io_context* io) : impl_(std::make_unique<Impl>()) {
    if (io) {
        impl_->io = io;
    } else {
        impl_->own_io = std::make_unique<asio::io_context>();
        impl_->io = impl_->own_io.get();
    }
    impl_->default_screen = std::make_shared<Screen>();
    impl_->css.add(default_css(), "toolkit", 0);
}

// Screens are detached from the top down while the state they may still reach through the app is
// whole.
App::~App() {
    for (auto it = impl_->stack.rbegin(); it != impl_->stack.rend(); ++it) (*it)->detach();
    impl_->timers.clear();
    // An asio timer has to be destroyed before the io_context it was made on, which may be the
    // app's own.
    impl_->wake.reset();
    impl_->escape_timer.reset();
}

asio::io_context& App::io_context() { return *impl_->io; }
// Turns false as soon as exit() is called, before the loop has actually stopped.
bool App::running() const { return impl_->running && !impl_->exit_requested; }

void App::exit(int code) {
    impl_->exit_code = code;
    impl_->exit_requested = true;
    // The empty handler wakes a loop that is waiting for events, so that code checking running()
    // between handlers sees the request.
    if (impl_->io) asio::post(*impl_->io, [] {});
}

Screen& App::screen() { return impl_->stack.empty() ? *impl_->default_screen : *impl_->stack.back(); }
Screen& App::default_screen() { return *impl_->default_screen; }
size_t App::screen_count() const { return impl_->stack.size(); }
const std::vector<std::shared_ptr<Screen>>& App::screen_stack() const { return impl_->stack; }

// Shared by start() and push_screen(). A screen that already has a focus keeps it; otherwise the
// first focus is chosen here.
void App::mount_screen(Screen& s) {
    s.attach(this);
    s.mark_mounted();
    bump_style_generation();
    if (!s.focused()) {
        // Styles decide what is shown; resolve them before choosing focus.
        layout_tree(s, {0, 0, impl_->size.width, impl_->size.height}, true);
        s.focus_next();
    }
}

void App::push_screen(std::shared_ptr<Screen> s, std::function<void(std::any)> on_result) {
    if (!s) return;
    s->on_result = std::move(on_result);
    // On the stack before it is mounted, so screen() already returns it to code that runs while it
    // mounts.
    impl_->stack.push_back(s);
    mount_screen(*s);
    request_frame(true);
    notify_screen_listeners();
}

void App::pop_screen() {
    // The bottom screen can't be popped; with one screen or none the call does nothing.
    if (impl_->stack.size() < 2) return;
    // This reference keeps the screen alive through detach() after the stack has let go of it.
    auto s = impl_->stack.back();
    impl_->stack.pop_back();
    s->detach();
    bump_style_generation();
    request_frame(true);
    notify_screen_listeners();
}

Stylesheet& App::stylesheet() { return impl_->css; }

void App::load_stylesheet(const std::filesystem::path& path) {
    impl_->css.add_file(path.string());
    bump_style_generation();
    request_frame(true);
}

void App::add_css(std::string_view css, std::string_view source) {
    impl_->css.add(css, source);
    bump_style_generation();
    request_frame(true);
}

bool App::dark() const { return impl_->dark; }

bool App::hyperlinks_shown() const {
    // Kept once known: the terminal steps aside while a program has it.
    if (!impl_->hyperlinks && impl_->terminal) impl_->hyperlinks = impl_->terminal->caps().hyperlinks;
    // Without a terminal the answer is yes but is not stored, so a terminal that appears later can
    // still decide. A value from set_hyperlinks_shown() wins over both.
    return impl_->hyperlinks.value_or(true);
}

void App::set_hyperlinks_shown(bool shown) { impl_->hyperlinks = shown; }

void App::set_dark(bool dark) {
    if (impl_->dark == dark) return;
    impl_->dark = dark;
    bump_style_generation();
    std::function<void(Widget&)> walk = [&](Widget& w) {
        // The child list is copied before on_theme_changed(), which may rebuild the children and
        // would otherwise change the list being walked.
        auto kids = w.children();
        w.invalidate_cache();
        w.on_theme_changed();
        for (auto& c : kids) walk(*c);
    };
    auto stack = impl_->stack;
    for (auto& s : stack) walk(*s);
    // A copy lets listeners add or remove listeners during the round. One removed by an earlier
    // listener is still called this time.
    auto listeners = impl_->theme_listeners;
    for (auto& [id, fn] : listeners) fn(dark);
    request_frame(true);
}

int App::add_theme_listener(std::function<void(bool)> fn) {
    // Theme and screen listeners draw on the same counter, so an id given to the wrong remove
    // function matches nothing there.
    int id = impl_->next_listener++;
    impl_->theme_listeners[id] = std::move(fn);
    return id;
}

void App::remove_theme_listener(int id) { impl_->theme_listeners.erase(id); }

int App::add_screen_listener(std::function<void()> fn) {
    int id = impl_->next_listener++;
    impl_->screen_listeners[id] = std::move(fn);
    return id;
}

void App::remove_screen_listener(int id) { impl_->screen_listeners.erase(id); }

void App::notify_screen_listeners() {
    auto listeners = impl_->screen_listeners;
    for (auto& [id, fn] : listeners) fn();
}

void App::set_title(std::string title) {
    impl_->title = std::move(title);
    request_frame(false);
}

const std::string& App::title() const { return impl_->title; }

void App::bind(Binding b) { impl_->bindings.add(std::move(b)); }

void App::bind(const std::string& keys, const std::string& description, std::function<void()> action, bool show) {
    impl_->bindings.add({keys, description, std::move(action), show, false, {}, {}});
}

const BindingSet& App::bindings() const { return impl_->bindings; }

// Sets are read from the inside out and the first shown, active binding with a given `keys` text
// wins, so a focused widget hides an application binding on the same keys. Hidden or inactive ones
// mask nothing. The pointers lead into the live sets and last only while those stay unchanged.
std::vector<const Binding*> App::active_bindings() const {
    std::vector<const Binding*> out;
    std::vector<std::string> seen;
    auto add_set = [&](const BindingSet& set) {
        for (const auto& b : set.all()) {
            if (!b.show || b.description.empty() || !b.active()) continue;
            if (std::find(seen.begin(), seen.end(), b.keys) != seen.end()) continue;
            seen.push_back(b.keys);
            out.push_back(&b);
        }
    };
    const Screen& s = const_cast<App*>(this)->screen();
    for (const Widget* w = s.focused(); w; w = w->parent()) add_set(w->bindings());
    // With a focused widget the parent chain has already reached the screen; without one its
    // bindings are added here.
    if (!s.focused()) add_set(s.bindings());
    add_set(impl_->bindings);
    return out;
}

Widget* App::focused() const {
    if (impl_->stack.empty()) return nullptr;
    return impl_->stack.back()->focused();
}

// The focus is set on the widget's own screen, which need not be the top one. A widget on no
// screen is ignored, and null clears the focus of the top screen.
void App::set_focus(Widget* w) {
    if (w) {
        if (Screen* s = w->screen()) s->set_focus(w);
    } else {
        screen().set_focus(nullptr);
    }
}

void App::post_message(std::shared_ptr<Message> m) {
    call_later([this, m] { handlers_.dispatch(*m); });
}

// Unlike request_frame(), this schedules a round even before start() has finished.
void App::call_later(std::function<void()> fn) {
    impl_->queue.push_back(std::move(fn));
    impl_->schedule(*this);
}

void App::call_after_refresh(std::function<void()> fn) {
    // Waits for a painted frame, so the request below makes sure that one comes.
    impl_->after_refresh.push_back(std::move(fn));
    request_frame(false);
}

TimerId App::set_timer(Duration delay, std::function<void()> fn) {
    TimerId id = impl_->next_timer++;
    // A zero repeat marks a one-shot timer, which process() erases before calling it.
    impl_->timers[id] = {now() + delay, Duration{0}, std::move(fn)};
    impl_->arm_wake(*this);
    return id;
}

TimerId App::set_interval(Duration every, std::function<void()> fn) {
    // Zero would be taken for a one-shot timer, so such values become the shortest repeat.
    if (every.count() <= 0) every = Duration{1};
    TimerId id = impl_->next_timer++;
    impl_->timers[id] = {now() + every, every, std::move(fn)};
    impl_->arm_wake(*this);
    return id;
}

// The wake already armed is left alone; at worst it runs process() once with nothing due.
void App::cancel_timer(TimerId id) { impl_->timers.erase(id); }

Clock::time_point App::now() const { return impl_->headless ? impl_->virtual_now : Clock::now(); }

bool App::copy_to_clipboard(std::string_view text) {
    // What is copied is what the screen shows: a control character hidden
    // in it would reach the shell it is pasted into ("\x1b[201~" ends a
    // bracketed paste and runs what follows).
    const std::string shown = core::drop_controls(text);
    // The limit applies to the cleaned text, not to the longer sequence: base64 turns 3000 bytes
    // into 4000.
    if (shown.size() > MAX_CLIPBOARD_BYTES) return false;
    const std::string sequence = osc52_sequence(shown);
    if (!impl_->headless && impl_->terminal) {
        impl_->terminal->write(sequence);
    } else {
        clipboard_writes_ += sequence;
    }
    return true;
}

void App::send_to_terminal(std::string_view sequence) {
    if (!impl_->headless) {
        if (impl_->terminal) impl_->terminal->write(sequence);
    } else {
        terminal_writes_ += sequence;
    }
}

NotificationId App::notify(std::string message, std::string title, Severity severity, Duration timeout) {
    // A notification often carries what a server said, which may echo a
    // configured key.
    const NotificationId id = impl_->next_note++;
    impl_->notes.push_back(
        Notification{core::mask_known_secrets(message), std::move(title), severity, now() + timeout, id});
    // This timer is not cancelled by an early dismissal. It fires later, finds no note with its id
    // and changes nothing.
    set_timer(timeout, [this, id] { dismiss_notification(id); });
    request_frame(false);
    return id;
}

void App::dismiss_notification(NotificationId id) {
    auto& v = impl_->notes;
    const auto gone = std::remove_if(v.begin(), v.end(), [&](const Notification& x) { return x.id == id; });
    if (gone == v.end()) return;
    v.erase(gone, v.end());
    request_frame(false);
}

const std::vector<Notification>& App::notifications() const { return impl_->notes; }

// Flags are only raised here and lowered in paint(), so a request without layout never cancels an
// earlier one with it. Before start() is done they just wait for the frame it requests at its end.
void App::request_frame(bool layout) {
    impl_->dirty = true;
    if (layout) impl_->layout_dirty = true;
    if (impl_->started) impl_->schedule(*this);
}

Size App::size() const { return impl_->size; }
const CellBuffer& App::frame_buffer() const { return impl_->front; }
uint64_t App::paint_count() const { return impl_->paints; }
// paint() restyles when this count differs from the one it last laid out. The bump alone asks for
// no frame, so callers that need one request it too.
void App::bump_style_generation() { ++impl_->style_gen; }
uint64_t App::style_generation() const { return impl_->style_gen; }

void App::start(Size size, bool headless) {
    auto& d = *impl_;
    d.headless = headless;
    d.size = size;
    d.front.resize(size.width, size.height);
    d.back.resize(size.width, size.height);
    // The buffers and the stack must be in place before compose(), which mounts widgets into
    // screen().
    d.stack = {d.default_screen};
    d.running = true;
    compose();
    mount_screen(*d.default_screen);
    on_mount();
    // Set last, so frame requests made while composing and mounting only raise flags and the next
    // line schedules the first frame.
    d.started = true;
    request_frame(true);
}

void App::resize(Size size) {
    if (size.width < 1 || size.height < 1) return;
    impl_->size = size;
    // The front buffer no longer matches the window, so the next paint gives the renderer no
    // previous frame. The buffers themselves are resized in paint().
    impl_->have_front = false;
    request_frame(true);
}

void App::feed(const InputEvent& e) {
    if (auto* k = std::get_if<KeyEvent>(&e)) {
        dispatch_key(*k);
    } else if (auto* p = std::get_if<PasteEvent>(&e)) {
        for (Widget* w = focused(); w; w = w->parent())
            if (w->on_paste(*p)) break;
    } else if (auto* m = std::get_if<MouseEvent>(&e)) {
        dispatch_mouse(*m);
    } else if (auto* f = std::get_if<FocusEvent>(&e)) {
        // Repeated reports of the same state are dropped, so on_terminal_focus() runs only on a
        // change.
        if (f->focused != terminal_focused_) {
            terminal_focused_ = f->focused;
            on_terminal_focus(terminal_focused_);
        }
    }
}

// Offers a key in a fixed order until something uses it: before_key(), the bindings found with
// `true` (application, focus chain, screen), each widget's on_key() and ordinary bindings going
// up, the application's ordinary bindings, and last Tab for moving the focus.
void App::dispatch_key(const KeyEvent& k) {
    if (before_key(k)) return;
    auto& d = *impl_;
    // Holds the screen for the whole dispatch, even if a handler pops it.
    std::shared_ptr<Screen> top = d.stack.empty() ? d.default_screen : d.stack.back();
    auto run = [](const Binding* b) {
        // The action is copied because it may remove the binding, or the widget that owns it,
        // while it runs.
        auto action = b->action;
        if (action) action();
    };
    if (auto* b = d.bindings.find(k.key, true)) return run(b);
    for (Widget* w = top->focused(); w; w = w->parent())
        if (auto* b = w->bindings().find(k.key, true)) return run(b);
    if (auto* b = top->bindings().find(k.key, true)) return run(b);
    // Bubble from the focused widget up to the screen.
    std::vector<std::shared_ptr<Widget>> path;
    // Shared pointers keep the path valid while on_key() handlers change the tree.
    for (Widget* w = top->focused(); w; w = w->parent()) path.push_back(w->shared_from_this());
    if (path.empty()) path.push_back(top);
    for (auto& w : path) {
        // An earlier handler has taken this widget out of the tree, so the key goes no further,
        // not even to the application's bindings.
        if (!w->is_mounted()) return;
        if (w->on_key(k)) return;
        if (auto* b = w->bindings().find(k.key, false)) return run(b);
    }
    if (auto* b = d.bindings.find(k.key, false)) return run(b);
    if (k.key == "tab")
        top->focus_next(1);
    else if (k.key == "shift+tab")
        top->focus_next(-1);
}

namespace {

// Finds the deepest displayed widget at a point. Later siblings are tried first, so where two
// overlap the later one is hit.
Widget* hit(Widget& w, int x, int y) {
    if (!w.style().display || !w.region().contains(x, y)) return nullptr;
    const auto& kids = w.children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        // Children scrolled out of view can have regions beyond the viewport. A point outside it
        // therefore belongs to the scrolling widget itself. scrolls() is also what makes the cast
        // valid.
        if (w.scrolls() && !static_cast<ScrollView&>(w).viewport().contains(x, y)) break;
        if (Widget* h = hit(**it, x, y)) return h;
    }
    return &w;
}

}  // namespace

void App::dispatch_mouse(const MouseEvent& m) {
    Screen& s = screen();
    Widget* target = hit(s, m.x, m.y);
    if (!target) return;
    if (m.kind == MouseEvent::Kind::WheelUp || m.kind == MouseEvent::Kind::WheelDown) {
        int lines = m.kind == MouseEvent::Kind::WheelUp ? -3 : 3;
        // The wheel goes to the innermost scrolling widget that accepts it; one that returns false
        // passes it outwards. It never moves the focus.
        for (Widget* w = target; w; w = w->parent())
            if (w->scrolls() && w->on_wheel(lines)) return;
        return;
    }
    if (m.kind != MouseEvent::Kind::Press || m.button != 0) return;
    // The nearest focusable ancestor takes the focus, before the click is delivered.
    for (Widget* w = target; w; w = w->parent())
        if (w->can_focus()) {
            s.set_focus(w);
            break;
        }
    // Keeps the target alive while click handlers run, since one may remove it.
    auto keep = target->shared_from_this();
    // Each widget gets the position relative to its own content: a click at column 12 where the
    // content starts at 10 arrives as 2, and one on a left border is negative.
    for (Widget* w = target; w; w = w->parent())
        if (w->on_click(m.x - w->content_region().x, m.y - w->content_region().y)) break;
}

bool App::process(bool force_paint) {
    auto& d = *impl_;
    bool did = false;
    // Messages and callbacks queued so far (new ones wait for the next round).
    size_t n = d.queue.size();
    // The count is fixed beforehand, so a callback that queues itself again can't hold up timers
    // and painting. The empty check covers a callback that calls process() itself and drains the
    // queue.
    for (size_t i = 0; i < n && !d.queue.empty(); ++i) {
        auto fn = std::move(d.queue.front());
        d.queue.pop_front();
        fn();
        did = true;
    }
    if (!d.queue.empty()) d.schedule(*this);
    // Due timers.
    auto t = now();
    // Ids are collected first because callbacks may add or cancel timers while they run.
    std::vector<TimerId> due;
    for (auto& [id, tm] : d.timers)
        if (tm.due <= t) due.push_back(id);
    std::sort(due.begin(), due.end(), [&](TimerId a, TimerId b) { return d.timers[a].due < d.timers[b].due; });
    for (TimerId id : due) {
        // Looked up again, as an earlier callback in this round may have cancelled it.
        auto it = d.timers.find(id);
        if (it == d.timers.end()) continue;
        // Copied, so a callback that cancels its own timer doesn't destroy the function being run.
        auto fn = it->second.fn;
        if (it->second.every.count() > 0) {
            // Repeats keep their beat, but missed ones are dropped. Due at 100 with a repeat of
            // 50, a run at 110 sets 150; a run at 170 finds 150 already past and sets 220.
            it->second.due += it->second.every;
            if (it->second.due <= t) it->second.due = t + it->second.every;
        } else {
            d.timers.erase(it);
        }
        fn();
        did = true;
    }
    if (d.dirty && d.started) {
        // A throttled frame stays dirty, and arm_wake() below wakes the loop when its interval is
        // over. This uses the real clock, not now().
        bool throttled = !d.headless && !force_paint && Clock::now() < d.last_paint + kFrameInterval;
        if (!throttled) {
            paint();
            did = true;
            // Taken out before they run, so a callback that calls call_after_refresh() waits for
            // the next frame.
            auto after = std::move(d.after_refresh);
            d.after_refresh.clear();
            for (auto& fn : after) fn();
        }
    }
    // Comes last to take in timers set or moved during this round and a frame that was put off.
    d.arm_wake(*this);
    return did;
}

void App::set_window_limits(Size minimum, int short_height) {
    impl_->minimum = minimum;
    impl_->short_height = short_height;
    request_frame(true);
}

void App::paint() {
    auto& d = *impl_;
    // Cleared first, so a change requested while painting brings another frame.
    d.dirty = false;
    Rect full{0, 0, d.size.width, d.size.height};
    if (d.size.width < d.minimum.width || d.size.height < d.minimum.height) {
        // Too small to lay anything out: one line, as much of it as fits,
        // centred, and the layout waits for a larger window.
        if (d.back.size() != d.size) d.back.resize(d.size.width, d.size.height);
        d.back.clear(Style{});
        const std::string wanted =
            "（至少 " + std::to_string(d.minimum.width) + "x" + std::to_string(d.minimum.height) + "）";
        // With a minimum of 80x24 the full line takes 22 cells, so a window 22 columns or wider
        // shows it all and a narrower one only the first 8 cells.
        const std::string line = display_width("窗口太小" + wanted) <= d.size.width ? "窗口太小" + wanted : "窗口太小";
        // In the middle of the window, as far as it fits.
        const int x = std::max(0, (d.size.width - display_width(line)) / 2);
        d.back.put_text(x, std::max(0, (d.size.height - 1) / 2), line, Style{}, full);
        // The layout stays owed, so the first frame in a large enough window does it.
        d.layout_dirty = true;
        if (!d.headless && d.terminal) {
            d.renderer.set_caps(d.terminal->caps());
            std::string out = d.renderer.frame(d.have_front ? &d.front : nullptr, d.back, std::nullopt);
            if (!out.empty()) d.terminal->write(out);
        }
        std::swap(d.front, d.back);
        d.have_front = true;
        d.last_paint = Clock::now();
        ++d.paints;
        return;
    }
    // Screens from the last full one up.
    size_t first = 0;
    // Finds the topmost screen that isn't modal; those under it are neither laid out nor painted.
    // Full, full, modal gives 1; if all are modal, painting starts at 0.
    for (size_t i = 0; i < d.stack.size(); ++i)
        if (!d.stack[i]->modal()) first = i;
    // A short window has no room for headers: its screens are "-short"
    // (the default stylesheet hides their Header).
    const bool short_window = d.size.height < d.short_height;
    // Set before the layout, since stylesheet rules depend on the class.
    for (size_t i = first; i < d.stack.size(); ++i) {
        if (d.stack[i]->has_class("-short") != short_window) d.stack[i]->set_class("-short", short_window);
    }
    bool styles = d.laid_out_gen != d.style_gen;
    if (d.layout_dirty || styles) {
        // Lowered before layout_tree(), so finding it raised afterwards means that something asked
        // for a layout during this one.
        d.layout_dirty = false;
        d.laid_out_gen = d.style_gen;
        for (size_t i = first; i < d.stack.size(); ++i) layout_tree(*d.stack[i], full, styles);
        // A focused widget that was hidden or disabled hands the focus on.
        if (Widget* f = focused(); f && !f->can_focus()) {
            d.stack.back()->focus_next();
            // With nothing else to focus, the widget would keep a focus it can't use, so it is
            // cleared.
            if (focused() == f) d.stack.back()->set_focus(nullptr);
        }
        // Scrolling to a widget asks for another layout; do it now.
        if (d.layout_dirty) {
            // One extra pass, not a loop: a layout requested during it waits for a later frame.
            d.layout_dirty = false;
            for (size_t i = first; i < d.stack.size(); ++i) layout_tree(*d.stack[i], full, false);
        }
    }
    if (d.back.size() != d.size) d.back.resize(d.size.width, d.size.height);
    Style ground;
    ground.bg = parse_color(d.css.variable(d.dark, "background")).value_or(Color::terminal_default());
    d.back.clear(ground);
    for (size_t i = first; i < d.stack.size(); ++i) {
        Screen& screen = *d.stack[i];
        // A modal screen's boxes (its bordered widgets) are opaque: what
        // lies below never shows through the cells their children leave
        // unpainted. Its transparent wrappers keep the screen below visible,
        // dimmed.
        if (screen.modal()) {
            // What lies below steps back.
            Style dim;
            dim.attrs = kDim;
            // Changes the cells painted so far, so it has to come before this screen's own boxes
            // and widgets.
            d.back.patch_style(full, dim, full);
            // (Clipped as paint_tree clips: a box scrolled out of its
            // view, or cut by its container, hides only what is shown.)
            std::function<void(Widget&, const Rect&)> fill_boxes = [&](Widget& w, const Rect& clip) {
                if (!w.style().display) return;
                const Rect shown = w.region().intersect(clip);
                if (shown.empty()) return;
                if (w.style().border != BorderKind::None) d.back.fill(shown, ground, clip);
                // Children are clipped to the part of their parent that shows them: the viewport
                // when it scrolls, else the content area.
                const Rect inner = w.scrolls() ? static_cast<ScrollView&>(w).viewport().intersect(clip)
                                               : w.content_region().intersect(clip);
                for (auto& c : w.children()) fill_boxes(*c, inner);
            };
            fill_boxes(screen, full);
        }
        paint_tree(screen, d.back, full);
    }
    // Notifications stand above a focused widget in the lower half of the
    // window (the input line): what is typed there is never hidden.
    int notes_bottom = -1;
    if (Widget* f = focused(); f && !d.notes.empty()) {
        const Rect& r = f->region();
        // In a window of 24 rows this applies to a focused widget starting on rows 13 to 22; one
        // at row 20 makes 19 the last row for notes. Otherwise the value stays -1.
        if (r.height > 0 && r.y > d.size.height / 2 && r.y <= d.size.height - 2) notes_bottom = r.y - 1;
    }
    // ... and above the rows of the top screen that ask to stay visible
    // over it (class "keep-clear-of-notes": a status row over the input).
    if (notes_bottom >= 0 && !d.stack.empty()) {
        for (Widget* w : d.stack.back()->query(".keep-clear-of-notes")) {
            const Rect& k = w->region();
            // Moves the notes up only if their bottom row falls inside this widget: with the limit
            // at 19, a one-row status line at row 19 makes it 18.
            if (w->displayed() && k.height > 0 && k.y > 1 && k.y <= notes_bottom && notes_bottom < k.bottom()) {
                notes_bottom = k.y - 1;
            }
        }
    }
    paint_notifications(d.back, d.notes, d.css, d.dark, notes_bottom);
    std::optional<std::pair<int, int>> cursor;
    // Asked for after the layout, so the position fits the regions just painted.
    if (Widget* f = focused()) cursor = f->cursor_position();
    if (!d.headless && d.terminal) {
        d.renderer.set_caps(d.terminal->caps());
        std::string out = d.renderer.frame(d.have_front ? &d.front : nullptr, d.back, cursor);
        if (!out.empty()) d.terminal->write(out);
    }
    // The frame just composed becomes the one to compare with and the one frame_buffer() returns;
    // the old one is reused as the next back buffer.
    std::swap(d.front, d.back);
    d.have_front = true;
    d.last_paint = Clock::now();
    ++d.paints;
}

}  // namespace mrn::tui
