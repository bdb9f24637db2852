#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/render/cell_buffer.h"
#include "tui/stylesheet/computed_style.h"
#include "tui/stylesheet/selector.h"
#include "tui/terminal/events.h"
#include "tui/text/styled_text.h"
#include "tui/tree/binding.h"
#include "tui/tree/message.h"

namespace mrn::tui {

class App;
class Screen;

using TimerId = uint64_t;
using Duration = std::chrono::milliseconds;

// A node of the widget tree. Widgets are held by shared_ptr; a parent owns
// its children. Subclasses give content through render_lines(), or paint
// themselves through paint_content(), and react to keys through on_key().
class Widget : public std::enable_shared_from_this<Widget>, public Styleable {
public:
    Widget();
    ~Widget() override;
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    // --- identity and classes --------------------------------------------
    [[nodiscard]] const std::string& id() const { return id_; }
    Widget& set_id(std::string id);
    [[nodiscard]] const std::vector<std::string>& type_names() const { return types_; }
    [[nodiscard]] bool has_class(std::string_view c) const;
    Widget& add_class(const std::string& c);
    Widget& remove_class(const std::string& c);
    Widget& set_class(const std::string& c, bool on) { return on ? add_class(c) : remove_class(c); }
    [[nodiscard]] const std::vector<std::string>& classes() const { return classes_; }

    // --- what the stylesheet's selectors look at --------------------------
    [[nodiscard]] const std::vector<std::string>& style_types() const override { return types_; }
    [[nodiscard]] const std::string& style_id() const override { return id_; }
    [[nodiscard]] bool style_has_class(std::string_view name) const override { return has_class(name); }
    [[nodiscard]] bool style_focused() const override { return has_focus(); }
    [[nodiscard]] bool style_disabled() const override { return disabled(); }
    [[nodiscard]] const Styleable* style_parent() const override { return parent_; }
    // Declarations applied after the stylesheet ("width", "10").
    Widget& set_style(const std::string& property, const std::string& value);

    // --- tree ------------------------------------------------------------
    [[nodiscard]] Widget* parent() const { return parent_; }
    [[nodiscard]] const std::vector<std::shared_ptr<Widget>>& children() const { return children_; }
    // Adds `child` at the end (or before `before`); mounts it when this
    // widget is mounted. Returns the child.
    template <class W>
    std::shared_ptr<W> mount(std::shared_ptr<W> child, const Widget* before = nullptr) {
        mount_widget(child, before);
        return child;
    }
    void mount_widget(const std::shared_ptr<Widget>& child, const Widget* before = nullptr);
    void remove();  // from the parent
    void remove_children();
    [[nodiscard]] App* app() const { return app_; }
    [[nodiscard]] Screen* screen() const;
    [[nodiscard]] bool is_mounted() const { return mounted_; }
    [[nodiscard]] bool is_ancestor_of(const Widget* w) const;

    // The first widget below (or equal to) this one with `id`.
    [[nodiscard]] Widget* find(std::string_view id);
    template <class W>
    W* query_one(std::string_view id) {
        return dynamic_cast<W*>(find(id));
    }
    // Widgets below this one matching a selector such as "Button.primary".
    [[nodiscard]] std::vector<Widget*> query(std::string_view selector);

    // --- state -----------------------------------------------------------
    [[nodiscard]] bool disabled() const { return disabled_; }
    void set_disabled(bool d);
    [[nodiscard]] bool can_focus() const;  // focusable, enabled and shown
    void set_focusable(bool f) { focusable_ = f; }
    [[nodiscard]] bool focusable() const { return focusable_; }
    void focus();
    [[nodiscard]] bool has_focus() const;
    [[nodiscard]] bool displayed() const;  // this and every ancestor shown
    void set_display(bool shown);
    [[nodiscard]] const std::string& border_title() const { return border_title_; }
    void set_border_title(std::string t) {
        border_title_ = std::move(t);
        refresh();
    }

    // --- bindings, messages, timers ----------------------------------------
    void bind(Binding b) { bindings_.add(std::move(b)); }
    void bind(const std::string& keys, const std::string& description, std::function<void()> action, bool show = true) {
        bindings_.add({keys, description, std::move(action), show, false, {}, {}});
    }
    [[nodiscard]] const BindingSet& bindings() const { return bindings_; }
    template <class M>
    void on(std::function<void(M&)> handler) {
        handlers_.on<M>(std::move(handler));
    }
    [[nodiscard]] const MessageHandlers& handlers() const { return handlers_; }
    // Queues `m` with this widget as sender; it is handled on the loop.
    void post_message(std::shared_ptr<Message> m);
    // Timers that stop when the widget is removed.
    TimerId set_timer(Duration delay, std::function<void()> fn);
    TimerId set_interval(Duration every, std::function<void()> fn);
    void cancel_timer(TimerId id);

    // --- drawing -----------------------------------------------------------
    // Asks for a new frame; `layout` when the size of the content may have
    // changed. Cached lines are dropped.
    void refresh(bool layout = false);
    [[nodiscard]] const ComputedStyle& style() const { return style_; }
    [[nodiscard]] const Rect& region() const { return region_; }           // border box on screen
    [[nodiscard]] const Rect& content_region() const { return content_; }  // inside border and padding

    // --- scrolling ---------------------------------------------------------
    [[nodiscard]] virtual bool scrolls() const { return false; }
    // Brings `w` (a descendant) into view in every scrolling ancestor.
    void scroll_visible();

    // --- for subclasses --------------------------------------------------
    virtual void compose() {}
    virtual void on_mount() {}
    virtual void on_unmount() {}
    virtual void on_focus() {}
    virtual void on_blur() {}
    virtual void on_theme_changed() {}
    virtual void on_resize() {}
    // Return true when the key was used; it then goes no further.
    virtual bool on_key(const KeyEvent&) { return false; }
    virtual bool on_paste(const PasteEvent&) { return false; }
    // Mouse press at (x, y) relative to the content region.
    virtual bool on_click(int, int) { return false; }
    virtual bool on_wheel(int) { return false; }

    // Content lines for `width` cells; the base class caches them per width.
    virtual Lines render_lines(int width);
    // Natural content width (auto width in a horizontal row).
    virtual int content_width();
    // Content height for `width` (auto height).
    virtual int content_height(int width);
    // Draws the content into `buf`, clipped to `clip`.
    virtual void paint_content(CellBuffer& buf, const Rect& clip);
    // Where the terminal cursor should sit when focused, in screen cells.
    virtual std::optional<std::pair<int, int>> cursor_position() const { return std::nullopt; }

    // Internal, used by layout and painting.
    const Lines& cached_lines(int width);
    void invalidate_cache() {
        cache_valid_ = false;
        natural_width_ = -1;
    }
    void set_layout(const Rect& region);
    void resolve_style(const ComputedStyle* parent);
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& inline_styles() const { return inline_; }
    void attach(App* app);
    void detach();
    void mark_mounted();

protected:
    void add_type(const std::string& name) { types_.push_back(name); }
    [[nodiscard]] Style text_style() const;  // text colour on the background

private:
    void style_changed();
    std::string id_;
    std::vector<std::string> types_{"Widget"};
    std::vector<std::string> classes_;
    std::vector<std::pair<std::string, std::string>> inline_;
    Widget* parent_ = nullptr;
    std::vector<std::shared_ptr<Widget>> children_;
    App* app_ = nullptr;
    bool mounted_ = false;
    bool composed_ = false;
    bool disabled_ = false;
    bool focusable_ = false;
    std::string border_title_;
    BindingSet bindings_;
    MessageHandlers handlers_;
    std::vector<TimerId> timers_;
    ComputedStyle style_;
    Rect region_;
    Rect content_;
    Lines cache_;
    int cache_width_ = -1;
    bool cache_valid_ = false;
    int natural_width_ = -1;
    friend class App;
};

}  // namespace mrn::tui
