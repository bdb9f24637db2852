// SPDX-License-Identifier: Apache-2.0
// The deployment assistant's screens on a headless application, against the
// real engine with the fake system programs, a fake framework and a fake
// OpenAI-compatible service on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "app/init/config_screen.h"
#include "app/init/deployment_app.h"
#include "app/init/env_check.h"
#include "app/init/mode_screens.h"
#include "app/init/progress_screen.h"
#include "app/model_form/model_form.h"
#include "config/manager.h"
#include "core/async.h"
#include "core/process.h"
#include "deploy/service.h"
#include "deploy_fixture.h"
#include "fakes/openai_fake.h"
#include "tui/testing/headless.h"
#include "tui/widgets/button.h"
#include "tui/widgets/input.h"
#include "tui/widgets/log_view.h"
#include "tui/widgets/static.h"

namespace mrn::app::init {
namespace {

using namespace std::chrono_literals;
using deploy::testing::DeployTest;
using fakes::FakeHttpServer;
using fakes::FakeOpenAIServer;
using fakes::FakeResponse;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Puts the application on a headless driver over the system that DeployTest fakes. The context
// hands the screens their deployment service and their root check, so tests steer both from here.
// The helpers look at the topmost screen, so a test must be on the right screen before it names a
// widget.
class InitScreens : public DeployTest {
protected:
    void SetUp() override {
        DeployTest::SetUp();
        auto context = std::make_shared<InitContext>();
        context->make_service = [this] {
            auto service = std::make_unique<deploy::DeploymentService>();
            // Every wait a few milliseconds: the engine's once-a-second
            // heartbeat must not spin while a script runs.
            service->sleep = [](std::chrono::milliseconds) { return core::sleep_for(5ms); };
            return service;
        };
        // Reads the member at the time of the call, so a test may set `root` after SetUp() and
        // still be heard.
        context->is_root = [this] { return root; };
        app = std::make_unique<DeploymentApp>(context, &io);
        app->load_stylesheet(MRN_SOURCE_DIR "/src/app/css/styles.tcss");
        // The loops over cells and the filler texts further down rely on this size of 100 by 40.
        driver = std::make_unique<tui::HeadlessDriver>(*app, tui::Size{100, 40});
    }
    void TearDown() override {
        // The driver refers to the application, so it goes first; both go before the base fixture
        // takes down the system they run against.
        driver.reset();
        app.reset();
        DeployTest::TearDown();
    }

    // Null when the topmost screen is of another type, which is why the tests also use it to check
    // where they are. The pointer does not keep the screen alive.
    template <class S>
    S* top() {
        return dynamic_cast<S*>(&app->screen());
    }
    template <class W = tui::Widget>
    W* widget(const std::string& id) {
        return app->screen().query_one<W>(id);
    }
    bool enabled(const std::string& id) { return !widget<tui::Button>(id)->disabled(); }
    std::string text(const std::string& id) { return widget<tui::Static>(id)->text(); }
    // Goes through focus and key events, as a user would, so the field's change handling and its
    // delayed check run. Text already in the field stays, so tests clear it with set_value("")
    // before typing a replacement.
    void type(const std::string& id, const std::string& value) {
        driver->focus(widget<tui::Input>(id));
        driver->type(value);
    }
    // Presses the widget itself, wherever the focus is. Going idle handles the events of the press
    // but does not wait for a check or a deployment to end; wait() is for that.
    void press(const std::string& id) {
        widget<tui::Button>(id)->press();
        driver->run_until_idle();
    }
    // A timeout gives false and does not fail the test by itself, so callers wrap it in
    // ASSERT_TRUE.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        return driver->run_until(done, timeout);
    }
    std::vector<std::string> notifications() {
        std::vector<std::string> out;
        for (const auto& n : app->notifications()) out.push_back(n.message);
        return out;
    }
    // Copies of the text without its styles, so the result stays usable while the log goes on
    // changing. Use log_line() where colours matter.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        auto* log = widget<tui::LogView>("deployment_log");
        for (size_t i = 0; i < log->line_count(); ++i) out.push_back(log->line(i).plain());
        return out;
    }

    // The log view's line that reads `text`, or null.
    const tui::Line* log_line(const std::string& text) {
        auto* log = widget<tui::LogView>("deployment_log");
        for (size_t i = 0; i < log->line_count(); ++i) {
            if (log->line(i).plain() == text) return &log->line(i);
        }
        return nullptr;
    }

    bool root = false;
    std::unique_ptr<DeploymentApp> app;
    std::unique_ptr<tui::HeadlessDriver> driver;
};

TEST_F(InitScreens, ModeChoiceLeadsToBothPathsAndEscapeQuits) {
    ASSERT_NE(top<InitializationModeScreen>(), nullptr);
    EXPECT_EQ(app->screen().focused()->id(), "connect_existing");
    EXPECT_NE(driver->text().find("请选择您的初始化方式："), std::string::npos);
    driver->press("enter");
    ASSERT_NE(top<ConnectExistingServiceScreen>(), nullptr);
    driver->press("escape");
    ASSERT_NE(top<InitializationModeScreen>(), nullptr);
    // The arrows move between the options and the exit button.
    driver->press("right");
    // Starting from "connect_existing" again, because coming back with escape kept the focus where
    // it was.
    EXPECT_EQ(app->screen().focused()->id(), "deploy_new");
    driver->press("right");
    EXPECT_EQ(app->screen().focused()->id(), "exit");
    // Back from "exit" to "deploy_new", so that enter opens the environment check and does not
    // quit.
    driver->press("left");
    driver->press("enter");
    ASSERT_NE(top<EnvironmentCheckScreen>(), nullptr);
    driver->press("escape");
    ASSERT_NE(top<InitializationModeScreen>(), nullptr);
    // Escape closes an inner screen but quits on the mode screen. Checking here shows that the
    // earlier escapes left the program running and that the last one ends it.
    EXPECT_TRUE(app->running());
    driver->press("escape");
    EXPECT_FALSE(app->running());
}

TEST_F(InitScreens, ConnectChecksOnceASecondAfterTheLastKeyThenStoresForTheUser) {
    FakeHttpServer framework;
    framework.route("GET", "/api/user", [](const auto&) { return FakeResponse::json(deploy::testing::ok({})); });
    press("connect_existing");
    auto* screen = top<ConnectExistingServiceScreen>();
    ASSERT_NE(screen, nullptr);

    // Without a scheme the validator refuses the URL.
    type("service_url", "localhost:1");
    driver->advance(1000ms);
    // Advancing the time starts the check; its result arrives later, so the label has to be waited
    // for.
    ASSERT_TRUE(wait([&] { return text("validation_status").starts_with("✗"); }));
    EXPECT_FALSE(enabled("connect"));
    EXPECT_FALSE(screen->is_validated);
    // Called directly because the button is off: the handler has to refuse an unchecked connection
    // by itself as well.
    screen->on_connect_pressed();
    EXPECT_EQ(notifications().back(), "请等待连接验证完成");

    widget<tui::Input>("service_url")->set_value("");
    type("service_url", framework.url());
    type("access_token", "tok");
    // Counted from the last key of the token. At 900 ms there must be no request yet; the next 100
    // ms complete the second and start the check.
    driver->advance(900ms);
    EXPECT_TRUE(framework.requests_to("/api/user").empty());
    driver->advance(100ms);
    ASSERT_TRUE(wait([&] { return screen->is_validated; }));
    // One request for all the keys of both fields: each key restarts the delay, so the half-typed
    // values were not sent.
    EXPECT_EQ(framework.requests_to("/api/user").size(), 1u);
    EXPECT_TRUE(text("validation_status").starts_with("✓ "));
    EXPECT_TRUE(enabled("connect"));
    EXPECT_EQ(notifications().back(), "连接验证成功");

    // An edit after the check makes it stale: no saving until the next one.
    type("access_token", "x");
    EXPECT_FALSE(screen->is_validated);
    EXPECT_FALSE(enabled("connect"));
    screen->on_connect_pressed();
    EXPECT_EQ(notifications().back(), "请等待连接验证完成");
    EXPECT_TRUE(app->running());
    // Back to the accepted token. The old result does not return with the old value; a new check
    // has to pass first.
    widget<tui::Input>("access_token")->set_value("");
    type("access_token", "tok");
    driver->advance(1000ms);
    ASSERT_TRUE(wait([&] { return screen->is_validated; }));

    press("connect");
    EXPECT_FALSE(app->running());
    EXPECT_EQ(notifications().back(), "配置已保存，初始化完成！");
    // A new manager, so the values come from the stored file and not from an object the screen has
    // changed in memory.
    config::ConfigManager stored;
    EXPECT_EQ(stored.get_mirrane_url(), framework.url());
    EXPECT_EQ(stored.get_mirrane_key(), "tok");
    EXPECT_EQ(stored.get_backend(), config::Backend::MIRRANE);
    // `root` is false here, so the system-wide template must not appear.
    EXPECT_FALSE(fs::exists(home.global_template()));
}

TEST_F(InitScreens, ConnectAsRootWritesTheTemplateAndStillTheUserFileWhenItCannot) {
    root = true;
    auto screen = std::make_shared<ConnectExistingServiceScreen>(app->context());
    app->push_screen(screen);
    driver->run_until_idle();
    // Calls the saving step alone, so the address needs no server behind it and no check runs.
    screen->_save_configuration("http://10.0.0.5:8002", "t1");
    const Json global = Json::parse(mrn::test::read_text(home.global_template()));
    EXPECT_EQ(global["mirrane"]["base_url"], "http://10.0.0.5:8002");
    EXPECT_EQ(config::ConfigManager().get_mirrane_url(), "http://10.0.0.5:8002");

    // A template that cannot be written (its directory is a file).
    fs::remove_all(home.global_template().parent_path());
    // A plain file in place of the directory makes the write fail even when the tests run as root,
    // whom file permissions would not stop.
    mrn::test::write_text(home.global_template().parent_path(), "not a directory");
    screen->_save_configuration("http://10.0.0.6:8002", "t2");
    // The address ends in .6 where the first save had .5, so a value left over from that save
    // cannot satisfy this check.
    EXPECT_EQ(config::ConfigManager().get_mirrane_url(), "http://10.0.0.6:8002");
}

// Each round starts and ends on the mode screen, which lets one application serve all the cases.
// The two failing cases each break one condition, so neither check can stand in for the other.
TEST_F(InitScreens, EnvironmentCheckKeepsContinueOffUnlessBothPass) {
    struct Case {
        const char* name;
        const char* os_release;
        bool sudo_asks_password;
        bool ready;
        const char* os_line;
        const char* sudo_line;
    };
    const Case cases[] = {
        {"ready", "NAME=\"Kestova\"\n", false, true, "操作系统: Kestova (支持)", "管理员权限: 可用"},
        {"other system", "NAME=\"Debian GNU/Linux\"\n", false, false, "操作系统: 非 Kestova (不支持)",
         "管理员权限: 可用"},
        {"no sudo", "NAME=\"Kestova\"\n", true, false, "操作系统: Kestova (支持)", "管理员权限: 不可用 (需要 sudo)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mrn::test::write_text(sys("/etc/os-release"), c.os_release);
        // The file's presence makes the fake sudo ask for a password. It outlives a round, so the
        // other cases remove it; removing a file that is not there is no error.
        if (c.sudo_asks_password) {
            fake("sudo_password", "");
        } else {
            fs::remove(state / "sudo_password");
        }
        press("deploy_new");
        auto* screen = top<EnvironmentCheckScreen>();
        ASSERT_NE(screen, nullptr);
        ASSERT_TRUE(wait([&] { return screen->checks_done; }));
        driver->run_until_idle();
        EXPECT_EQ(text("os_desc"), c.os_line);
        EXPECT_EQ(text("sudo_desc"), c.sudo_line);
        // Derived from the expected line: of the three, the one for the unsupported system
        // contains "非", and that one must show the cross.
        EXPECT_EQ(text("os_status"), std::string(c.os_line).find("非") == std::string::npos ? "✓" : "✗");
        EXPECT_EQ(enabled("continue"), c.ready);
        if (c.ready) {
            press("continue");
            EXPECT_NE(top<DeploymentConfigScreen>(), nullptr);
            // One escape leaves the form, the one after this block leaves the environment check.
            driver->press("escape");
        }
        driver->press("escape");
        ASSERT_NE(top<InitializationModeScreen>(), nullptr);
    }
}

// The form against a fake model service that calls tools while `tools`
// holds.
class InitForm : public InitScreens {
protected:
    void SetUp() override {
        InitScreens::SetUp();
        // The model shares the flag with the fixture, so a test can still change `*tools` after
        // SetUp(), before its check runs.
        llm.serve_checkable_model(tools);
        screen = std::make_shared<DeploymentConfigScreen>(app->context());
        // Pushed straight over the mode screen, so these tests do not depend on the environment
        // check.
        app->push_screen(screen);
        driver->run_until_idle();
    }
    // Types into a field of the form and lets its check end.
    void check(const std::string& id, const std::string& value) {
        type(id, value);
        driver->advance(ModelSettingsForm::DEBOUNCE_DELAY);
        auto& form = screen->form();
        ASSERT_TRUE(wait([&] {
            return form.llm_validation_status != ValidationStatus::VALIDATING &&
                   form.embedding_validation_status != ValidationStatus::VALIDATING;
        }));
        driver->run_until_idle();
    }

    FakeOpenAIServer llm;
    std::shared_ptr<bool> tools = std::make_shared<bool>(true);
    // Held here as well, so a test can read its form while another screen covers it, and can tell
    // that coming back shows this very screen and not a new one.
    std::shared_ptr<DeploymentConfigScreen> screen;
};

TEST_F(InitForm, AnLLMWithoutToolCallingKeepsDeployOff) {
    *tools = false;
    check("llm_endpoint", llm.base_url());
    EXPECT_EQ(text("llm_validation_status"), "✗ 不支持工具调用");
    // The endpoint answers, so a connection alone is not enough to turn the button on.
    EXPECT_FALSE(enabled("deploy"));
    EXPECT_EQ(notifications().back(), "LLM 验证失败：模型不支持工具调用功能，无法用于部署。请选择支持工具调用的模型。");
}

TEST_F(InitForm, FullModeRequiresTheEmbeddingSectionAgain) {
    check("llm_endpoint", llm.base_url());
    // In light mode a valid LLM section is enough; the embedding section is still empty here.
    ASSERT_TRUE(enabled("deploy"));
    check("embedding_endpoint", llm.base_url());
    ASSERT_EQ(screen->form().embedding_validation_status, ValidationStatus::VALID);
    EXPECT_EQ(notifications().back(), "Embedding 验证成功，向量维度: 8");

    // Switching to full mode drops the valid embedding result to PENDING. The button goes off with
    // it, although the LLM section is still valid, until an edit below starts a new check.
    press("deployment_mode_btn");
    EXPECT_EQ(widget<tui::Button>("deployment_mode_btn")->label(), "全量部署");
    EXPECT_EQ(text("deployment_mode_desc"), "全量部署：部署框架服务 + Web 界面 + RAG 组件，自动初始化 Agent。");
    EXPECT_EQ(text("embedding_mode_hint"), "全量部署模式下，Embedding 配置为必填项，用于支持 RAG 功能。");
    EXPECT_EQ(screen->form().embedding_validation_status, ValidationStatus::PENDING);
    EXPECT_FALSE(enabled("deploy"));
    check("embedding_model", "bge-m3");
    EXPECT_TRUE(enabled("deploy"));

    // Back to light with an empty embedding section: not required.
    press("deployment_mode_btn");
    for (const char* id : {"embedding_endpoint", "embedding_model"}) widget<tui::Input>(id)->set_value("");
    driver->run_until_idle();
    // Into full mode and out again: the second press works out the status with both fields empty,
    // and an empty section in light mode needs no check.
    press("deployment_mode_btn");
    press("deployment_mode_btn");
    EXPECT_EQ(screen->form().embedding_validation_status, ValidationStatus::NOT_REQUIRED);
    EXPECT_EQ(text("embedding_validation_status"), "不需要验证");
}

TEST_F(InitForm, NonNumbersAreIgnoredDuringACheckAndStopTheDeployment) {
    // Two fields, one bad and one good. Below, the timeout is still 300 and not 30, so a single
    // non-number keeps the whole previous set of numbers for the check.
    widget<tui::Input>("llm_max_tokens")->set_value("abc");
    widget<tui::Input>("llm_timeout")->set_value("30");
    check("llm_endpoint", llm.base_url());
    // The check ran with the previous numbers.
    EXPECT_EQ(screen->config.llm.max_tokens, 8192);
    EXPECT_EQ(screen->config.llm.request_timeout, 300);
    ASSERT_TRUE(enabled("deploy"));
    // The button is on because the check passed with the old numbers. Pressing it reads the fields
    // again, this time reports the bad one, and stays on the form.
    press("deploy");
    EXPECT_EQ(notifications().back(), "配置输入错误: 最大输出令牌数必须是整数: 'abc'");
    EXPECT_EQ(top<DeploymentConfigScreen>(), screen.get());
}

TEST_F(InitForm, AnEmptyServerAddressOpensTheErrorList) {
    // Needed to turn the deploy button on; the address is examined when it is pressed.
    check("llm_endpoint", llm.base_url());
    widget<tui::Input>("server_ip")->set_value("  ");
    press("deploy");
    auto* errors = top<ErrorMessageScreen>();
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors->title, "配置验证失败");
    EXPECT_EQ(errors->messages, std::vector<std::string>{"服务器 IP 地址不能为空"});
    EXPECT_NE(driver->text().find("• 服务器 IP 地址不能为空"), std::string::npos);
    driver->press("enter");
    EXPECT_EQ(top<DeploymentConfigScreen>(), screen.get());
    // The blanks count as empty for the validation, but the field keeps what was typed.
    EXPECT_EQ(widget<tui::Input>("server_ip")->value(), "  ");
}

TEST_F(InitForm, AValidFormStartsTheDeploymentWithTheCollectedRecord) {
    check("llm_endpoint", llm.base_url());
    type("llm_model", "m1");
    // The model name was typed after the first check, so the delay has to run out once more.
    driver->advance(ModelSettingsForm::DEBOUNCE_DELAY);
    ASSERT_TRUE(wait([&] { return enabled("deploy"); }));
    // Set after the check and with blanks around it: the record is collected from the fields at
    // the press, and the blanks are accepted.
    widget<tui::Input>("llm_temperature")->set_value(" 0.2 ");
    press("deploy");
    auto* progress = top<DeploymentProgressScreen>();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->config.server_ip, "127.0.0.1");
    EXPECT_EQ(progress->config.llm.model, "m1");
    EXPECT_DOUBLE_EQ(progress->config.llm.temperature, 0.2);
    EXPECT_EQ(progress->config.embedding.type, "openai");
    // The form was left in light mode, which deploys no web interface.
    EXPECT_FALSE(progress->config.enable_web);
    // No installer here: the dependency check fails; "重新配置" goes back.
    ASSERT_TRUE(wait([&] { return enabled("reconfigure"); }));
    press("reconfigure");
    // The same screen object as before, so the values typed into it are still there.
    EXPECT_EQ(top<DeploymentConfigScreen>(), screen.get());
    EXPECT_EQ(widget<tui::Input>("llm_model")->value(), "m1");
}

TEST_F(InitScreens, EveryScreenHidesWhatLiesBelowItsBox) {
    // (Not a letter: the screens show paths below the test's temporary
    // directory, whose name has random letters.)
    std::string full;
    for (int i = 0; i < 40; ++i) full += std::string(100, '@') + "\n";
    // Mounted on the default screen, which lies below all the others, so the filler is behind
    // whichever screen is on top.
    app->default_screen().mount(std::make_shared<tui::Static>(full));
    const std::vector<std::shared_ptr<tui::Screen>> screens = {
        std::make_shared<ConnectExistingServiceScreen>(app->context()),
        std::make_shared<EnvironmentCheckScreen>(app->context()),
        std::make_shared<DeploymentConfigScreen>(app->context()),
        std::make_shared<ErrorMessageScreen>("配置验证失败", std::vector<std::string>{"服务器 IP 地址不能为空"}),
        std::make_shared<DeploymentProgressScreen>(deploy::DeploymentConfig{}, app->context()),
    };
    for (const auto& screen : screens) {
        app->push_screen(screen);
        const std::string boxes = driver->text_in_boxes(*screen);
        ASSERT_FALSE(boxes.empty()) << screen->type_names().back();
        EXPECT_EQ(boxes.find('@'), std::string::npos) << screen->type_names().back() << "\n" << boxes;
        // Taken away before the next push, so each screen is checked directly over the mode screen
        // and not over the previous one.
        app->pop_screen();
        driver->run_until_idle();
    }
    // With the others popped the mode screen is on top again and gets the same check.
    const std::string mode = driver->text_in_boxes(app->screen());
    ASSERT_FALSE(mode.empty());
    EXPECT_EQ(mode.find('@'), std::string::npos) << mode;
}

class InitProgress : public InitScreens {
protected:
    // The deployment begins when the screen is shown; no button is pressed. Going idle lets it get
    // under way but does not wait for its end, for which there is finished().
    DeploymentProgressScreen* start(const std::string& ip) {
        deploy::DeploymentConfig config;
        config.server_ip = ip;
        config.llm.endpoint = "http://llm/v1";
        config.llm.model = "m";
        app->push_screen(std::make_shared<DeploymentProgressScreen>(config, app->context()));
        driver->run_until_idle();
        return top<DeploymentProgressScreen>();
    }
    // Longer than the usual limit because real scripts run. Tests go idle once more afterwards, so
    // that the last lines and button states have reached the screen before they are read.
    bool finished(DeploymentProgressScreen* screen) {
        return wait([screen] { return !screen->running(); }, 60s);
    }
    // Compares whole lines: a text that merely occurs inside a longer line does not count.
    bool logged(const std::string& line) {
        const auto lines = log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(InitProgress, ALightDeploymentRunsToSuccess) {
    make_installer(home.system_root());
    // The framework's port is fixed, so the fake gets a loopback address of its own, and the same
    // address is given to start() as the server.
    FakeHttpServer framework("127.0.0.4", deploy::DeploymentService::FRAMEWORK_PORT);
    deploy::testing::serve_framework(framework);
    deploy::testing::make_mcp_resources(sys("/usr/lib/brevik-framework/mcp_center"), framework.url("/sse"),
                                        deploy::testing::kOneApp);
    fake("units/mrn-runtime", "active");
    auto* screen = start("127.0.0.4");
    ASSERT_NE(screen, nullptr);
    // While the run lasts it can be cancelled but not finished; at the end the two change places.
    EXPECT_TRUE(enabled("cancel"));
    EXPECT_FALSE(enabled("finish"));
    ASSERT_TRUE(finished(screen));
    driver->run_until_idle();
    EXPECT_EQ(text("step_label"), "部署完成！");
    EXPECT_TRUE(enabled("finish"));
    EXPECT_FALSE(enabled("retry") || enabled("reconfigure") || enabled("cancel"));
    EXPECT_EQ(notifications().back(), "部署成功完成！");
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "部署成功完成！");
    // Every line of the run, in order, once; colour markup rendered.
    const auto& run_log = screen->service->state.output_log;
    EXPECT_TRUE(logged("check_env 开始"));
    EXPECT_TRUE(logged("✓ Agent 初始化完成"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "✓ Agent 初始化完成"), 1);
    // A lower bound, not an equality: the view has to hold what the engine logged and may show
    // lines of the screen besides.
    EXPECT_GE(lines.size(), run_log.size());
    const auto first = std::find(lines.begin(), lines.end(), "check_env 开始");
    const auto last = std::find(lines.begin(), lines.end(), "✓ Agent 初始化完成");
    // A missing line gives end() from find(), so a missing first line fails this comparison too.
    EXPECT_LT(first, last);
    EXPECT_FALSE(app->deployment_failed());
    driver->press("enter");  // the focus moved to "完成"
    EXPECT_FALSE(app->running());
}

TEST_F(InitProgress, AFailingScriptShowsWhyThenRetryAndReconfigure) {
    make_installer(home.system_root());
    // The number is the exit status of the fake script, and it comes back in the failure message
    // as "返回码: 2".
    fake("exit_check_env", "2");
    // A line that is not valid markup is shown as it stands.
    const fs::path script = sys("/usr/lib/mirrane/scripts/1-check-env/check_env.sh");
    std::string content = mrn::test::read_text(script);
    // Inserted after the script's first line, so the interpreter line stays first and the echo
    // runs before the script can fail.
    content.insert(content.find('\n') + 1, "echo '[blod]注意'\n");
    mrn::test::write_text(script, content);
    auto* screen = start("10.0.0.9");
    ASSERT_TRUE(finished(screen));
    driver->run_until_idle();
    EXPECT_EQ(text("step_label"), "部署失败");
    EXPECT_TRUE(logged("✗ 环境检查脚本执行失败，返回码: 2"));
    EXPECT_TRUE(logged("[blod]注意")) << ::testing::PrintToString(log_lines());
    const auto lines = log_lines();
    EXPECT_EQ(lines.back(), "部署失败，请查看上面的错误信息");
    // The reason is red, the verdict bold red.
    const tui::Line* reason = log_line("✗ 环境检查脚本执行失败，返回码: 2");
    const tui::Line* verdict = log_line("部署失败，请查看上面的错误信息");
    ASSERT_TRUE(reason && verdict);
    // Colours are compared as parsed values, so the test does not depend on how a named colour is
    // stored.
    EXPECT_EQ(reason->spans.front().style.fg, *tui::parse_color("red"));
    EXPECT_EQ(verdict->spans.front().style.fg, *tui::parse_color("red"));
    EXPECT_TRUE(verdict->spans.front().style.attrs & tui::kBold);
    EXPECT_FALSE(enabled("finish"));
    EXPECT_TRUE(enabled("retry") && enabled("reconfigure") && enabled("cancel"));
    EXPECT_EQ(notifications().back(), "部署失败，可以重试或重新配置参数");
    // Leaving now ends `mrn --init` with status 1.
    EXPECT_TRUE(app->deployment_failed());

    // The retry gets past the step that failed before and stops at a later one with another
    // status, so the two failures cannot be confused.
    fake("exit_check_env", "0");
    fake("exit_install_Mirrane", "3");
    press("retry");
    EXPECT_FALSE(enabled("retry"));
    EXPECT_TRUE(enabled("cancel"));
    ASSERT_TRUE(finished(screen));
    driver->run_until_idle();
    // The retry starts with an empty log; the reason of the first failure must not stay above the
    // new run.
    EXPECT_FALSE(logged("✗ 环境检查脚本执行失败，返回码: 2"));
    EXPECT_TRUE(logged("✓ 环境检查脚本执行成功") || logged("check_env 开始"));
    EXPECT_EQ(text("step_label"), "部署失败");
    press("reconfigure");
    // start() put the progress screen straight over the mode screen, so that is where
    // reconfiguring leads here. Opened from the form, it leads back to the form.
    EXPECT_NE(top<InitializationModeScreen>(), nullptr);
}

TEST_F(InitProgress, ScriptOutputIsTextExceptItsColours) {
    // Markup in what a script prints must not style the screen nor write a
    // terminal hyperlink; its terminal colours still show.
    make_installer(home.system_root());
    fake("exit_check_env", "2");
    const fs::path script = sys("/usr/lib/mirrane/scripts/1-check-env/check_env.sh");
    std::string content = mrn::test::read_text(script);
    // Two escape levels apply to the second line: four backslashes here are two in the script, and
    // its printf prints one. "\033" reaches printf as text and becomes the real escape byte there.
    content.insert(content.find('\n') + 1,
                   "echo '[link=http://evil.example]LINKTXT[/link] [bold red]X[/]'\n"
                   "printf '\\033[32mGREEN\\033[0m \\\\[b]c\\n'\n");
    mrn::test::write_text(script, content);
    auto* screen = start("10.0.0.9");
    ASSERT_TRUE(finished(screen));
    driver->run_until_idle();
    const tui::Line* markup = log_line("[link=http://evil.example]LINKTXT[/link] [bold red]X");
    ASSERT_NE(markup, nullptr) << ::testing::PrintToString(log_lines());
    // Looks at each span, since the line may be split: none may carry a link, bold or a foreground
    // colour taken from the printed tags.
    for (const auto& span : markup->spans) {
        EXPECT_EQ(span.style.link, 0u) << span.text;
        EXPECT_FALSE(span.style.attrs & tui::kBold) << span.text;
        EXPECT_FALSE(span.style.fg.is_set()) << span.text;
    }
    // The colour sequences are gone from the plain text, while the printed backslash and "[b]"
    // stand in it as ordinary characters.
    const tui::Line* coloured = log_line("GREEN \\[b]c");
    ASSERT_NE(coloured, nullptr) << ::testing::PrintToString(log_lines());
    EXPECT_EQ(coloured->spans.front().text, "GREEN");
    EXPECT_EQ(coloured->spans.front().style.fg, *tui::parse_color("green"));
    EXPECT_NE(driver->text().find("[link=http://evil.example]LINKTXT[/link]"), std::string::npos) << driver->text();
    // No cell of the screen links anywhere.
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 100; ++x) {
            // ASSERT rather than EXPECT, so one linked cell ends the test instead of reporting up
            // to 4000 of them.
            ASSERT_EQ(driver->cell(x, y).style.link, 0u) << x << "," << y;
        }
    }
}

TEST_F(InitProgress, AChattyInstallerKeepsTheLogBounded) {
    // 880 MB after a minute of an installer that never stops talking: the
    // screen keeps the newest lines, and the first says how many went (the
    // limits made small, as the waits are).
    make_installer(home.system_root());
    fake("exit_check_env", "2");
    const fs::path script = sys("/usr/lib/mirrane/scripts/1-check-env/check_env.sh");
    std::string content = mrn::test::read_text(script);
    // 700 short lines exceed the line limit of 200. The 20 long ones have about 10000 bytes each,
    // some 200000 together, and exceed the byte limit of 65536, so both limits come into play.
    content.insert(content.find('\n') + 1,
                   "seq 1 700\nfor i in $(seq 20); do head -c 10000 /dev/zero | tr '\\0' x; echo \" $i\"; done\n"
                   "echo chatty-end\n");
    mrn::test::write_text(script, content);
    constexpr size_t kLines = 200;
    constexpr size_t kBytes = 64 * 1024;
    // A copy of the fixture's context, so the root check stays as it was and the service factory
    // alone is replaced.
    auto context = std::make_shared<InitContext>(*app->context());
    context->make_service = [] {
        auto service = std::make_unique<deploy::DeploymentService>();
        service->sleep = [](std::chrono::milliseconds) { return core::sleep_for(5ms); };
        // Set on the state before the screen gets the service, so the limits hold from the first
        // line on.
        service->state.max_log_lines = kLines;
        service->state.max_log_bytes = kBytes;
        return service;
    };
    deploy::DeploymentConfig config;
    config.server_ip = "10.0.0.9";
    config.llm.endpoint = "http://llm/v1";
    app->push_screen(std::make_shared<DeploymentProgressScreen>(config, context));
    driver->run_until_idle();
    auto* screen = top<DeploymentProgressScreen>();
    ASSERT_TRUE(finished(screen));
    driver->run_until_idle();
    auto* log = widget<tui::LogView>("deployment_log");
    // One more than the limit, for the line at the top that tells how many were dropped.
    EXPECT_LE(log->line_count(), kLines + 1);
    EXPECT_LE(log->text_bytes(), kBytes);
    // More than the 700 short lines: at most six of the long ones fit into 65536 bytes (6 x 10003
    // = 60018), so older long lines have to go as well.
    ASSERT_GT(log->dropped_lines(), 700u);
    EXPECT_EQ(log->line(0).plain(), "… " + std::to_string(log->dropped_lines()) + " 行已省略");
    EXPECT_TRUE(logged(std::string(10000, 'x') + " 20"));
    EXPECT_TRUE(logged("chatty-end"));
    EXPECT_EQ(log_lines().back(), "部署失败，请查看上面的错误信息");
    const auto lines = log_lines();
    // Nothing shown twice, nothing of the newest lines left out.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "chatty-end") -
                  std::find(lines.begin(), lines.end(), std::string(10000, 'x') + " 20"),
              1);
    const auto& run_state = screen->service->state;
    // The engine's own log keeps the same limits, so memory is bounded there too and not just in
    // the view.
    EXPECT_LE(run_state.output_log.size(), kLines + 1);
    EXPECT_LE(run_state.log_bytes, kBytes);
}

TEST_F(InitProgress, InstallingTheInstallerShowsEachLineOnce) {
    // The installer's installation reports through a state of its own, then
    // the dependency check goes on with its own.
    make_installer(state / "installer");
    // Ends the run soon after the installation, which is the part this test is about.
    fake("exit_check_env", "2");
    auto* screen = start("10.0.0.9");
    ASSERT_TRUE(finished(screen));
    driver->run_until_idle();
    const auto lines = log_lines();
    for (const char* line :
         {"正在检查部署环境依赖...", "缺少 mirrane-installer 包，正在尝试安装...", "正在安装 mirrane-installer...",
          "✓ mirrane-installer 安装成功", "✓ 部署环境依赖检查完成"}) {
        // With two logs feeding one view, a line read twice would count 2 and one skipped at the
        // change from one to the other would count 0.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << ::testing::PrintToString(lines);
    }
}

TEST_F(InitProgress, CancellingDuringASlowScriptSaysSoOnce) {
    make_installer(home.system_root());
    // Long enough that the script is still running when the cancel arrives.
    fake("sleep_install_Mirrane", "30");
    auto* screen = start("10.0.0.9");
    ASSERT_TRUE(wait([&] { return fs::exists(state / "pid_install_Mirrane"); }));
    // The pid file shows that the script has started, this line that its output has reached the
    // screen. Cancelling then hits a script in full run.
    ASSERT_TRUE(wait([&] { return logged("install_Mirrane 开始"); }));
    press("cancel");
    ASSERT_TRUE(finished(screen));
    driver->run_until_idle();
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "部署已被用户取消"), 1);
    // This other wording for a cancelled run must not appear beside the user's own, or the log
    // would report one cancel twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "部署被取消"), 0);
    EXPECT_EQ(text("step_label"), "部署已取消");
    EXPECT_TRUE(enabled("retry") && enabled("reconfigure") && enabled("cancel"));
    // True when the record of scripts is absent or does not name init_config: nothing may start
    // after the cancelled step.
    EXPECT_FALSE(fs::exists(state / "ran") &&
                 mrn::test::read_text(state / "ran").find("init_config") != std::string::npos);
    // With nothing running, "取消部署" quits.
    press("cancel");
    EXPECT_FALSE(app->running());
}

TEST_F(InitProgress, CtrlCStopsAScriptThatIgnoresSigtermBeforeTheProgramEnds) {
    // As the cancel button does: SIGTERM to the script's group, SIGKILL
    // after the grace; the program exits once nothing of it runs.
    make_installer(home.system_root());
    fake("sleep_install_Mirrane", "60");
    fake("ignore_term_install_Mirrane", "");
    start("10.0.0.9");
    ASSERT_TRUE(wait([&] { return logged("install_Mirrane 开始"); }));
    // The script leads its own process group, so its pid also names the group with whatever it has
    // started.
    const pid_t group = std::stoi(mrn::test::read_text(state / "pid_install_Mirrane"));
    // Makes the later check mean something: the group was alive before ctrl+c and is gone after
    // it.
    ASSERT_TRUE(core::process_group_alive(group));
    driver->press("ctrl+c");
    EXPECT_TRUE(app->running());  // still stopping the script
    // 30 seconds leave room for the grace period but are less than the script's sleep of 60, so it
    // cannot have ended by itself.
    ASSERT_TRUE(wait([&] { return !app->running(); }, 30s));
    EXPECT_FALSE(core::process_group_alive(group));
    EXPECT_TRUE(logged("正在停止部署脚本，停止后退出...")) << ::testing::PrintToString(log_lines());
    ::kill(-group, SIGKILL);  // (only when the test failed)
}

TEST_F(InitProgress, CtrlCWithNothingRunningExitsAtOnce) {
    make_installer(home.system_root());
    fake("exit_check_env", "2");
    auto* screen = start("10.0.0.9");
    ASSERT_TRUE(finished(screen));
    driver->press("ctrl+c");
    // Checked right after the key without waiting, unlike above: with the run finished there is no
    // script to stop first.
    EXPECT_FALSE(app->running());
}

}  // namespace
}  // namespace mrn::app::init
