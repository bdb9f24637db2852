/*
 * Runs a whole application under a headless driver with a virtual clock and checks what it shows
 * and does: modal screens, focus, bindings, messages, timers, painting, notifications and changes
 * to the widget tree. Building the driver composes the application and runs its first frame, so
 * the tests read widgets and focus straight after it. Keys sent through the driver are handled
 * before the call returns, whereas direct changes to the application or its widgets mostly show
 * after run_until_idle. Many tests share Demo, whose log records which handlers ran and in what
 * order.
 */
#include <gtest/gtest.h>

#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/footer.h"
#include "tui/widgets/header.h"
#include "tui/widgets/input.h"
#include "tui/widgets/static.h"

namespace mrn::tui {
namespace {

// Posted once to the application and once to a widget; the number ends up in the log text, so an
// entry can be tied to its message.
struct Ping : Message {
    int n = 0;
};

// Two inputs and a button; records what happened.
struct Demo : App {
    // Bindings and message handlers append here, so comparing the whole vector proves both what
    // ran and what did not.
    std::vector<std::string> log;
    // Null until compose has run, which is why the tests use them only after building the driver.
    std::shared_ptr<Input> first, second;
    std::shared_ptr<Button> button;
    // The mount order matters: first, second, button is the order in which the focus test expects
    // Tab to walk, with the header and footer taking no part.
    void compose() override {
        default_screen().mount(std::make_shared<Header>(false));
        first = default_screen().mount(std::make_shared<Input>());
        first->set_id("first");
        second = default_screen().mount(std::make_shared<Input>());
        second->set_id("second");
        button = default_screen().mount(std::make_shared<Button>("OK"));
        button->set_id("ok");
        default_screen().mount(std::make_shared<Footer>());
        set_title("演示");
        bind("ctrl+q", "退出", [this] { log.push_back("quit"); });
        // The second true sets this binding apart from ctrl+s below: it makes ctrl+c run ahead of
        // a binding on the focused widget.
        bind(Binding{"ctrl+c", "中断", [this] { log.push_back("interrupt"); }, true, true, {}, {}});
        // The condition holds only while the default screen is alone. Pushing a modal screen makes
        // the count 2, which turns the key off and takes its entry out of the footer.
        bind(Binding{"ctrl+s",
                     "设置",
                     [this] { log.push_back("settings"); },
                     true,
                     false,
                     [this] { return screen_count() == 1; },
                     {}});
        // Reached only if nothing below stops the message; a handler on the screen that calls
        // stop() keeps this entry out of the log.
        on<Button::Pressed>([this](Button::Pressed& m) { log.push_back("pressed " + m.button->id()); });
        on<Ping>([this](Ping& p) { log.push_back("ping " + std::to_string(p.n)); });
    }
};

TEST(App, ModalBoxesHideWhatLiesBelow) {
    App app;
    app.add_css("#box { width: 30; height: 7; border: round; }");
    HeadlessDriver d(app, {60, 12});
    std::string many;
    // Twelve rows of 60 cells fill the 60 by 12 screen, so a cell that reads "x" belongs to the
    // screen below and one that does not is covered.
    for (int i = 0; i < 12; ++i) many += std::string(60, 'x') + "\n";
    app.default_screen().mount(std::make_shared<Static>(many));
    d.run_until_idle();
    auto modal = std::make_shared<ModalScreen>();
    auto box = modal->mount(with(std::make_shared<Vertical>(), "box"));
    box->mount(std::make_shared<Static>("短"));
    app.push_screen(modal);
    d.run_until_idle();
    const Rect r = box->region();
    // An empty region would let the loops below pass without looking at a single cell.
    ASSERT_FALSE(r.empty());
    for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
            EXPECT_NE(d.cell(x, y).text, "x") << x << "," << y << "\n" << d.text();
        }
    }
    // Around the box, the screen below shows, dimmed.
    EXPECT_EQ(d.cell(0, 0).text, "x");
    EXPECT_TRUE(d.cell(0, 0).style.attrs & kDim);
    // The dimming belongs to the modal screen being on top, not to the text, so popping it must
    // bring the plain style back.
    app.pop_screen();
    d.run_until_idle();
    EXPECT_FALSE(d.cell(0, 0).style.attrs & kDim);
}

// Boxes scrolled out of a modal's scroll view hide nothing of the screen
// below: only the part of a box that is shown is opaque.
TEST(App, ModalBoxesScrolledOutOfSightHideNothingBelow) {
    App app;
    // Six items of three rows need at least 18 rows, far more than the view has, so several of
    // them always lie outside it.
    app.add_css("#view { width: 30; height: 6; border: round; } .item { height: 3; border: round; }");
    HeadlessDriver d(app, {60, 12});
    std::string many;
    for (int i = 0; i < 12; ++i) many += std::string(60, 'x') + "\n";
    app.default_screen().mount(std::make_shared<Static>(many));
    d.run_until_idle();
    auto modal = std::make_shared<ModalScreen>();
    auto view = modal->mount(with(std::make_shared<VerticalScroll>(), "view"));
    for (int i = 0; i < 6; ++i) view->mount(with(std::make_shared<Static>("项"), "", {"item"}));
    app.push_screen(modal);
    d.run_until_idle();
    // Scrolling to the end moves the first items above the view's top edge. If their whole regions
    // counted as opaque, they would blank the rows of the screen below.
    view->scroll_end();
    d.run_until_idle();
    const Rect r = view->region();
    // The loop reads the row just above and the row just below the view, so both must exist on a
    // screen with rows 0 to 11.
    ASSERT_GT(r.y, 0);
    ASSERT_LT(r.bottom(), 12);
    // Above and below the scroll view the screen below shows, dimmed.
    for (const int y : {r.y - 1, r.bottom()}) {
        for (int x = 0; x < 60; ++x) {
            EXPECT_EQ(d.cell(x, y).text, "x") << x << "," << y << "\n" << d.text();
            EXPECT_TRUE(d.cell(x, y).style.attrs & kDim) << x << "," << y;
        }
    }
}

TEST(App, AModalBoxCuttingAWideCharacterBelowKeepsItsBorder) {
    App app;
    // The box's left edge falls on the second half of a wide character.
    app.add_css("#box { width: 10; height: 3; border: solid; margin: 0 0 0 3; }");
    HeadlessDriver d(app, {20, 3});
    // Ten characters of two cells fill each row of 20. The second one covers columns 2 and 3, and
    // the box starts at column 3, so it cuts that character in half.
    app.default_screen().mount(
        std::make_shared<Static>("中中中中中中中中中中\n中中中中中中中中中中\n中中中中中中中中中中"));
    d.run_until_idle();
    auto modal = std::make_shared<ModalScreen>();
    auto box = modal->mount(with(std::make_shared<Vertical>(), "box"));
    // Aligned to the top left, the box is placed by its margin alone, which gives the x of 3 that
    // the test depends on.
    app.add_css("ModalScreen { align: left top; }");
    app.push_screen(modal);
    d.run_until_idle();
    const Rect r = box->region();
    ASSERT_EQ(r.x, 3);
    for (int y = r.y; y < r.y + r.height; ++y) {
        EXPECT_EQ(d.cell(r.x - 1, y).width, 1) << d.text();  // the cut character is gone
        EXPECT_NE(d.cell(r.x, y).text, " ") << d.text();     // the border is there
    }
}

TEST(App, FocusStartsOnFirstFocusableAndTabCycles) {
    Demo app;
    HeadlessDriver d(app, {40, 15});
    EXPECT_EQ(app.focused(), app.first.get());
    d.press("tab");
    EXPECT_EQ(app.focused(), app.second.get());
    d.press("tab");
    EXPECT_EQ(app.focused(), app.button.get());
    d.press("tab");
    EXPECT_EQ(app.focused(), app.first.get());
    // Going backwards from the first stop wraps round to the last one.
    d.press("shift+tab");
    EXPECT_EQ(app.focused(), app.button.get());
    // The button has the focus here, so disabling it must also take the focus away once the loop
    // has run.
    app.button->set_disabled(true);
    d.run_until_idle();
    EXPECT_NE(app.focused(), app.button.get());
    // Only the two inputs are left in the cycle, so going round it must not land on the disabled
    // button.
    d.press("tab");
    d.press("tab");
    EXPECT_NE(app.focused(), app.button.get());
    // Hiding the focused widget moves the focus on.
    app.first->focus();
    app.first->set_display(false);
    d.run_until_idle();
    EXPECT_EQ(app.focused(), app.second.get());
}

TEST(App, BindingsPriorityConditionsAndConsumedKeys) {
    Demo app;
    HeadlessDriver d(app, {40, 15});
    // A widget binding on the focused input beats the application's.
    app.first->bind("ctrl+q", "", [&] { app.log.push_back("widget q"); });
    // The input consumes ctrl+c? No: priority bindings run before widgets.
    app.first->bind("ctrl+c", "", [&] { app.log.push_back("widget c"); });
    // The three keys take different routes: ctrl+q ends at the input's own binding, ctrl+c is
    // taken by the application's priority binding before the input sees it, and ctrl+s, which the
    // input has no use for, passes through to the application.
    d.press("ctrl+q");
    d.press("ctrl+c");
    d.press("ctrl+s");
    // Printable keys are consumed by the input and reach no binding.
    app.bind("x", "", [&] { app.log.push_back("app x"); });
    d.press("x");
    EXPECT_EQ(app.first->value(), "x");
    // Comparing the full log also shows that "quit", "widget c" and "app x" were never added.
    EXPECT_EQ(app.log, (std::vector<std::string>{"widget q", "interrupt", "settings"}));
    // With a second screen the condition fails.
    app.push_screen(std::make_shared<ModalScreen>());
    d.run_until_idle();
    d.press("ctrl+s");
    EXPECT_EQ(app.log.back(), "settings");
    // The last entry was "settings" before the key too, so only the unchanged count proves that
    // the binding did not run.
    EXPECT_EQ(app.log.size(), 3u);
}

TEST(App, FooterShowsActiveBindings) {
    Demo app;
    HeadlessDriver d(app, {60, 15});
    // The footer takes the last of the 15 rows, and it writes the ctrl prefix as "^".
    std::string last = d.row(14);
    EXPECT_NE(last.find("^q  退出"), std::string::npos) << last;
    EXPECT_NE(last.find("^s  设置"), std::string::npos);
    app.push_screen(std::make_shared<ModalScreen>());
    d.run_until_idle();
    EXPECT_EQ(d.row(14).find("设置"), std::string::npos) << d.row(14);
    // The title set in compose is still readable in the header, because a modal screen without
    // boxes covers nothing.
    EXPECT_NE(d.text().find("演示"), std::string::npos);
}

TEST(App, MessagesBubbleAndAreHandledOnTheLoop) {
    Demo app;
    HeadlessDriver d(app, {40, 15});
    auto m = std::make_shared<Ping>();
    m->n = 1;
    app.post_message(m);
    EXPECT_TRUE(app.log.empty());  // not handled before the loop runs
    d.run_until_idle();
    EXPECT_EQ(app.log, std::vector<std::string>{"ping 1"});
    // Stopped at the screen: the application does not see it.
    app.default_screen().on<Button::Pressed>([](Button::Pressed& p) { p.stop(); });
    // Enter makes the focused button post Pressed, which climbs from the button to the screen and
    // would go on to the application.
    app.button->focus();
    d.press("enter");
    EXPECT_EQ(app.log, std::vector<std::string>{"ping 1"});
    // A message from a widget removed before the loop runs is dropped.
    auto p = std::make_shared<Ping>();
    // The message has to be queued while the widget is still in the tree; removing the widget
    // afterwards is what makes the loop drop it, so the log keeps its single entry.
    app.second->post_message(p);
    app.second->remove();
    d.run_until_idle();
    EXPECT_EQ(app.log.size(), 1u);
}

TEST(App, TimersOnVirtualClock) {
    Demo app;
    HeadlessDriver d(app, {40, 15});
    int once = 0, every = 0, after = 0;
    app.set_timer(std::chrono::milliseconds(100), [&] { ++once; });
    auto id = app.set_interval(std::chrono::milliseconds(30), [&] { ++every; });
    // At 99 ms the interval has fired at 30, 60 and 90, and the single timer is one millisecond
    // short.
    d.advance(std::chrono::milliseconds(99));
    EXPECT_EQ(once, 0);
    EXPECT_EQ(every, 3);
    d.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(once, 1);
    // Cancelled at 100 ms, before the tick due at 120, so the count stays at 3 however far the
    // clock goes on.
    app.cancel_timer(id);
    d.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(every, 3);
    EXPECT_EQ(once, 1);
    uint64_t paints = app.paint_count();
    // The callback stores how many paints happened since the count was taken. A result of 1 means
    // it waited for a frame, although nothing on the screen had changed; 0 would mean it ran too
    // early.
    app.call_after_refresh([&] { after = static_cast<int>(app.paint_count() - paints); });
    d.run_until_idle();
    EXPECT_EQ(after, 1);
    // Widget timers stop when the widget goes.
    int w = 0;
    app.second->set_interval(std::chrono::milliseconds(10), [&] { ++w; });
    // Ticks at 10 and 20 ms make 2; the one due at 30 must not come, since the widget is gone by
    // then.
    d.advance(std::chrono::milliseconds(25));
    app.second->remove();
    d.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(w, 2);
}

TEST(App, NothingIsPaintedWhileNothingChanges) {
    Demo app;
    HeadlessDriver d(app, {40, 15});
    uint64_t p = app.paint_count();
    // Demo's header is made without a clock, so nothing has a reason to repaint during these ten
    // seconds.
    d.advance(std::chrono::seconds(10));
    EXPECT_EQ(app.paint_count(), p);
    // One key changes the text and moves the cursor, yet both must end up in a single frame.
    d.press("a");
    EXPECT_EQ(app.paint_count(), p + 1);
}

TEST(App, ClockRepaintsOncePerSecond) {
    struct Clocked : App {
        std::shared_ptr<Header> h;
        void compose() override { h = default_screen().mount(std::make_shared<Header>(true)); }
    } app;
    int tick = 0;
    HeadlessDriver d(app, {40, 5});
    // Replacing the clock's text keeps the test independent of the real time of day.
    app.h->clock_text = [&] { return "T" + std::to_string(tick); };
    uint64_t p = app.paint_count();
    // The text changes once, from T0 to T1, but three paints are expected over three seconds: the
    // repaint follows the clock, not a change in the text.
    ++tick;
    d.advance(std::chrono::milliseconds(3000));
    EXPECT_EQ(app.paint_count(), p + 3);
    EXPECT_NE(d.row(0).find("T1"), std::string::npos);
}

// A modal screen that gives back a bool: true for the yes button, false for the no button or
// escape. Both handlers end in dismiss, which closes the screen and passes the value to the
// callback given to push_screen.
struct Question : ModalScreen {
    void compose() override {
        auto yes = mount(std::make_shared<Button>("是"));
        yes->set_id("yes");
        auto no = mount(std::make_shared<Button>("否"));
        no->set_id("no");
        on<Button::Pressed>([this](Button::Pressed& p) { dismiss(p.button->id() == "yes"); });
        bind("escape", "取消", [this] { dismiss(false); });
    }
};

TEST(App, ModalScreenGivesItsResultBack) {
    Demo app;
    HeadlessDriver d(app, {40, 15});
    std::vector<bool> results;
    auto open = [&] {
        // std::any_cast throws unless the value held is exactly a bool, so this also checks the
        // type that dismiss was given.
        app.push_screen(std::make_shared<Question>(), [&](std::any r) { results.push_back(std::any_cast<bool>(r)); });
        d.run_until_idle();
    };
    open();
    EXPECT_EQ(app.screen_count(), 2u);
    // A pushed screen puts the focus on its own first focusable widget, so enter answers yes and
    // tab followed by enter answers no.
    EXPECT_EQ(app.focused()->id(), "yes");
    d.press("enter");
    EXPECT_EQ(app.screen_count(), 1u);
    open();
    d.press("tab");
    d.press("enter");
    open();
    d.press("escape");
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    // Focus comes back to where it was.
    EXPECT_EQ(app.focused(), app.first.get());
    // Keys went to the modal screen only.
    EXPECT_EQ(app.first->value(), "");
}

TEST(App, DriverRunsASingleScreen) {
    // Given a screen instead of an application, the driver supplies the application and pushes the
    // screen on top of the default one, hence two screens.
    HeadlessDriver d(std::make_shared<Question>(), {40, 12});
    EXPECT_EQ(d.app().screen_count(), 2u);
    EXPECT_NE(d.text().find("是"), std::string::npos);
    d.press("escape");
    EXPECT_EQ(d.app().screen_count(), 1u);
    EXPECT_EQ(d.text().find("是"), std::string::npos);
}

TEST(App, NotificationsShowAndExpire) {
    Demo app;
    HeadlessDriver d(app, {60, 20});
    app.notify("后端配置验证失败", "配置错误", Severity::Error, std::chrono::seconds(1));
    d.run_until_idle();
    EXPECT_NE(d.text().find("配置错误"), std::string::npos);
    EXPECT_NE(d.text().find("后端配置验证失败"), std::string::npos);
    // The lifetime is one second: at 999 ms the notification is still there, and the next
    // millisecond takes it away.
    d.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(app.notifications().size(), 1u);
    d.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(app.notifications().empty());
    EXPECT_EQ(d.text().find("后端配置验证失败"), std::string::npos);
}

TEST(App, ADismissedNotificationGoesAtOnceAndOnlyIt) {
    Demo app;
    HeadlessDriver d(app, {60, 20});
    // Both get the same lifetime, so the timer of the dismissed one is due at the same moment as
    // the other's and must find nothing to remove.
    const auto first = app.notify("第一条", "", Severity::Information, std::chrono::seconds(5));
    const auto second = app.notify("第二条", "", Severity::Error, std::chrono::seconds(5));
    d.run_until_idle();
    EXPECT_NE(first, second);
    app.dismiss_notification(first);
    d.run_until_idle();
    ASSERT_EQ(app.notifications().size(), 1u);
    EXPECT_EQ(app.notifications()[0].message, "第二条");
    EXPECT_EQ(d.text().find("第一条"), std::string::npos);
    EXPECT_NE(d.text().find("第二条"), std::string::npos);
    // One already gone, and none, change nothing; the first's timer does
    // not take the second down.
    app.dismiss_notification(first);
    app.dismiss_notification(0);
    EXPECT_EQ(app.notifications().size(), 1u);
    d.advance(std::chrono::seconds(5));
    EXPECT_TRUE(app.notifications().empty());
}

TEST(App, MountRemoveAndQueryAtRunTime) {
    Demo app;
    HeadlessDriver d(app, {40, 15});
    auto extra = std::make_shared<Static>("新的一行");
    extra->set_id("extra");
    extra->add_class("line");
    app.default_screen().mount(extra, app.button.get());
    d.run_until_idle();
    // Three kinds of lookup: by id with the expected type, by class with a leading dot, and by
    // type name, which finds Demo's two inputs.
    EXPECT_EQ(app.default_screen().query_one<Static>("extra"), extra.get());
    EXPECT_EQ(app.default_screen().query(".line").size(), 1u);
    EXPECT_EQ(app.default_screen().query("Input").size(), 2u);
    EXPECT_NE(d.text().find("新的一行"), std::string::npos);
    app.first->focus();
    app.first->remove();
    d.run_until_idle();
    EXPECT_EQ(app.default_screen().find("first"), nullptr);
    // Removing the focused widget leaves no focus at all, unlike hiding it, where the focus moves
    // on. The next Tab then starts from the first focusable widget that is left.
    EXPECT_EQ(app.focused(), nullptr);
    d.press("tab");
    EXPECT_EQ(app.focused(), app.second.get());
}

}  // namespace
}  // namespace mrn::tui
