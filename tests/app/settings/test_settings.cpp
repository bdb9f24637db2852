// SPDX-License-Identifier: Apache-2.0
// The settings screen on the headless driver, against fake OpenAI and
// framework servers; toolkit timers run on the driver's virtual clock.
#include "app/settings/messages.h"
#include "app/settings/settings_screen.h"

#include <gtest/gtest.h>

#include "log/audit.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/base.h"
#include "backend/varnel/client.h"
#include "config/manager.h"
#include "fakes/openai_fake.h"
#include "fakes/varnel_fake.h"
#include "log/manager.h"
#include "support/temp_home.h"
#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/tree/scroll_view.h"
#include "tui/widgets/button.h"
#include "tui/widgets/input.h"
#include "tui/widgets/static.h"

namespace mrn::app {
namespace {

using config::Backend;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Counts what the screen tells it, as the terminal handles it.
class SettingsApp : public tui::App {
public:
    // Sets up the two ways Ctrl+Q can be noticed. The binding counts the key only if it gets as
    // far as the application, while the QuitRequested handler counts the screen's message and
    // pushes a modal screen, which a test also sees in screen_count().
    void compose() override {
        bind("ctrl+q", "退出", [this] { ++app_quit_binding; });
        on<ClientSettingsChanged>([this](ClientSettingsChanged&) { ++refreshes; });
        on<QuitRequested>([this](QuitRequested&) {
            ++quit_requests;
            push_screen(std::make_shared<tui::ModalScreen>());
        });
    }
    int refreshes = 0;
    int quit_requests = 0;
    int app_quit_binding = 0;
};

// Holds a settings screen with all it works on: a temporary home, two fake servers, the
// configuration, the application and the driver. config, driver and screen are null until open()
// has run, so that call comes before the helpers that use them. Members are destroyed in reverse
// order, which keeps the configuration and the servers alive until the screen, the driver and the
// application are gone.
class SettingsFixture {
public:
    SettingsFixture() {
        // A plain text answer without a tool call: the check passes, and its message says that
        // tool calls are not supported.
        openai.on_chat([](const RecordedRequest&) { return fakes::openai::chat_completion("好的"); });
        // With auto_execute false the authorisation button starts as 手动确认; tests that need the
        // other state set the user again before open().
        varnel.set_user(Json{{"user_sub", "u1"}, {"auto_execute", false}});
    }
    ~SettingsFixture() {
        // Closes a screen that a test left open, while the driver and the configuration it uses
        // still exist. After a save or a cancel it is no longer mounted and there is nothing to
        // do.
        if (screen && screen->is_mounted()) {
            screen->cancel_settings();
            driver->run_until_idle();
        }
    }

    // Fills in the settings of both backends, whichever one is shown, so that a test can see the
    // other one's values stay or appear. An empty address stands for the fake server's own. A
    // second call replaces the configuration and the driver, so the earlier screen must have
    // closed by then. The fleet section is not touched, and one stored before the call is kept.
    void open(Backend backend, const std::string& openai_url = "", const std::string& mirrane_url = "") {
        config = std::make_unique<config::ConfigManager>();
        config->set_backend(backend);
        config->set_base_url(openai_url.empty() ? openai.base_url() : openai_url);
        config->set_api_key("sk-stored");
        config->set_model("model-stored");
        config->set_mirrane_url(mirrane_url.empty() ? varnel.base_url() : mirrane_url);
        config->set_mirrane_key("tok-stored");
        driver = std::make_unique<tui::HeadlessDriver>(app, tui::Size{100, 40});
        screen = std::make_shared<SettingsScreen>(*config, nullptr);
        app.push_screen(screen);
        driver->run_until_idle();
    }

    // Waits (real time) until no check is pending or running and, with
    // `all`, until every task of the screen has ended.
    void settle(bool all = false) {
        // The wait is in real time because the fake servers answer over real connections. The
        // assertion ends only this helper when it fails; the calling test goes on with its next
        // line.
        ASSERT_TRUE(driver->run_until(
            [this, all] { return !screen->checking() && (!all || screen->background_task_count() == 0); }, 20s));
    }
    // Lets the debounce delay pass and waits for the check.
    void check() {
        driver->run_until_idle();  // changes posted so far schedule their check first
        driver->advance(SettingsScreen::DEBOUNCE_DELAY);
        settle();
    }

    tui::Input& input(const std::string& id) {
        auto* w = screen->query_one<tui::Input>(id);
        EXPECT_NE(w, nullptr) << id;
        return *w;
    }
    tui::Button& button(const std::string& id) {
        auto* w = screen->query_one<tui::Button>(id);
        EXPECT_NE(w, nullptr) << id;
        return *w;
    }
    void press(const std::string& id) {
        button(id).press();
        driver->run_until_idle();
    }
    // Adds to what the field holds and does not replace it: "-2" typed into "model-stored" gives
    // "model-stored-2".
    void type_into(const std::string& id, const std::string& text) {
        input(id).focus();
        driver->type(text);
    }
    bool save_enabled() { return !button("save-btn").disabled(); }
    // Flattens the notifications into strings that can be compared in one go, oldest first. A
    // severity other than Error comes out as "info: ", so a warning cannot be told from an
    // information here.
    std::vector<std::string> notes() {
        std::vector<std::string> out;
        for (const auto& n : app.notifications()) {
            out.push_back((n.severity == tui::Severity::Error ? "error: " : "info: ") + n.message);
        }
        return out;
    }
    int framework_checks() {
        int n = 0;
        // Only GET counts as a check, because a change of the authorisation mode is a POST to the
        // same path.
        for (const auto& r : varnel.requests_to("/api/user")) n += r.method == "GET";
        return n;
    }

    test::TempHome home;
    fakes::FakeOpenAIServer openai;
    fakes::FakeVarnelServer varnel;
    std::unique_ptr<config::ConfigManager> config;
    SettingsApp app;
    std::unique_ptr<tui::HeadlessDriver> driver;
    std::shared_ptr<SettingsScreen> screen;
};

TEST(SettingsScreen, LayoutIdsAndClasses) {
    for (const Backend backend : {Backend::OPENAI, Backend::MIRRANE}) {
        SettingsFixture f;
        f.open(backend);
        auto& s = *f.screen;
        ASSERT_NE(s.find("settings-screen"), nullptr);
        ASSERT_NE(s.find("settings-container"), nullptr);
        EXPECT_EQ(s.find("settings-container")->parent(), s.find("settings-screen"));
        EXPECT_EQ(s.query_one<tui::Static>("settings-title")->text(), "设置");
        EXPECT_EQ(f.button("backend-btn").label(), backend == Backend::OPENAI ? "OpenAI 大模型接口" : "Mirrane");
        EXPECT_TRUE(f.button("backend-btn").has_class("settings-button"));
        EXPECT_EQ(s.query(".settings-option").size(), 9u);
        std::vector<std::string> labels;
        // The query also finds widgets that are not displayed, so the four labels of the hidden
        // fleet section are part of the expected list.
        for (auto* w : s.query(".settings-label")) labels.push_back(dynamic_cast<tui::Static*>(w)->text());
        const std::string row_label = backend == Backend::OPENAI ? "模型:" : "MCP 工具授权:";
        EXPECT_EQ(labels, (std::vector<std::string>{"后端:", "Base URL:", "API Key:", row_label,
                                                    "批量清单:", "批量并发:", "连接超时:", "单机时限:"}));
        EXPECT_TRUE(f.input("base-url").has_class("settings-input"));
        EXPECT_EQ(f.input("base-url").placeholder(), "");
        EXPECT_TRUE(f.input("api-key").password());
        EXPECT_EQ(f.input("api-key").placeholder(), "API 访问密钥，可选");
        const bool openai = backend == Backend::OPENAI;
        EXPECT_EQ(f.input("base-url").value(), openai ? f.openai.base_url() : f.varnel.base_url());
        EXPECT_EQ(f.input("api-key").value(), openai ? "sk-stored" : "tok-stored");
        // Exactly one of the model and MCP rows, directly above the fleet
        // section, which the spacer follows.
        const auto& rows = s.find("settings-container")->children();
        auto spacer = std::find_if(rows.begin(), rows.end(), [](const auto& w) { return w->id() == "spacer"; });
        ASSERT_NE(spacer, rows.end());
        // Places are counted back from the spacer: the four fleet rows take -4 to -1, which puts
        // the backend's own row at -5. Another fleet row would shift this offset and the next one.
        EXPECT_EQ((*(spacer - 5))->id(), openai ? "model-section" : "mcp-section");
        EXPECT_EQ((*(spacer - 4))->id(), "fleet-inventory-row");
        EXPECT_EQ((*(spacer - 1))->id(), "fleet-host-timeout-row");
        EXPECT_EQ(s.find(openai ? "mcp-section" : "model-section"), nullptr);
        if (openai) {
            EXPECT_EQ(f.input("model-input").value(), "model-stored");
            EXPECT_EQ(f.input("model-input").placeholder(), "模型名称，可选");
        }
        EXPECT_EQ((*(spacer + 1))->id(), "action-buttons");
        EXPECT_EQ(f.button("save-btn").label(), "保存");
        EXPECT_EQ(f.button("save-btn").variant(), tui::ButtonVariant::Primary);
        EXPECT_EQ(f.button("cancel-btn").label(), "取消");
        // No check has run yet, as the clock has not moved since the screen opened.
        EXPECT_FALSE(f.save_enabled());
    }
}

TEST(SettingsScreen, ItsBoxHidesTheOutputBelow) {
    SettingsFixture f;
    f.open(Backend::OPENAI);
    std::string full;
    // Forty lines of a hundred characters fill the driver's 100 by 40 cells, so a gap in the
    // screen's boxes would let an 'x' through wherever it is. The screen's own text must not hold
    // an 'x' for this to work.
    for (int i = 0; i < 40; ++i) full += std::string(100, 'x') + "\n";
    f.app.default_screen().mount(std::make_shared<tui::Static>(full));
    const std::string boxes = f.driver->text_in_boxes(*f.screen);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.find('x'), std::string::npos) << boxes;
}

TEST(SettingsScreen, OpeningChecksOnceAfterOneSecondWithTheSixProbes) {
    SettingsFixture f;
    f.open(Backend::OPENAI);
    // One millisecond short of the delay, so that the single millisecond added below is what
    // starts the check.
    f.driver->advance(999ms);
    f.driver->run_until_idle();
    EXPECT_TRUE(f.openai.chat_requests().empty());
    EXPECT_FALSE(f.save_enabled());
    f.driver->advance(1ms);
    f.settle();
    std::vector<int> tokens;
    for (const auto& r : f.openai.chat_requests()) {
        tokens.push_back(r.json()["max_tokens"].get<int>());
        EXPECT_EQ(r.json()["model"], "model-stored");
        EXPECT_EQ(r.header("Authorization"), "Bearer sk-stored");
    }
    // One check sends six requests one after the other, and their token limits show which came
    // when: first 10, then 50 four times, last 100.
    EXPECT_EQ(tokens, (std::vector<int>{10, 50, 50, 50, 50, 100}));
    EXPECT_TRUE(f.save_enabled());
    EXPECT_EQ(f.notes(), (std::vector<std::string>{"info: LLM 配置验证成功 - 不支持工具调用"}));
}

TEST(SettingsScreen, TypingStartsOneCheckOneSecondAfterTheLastKey) {
    SettingsFixture f;
    f.open(Backend::MIRRANE);
    f.check();
    // The check made on opening is already counted, so the one after the typing brings the number
    // to two.
    ASSERT_EQ(f.framework_checks(), 1);
    f.input("base-url").focus();
    // Empties the field, as the address typed from here on is the whole new value.
    f.driver->press("ctrl+u");
    // Five keys 600 ms apart take three seconds, well over the delay, but no single pause reaches
    // it. A delay that was not restarted by each key would have started a check on the way.
    for (const char* ch : {"h", "t", "t", "p", ":"}) {
        f.driver->type(ch);
        f.driver->advance(600ms);
    }
    f.driver->type("//127.0.0.1:" + std::to_string(f.varnel.port()));
    // The delay counts from the last character just typed, not from the 600 ms already passed
    // after the colon.
    f.driver->advance(999ms);
    f.driver->run_until_idle();
    EXPECT_EQ(f.framework_checks(), 1);
    f.driver->advance(1ms);
    f.settle();
    EXPECT_EQ(f.framework_checks(), 2);
    EXPECT_TRUE(f.save_enabled());
}

TEST(SettingsScreen, AnEditAbandonsTheRunningCheck) {
    SettingsFixture f;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // The handler holds back the first request until the test releases it, or for 20 seconds at
    // most, and answers the later ones at once. The count is atomic because it is written by the
    // handler and read by the test's own wait.
    f.openai.on_chat([&calls, released](const RecordedRequest&) {
        if (calls.fetch_add(1) == 0) {
            released.wait_for(20s);
            return fakes::openai::error(500, "first check");
        }
        return fakes::openai::chat_completion("好的");
    });
    f.open(Backend::OPENAI);
    f.driver->advance(SettingsScreen::DEBOUNCE_DELAY);
    // The edit must come while the first check is waiting for its answer, so the test first makes
    // sure that the request has reached the server.
    ASSERT_TRUE(f.driver->run_until([&] { return calls.load() == 1; }, 20s));
    f.type_into("model-input", "-2");
    f.check();
    // The second check has ended by now with the first answer still held back, so the result seen
    // below can only be the second one's.
    release.set_value();
    EXPECT_TRUE(f.screen->is_validated());
    EXPECT_TRUE(f.save_enabled());
    // A single notice, and no error: the abandoned check reports nothing.
    EXPECT_EQ(f.notes(), (std::vector<std::string>{"info: LLM 配置验证成功 - 不支持工具调用"}));
    const auto requests = f.openai.chat_requests();
    // One request of the abandoned check and six of the complete one; the abandoned check sent no
    // further probe.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests.back().json()["model"], "model-stored-2");
}

TEST(SettingsScreen, SaveFollowsTheLastCompletedCheck) {
    SettingsFixture f;
    f.open(Backend::MIRRANE);
    f.check();
    EXPECT_TRUE(f.save_enabled());
    // A change keeps the state until its own check has ended.
    f.input("base-url").set_value("127.0.0.1:" + std::to_string(fakes::unused_port()));
    f.driver->run_until_idle();
    EXPECT_TRUE(f.save_enabled());
    f.driver->advance(SettingsScreen::DEBOUNCE_DELAY);
    f.settle();
    EXPECT_FALSE(f.save_enabled());
    EXPECT_EQ(f.notes().back(), "error: 服务 URL 必须以 http:// 或 https:// 开头");
    // Blanks around an address do not make it fail: the check works on the trimmed text.
    f.input("base-url").set_value("  " + f.varnel.base_url() + " ");
    f.check();
    EXPECT_TRUE(f.save_enabled());
    // An empty URL fails without a notification.
    const size_t notes_before = f.notes().size();
    // Blanks alone are trimmed to nothing and count as an empty address.
    f.input("base-url").set_value("   ");
    f.check();
    EXPECT_FALSE(f.save_enabled());
    EXPECT_EQ(f.screen->validation_message(), "Base URL 不能为空");
    EXPECT_EQ(f.notes().size(), notes_before);
    f.press("save-btn");
    EXPECT_EQ(f.app.screen_count(), 2u);  // disabled: nothing happens
}

TEST(SettingsScreen, ANewCheckReplacesTheLastChecksNotification) {
    SettingsFixture f;
    f.open(Backend::OPENAI);
    // Comes from the application and not from the screen, so the screen must leave it alone when
    // it takes back its own notice.
    f.app.notify("别处的消息");
    f.check();
    EXPECT_EQ(f.notes(), (std::vector<std::string>{"info: 别处的消息", "info: LLM 配置验证成功 - 不支持工具调用"}));
    // Two failing checks in a row leave one notice of the screen's, the
    // newest, over the dialog; what others said stays.
    for (int i = 0; i < 2; ++i) {
        // The path differs in each round, /v0 and then /v1, so that the second value is a change
        // too and starts its own check.
        f.input("base-url")
            .set_value("http://127.0.0.1:" + std::to_string(fakes::unused_port()) + "/v" + std::to_string(i));
        f.check();
        const auto notes = f.notes();
        // One notice from elsewhere and one from the screen: the success from before the loop is
        // gone in round 0, the first error in round 1.
        ASSERT_EQ(notes.size(), 2u) << i;
        EXPECT_EQ(notes[0], "info: 别处的消息");
        EXPECT_EQ(notes[1].rfind("error: ", 0), 0u) << notes[1];
        EXPECT_EQ(notes[1].find("不支持工具调用"), std::string::npos) << notes[1];
    }
}

TEST(SettingsScreen, SaveStoresTheValuesAsTypedAndRefreshesTheClient) {
    for (const Backend backend : {Backend::OPENAI, Backend::MIRRANE}) {
        SettingsFixture f;
        f.open(backend);
        const std::string url = backend == Backend::OPENAI ? f.openai.base_url() : f.varnel.base_url();
        // The blanks show how each value is stored: the address and the key keep theirs, while the
        // model name " m9 " ends up as "m9".
        f.input("base-url").set_value(" " + url + "  ");
        f.input("api-key").set_value(" key-new ");
        if (backend == Backend::OPENAI) {
            f.input("model-input").set_value(" m9 ");
        }
        f.check();
        ASSERT_TRUE(f.save_enabled());
        // An edit after the check: Save stays enabled and cancels the re-check.
        f.input("api-key").set_value(" key-newer ");
        f.driver->run_until_idle();
        f.press("save-btn");
        EXPECT_EQ(f.app.screen_count(), 1u);
        EXPECT_EQ(f.app.refreshes, 1);
        // A new manager reads what was really stored, apart from the one the screen works with.
        config::ConfigManager stored;
        EXPECT_EQ(stored.get_backend(), backend);
        if (backend == Backend::OPENAI) {
            EXPECT_EQ(stored.get_base_url(), " " + url + "  ");
            EXPECT_EQ(stored.get_api_key(), " key-newer ");
            EXPECT_EQ(stored.get_model(), "m9");
            // Saving one backend leaves the other's stored address and key as they were.
            EXPECT_EQ(stored.get_mirrane_url(), f.varnel.base_url());
            EXPECT_EQ(stored.get_mirrane_key(), "tok-stored");
        } else {
            EXPECT_EQ(stored.get_mirrane_url(), " " + url + "  ");
            EXPECT_EQ(stored.get_mirrane_key(), " key-newer ");
            EXPECT_EQ(stored.get_base_url(), f.openai.base_url());
            EXPECT_EQ(stored.get_api_key(), "sk-stored");
        }
        // The checks saw the trimmed values.
        if (backend == Backend::MIRRANE) {
            const auto checks = f.varnel.requests_to("/api/user");
            ASSERT_FALSE(checks.empty());
            // The key is "key-new", trimmed, and not "key-newer": the check that the second edit
            // would have started never reached the server, because the save came first.
            EXPECT_EQ(checks.back().header("Authorization"), "Bearer key-new");
        } else {
            EXPECT_EQ(f.openai.chat_requests().back().json()["model"], "m9");
        }
    }
}

// The audit records which settings a save changed, never their values.
TEST(SettingsScreen, ASaveIsAuditedByTheNamesOfTheFieldsItChanged) {
    std::vector<log::audit::Record> records;
    // The writer is shared by the whole program, so the previous one is kept and put back after
    // the save. It refers to records, which must live as long as it is set.
    const auto previous = log::audit::set_writer([&](const log::audit::Record& r) { records.push_back(r); });
    SettingsFixture f;
    f.open(Backend::OPENAI);
    f.input("api-key").set_value("key-audited-9876");
    f.input("model-input").set_value("m7");
    f.check();
    ASSERT_TRUE(f.save_enabled());
    f.press("save-btn");
    log::audit::set_writer(previous);
    std::vector<std::string> fields;
    for (const auto& r : records) {
        ASSERT_EQ(r.event, "setting");
        for (const auto& [name, value] : r.fields) {
            // Collects the names only, while the search for the key below runs over the values of
            // all fields and over the message.
            if (name == "MRN_FIELD") fields.push_back(value);
            EXPECT_EQ(value.find("key-audited-9876"), std::string::npos);
        }
        EXPECT_EQ(r.message.find("key-audited-9876"), std::string::npos);
    }
    // The address was not changed, so it has no record; the two names come in the order of the
    // fields on the screen.
    EXPECT_EQ(fields, (std::vector<std::string>{"openai.api-key", "openai.model-input"}));
}

// The optional fleet section: stored when a field of it is filled in (a
// number that is none, or out of range, keeps the default), left out of the
// file while all its fields are empty.
TEST(SettingsScreen, FleetSectionIsStoredOnlyWhenFilledIn) {
    {
        SettingsFixture f;
        f.open(Backend::OPENAI);
        f.check();
        ASSERT_TRUE(f.save_enabled());
        f.press("save-btn");
        // The fleet fields were left empty, so the section is missing altogether and not stored
        // with defaults.
        EXPECT_FALSE(config::ConfigManager().data.fleet.has_value());
    }
    SettingsFixture f;
    f.open(Backend::OPENAI);
    // The section takes the place of the backend's rows, and back.
    auto shown = [&](const char* id) { return f.screen->find(id)->displayed(); };
    EXPECT_FALSE(shown("fleet-inventory-row"));
    EXPECT_TRUE(shown("model-section"));
    f.press("fleet-btn");
    EXPECT_TRUE(shown("fleet-inventory-row"));
    EXPECT_TRUE(shown("fleet-host-timeout-row"));
    EXPECT_FALSE(shown("model-section"));
    EXPECT_FALSE(f.input("base-url").displayed());
    EXPECT_EQ(f.button("fleet-btn").label(), "返回");
    f.press("fleet-btn");
    EXPECT_FALSE(shown("fleet-inventory-row"));
    EXPECT_TRUE(f.input("base-url").displayed());
    f.press("fleet-btn");
    f.input("fleet-inventory").set_value(" /srv/ansible/hosts ");
    f.input("fleet-forks").set_value("25");
    // This is no number and the next value is out of range, so both must fall back to their
    // defaults.
    f.input("fleet-connect-timeout").set_value("zero");
    f.input("fleet-host-timeout").set_value("0");
    f.check();
    ASSERT_TRUE(f.save_enabled());
    f.press("save-btn");
    const config::ConfigManager stored;
    ASSERT_TRUE(stored.data.fleet.has_value());
    // Traced field by field: the path loses its blanks, "25" is taken, "zero" becomes 10 and "0"
    // becomes 300.
    EXPECT_EQ(*stored.data.fleet, (config::FleetConfig{"/srv/ansible/hosts", 25, 10, 300}));
    // A stored section is shown.
    SettingsFixture again;
    // Has to be stored before open(), whose own manager then loads it.
    config::ConfigManager().update([](config::ConfigModel& m) {
        m.fleet = config::FleetConfig{"/etc/hosts.yml", 7, 10, 300};
    });
    again.open(Backend::OPENAI);
    EXPECT_EQ(again.input("fleet-inventory").value(), "/etc/hosts.yml");
    EXPECT_EQ(again.input("fleet-forks").value(), "7");
}

TEST(SettingsScreen, CancelAndEscapeStoreNothing) {
    for (const std::string way : {"cancel-btn", "escape"}) {
        SettingsFixture f;
        f.open(Backend::OPENAI);
        // The whole file is compared as text, so a change to any part of it would be noticed.
        const std::string before = test::read_text(f.home.user_config());
        f.input("base-url").set_value(f.openai.base_url() + "/");
        // The switch and the check that follows are there to show that neither of them writes to
        // the file.
        f.press("backend-btn");
        f.check();
        if (way == "escape") {
            // Escape is pressed with the focus in a field, so the key has to get past the input to
            // close the screen.
            f.input("base-url").focus();
            f.driver->press("escape");
        } else {
            f.press("cancel-btn");
        }
        EXPECT_EQ(f.app.screen_count(), 1u) << way;
        EXPECT_EQ(f.app.refreshes, 0) << way;
        EXPECT_EQ(test::read_text(f.home.user_config()), before) << way;
    }
}

// The backend's row directly above the spacer (past the fleet section's
// rows, which sit there hidden).
std::string row_above_spacer(SettingsFixture& f) {
    const auto& rows = f.screen->find("settings-container")->children();
    auto it = std::find_if(rows.begin(), rows.end(), [](const auto& w) { return w->id() == "spacer"; });
    if (it == rows.end()) {
        return {};
    }
    // Goes back from the spacer and skips the ids that start with "fleet-". The result is empty
    // when there is no spacer or no other row above it.
    while (it != rows.begin()) {
        --it;
        if (!(*it)->id().starts_with("fleet-")) {
            return (*it)->id();
        }
    }
    return {};
}

// A switch of the backend shows what was typed for the backend switched to
// on this visit, else its stored values; nothing is stored.
TEST(SettingsScreen, SwitchingTheBackendBackAndForthKeepsWhatWasTypedForEach) {
    SettingsFixture f;
    f.open(Backend::OPENAI);
    const std::string before = test::read_text(f.home.user_config());
    f.input("base-url").set_value("http://typed-openai/v1");
    f.input("api-key").set_value("sk-typed");
    f.input("model-input").set_value("model-typed");
    // Lets the posted changes reach the screen before the switch, which then has something to
    // remember for this backend.
    f.driver->run_until_idle();
    f.press("backend-btn");
    EXPECT_EQ(f.button("backend-btn").label(), "Mirrane");
    // Nothing has been typed for this backend yet, so the stored address and key appear.
    EXPECT_EQ(f.input("base-url").value(), f.varnel.base_url());
    EXPECT_EQ(f.input("api-key").value(), "tok-stored");
    EXPECT_EQ(f.screen->find("model-section"), nullptr);
    EXPECT_EQ(row_above_spacer(f), "mcp-section");
    f.input("api-key").set_value("tok-typed");
    f.driver->run_until_idle();

    f.press("backend-btn");
    EXPECT_EQ(f.button("backend-btn").label(), "OpenAI 大模型接口");
    EXPECT_EQ(f.input("base-url").value(), "http://typed-openai/v1");
    EXPECT_EQ(f.input("api-key").value(), "sk-typed");
    EXPECT_EQ(f.input("model-input").value(), "model-typed");
    EXPECT_EQ(f.screen->find("mcp-section"), nullptr);
    EXPECT_EQ(row_above_spacer(f), "model-section");

    f.press("backend-btn");
    // Only the key was typed on the earlier visit: the address is still the stored one, and the
    // key is the typed one.
    EXPECT_EQ(f.input("base-url").value(), f.varnel.base_url());
    EXPECT_EQ(f.input("api-key").value(), "tok-typed");
    f.check();
    // The check uses what the fields show, although none of it has been stored.
    EXPECT_EQ(f.varnel.requests_to("/api/user").back().header("Authorization"), "Bearer tok-typed");
    EXPECT_EQ(test::read_text(f.home.user_config()), before);
    EXPECT_EQ(f.screen->backend(), Backend::MIRRANE);
}

// Counts the changes of the authorisation mode that reached the server. They share their path with
// the connection check, which is a GET.
int auto_execute_updates(SettingsFixture& f) {
    int n = 0;
    for (const auto& r : f.varnel.requests_to("/api/user")) n += r.method == "POST";
    return n;
}

// The authorisation button only shows the choice: 保存 sends it with the
// other settings, 取消 forgets it. The focus stays on the button.
TEST(SettingsScreen, TheAuthorisationButtonShowsTheChoiceAndOnlySaveSendsIt) {
    for (const std::string leave : {"cancel-btn", "escape", "save-btn"}) {
        SCOPED_TRACE(leave);
        SettingsFixture f;
        f.open(Backend::MIRRANE);
        f.check();
        // check() waits only for the connection check. The server's authorisation mode is read by
        // a task of its own, and the button stays disabled until that has ended.
        f.settle(true);
        ASSERT_EQ(f.button("mcp-btn").label(), "手动确认");
        ASSERT_FALSE(f.button("mcp-btn").disabled());
        f.button("mcp-btn").focus();
        f.driver->press("enter");
        f.settle(true);
        EXPECT_EQ(f.button("mcp-btn").label(), "自动执行");
        // The choice is held by the screen alone; the server's user is still at false, as is
        // asserted further down.
        EXPECT_TRUE(f.screen->wanted_auto_execute());
        EXPECT_EQ(f.app.focused(), &f.button("mcp-btn"));
        EXPECT_NE(f.driver->text().find("保存后生效"), std::string::npos) << f.driver->text();
        // The next Enter goes to the same button, not to the backend's.
        f.driver->press("enter");
        f.settle(true);
        EXPECT_EQ(f.button("mcp-btn").label(), "手动确认");
        EXPECT_EQ(f.button("backend-btn").label(), "Mirrane");
        // The third press decides what is left standing: 手动确认, 自动执行, 手动确认, then 自动执行 again. The
        // choice therefore differs from the server's when the screen is left, and a save has
        // something to send.
        f.driver->press("enter");
        f.settle(true);
        EXPECT_EQ(auto_execute_updates(f), 0);
        EXPECT_EQ(f.varnel.user()["auto_execute"], false);
        if (leave == "escape") {
            f.driver->press("escape");
        } else {
            f.press(leave);
        }
        // The screen closes after a save only when the server's answers are in, so this waits and
        // does not look at once.
        ASSERT_TRUE(f.driver->run_until([&] { return f.app.screen_count() == 1; }, 20s));
        const bool saved = leave == "save-btn";
        EXPECT_EQ(f.varnel.user()["auto_execute"], saved);
        // Three presses and a save make one update, for the final choice; both ways of cancelling
        // make none.
        EXPECT_EQ(auto_execute_updates(f), saved ? 1 : 0);
        EXPECT_EQ(f.app.refreshes, saved ? 1 : 0);
    }
}

// A save whose authorisation the server refuses (or cannot confirm) stores
// nothing, stays open and says why, under the button and as a notice.
TEST(SettingsScreen, ARefusedAuthorisationKeepsTheScreenOpenAndSaysWhy) {
    struct Case {
        const char* what;
        std::string path;
        std::string method;
        std::string said;
    };
    // Each case names the request that is made to fail, and the part of the message that tells the
    // two failures apart.
    const std::vector<Case> cases = {
        {"the update refused", "/api/user", "POST", "服务器未接受更改"},
        {"the user no longer readable", "/api/auth/user", "GET", "无法读取服务器上的授权模式"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsFixture f;
        // The user starts with automatic execution on, so the one press below asks for the manual
        // mode.
        f.varnel.set_user(Json{{"user_sub", "u1"}, {"auto_execute", true}});
        f.open(Backend::MIRRANE);
        f.check();
        f.settle(true);
        ASSERT_EQ(f.button("mcp-btn").label(), "自动执行");
        const std::string before = test::read_text(f.home.user_config());
        // A changed key gives the save something to store, so the comparison of the file shows
        // that a refused authorisation holds back the other settings as well.
        f.input("api-key").set_value("tok-new");
        f.check();
        f.settle(true);
        f.press("mcp-btn");
        ASSERT_EQ(f.button("mcp-btn").label(), "手动确认");
        // Set only now, because the check and the reading of the mode needed these paths to work.
        // The check on opening and the one after the new key are both over.
        f.varnel.fail(c.method, c.path, FakeResponse::text("down", 500));
        f.press("save-btn");
        f.settle(true);
        // Two screens are the default one and the settings, which are still open.
        EXPECT_EQ(f.app.screen_count(), 2u);
        EXPECT_EQ(f.app.refreshes, 0);
        EXPECT_EQ(test::read_text(f.home.user_config()), before);
        // Both buttons stay usable, so the choice can be changed or the save tried again.
        EXPECT_FALSE(f.button("mcp-btn").disabled());
        EXPECT_TRUE(f.save_enabled());
        const auto notes = f.notes();
        ASSERT_FALSE(notes.empty());
        // The notice is compared by its beginning, as the reason that follows differs from case to
        // case.
        EXPECT_EQ(notes.back().rfind("error: 切换 MCP 工具授权模式失败: ", 0), 0u) << notes.back();
        EXPECT_NE(notes.back().find(c.said), std::string::npos) << notes.back();
        const std::string result = f.screen->query_one<tui::Static>("mcp-result")->text();
        EXPECT_EQ(result.rfind("✗ 切换 MCP 工具授权模式失败", 0), 0u) << result;
        // 取消 now closes and the key typed stays unsaved.
        f.press("cancel-btn");
        EXPECT_EQ(f.app.screen_count(), 1u);
        EXPECT_EQ(test::read_text(f.home.user_config()), before);
    }
}

// The framework's status is read with the typed key once the typing has
// paused, as the check is; not with every key on the way.
TEST(SettingsScreen, TheStatusIsReadOnlyOnceTheTypingHasPaused) {
    SettingsFixture f;
    f.open(Backend::MIRRANE);
    f.check();
    f.settle(true);
    // Opening has already read the status, so the reads are compared with this number and not with
    // zero.
    const size_t before = f.varnel.requests_to("/api/auth/user").size();
    f.type_into("api-key", "-new");
    // (Toolkit timers stand still here: only a read started per key could
    // reach the server while this waits.)
    EXPECT_FALSE(f.driver->run_until([&] { return f.varnel.requests_to("/api/auth/user").size() > before; }, 1s));
    // Nor does the switch go out meanwhile.
    EXPECT_TRUE(f.button("mcp-btn").disabled());
    f.check();
    f.settle(true);
    const auto reads = f.varnel.requests_to("/api/auth/user");
    // Four keys were typed, but one pause followed them, so there is exactly one more read.
    ASSERT_EQ(reads.size(), before + 1);
    // The read uses the complete key, the stored one with "-new" added, and not a part of it.
    EXPECT_EQ(reads.back().header("Authorization"), "Bearer tok-stored-new");
    EXPECT_TRUE(f.screen->mcp_status_loaded());
}

TEST(SettingsScreen, AServerThatCannotReportTheUserKeepsTheButtonDisabled) {
    SettingsFixture f;
    // Has to be set before open(), which starts the first reading of the status. The connection
    // check uses another path and still works.
    f.varnel.fail("GET", "/api/auth/user", FakeResponse::text("down", 500));
    f.open(Backend::MIRRANE);
    f.check();
    f.settle(true);
    // The label is the same as for a user in manual mode; that the button is disabled and the
    // status not loaded is what tells the two apart.
    EXPECT_EQ(f.button("mcp-btn").label(), "手动确认");
    EXPECT_TRUE(f.button("mcp-btn").disabled());
    EXPECT_FALSE(f.screen->mcp_status_loaded());
    f.press("mcp-btn");
    f.settle(true);
    // The presses of a disabled button must not lead to an update; the GET requests in this list
    // belong to the check.
    for (const auto& r : f.varnel.requests_to("/api/user")) {
        EXPECT_NE(r.method, "POST");
    }
}

TEST(SettingsScreen, CtrlQOpensTheQuitQuestionAndGoesNoFurther) {
    SettingsFixture f;
    f.open(Backend::MIRRANE);
    // With the focus in an input the key meets the field first, then the screen, and last the
    // application.
    f.input("base-url").focus();
    f.driver->press("ctrl+q");
    EXPECT_EQ(f.app.quit_requests, 1);
    // Would be 1 if the screen let the key through after handling it.
    EXPECT_EQ(f.app.app_quit_binding, 0);
    // The default screen, the settings and the modal screen pushed by the handler of
    // QuitRequested.
    EXPECT_EQ(f.app.screen_count(), 3u);
    // Takes the question away, so that the fixture's destructor finds the settings screen on top
    // when it closes it.
    f.app.pop_screen();
    f.driver->run_until_idle();
}

}  // namespace
}  // namespace mrn::app
namespace mrn::app {
namespace {

TEST(SettingsScreen, AnOlderStatusLoadDoesNotOverwriteANewerOne) {
    SettingsFixture f;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The first status read hangs and would report auto-execution on.
    FakeResponse slow =
        FakeResponse::stream({{0ms, fakes::varnel_envelope(Json{{"user_sub", "u1"}, {"auto_execute", true}}).body,
                               [released] { released.wait_for(20s); }}},
                             "application/json");
    // Applies to one request only: the first read gets the slow answer, the next one the user set
    // by the fixture, with automatic execution off.
    f.varnel.fail("GET", "/api/auth/user", slow, 1);
    f.open(Backend::MIRRANE);
    // The first read must have used up the slow answer before the new key starts a second one;
    // otherwise the two would change places.
    ASSERT_TRUE(f.driver->run_until([&] { return f.varnel.requests_to("/api/auth/user").size() == 1; }, 20s));
    f.input("api-key").set_value("tok-new");
    f.check();
    // The second read ends while the first still hangs, so the status shown now is the newer one.
    ASSERT_TRUE(f.driver->run_until([&] { return f.screen->mcp_status_loaded(); }, 20s));
    EXPECT_EQ(f.button("mcp-btn").label(), "手动确认");
    release.set_value();
    // Waits for all tasks, the held one among them, so a late answer has had its chance to change
    // the label.
    f.settle(true);
    EXPECT_EQ(f.button("mcp-btn").label(), "手动确认");
    EXPECT_FALSE(f.screen->auto_execute_status());
}

// Everything the log files hold.
std::string all_logs(const test::TempHome& home) {
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(home.log_dir())) {
        logs += test::read_text(entry.path());
    }
    return logs;
}

TEST(SettingsScreen, APasswordInTheAddressIsShownMaskedAndKept) {
    SettingsFixture f;
    const std::string plain = f.openai.base_url();  // http://127.0.0.1:port/v1
    const std::string with_password = "http://alice:S3cretPW77@" + plain.substr(7);
    const std::string masked = "http://alice:***@" + plain.substr(7);
    f.open(Backend::OPENAI, with_password);
    EXPECT_EQ(f.input("base-url").value(), masked);
    // The field is compared above; this looks at the whole drawn window, where the password could
    // also turn up in a message.
    EXPECT_EQ(f.driver->text().find("S3cretPW77"), std::string::npos) << f.driver->text();
    f.check();
    ASSERT_TRUE(f.save_enabled()) << f.screen->validation_message();
    // Another field edited: the password stays as it was stored.
    f.input("model-input").set_value("m2");
    f.check();
    f.press("save-btn");
    // The field held only the masked text when it was saved, so the screen must not take the
    // asterisks for a new password.
    EXPECT_EQ(config::ConfigManager().get_base_url(), with_password);
    EXPECT_EQ(config::ConfigManager().get_model(), "m2");

    // A switch of the backend and back shows it masked again; a new
    // password typed in its place is stored as typed.
    f.open(Backend::OPENAI, with_password);
    f.press("backend-btn");
    f.press("backend-btn");
    EXPECT_EQ(f.input("base-url").value(), masked);
    const std::string changed = "http://alice:N3wPass88@" + plain.substr(7);
    f.input("base-url").set_value(changed);
    // This text differs from the masked one, so it counts as typed and replaces the stored
    // address.
    f.check();
    f.press("save-btn");
    EXPECT_EQ(config::ConfigManager().get_base_url(), changed);
}

TEST(SettingsScreen, AKeyTheServerEchoesIsNeitherShownNorLogged) {
    SettingsFixture f;
    // At DEBUG level the log takes in the most detail, which makes the search for the key below
    // stricter.
    log::setup_logging(log::LogLevel::DEBUG);
    const std::string key = "sk-ECHOED-5f1e2d3c";
    // As some services answer a wrong key: quoting it.
    f.openai.on_chat([](const RecordedRequest& r) {
        // substr(7) drops "Bearer ", so the answer quotes the key alone, as the request carried
        // it.
        return fakes::openai::error(401, "Incorrect API key provided: " + r.header("Authorization").substr(7) +
                                             ". You can find your API key at https://example.org/keys.");
    });
    f.open(Backend::OPENAI);
    // The configuration is changed behind the open screen, whose field still shows the earlier key
    // until the two switches below fill it again.
    f.config->set_api_key(key);
    f.press("backend-btn");  // the fields again, from the store
    f.press("backend-btn");
    ASSERT_EQ(f.input("api-key").value(), key);
    f.check();
    ASSERT_FALSE(f.openai.chat_requests().empty());
    EXPECT_EQ(f.openai.chat_requests().back().header("Authorization"), "Bearer " + key);
    EXPECT_FALSE(f.save_enabled());
    EXPECT_EQ(f.screen->validation_message().find(key), std::string::npos) << f.screen->validation_message();
    for (const auto& note : f.notes()) {
        EXPECT_EQ(note.find(key), std::string::npos) << note;
    }
    // The search leaves out the first three characters, so a key drawn without its prefix would be
    // found as well.
    EXPECT_EQ(f.driver->text().find(key.substr(3)), std::string::npos) << f.driver->text();
    const std::string logs = all_logs(f.home);
    // The server's message must be in the log with the key replaced. This also shows that
    // something was logged, without which the next line would prove nothing.
    EXPECT_NE(logs.find("Incorrect API key provided: ***"), std::string::npos) << logs;
    EXPECT_EQ(logs.find(key), std::string::npos) << logs;
}

}  // namespace
}  // namespace mrn::app
namespace mrn::app {
namespace {

// Gives the text the user can see: a hidden line counts as empty, even if it still holds the text
// of an earlier check.
std::string static_text(SettingsFixture& f, const std::string& id) {
    auto* w = f.screen->query_one<tui::Static>(id);
    EXPECT_NE(w, nullptr) << id;
    return w && w->displayed() ? w->text() : std::string();
}

// A failed check says why under the field it points at, in the notice on a
// second line, and next to the disabled 保存; the first line is the
// validator's own text.
TEST(SettingsScreen, AFailedCheckSaysWhyUnderItsFieldAndNextToSave) {
    struct Case {
        const char* what;
        Backend backend;
        std::function<std::string(SettingsFixture&)> url;  // empty: the fake's own
        bool key_refused;
        std::string field;
        std::string first_line;
        std::function<std::string(SettingsFixture&)> cause;
        std::string hint;
    };
    // One closed port is used for the cases with a refused connection, since the expected cause
    // names the address with its port.
    const int closed = fakes::unused_port();
    const std::string refused = "127.0.0.1:" + std::to_string(closed);
    // Some of the lambdas refer to the string with the refused address, so it has to be declared
    // before this list and outlive it. Where url is null, the fixture uses the fake's own address.
    const std::vector<Case> cases = {
        {"a wrong key", Backend::OPENAI, nullptr, true, "api-key", "基本对话测试失败",
         [](SettingsFixture&) { return std::string("原因: HTTP 401 - Incorrect API key provided.（请检查 API Key）"); },
         "连接检查未通过（API Key），不能保存"},
        {"a refused port", Backend::OPENAI, [&](SettingsFixture&) { return "http://" + refused + "/v1"; }, false,
         "base-url", "基本对话测试失败", [&](SettingsFixture&) { return "原因: 连接被拒绝 " + refused; },
         "连接检查未通过（Base URL），不能保存"},
        {"an address without /v1", Backend::OPENAI, [](SettingsFixture& f) { return f.openai.url(""); }, false,
         "base-url", "基本对话测试失败",
         [](SettingsFixture&) { return std::string("原因: HTTP 404 - Not Found（请检查地址的路径：是否缺少 /v1？）"); },
         "连接检查未通过（Base URL），不能保存"},
        {"the framework refused", Backend::MIRRANE, [&](SettingsFixture&) { return "http://" + refused; }, false,
         "base-url", "无法连接到服务，请检查 URL 和网络连接",
         [&](SettingsFixture&) { return "原因: 连接被拒绝 " + refused; }, "连接检查未通过（Base URL），不能保存"},
        {"a wrong framework token", Backend::MIRRANE, nullptr, true, "api-key", "访问令牌无效或已过期",
         [](SettingsFixture&) { return std::string("原因: HTTP 401 - token expired（请检查 API Key）"); },
         "连接检查未通过（API Key），不能保存"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsFixture f;
        // The message ends in a line break and a terminal escape sequence. The expected cause has
        // neither, so the screen must have removed them before showing it.
        f.openai.on_chat(
            [](const RecordedRequest&) { return fakes::openai::error(401, "Incorrect API key provided.\n\x1b[31m"); });
        if (!c.key_refused) {
            // Takes the place of the handler set just before, so a wrong address is the only thing
            // that can fail.
            f.openai.on_chat([](const RecordedRequest&) { return fakes::openai::chat_completion("好的"); });
        }
        if (c.key_refused && c.backend == Backend::MIRRANE) {
            // The framework's check reads this path, so a 401 here is its form of a wrong key.
            f.varnel.fail("GET", "/api/user", FakeResponse::json({{"message", "token expired"}}, 401));
        }
        const std::string url = c.url ? c.url(f) : "";
        // Only the address of the backend being tested is changed; the other one gets an empty
        // string and with it the fake's own.
        f.open(c.backend, c.backend == Backend::OPENAI ? url : "", c.backend == Backend::MIRRANE ? url : "");
        // Before the first check: 保存 says that it waits for one.
        EXPECT_EQ(static_text(f, "save-hint"), "正在检查连接，通过后才能保存");
        f.check();
        EXPECT_FALSE(f.save_enabled());
        // Under the field the cause is on a second line, indented by two blanks to stand below the
        // text after the cross. The notice further down has neither the cross nor the indent.
        const std::string expected = "✗ " + c.first_line + "\n  " + c.cause(f);
        EXPECT_EQ(static_text(f, c.field + "-result"), expected);
        const std::string other = c.field == "api-key" ? "base-url" : "api-key";
        // The field that is not to blame must stay without a result, or the user would be sent to
        // both.
        EXPECT_EQ(static_text(f, other + "-result"), "");
        EXPECT_EQ(static_text(f, "save-hint"), c.hint);
        ASSERT_FALSE(f.notes().empty());
        EXPECT_EQ(f.notes().back(), "error: " + c.first_line + "\n" + c.cause(f));
        // The screen keeps the first line alone as its message; the cause is added where it is
        // shown.
        EXPECT_EQ(f.screen->validation_message(), c.first_line);
    }
}

TEST(SettingsScreen, APassedCheckLeavesItsTickAndAnEmptyAddressItsCross) {
    SettingsFixture f;
    f.open(Backend::OPENAI);
    f.check();
    EXPECT_EQ(static_text(f, "base-url-result"), "✓ LLM 配置验证成功 - 不支持工具调用");
    // The hint is there only while saving is impossible, so it goes away with a passed check.
    EXPECT_EQ(static_text(f, "save-hint"), "");
    f.input("base-url").set_value("  ");
    f.check();
    // An empty address has a message of its own, with no second line for a cause.
    EXPECT_EQ(static_text(f, "base-url-result"), "✗ Base URL 不能为空");
    EXPECT_EQ(static_text(f, "save-hint"), "连接检查未通过（Base URL），不能保存");
}

// In a window too small for the whole screen, the field being typed in stays
// in sight when its check fails and the lines under it grow: the screen does
// not scroll away to the buttons.
TEST(SettingsScreen, TheFieldBeingTypedInStaysInSightAfterItsCheck) {
    SettingsFixture f;
    // The layout that the small window puts to the test comes from the application's own
    // stylesheet.
    f.app.load_stylesheet(MRN_SOURCE_DIR "/src/app/css/styles.tcss");
    f.open(Backend::OPENAI);
    f.driver->resize({80, 24});
    f.check();
    // Lets this delay pass once before the field gets the focus, so that a scroll still due from
    // opening cannot disturb the test. It passes again after the failed check, when a scroll to
    // the buttons would move the field out of sight.
    f.driver->advance(SettingsScreen::BUTTONS_VISIBLE_DELAY);
    auto& field = f.input("base-url");
    field.focus();
    f.driver->run_until_idle();
    // A closed port makes the check fail with a cause, so the lines under the field grow and push
    // the rest down.
    field.set_value("http://127.0.0.1:" + std::to_string(fakes::unused_port()) + "/v1");
    f.check();
    // Makes sure that the check did fail: without the longer result the position would say
    // nothing.
    ASSERT_EQ(static_text(f, "base-url-result").rfind("✗ ", 0), 0u) << static_text(f, "base-url-result");
    f.driver->advance(SettingsScreen::BUTTONS_VISIBLE_DELAY);
    auto* view = f.screen->query_one<tui::ScrollView>("settings-container");
    ASSERT_NE(view, nullptr);
    const tui::Rect shown = view->viewport();
    const tui::Rect r = field.region();
    // The whole height of the field has to lie within the visible part of the container, not just
    // its first row.
    EXPECT_TRUE(r.y >= shown.y && r.bottom() <= shown.bottom()) << f.driver->text();
    EXPECT_EQ(f.app.focused(), &field);
}

// The names GET /models lists are offered under the model field; ↑ and ↓
// put them into it (and the new model is checked).
TEST(SettingsScreen, TheListedModelsAreChoicesForTheModelField) {
    SettingsFixture f;
    f.openai.route("GET", "/v1/models", [](const RecordedRequest&) {
        return fakes::openai::models({"m-a", "m-b", "m-c"});
    });
    f.open(Backend::OPENAI);
    f.check();
    // The list of models is read by a task of its own, which may still be running when the check
    // has ended.
    f.settle(true);
    EXPECT_EQ(f.screen->model_choices(), (std::vector<std::string>{"m-a", "m-b", "m-c"}));
    EXPECT_EQ(static_text(f, "model-input-result"), "✓ 可选模型 3 个（↑/↓ 选择）: m-a, m-b, m-c");
    f.input("model-input").focus();
    // The stored name is not in the list, so the first press down starts at m-a and the second
    // goes to m-b.
    f.driver->press("down");
    EXPECT_EQ(f.input("model-input").value(), "m-a");
    f.driver->press("down");
    EXPECT_EQ(f.input("model-input").value(), "m-b");
    f.driver->press("up");
    // From m-b the first press up gives m-a, and the second goes past the beginning and round to
    // m-c.
    f.driver->press("up");
    EXPECT_EQ(f.input("model-input").value(), "m-c");
    f.check();
    // A name chosen with the arrows is a change like a typed one and gets its own check before it
    // can be saved.
    EXPECT_EQ(f.openai.chat_requests().back().json()["model"], "m-c");
    ASSERT_TRUE(f.save_enabled());
    f.press("save-btn");
    EXPECT_EQ(config::ConfigManager().get_model(), "m-c");
}

TEST(SettingsScreen, AModelListThatCannotBeReadSaysWhyAndBlocksNothing) {
    SettingsFixture f;
    // No route for the models is set in this test, so the fake answers that request with 404 while
    // the chat requests succeed.
    f.open(Backend::OPENAI);
    f.check();
    f.settle(true);
    EXPECT_TRUE(f.screen->model_choices().empty());
    EXPECT_EQ(static_text(f, "model-input-result"),
              "✗ 无法读取模型列表（GET /models）\n  原因: HTTP 404 - Not Found（请检查地址的路径：是否缺少 /v1？）");
    // The list is only a help for filling in the field; whether saving is allowed depends on the
    // check alone.
    EXPECT_TRUE(f.save_enabled());
    f.input("model-input").focus();
    // With no choices the key leaves the stored name as it is, where an empty list could otherwise
    // have cleared it.
    f.driver->press("down");
    EXPECT_EQ(f.input("model-input").value(), "model-stored");
}

}  // namespace
}  // namespace mrn::app
