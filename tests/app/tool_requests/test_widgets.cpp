// SPDX-License-Identifier: Apache-2.0
// The confirmation and parameter widgets on the headless driver.
#include "app/tool_requests/confirm_widget.h"
#include "app/tool_requests/messages.h"
#include "app/tool_requests/parameter_widget.h"
#include "app/tool_requests/widget_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/input.h"
#include "tui/widgets/static.h"

namespace mrn::app {
namespace {

using Json = nlohmann::ordered_json;
using backend::varnel::VarnelStreamEvent;
using namespace std::chrono_literals;

// Drives the confirmation and parameter widgets through a headless terminal and checks what they
// show, answer and let through. A test builds a stream event, makes a widget from it and mounts
// that widget in a small host application beside an unrelated input. It then moves the driver's
// clock, presses keys or calls the widget directly. Answers travel back as messages, which the
// host stores together with the task id. Keys that reach the host's own bindings are stored too,
// so an empty list there shows that the widget consumed them.
VarnelStreamEvent tool_event(const std::string& type, Json content, const std::string& task_id = "t1") {
    // Json turns a braced list into an object when every element is a pair that starts with a
    // string, which holds for the payload and for flow. The step name is what the widgets show as
    // the tool, so "list_files" appears as "🔧 list_files". The content goes in as given, which
    // lets a test pass null or an array.
    Json payload = {{"event", type},
                    {"taskId", task_id},
                    {"flow", {{"stepName", "list_files"}, {"stepId", "s1"}}},
                    {"content", std::move(content)}};
    return VarnelStreamEvent(type, payload);
}

// A bare application showing one widget; it records the answers and every
// key that got past the widget to the application's bindings.
class WidgetApp : public tui::App {
public:
    // The test keeps its own reference to the widget, so it can query and press it while the
    // application shows it.
    explicit WidgetApp(std::shared_ptr<tui::Widget> w) : widget(std::move(w)) {}
    void compose() override {
        // Holds the focus before the widget takes it, like the output area.
        default_screen().mount(tui::with(std::make_shared<tui::Input>(), "elsewhere"));
        default_screen().mount_widget(widget);
        // The bindings sit on the application, behind the focused widget, so they fire for a key
        // the widget did not consume. Capturing the pointer by value is enough because it points
        // to a string literal.
        for (const char* key : {"y", "n", "enter", "escape", "tab", "shift+tab"}) {
            bind(key, "", [this, key] { leaked_keys.emplace_back(key); });
        }
        // The handlers copy the fields out of the messages, so the tests can compare them after
        // the message is gone.
        on<MCPConfirmResult>([this](MCPConfirmResult& m) { confirms.push_back({m.confirmed, m.task_id}); });
        on<MCPParameterResult>([this](MCPParameterResult& m) { answers.push_back({m.params, m.task_id}); });
        // An input's submit message that climbs up to the application counts as a leak as well.
        // The test of Enter in a parameter field relies on this.
        on<tui::Input::Submitted>([this](tui::Input::Submitted&) { leaked_keys.emplace_back("submitted"); });
    }
    // Runs after compose(), because the input has to be mounted before it can be found and
    // focused.
    void on_mount() override { set_focus(default_screen().find("elsewhere")); }
    std::shared_ptr<tui::Widget> widget;
    std::vector<std::string> leaked_keys;
    // One entry per answer in order of arrival: whether it was confirmed, then the task id.
    std::vector<std::pair<bool, std::string>> confirms;
    // An object in the first part is a submitted form, and no value there means the user
    // cancelled.
    std::vector<std::pair<std::optional<Json>, std::string>> answers;
};

// Reads the text of the one Static that matches the selector. Zero or several matches give a
// readable marker such as "<2 matches for .confirm-info>" instead of a crash, so a failing
// comparison tells what went wrong.
std::string static_text(tui::Widget& root, const std::string& selector) {
    auto found = root.query(selector);
    if (found.size() != 1) {
        return "<" + std::to_string(found.size()) + " matches for " + selector + ">";
    }
    auto* s = dynamic_cast<tui::Static*>(found[0]);
    return s ? s->text() : "<not a Static>";
}

// Counts pieces, not bytes: 30 times "中" is 90 bytes but 30 characters, the difference the cutting
// tests depend on.
std::string repeat(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// --- text cutting ------------------------------------------------------------------

TEST(TruncateForDisplay, CutsByCodePointsAndNeverSplitsASequence) {
    // Up to 30 code points stay as they are. A longer text keeps its first 27 and gets three dots,
    // so the result is 30 long again.
    struct Case {
        std::string text;
        std::string expected;
    };
    // In the mixed case 26 "é" and 5 "🔧" make 31, so the cut falls after the first "🔧". In the
    // last case 26 letters, 2 stray bytes and 10 letters make 38, and the 27th character kept is
    // the single byte \xe4.
    const std::vector<Case> cases = {
        {"", ""},
        {repeat("a", 30), repeat("a", 30)},
        {repeat("a", 31), repeat("a", 27) + "..."},
        {repeat("中", 30), repeat("中", 30)},
        {repeat("中", 31), repeat("中", 27) + "..."},
        {repeat("é", 26) + repeat("🔧", 5), repeat("é", 26) + "🔧..."},
        // Invalid bytes count as one character each and stay whole.
        {repeat("\xff", 31), repeat("\xff", 27) + "..."},
        {repeat("a", 26) + "\xe4\xb8" + repeat("b", 10), repeat("a", 26) + "\xe4..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_for_display(c.text), c.expected) << c.text;
    }
}

// --- confirmation --------------------------------------------------------------------

TEST(MCPConfirmWidget, KeysAnswerWithTheTaskIdAndGoNoFurther) {
    test::TempHome home;
    struct Case {
        std::string key;
        bool confirmed;
    };
    // Every key gets a fresh widget and application, so the one answer expected below can come
    // from that key alone.
    for (const auto& c : std::vector<Case>{{"y", true}, {"enter", true}, {"n", false}, {"escape", false}}) {
        // The task id differs from the helper's default "t1", so the id in the answer has to come
        // from this event.
        auto widget = std::make_shared<MCPConfirmWidget>(
            tool_event("step.waiting_for_start", {{"risk", "high"}}, "task-9"), "", "mcp-confirm");
        WidgetApp app(widget);
        tui::HeadlessDriver driver(app, {80, 24});
        // The widget takes the focus 100 ms after mounting. Without this step the key would go to
        // the other input.
        driver.advance(100ms);
        ASSERT_EQ(app.focused(), widget.get());
        driver.press(c.key);
        ASSERT_EQ(app.confirms.size(), 1u) << c.key;
        EXPECT_EQ(app.confirms[0].first, c.confirmed) << c.key;
        EXPECT_EQ(app.confirms[0].second, "task-9");
        // All four keys are also bound on the application, so a key the widget answered but passed
        // on would show up here.
        EXPECT_TRUE(app.leaked_keys.empty()) << c.key;
    }
}

TEST(MCPConfirmWidget, ButtonsAnswerAndTabCyclesBetweenThem) {
    test::TempHome home;
    // The empty braces make a null Json, not an empty object, so the widget also has to cope with
    // null content.
    auto widget = std::make_shared<MCPConfirmWidget>(tool_event("step.waiting_for_start", {}), "", "mcp-confirm");
    WidgetApp app(widget);
    tui::HeadlessDriver driver(app, {80, 24});
    driver.advance(100ms);
    auto* yes = widget->find("mcp-confirm-yes");
    auto* no = widget->find("mcp-confirm-no");
    ASSERT_TRUE(yes && no);
    // The first Tab leaves the widget itself for the yes button, and the third wraps round from no
    // to yes. After four presses the focus rests on no, which is why the Enter below answers
    // false.
    const std::vector<tui::Widget*> expected = {yes, no, yes, no};
    for (auto* w : expected) {
        driver.press("tab");
        EXPECT_EQ(app.focused(), w);
    }
    EXPECT_TRUE(app.leaked_keys.empty());
    // Enter on a focused button presses that button.
    driver.press("enter");
    ASSERT_EQ(app.confirms.size(), 1u);
    EXPECT_FALSE(app.confirms[0].first);
    // Presses the button without focus or keys. The answer is a message, so the driver has to run
    // before it reaches the host.
    dynamic_cast<tui::Button*>(yes)->press();
    driver.run_until_idle();
    // The widget answers a second time: it does not lock itself after the first answer, so whoever
    // handles the messages must expect more than one.
    ASSERT_EQ(app.confirms.size(), 2u);
    EXPECT_TRUE(app.confirms[1].first);
    EXPECT_EQ(app.confirms[1].second, "t1");
}

TEST(MCPConfirmWidget, TakesTheFocusOneTenthOfASecondAfterMounting) {
    test::TempHome home;
    auto widget = std::make_shared<MCPConfirmWidget>(tool_event("step.waiting_for_start", {}), "", "mcp-confirm");
    WidgetApp app(widget);
    tui::HeadlessDriver driver(app, {80, 24});
    // The clock has not moved yet, so the focus is still where the host put it.
    EXPECT_NE(app.focused(), widget.get());
    driver.advance(99ms);
    EXPECT_NE(app.focused(), widget.get());
    // 99 ms and 1 ms add up to exactly 100 ms, which pins the delay from both sides.
    driver.advance(1ms);
    EXPECT_EQ(app.focused(), widget.get());
}

TEST(MCPConfirmWidget, ItsDelayedFocusLeavesAButtonTheUserAlreadyMovedTo) {
    test::TempHome home;
    auto widget = std::make_shared<MCPConfirmWidget>(tool_event("step.waiting_for_start", {}), "", "mcp-confirm");
    WidgetApp app(widget);
    tui::HeadlessDriver driver(app, {80, 24});
    auto* no = widget->find("mcp-confirm-no");
    ASSERT_TRUE(no);
    // Moves the focus at 0 ms, while the widget's own focus timer is still pending. Advancing 100
    // ms then lets that timer run out.
    app.set_focus(no);
    driver.advance(100ms);
    EXPECT_EQ(app.focused(), no);
    // Enter now cancels, as the focused button says.
    driver.press("enter");
    ASSERT_EQ(app.confirms.size(), 1u);
    // On the widget itself Enter means yes. Had the timer pulled the focus back, this Enter would
    // have confirmed the tool instead of cancelling it.
    EXPECT_FALSE(app.confirms[0].first);
}

TEST(MCPConfirmWidget, ShowsToolRiskAndCutReason) {
    test::TempHome home;
    struct Case {
        Json content;
        std::string info;
        std::string risk_class;
        std::string reason;
    };
    // Exactly at the limit of 30 characters. The same text plus "x" has 31 and is cut to 27 and
    // three dots; the leading "💭 " is not counted.
    const std::string r30 = repeat("删", 30);
    // The label knows just the lower-case words low, medium and high, while the class keeps the
    // value as sent: "HIGH" shows as unknown risk but gives risk-HIGH, and the number 3 gives
    // risk-3. A missing or null risk gives risk-unknown. A missing or empty reason gets the
    // default sentence, and a reason that is an object is shown as its JSON text.
    const std::vector<Case> cases = {
        {{{"risk", "low"}, {"reason", "看看"}}, "🔧 list_files 🟢 低风险", "risk-low", "💭 看看"},
        {{{"risk", "medium"}, {"reason", r30}}, "🔧 list_files 🟡 中等风险", "risk-medium", "💭 " + r30},
        {{{"risk", "high"}, {"reason", r30 + "x"}},
         "🔧 list_files 🔴 高风险",
         "risk-high",
         "💭 " + repeat("删", 27) + "..."},
        {{{"risk", "HIGH"}}, "🔧 list_files ⚪ 未知风险", "risk-HIGH", "💭 需要用户确认是否执行此工具"},
        {Json::object(), "🔧 list_files ⚪ 未知风险", "risk-unknown", "💭 需要用户确认是否执行此工具"},
        {{{"risk", nullptr}, {"reason", ""}},
         "🔧 list_files ⚪ 未知风险",
         "risk-unknown",
         "💭 需要用户确认是否执行此工具"},
        {{{"risk", 3}, {"reason", {{"a", 1}}}}, "🔧 list_files ⚪ 未知风险", "risk-3", "💭 {\"a\":1}"},
    };
    for (const auto& c : cases) {
        auto widget =
            std::make_shared<MCPConfirmWidget>(tool_event("step.waiting_for_start", c.content), "", "mcp-confirm");
        WidgetApp app(widget);
        tui::HeadlessDriver driver(app, {100, 24});
        EXPECT_EQ(static_text(*widget, ".confirm-info"), c.info) << c.content.dump();
        auto infos = widget->query(".confirm-info");
        // Has to stop the test here, since the next line indexes the first match.
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_TRUE(infos[0]->has_class(c.risk_class)) << c.content.dump();
        EXPECT_EQ(static_text(*widget, ".confirm-reason"), c.reason) << c.content.dump();
        EXPECT_EQ(widget->query(".mcp-content").size(), 1u);
        EXPECT_EQ(widget->query(".confirm-buttons").size(), 1u);
        // The keys are said beside the buttons.
        EXPECT_EQ(static_text(*widget, ".confirm-keys"), "y 确认 · n 取消");
        // The check above reads the widget's own text, this one the drawn screen, so a label that
        // is cut off or hidden fails here.
        EXPECT_NE(driver.text().find("y 确认 · n 取消"), std::string::npos) << driver.text();
    }
}

// Risk and reason cannot be looked up by name in an array, so the widget has to show the same
// defaults as for an empty object.
TEST(MCPConfirmWidget, ContentThatIsNoObjectShowsTheDefaults) {
    test::TempHome home;
    auto widget = std::make_shared<MCPConfirmWidget>(tool_event("step.waiting_for_start", Json::array({1, 2})), "",
                                                     "mcp-confirm");
    WidgetApp app(widget);
    tui::HeadlessDriver driver(app, {100, 24});
    EXPECT_EQ(static_text(*widget, ".confirm-info"), "🔧 list_files ⚪ 未知风险");
    EXPECT_EQ(static_text(*widget, ".confirm-reason"), "💭 需要用户确认是否执行此工具");
}

// --- parameters --------------------------------------------------------------------------

struct ParamFixture {
    // Members are initialised in the order they are declared, not in the order of this list: home,
    // widget, app, driver. The app needs the widget and the driver needs the app, so the
    // declarations below must keep that order. Destruction runs the other way round.
    explicit ParamFixture(Json content, const std::string& task_id = "t1")
        : widget(std::make_shared<MCPParameterWidget>(tool_event("step.waiting_for_param", std::move(content), task_id),
                                                      "", "mcp-parameter")),
          app(widget),
          driver(app, {100, 40}) {}
    // The query starts at the widget, so the host's own input is not among the results. The ids
    // come in the order of the fields on screen, with the note last.
    std::vector<std::string> input_ids() {
        std::vector<std::string> ids;
        for (auto* w : widget->query("Input")) ids.push_back(w->id());
        return ids;
    }
    // A failed ASSERT leaves this helper but not the test that called it. Text is appended through
    // the keyboard path, so the field must take the focus first.
    void type_into(const std::string& id, const std::string& text) {
        auto* w = widget->find(id);
        ASSERT_NE(w, nullptr) << id;
        w->focus();
        driver.type(text);
    }
    test::TempHome home;
    std::shared_ptr<MCPParameterWidget> widget;
    WidgetApp app;
    tui::HeadlessDriver driver;
};

// A parameter counts as missing when it is null or an empty string. Values such as 0, false, an
// empty list and an empty object are real values and get no field, so path and count remain,
// followed by the note.
TEST(MCPParameterWidget, OneFieldPerParameterWithoutValueThenTheNote) {
    ParamFixture f({{"message", "请填写路径"},
                    {"params",
                     {{"path", nullptr},
                      {"mode", "fast"},
                      {"count", ""},
                      {"n", 0},
                      {"flag", false},
                      {"list", Json::array()},
                      {"obj", Json::object()}}}});
    EXPECT_EQ(f.input_ids(), (std::vector<std::string>{"param_path", "param_count", "param_description"}));
    auto* path = f.widget->query_one<tui::Input>("param_path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->placeholder(), "请输入 path");
    EXPECT_TRUE(path->has_class("param-input-compact"));
    EXPECT_EQ(f.widget->query_one<tui::Input>("param_description")->placeholder(), "补充说明（可选）");
    EXPECT_EQ(static_text(*f.widget, ".param-header"), "📝 参数输入");
    EXPECT_EQ(static_text(*f.widget, ".param-tool"), "🔧 list_files");
    EXPECT_EQ(static_text(*f.widget, ".param-message"), "💭 请填写路径");

    dynamic_cast<tui::Button*>(f.widget->find("mcp-param-submit"))->press();
    f.driver.run_until_idle();
    ASSERT_EQ(f.app.answers.size(), 1u);
    // Parameters that already had a value, such as mode or n, are not echoed back, and fields left
    // empty are dropped, so the content is an empty object.
    EXPECT_EQ(f.app.answers[0].first, Json::parse(R"({"content": {}, "description": ""})"));
    EXPECT_EQ(f.app.answers[0].second, "t1");
    // Each field has its name beside it, which stays when typing starts.
    auto labels = f.widget->query(".param-label");
    // Two parameters and the note. The count is asserted because the labels are indexed next.
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(dynamic_cast<tui::Static*>(labels[0])->text(), "path");
    EXPECT_EQ(dynamic_cast<tui::Static*>(labels[1])->text(), "count");
    EXPECT_EQ(dynamic_cast<tui::Static*>(labels[2])->text(), "说明");
    // The placeholder contains the word "path" too. Once text is typed it no longer shows, so the
    // "path" found on the screen has to be the label.
    f.driver.focus(path);
    f.driver.type("/var/tmp");
    const auto [lx, ly] = f.driver.find_text("path");
    const auto [vx, vy] = f.driver.find_text("/var/tmp");
    // Beside the field: on one of its rows, left of the text.
    EXPECT_GE(ly, path->region().y) << f.driver.text();
    // bottom() is the first row below the field, hence the strict comparison.
    EXPECT_LT(ly, path->region().bottom()) << f.driver.text();
    EXPECT_LT(lx, vx);
    EXPECT_GE(vy, 0);
}

TEST(MCPParameterWidget, WithoutParametersNoFieldsAndAnEmptyAnswer) {
    // No params key, an empty object and null all mean that nothing is asked for.
    for (const Json& content : {Json::object(), Json{{"params", Json::object()}}, Json{{"params", nullptr}}}) {
        ParamFixture f(content);
        // The note is left out as well, so the form has no input at all.
        EXPECT_TRUE(f.input_ids().empty()) << content.dump();
        EXPECT_EQ(static_text(*f.widget, ".param-message"), "💭 需要补充参数");
        // Having no parameters is a normal case and must not look like the malformed one tested
        // next.
        EXPECT_TRUE(f.widget->query(".param-error").empty());
        f.widget->submit();
        f.driver.run_until_idle();
        ASSERT_EQ(f.app.answers.size(), 1u);
        EXPECT_EQ(f.app.answers[0].first, Json::parse(R"({"content": {}, "description": ""})"));
    }
}

TEST(MCPParameterWidget, ParamsThatAreNoObjectGiveAClearMessage) {
    // An array, a string, a number and a boolean: each is present, but none maps names to values.
    for (const Json& params : {Json::array({"a", "b"}), Json("path"), Json(42), Json(true)}) {
        ParamFixture f(Json{{"params", params}});
        EXPECT_TRUE(f.input_ids().empty()) << params.dump();
        EXPECT_EQ(static_text(*f.widget, ".param-error"), std::string(MCPParameterWidget::INVALID_PARAMS_TEXT));
        // The error does not block the form. Submitting still gives the same empty answer as a
        // step without parameters.
        f.widget->submit();
        f.driver.run_until_idle();
        ASSERT_EQ(f.app.answers.size(), 1u);
        EXPECT_EQ(f.app.answers[0].first, Json::parse(R"({"content": {}, "description": ""})"));
    }
}

TEST(MCPParameterWidget, SubmitUsesTheServerNamesWhateverTheIds) {
    const std::string long_name(300, 'k');
    // Each name is awkward as an id: "description" would collide with the note, others hold
    // spaces, brackets, a line break or non-ASCII text, one has 300 characters and one is empty.
    // "ok_name" is the plain one for comparison.
    const std::vector<std::string> names = {"description", "a b",     "路径", long_name,    "param-1",
                                            "x]y#z",       "ok_name", "",     "line\nbreak"};
    Json params = Json::object();
    // The ordered Json keeps insertion order, so the fields appear in the order of the names.
    for (const auto& n : names) params[n] = nullptr;
    ParamFixture f(Json{{"params", params}});

    // Every field has a distinct, safe id; only the note is param_description.
    std::vector<std::string> ids = f.input_ids();
    ASSERT_EQ(ids.size(), names.size() + 1);
    // Sorting puts equal ids side by side, where adjacent_find can see them. It works on a copy
    // because the original order is needed below to check that the note comes last.
    auto sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (const auto& id : ids) {
        EXPECT_LE(id.size(), 80u);
        // The cast matters where char is signed: a byte of a non-ASCII name would be negative,
        // which isalnum does not accept.
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        })) << id;
    }
    EXPECT_EQ(ids.back(), "param_description");
    EXPECT_EQ(f.widget->field_id("ok_name"), "param_ok_name");
    // Prefixing alone would give this parameter the id of the note, and the two inputs could not
    // be told apart.
    EXPECT_NE(f.widget->field_id("description"), "param_description");
    // The line break becomes a space just for display. The answer checked below still uses the
    // name with the real line break.
    EXPECT_EQ(f.widget->query_one<tui::Input>(f.widget->field_id("line\nbreak"))->placeholder(), "请输入 line break");

    // The spaces around the value are typed on purpose: "  v0 " has to arrive as "v0", and the
    // note is trimmed in the same way.
    for (size_t i = 0; i < names.size(); ++i) {
        f.type_into(f.widget->field_id(names[i]), "  v" + std::to_string(i) + " ");
    }
    f.type_into("param_description", " 备注 ");
    f.widget->find("mcp-param-submit")->focus();
    f.driver.press("enter");
    ASSERT_EQ(f.app.answers.size(), 1u);
    ASSERT_TRUE(f.app.answers[0].first.has_value());
    Json expected_content = Json::object();
    // Ordered Json objects compare member by member in order, so the expected content is filled in
    // the order of the names as well.
    for (size_t i = 0; i < names.size(); ++i) expected_content[names[i]] = "v" + std::to_string(i);
    const Json expected = {{"content", expected_content}, {"description", "备注"}};
    EXPECT_EQ(*f.app.answers[0].first, expected);
}

TEST(MCPParameterWidget, EmptyFieldsAreLeftOutAndCancelSendsNothing) {
    ParamFixture f(Json{{"params", {{"a", nullptr}, {"b", nullptr}}}}, "task-7");
    // A field with nothing but spaces is empty after trimming, so b is missing from the answer,
    // not sent as an empty string.
    f.type_into("param_b", "   ");
    f.type_into("param_a", "1");
    f.widget->submit();
    // Both calls post their message before the driver runs, and the answers arrive in the order of
    // the calls.
    f.widget->cancel();
    f.driver.run_until_idle();
    ASSERT_EQ(f.app.answers.size(), 2u);
    EXPECT_EQ(f.app.answers[0].first, Json::parse(R"({"content": {"a": "1"}, "description": ""})"));
    // Cancelling does post an answer, one without parameters, and it still carries the task id so
    // the right step can be ended.
    EXPECT_FALSE(f.app.answers[1].first.has_value());
    EXPECT_EQ(f.app.answers[1].second, "task-7");
    // The cancel button does the same.
    dynamic_cast<tui::Button*>(f.widget->find("mcp-param-cancel"))->press();
    f.driver.run_until_idle();
    ASSERT_EQ(f.app.answers.size(), 3u);
    EXPECT_FALSE(f.app.answers[2].first.has_value());
}

TEST(MCPParameterWidget, TabAndShiftTabCycleInsideAndEnterInAFieldDoesNotSubmit) {
    ParamFixture f(Json{{"params", {{"a", nullptr}, {"b", nullptr}}}});
    f.widget->focus();
    f.driver.run_until_idle();
    // Starts from the widget itself, passes the fields and the two buttons, and wraps from cancel
    // to the first field without ever reaching the host's input.
    const std::vector<std::string> order = {"param_a",          "param_b",          "param_description",
                                            "mcp-param-submit", "mcp-param-cancel", "param_a"};
    for (const auto& id : order) {
        f.driver.press("tab");
        ASSERT_NE(f.app.focused(), nullptr);
        EXPECT_EQ(f.app.focused()->id(), id);
    }
    // The walk back starts on param_a, where the loop above ended, so the first Shift+Tab wraps to
    // the cancel button.
    const std::vector<std::string> back = {"mcp-param-cancel", "mcp-param-submit", "param_description"};
    for (const auto& id : back) {
        f.driver.press("shift+tab");
        EXPECT_EQ(f.app.focused()->id(), id);
    }
    f.widget->find("param_a")->focus();
    f.driver.type("x");
    f.driver.press("enter");
    // Enter in a filled field neither sends the form nor lets the input's submit message climb to
    // the host, where it would be recorded as "submitted".
    EXPECT_TRUE(f.app.answers.empty());
    EXPECT_TRUE(f.app.leaked_keys.empty());
    // Enter on the cancel button presses it.
    f.widget->find("mcp-param-cancel")->focus();
    f.driver.press("enter");
    ASSERT_EQ(f.app.answers.size(), 1u);
    EXPECT_FALSE(f.app.answers[0].first.has_value());
}

}  // namespace
}  // namespace mrn::app
