// SPDX-License-Identifier: Apache-2.0
// The LLM settings window on a headless application, on files below the
// test's system root and a fake model service; the tool's prerequisites
// through the built binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "app/dialogs/agent.h"
#include "app/llm_config/llm_config.h"
#include "app/model_form/model_form.h"
#include "core/async.h"
#include "deploy_fixture.h"
#include "fakes/openai_fake.h"
#include "support/run_process.h"
#include "tui/testing/headless.h"
#include "tui/widgets/button.h"
#include "tui/widgets/input.h"
#include "tui/widgets/static.h"

namespace mrn::app::llm_config {
namespace {

using namespace std::chrono_literals;
using deploy::LLMSystemConfig;
using deploy::testing::DeployTest;
namespace fs = std::filesystem;

// Runs the LLM settings window against configuration files below a temporary system root, a fake
// model service and a fake systemctl. A test writes the files first, then calls start(), which
// loads them, then settle(), which lets the delayed checks finish, and only then edits fields or
// presses buttons. Saving writes the file, restarts the services and closes the window. What is
// left is read from the application: its result, its notifications and the report printed
// afterwards. The last test runs the built binary instead.
class LLMConfigWindow : public DeployTest {
protected:
    // The base fixture is set up first and torn down last, since the paths and the io context used
    // here come from it.
    void SetUp() override {
        DeployTest::SetUp();
        llm.serve_checkable_model();
        fs::create_directories(sys("/usr/bin"));
        fs::copy_file(MRN_FAKES_BIN "/systemctl", sys("/usr/bin/systemctl"));
    }
    // Call it after the configuration files are in place: the window reads them while it starts.
    void start() {
        app = std::make_unique<LLMConfigApp>(&io);
        app->load_stylesheet(MRN_SOURCE_DIR "/src/app/css/styles.tcss");
        driver = std::make_unique<tui::HeadlessDriver>(*app, tui::Size{100, 40});
    }
    void TearDown() override {
        // The driver refers to the application, so it goes first, and the application goes before
        // the io context of the base fixture.
        driver.reset();
        app.reset();
        DeployTest::TearDown();
    }
    // Gives null when another kind of screen is on top.
    LLMConfigScreen* screen() { return dynamic_cast<LLMConfigScreen*>(&app->screen()); }
    template <class W>
    W* widget(const std::string& id) {
        return app->screen().query_one<W>(id);
    }
    // Lets the checks that filling the form scheduled run and end.
    void settle() {
        driver->run_until_idle();  // the edits' messages first
        // Moves the driver's clock past the pause after the last edit. The messages of the edits
        // must have been handled before, or the pause would not have started yet.
        driver->advance(ModelSettingsForm::DEBOUNCE_DELAY);
        auto& form = screen()->form();
        // The probes use real connections to the fake service, so this waits for them with a limit
        // of 20 seconds. A failure leaves this helper, not the calling test.
        ASSERT_TRUE(driver->run_until(
            [&] {
                return form.llm_validation_status != ValidationStatus::VALIDATING &&
                       form.embedding_validation_status != ValidationStatus::VALIDATING;
            },
            20s));
        driver->run_until_idle();
    }

    fakes::FakeOpenAIServer llm;
    std::unique_ptr<LLMConfigApp> app;
    std::unique_ptr<tui::HeadlessDriver> driver;
};

TEST_F(LLMConfigWindow, LoadedValuesAreCheckedThenSavedAndTheServicesRestarted) {
    mrn::test::write_text(
        LLMSystemConfig::FRAMEWORK_CONFIG_PATH(),
        "[llm]\nendpoint = \"" + llm.base_url() + "\"\nkey = \"sk-1\"\nmodel = \"m1\"\nmax_tokens = 2048\n");
    start();
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(widget<tui::Input>("llm_endpoint")->value(), llm.base_url());
    EXPECT_EQ(widget<tui::Input>("llm_max_tokens")->value(), "2048");
    // The file has no temperature, so the field shows the default.
    EXPECT_EQ(widget<tui::Input>("llm_temperature")->value(), "0.7");
    // Saving is locked until the loaded values have passed their check.
    EXPECT_TRUE(widget<tui::Button>("save")->disabled());
    // Still inside the pause after the form was filled, so no request may have gone out.
    driver->advance(900ms);
    EXPECT_TRUE(llm.chat_requests().empty());
    settle();
    EXPECT_EQ(screen()->form().llm_validation_status, ValidationStatus::VALID);
    // The stored max tokens and temperature go with every probe.
    const auto body = llm.chat_requests().front().json();
    EXPECT_EQ(body["max_tokens"], 2048);
    ASSERT_FALSE(widget<tui::Button>("save")->disabled());

    // A changed model needs a new check, so the test settles again before it looks at the status
    // and the button.
    widget<tui::Input>("llm_model")->set_value("m2");
    settle();
    ASSERT_EQ(screen()->form().llm_validation_status, ValidationStatus::VALID);
    ASSERT_FALSE(widget<tui::Button>("save")->disabled());
    widget<tui::Button>("save")->press();
    // The window closes by itself once the save and the restarts are done.
    ASSERT_TRUE(driver->run_until([&] { return !app->running(); }, 20s))
        << ::testing::PrintToString(app->notifications().size());
    EXPECT_EQ(app->config_result, std::optional<bool>(true));
    const auto saved = LLMSystemConfig::load_current_config();
    EXPECT_EQ(saved.llm.model, "m2");
    // Read back from the file: the edit changed the model and left the other stored values alone.
    EXPECT_EQ(saved.llm.max_tokens, 2048);
    EXPECT_TRUE(deploy::testing::contains(calls(), "systemctl restart mrn-runtime"));
    EXPECT_TRUE(deploy::testing::contains(calls(), "systemctl restart mrn-rag"));
    std::ostringstream out, err;
    EXPECT_EQ(report_result(*app, out, err), 0);
    EXPECT_EQ(out.str(), "✓ LLM 配置更新完成\n");
    EXPECT_EQ(err.str(), "");
}

// The window closes right after the restart, so a failure shown there as a
// notification is written out after it, and the tool ends with status 1.
TEST_F(LLMConfigWindow, AFailedRestartIsReportedAfterTheWindowCloses) {
    mrn::test::write_text(LLMSystemConfig::FRAMEWORK_CONFIG_PATH(),
                          "[llm]\nendpoint = \"" + llm.base_url() + "\"\nkey = \"sk-1\"\nmodel = \"m1\"\n");
    // The name of this file picks the service whose restart the fake systemctl refuses, and its
    // text comes back as the error in the report.
    mrn::test::write_text(state / "restart_fail_mrn-rag", "Unit mrn-rag.service not found.\n");
    start();
    settle();
    widget<tui::Input>("llm_model")->set_value("m2");
    settle();
    ASSERT_FALSE(widget<tui::Button>("save")->disabled());
    widget<tui::Button>("save")->press();
    ASSERT_TRUE(driver->run_until([&] { return !app->running(); }, 20s));
    // The file is written although a restart failed. The report therefore prints both the success
    // line and the error, and the status is 1.
    EXPECT_EQ(LLMSystemConfig::load_current_config().llm.model, "m2");
    std::ostringstream out, err;
    EXPECT_EQ(report_result(*app, out, err), 1);
    EXPECT_EQ(out.str(), "✓ LLM 配置更新完成\n");
    EXPECT_EQ(err.str(), "mrn: 错误: 服务重启失败:\n  - 重启服务 mrn-rag 失败: Unit mrn-rag.service not found.\n");
}

TEST_F(LLMConfigWindow, AnEmptyEndpointIsRefusedAndCancelWritesNothing) {
    const std::string before = "[llm]\nendpoint = \"\"\n";
    mrn::test::write_text(LLMSystemConfig::FRAMEWORK_CONFIG_PATH(), before);
    start();
    settle();
    // Without an endpoint there is nothing to probe, so even a settled form sends no request.
    EXPECT_TRUE(llm.chat_requests().empty());
    EXPECT_TRUE(widget<tui::Button>("save")->disabled());
    // Called directly because the button is disabled. The save step has to refuse an empty
    // endpoint by itself and leave the window open.
    screen()->_collect_and_save_config();
    EXPECT_EQ(app->notifications().back().message, "LLM API 端点不能为空");
    EXPECT_TRUE(app->running());
    widget<tui::Button>("cancel")->press();
    driver->run_until_idle();
    EXPECT_FALSE(app->running());
    // Cancelling sets the result to false, which differs from having no result.
    EXPECT_EQ(app->config_result, std::optional<bool>(false));
    EXPECT_EQ(mrn::test::read_text(LLMSystemConfig::FRAMEWORK_CONFIG_PATH()), before);
}

TEST_F(LLMConfigWindow, ALoadFailureClosesAfterThreeSeconds) {
    // The missing bracket makes the file invalid TOML, so loading fails.
    mrn::test::write_text(LLMSystemConfig::FRAMEWORK_CONFIG_PATH(), "[llm\n");
    start();
    EXPECT_EQ(app->notifications().back().message, "加载系统配置失败，请检查系统状态");
    // 2900 ms and then 100 ms make the three seconds, and the window must still be open just
    // before.
    driver->advance(2900ms);
    EXPECT_TRUE(app->running());
    driver->advance(100ms);
    EXPECT_FALSE(app->running());
    EXPECT_EQ(app->config_result, std::optional<bool>(false));
}

TEST_F(LLMConfigWindow, AFileThatIsNoSmallRegularFileIsRefusedAtOnce) {
    // A link to /dev/zero was read until memory ran out, a FIFO blanked the
    // screen for ever, a huge file took seconds and gigabytes.
    const fs::path env = LLMSystemConfig::RAG_ENV_PATH();
    const fs::path toml = LLMSystemConfig::FRAMEWORK_CONFIG_PATH();
    // Each case spoils one of the two files; refused is the path the message has to name. The
    // lambdas hold references to env and toml, which outlive them.
    const struct {
        const char* name;
        std::function<void()> make;
        fs::path refused;
        const char* reason;
    } cases[] = {
        {"env linked to /dev/zero", [&] { fs::create_symlink("/dev/zero", env); }, env, "不是普通文件"},
        {"env a FIFO", [&] { ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0); }, env, "不是普通文件"},
        {"config.toml a FIFO",
         [&] {
             // mkfifo fails when the name exists, so the regular file has to go first.
             fs::remove(toml);
             ASSERT_EQ(::mkfifo(toml.c_str(), 0600), 0);
         },
         toml, "不是普通文件"},
        {"config.toml of 80 MB", [&] { fs::resize_file(toml, 80u << 20); },  // sparse: costs nothing
         toml, "大小超过 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts both files back to a good state, so that the one changed by make() is the sole
        // reason for the refusal.
        fs::remove_all(env.parent_path());
        fs::create_directories(env.parent_path());
        // A FIFO left by an earlier case must be removed, since opening it for writing would wait
        // for a reader.
        fs::remove(toml);
        mrn::test::write_text(toml, "[llm]\nendpoint = \"" + llm.base_url() + "\"\n");
        c.make();
        start();
        // The refusal has to be there as soon as start() returns, without any advance of the
        // clock.
        ASSERT_FALSE(app->notifications().empty());
        EXPECT_EQ(app->notifications().back().message,
                  "错误：配置文件" + std::string(c.reason) + ": " + c.refused.string());
        driver->advance(3s);
        EXPECT_FALSE(app->running());
        EXPECT_EQ(app->config_result, std::optional<bool>(false));
        // start() replaces the application before the driver, which would leave the old driver
        // with a destroyed application. Clearing both here, driver first, avoids that.
        driver.reset();
        app.reset();
    }
}

TEST_F(LLMConfigWindow, TheToolRefusesToStartWithoutWhatItNeeds) {
    // Without the framework file (run as whoever runs the tests).
    auto result =
        mrn::test::run_process({MRN_BINARY, "--llm-config"},
                               {{"HOME", home.home().string()}, {"MRN_TEST_SYSTEM_ROOT", home.system_root().string()}});
    EXPECT_EQ(result.exit_code, 1);
    // The message about the missing file is checked for root alone, because another user lacks the
    // rights as well and gets a different text. The exit status is 1 either way.
    if (::geteuid() == 0) {
        EXPECT_EQ(result.err, "mrn: 错误: 无法启动 LLM 配置工具\n  - 配置文件不存在: " +
                                  LLMSystemConfig::FRAMEWORK_CONFIG_PATH().string() +
                                  "\n  - 请先运行 '(sudo) mrn --init' 部署后端服务\n");
    }
    // Without root rights: the tool as an unprivileged user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping privileges needs root";
    }
    // With the framework file present, the missing rights are the one reason left to report.
    mrn::test::write_text(LLMSystemConfig::FRAMEWORK_CONFIG_PATH(), "");
    // The unprivileged user must be able to enter the temporary directories and read the files, or
    // the run would fail for another reason.
    fs::permissions(home.root(), fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
        fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                        fs::perm_options::replace);
    }
    // setpriv changes user and group and clears the extra groups before it starts the tool, so no
    // rights of root remain.
    result = mrn::test::run_process(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", MRN_BINARY, "--llm-config"},
        {{"HOME", home.home().string()}, {"MRN_TEST_SYSTEM_ROOT", home.system_root().string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "mrn: 错误: 无法启动 LLM 配置工具\n  - 需要管理员权限才能修改 Mirrane 配置文件\n");
}

}  // namespace
}  // namespace mrn::app::llm_config
