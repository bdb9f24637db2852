/*
 * Starts an App in-process, feeds it key, paste, mouse and resize events, and reads the outcome
 * from its frame buffer. An input method hands over its events and then calls run_until_idle(),
 * which alternates the io_context with App::process() until neither has anything to do. Readers
 * such as text(), row() and find_text() settle nothing themselves, so they show the frame as the
 * last settling call left it. Time comes in two kinds: advance() steps the virtual clock that
 * timers are compared with, while run_until() waits on the real one.
 */
#include "tui/testing/headless.h"

#include <functional>

#include <asio/io_context.hpp>

#include "tui/text/width.h"
#include "tui/tree/app_impl.h"
#include "tui/widgets/tabs.h"

namespace mrn::tui {

HeadlessDriver::HeadlessDriver(App& app, Size size) : app_(&app) {
    app_->start(size, true);
    run_until_idle();
}

// owned_ must stay declared before app_: members are initialised in that order, and app_ takes its
// pointer from owned_.
HeadlessDriver::HeadlessDriver(std::shared_ptr<Screen> screen, Size size)
    : owned_(std::make_unique<App>()), app_(owned_.get()) {
    app_->start(size, true);
    app_->push_screen(std::move(screen));
    run_until_idle();
}

HeadlessDriver::~HeadlessDriver() = default;

std::string HeadlessDriver::text_in_boxes(Screen& screen) {
    run_until_idle();
    std::string out;
    // A widget that is not displayed hides its whole subtree. A bordered widget inside another
    // appears twice: within the rows of the outer box, then as rows of its own.
    std::function<void(Widget&)> walk = [&](Widget& w) {
        if (!w.displayed()) return;
        if (w.style().border != BorderKind::None) {
            const Rect r = w.region();
            for (int y = r.y; y < r.y + r.height; ++y) {
                for (int x = r.x; x < r.x + r.width; ++x) out += cell(x, y).text;
                out += '\n';
            }
        }
        for (auto& c : w.children()) walk(*c);
    };
    walk(screen);
    return out;
}

void HeadlessDriver::focus(Widget* w) {
    // Opens the enclosing pages from the innermost outwards. A null `w` skips the loop and goes to
    // set_focus() as it is.
    for (Widget* p = w ? w->parent() : nullptr; p; p = p->parent()) {
        auto* pane = dynamic_cast<TabPane*>(p);
        if (auto* tabs = pane ? dynamic_cast<TabbedContent*>(pane->parent()) : nullptr) {
            tabs->set_active(pane->id());
        }
    }
    // The tab switches are settled before the focus is set; work that set_focus() leaves behind
    // waits for the next settling call.
    run_until_idle();
    app_->set_focus(w);
}

void HeadlessDriver::press(const std::string& key) {
    std::string text;
    // Only a name that is one visible cluster is its own text: "a" is, but the first cluster of
    // "enter" ends after 1 of 5 bytes, so its text stays empty.
    if (key == "space")
        text = " ";
    else if (!key.empty() && next_cluster(key, 0).end == key.size() && display_width(key) > 0)
        text = key;
    app_->feed(KeyEvent{key, text});
    run_until_idle();
}

void HeadlessDriver::press_keys(std::initializer_list<std::string> keys) {
    for (const auto& k : keys) press(k);
}

void HeadlessDriver::type(const std::string& text) {
    InputDecoder d;
    for (auto& e : d.feed(text)) app_->feed(e);
    for (auto& e : d.flush()) app_->feed(e);
    run_until_idle();
}

void HeadlessDriver::paste(const std::string& text) {
    app_->feed(PasteEvent{text});
    run_until_idle();
}

void HeadlessDriver::feed_bytes(const std::string& bytes) {
    // This is the application's own decoder, not a fresh one as in type(). flush() follows at
    // once, so a key sequence must arrive whole in one call.
    auto& dec = app_->impl().decoder;
    for (auto& e : dec.feed(bytes)) app_->feed(e);
    for (auto& e : dec.flush()) app_->feed(e);
    run_until_idle();
}

void HeadlessDriver::click(int x, int y) {
    app_->feed(MouseEvent{MouseEvent::Kind::Press, x, y, 0, false, false});
    run_until_idle();
}

void HeadlessDriver::wheel(int x, int y, bool down) {
    app_->feed(MouseEvent{down ? MouseEvent::Kind::WheelDown : MouseEvent::Kind::WheelUp, x, y, 0, false, false});
    run_until_idle();
}

void HeadlessDriver::resize(Size size) {
    app_->resize(size);
    run_until_idle();
}

int HeadlessDriver::run_until_idle() {
    auto& io = app_->io_context();
    int rounds = 0;
    for (; rounds < 100000; ++rounds) {
        // An io_context that ran out of work is stopped, and poll() would then return 0 without
        // running handlers posted since.
        if (io.stopped()) io.restart();
        size_t n = io.poll();
        bool did = app_->process(true);
        // The quiet round is not counted: work in round 0 only returns 1, and an idle application
        // returns 0. One that never settles ends at the limit of 100000.
        if (n == 0 && !did) break;
    }
    return rounds;
}

void HeadlessDriver::advance(std::chrono::milliseconds by) {
    auto& d = app_->impl();
    auto target = d.virtual_now + by;
    // Step through due timers in order so that intervals fire each time.
    for (;;) {
        // Searched afresh on each pass, since callbacks may add or remove timers. A fired timer
        // must be gone or have a later due time, or this loop would not end. With a timer due
        // every 100 ms, advancing by 250 stops at 100 and 200, then ends at 250.
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto& [id, t] : d.timers)
            if (t.due <= target && (!next || t.due < *next)) next = t.due;
        if (!next) break;
        // A timer already overdue must not turn the clock back.
        d.virtual_now = std::max(d.virtual_now, *next);
        run_until_idle();
    }
    d.virtual_now = target;
    run_until_idle();
}

bool HeadlessDriver::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto& io = app_->io_context();
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (io.stopped()) io.restart();
        // Waits in slices of at most 10 ms, so that `done` and the deadline are looked at again
        // even when no handler runs.
        io.run_one_for(std::chrono::milliseconds(10));
        run_until_idle();
    }
    return true;
}

std::string HeadlessDriver::text() { return app_->frame_buffer().text(); }

std::string HeadlessDriver::row(int y) {
    std::string r = app_->frame_buffer().row_text(y);
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
}

const Cell& HeadlessDriver::cell(int x, int y) { return app_->frame_buffer().at(x, y); }

std::pair<int, int> HeadlessDriver::find_text(const std::string& needle) {
    const auto& b = app_->frame_buffer();
    for (int y = 0; y < b.height(); ++y) {
        std::string r;
        // Maps each byte of the row to its column, as find() returns a byte offset. With a
        // two-byte "é" in column 0 and "x" in column 1, `col` is 0, 0, 1, and "x" at byte 2 gives
        // column 1. Text wrapped over two rows is not found.
        std::vector<int> col;
        for (int x = 0; x < b.width(); ++x) {
            for (size_t i = 0; i < b.at(x, y).text.size(); ++i) col.push_back(x);
            r += b.at(x, y).text;
        }
        auto p = r.find(needle);
        if (p != std::string::npos) return {col[p], y};
    }
    return {-1, -1};
}

namespace {

std::string color_text(const Color& c) {
    char buf[16];
    switch (c.kind) {
        case Color::Kind::Unset:
        case Color::Kind::Default:
            return {};
        case Color::Kind::Indexed:
            // An indexed color keeps its palette index in `r`.
            return "color(" + std::to_string(c.r) + ")";
        case Color::Kind::Rgb:
            std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
            return buf;
    }
    return {};
}

// The parts come in a fixed order, so equal styles give equal strings; styled_text() relies on
// this to find where a run ends.
std::string style_text(const Style& s) {
    std::string out;
    static const std::pair<uint16_t, const char*> names[] = {{kBold, "bold"},       {kDim, "dim"},
                                                             {kItalic, "italic"},   {kUnderline, "underline"},
                                                             {kReverse, "reverse"}, {kStrike, "strike"}};
    for (auto& [bit, name] : names)
        if (s.attrs & bit) out += std::string(out.empty() ? "" : " ") + name;
    if (auto f = color_text(s.fg); !f.empty()) out += (out.empty() ? "fg=" : " fg=") + f;
    if (auto b = color_text(s.bg); !b.empty()) out += (out.empty() ? "bg=" : " bg=") + b;
    if (s.link) out += (out.empty() ? "link=" : " link=") + link_url(s.link);
    return out;
}

}  // namespace

std::string HeadlessDriver::styled_text() {
    const auto& b = app_->frame_buffer();
    std::string out;
    for (int y = 0; y < b.height(); ++y) {
        std::string cur;
        std::string run;
        auto flush = [&] {
            if (run.empty()) return;
            out += cur.empty() ? run : "[" + cur + "]" + run + "[/]";
            run.clear();
        };
        for (int x = 0; x < b.width(); ++x) {
            const Cell& c = b.at(x, y);
            // A cell of width 0 adds no text and cannot split a run by its style.
            if (c.width == 0) continue;
            std::string st = style_text(c.style);
            // Compares the printed form, not the Style: cells that differ only in an Unset against
            // a Default color stay in one run.
            if (st != cur) {
                flush();
                cur = st;
            }
            run += c.text;
        }
        flush();
        out += '\n';
    }
    return out;
}

}  // namespace mrn::tui
