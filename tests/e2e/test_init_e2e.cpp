// SPDX-License-Identifier: Apache-2.0
// mrn --init in tmux: a whole light deployment against the fake system
// programs, installer tree and framework, and the connect path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <string.h>

#include <cstdlib>
#include <filesystem>

#include "core/process.h"
#include "deploy/service.h"
#include "deploy_fixture.h"
#include "fakes/openai_fake.h"
#include "tmux_session.h"

namespace mrn::test {
namespace {

using namespace std::chrono_literals;
using deploy::testing::DeployTest;
using fakes::FakeResponse;
using Json = nlohmann::json;

class InitE2E : public DeployTest {
protected:
    // The environment mrn needs to find the fakes (PATH as the test has it).
    [[nodiscard]] std::string fake_env() const {
        return "PATH=" + std::string(std::getenv("PATH")) + " FAKE_STATE=" + state.string();
    }
    Json stored() const { return Json::parse(read_text(home.user_config())); }
    // Fills in a light deployment to 127.0.0.5 with the model `llm` and
    // starts it: the progress screen is up.
    static void start_light_deployment(const TmuxSession& tmux, const fakes::FakeOpenAIServer& llm) {
        ASSERT_TRUE(tmux.wait_text("请选择您的初始化方式：")) << tmux.screen();
        tmux.keys({"Right", "Enter"});
        ASSERT_TRUE(tmux.wait_text("管理员权限: 可用")) << tmux.screen();
        ASSERT_TRUE(tmux.wait_text("操作系统: Kestova (支持)")) << tmux.screen();
        tmux.keys({"Enter"});  // "继续配置" has the focus once both checks pass
        ASSERT_TRUE(tmux.wait_text("服务器 IP 地址:")) << tmux.screen();
        tmux.keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
        tmux.type("127.0.0.5");
        // To the tab row, the LLM page, its model field; the endpoint last, so
        // that the only check that can pass is the one with both (a check that
        // starts while the address is half typed fails).
        tmux.keys({"BTab", "Right", "Tab"});
        ASSERT_TRUE(tmux.wait_text("大语言模型配置")) << tmux.screen();
        tmux.keys({"Tab", "Tab"});
        tmux.type("m1");
        tmux.keys({"BTab", "BTab"});
        tmux.type(llm.base_url());
        ASSERT_TRUE(tmux.wait_text("LLM 验证成功，支持工具调用功能", 30s)) << tmux.screen();
        // Key, model, max tokens, temperature, time-out, then "开始部署".
        tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"});
        ASSERT_TRUE(tmux.wait_text("部署进度:")) << tmux.screen();
    }
};

TEST_F(InitE2E, ALightDeploymentFromTheFirstScreenToTheEnd) {
    make_installer(home.system_root());
    fakes::FakeHttpServer framework("127.0.0.5", deploy::DeploymentService::FRAMEWORK_PORT);
    deploy::testing::serve_framework(framework);
    deploy::testing::make_mcp_resources(sys("/usr/lib/brevik-framework/mcp_center"), framework.url("/sse"),
                                        deploy::testing::kOneApp);
    fake("units/mrn-runtime", "active");
    fakes::FakeOpenAIServer llm;
    llm.serve_checkable_model();

    TmuxSession tmux(home, 80, 24, "--init", fake_env());
    start_light_deployment(tmux, llm);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(tmux.wait_text("部署成功完成！", 120s)) << tmux.screen();
    EXPECT_TRUE(tmux.wait_text("部署完成！")) << tmux.screen();
    tmux.keys({"Enter"});  // "完成"
    ASSERT_TRUE(tmux.wait_text("MRN_EXIT=0")) << tmux.screen();
    EXPECT_TRUE(tmux.wait_text("MODES: icanon echo")) << tmux.screen();

    const Json config = stored();
    EXPECT_EQ(config["mirrane"]["base_url"], "http://127.0.0.5:8002");
    EXPECT_EQ(config["mirrane"]["default_app"], "app-1");
    EXPECT_EQ(config["openai"]["base_url"], llm.base_url());
    EXPECT_EQ(config["openai"]["model"], "m1");
    EXPECT_NE(read_text(sys("/usr/lib/mirrane/scripts/5-resource/config.toml")).find(llm.base_url()),
              std::string::npos);
}

TEST_F(InitE2E, ConnectToARunningService) {
    fakes::FakeHttpServer framework;
    framework.route("GET", "/api/user", [](const auto&) { return FakeResponse::json(deploy::testing::ok({})); });
    TmuxSession tmux(home, 80, 24, "--init", fake_env());
    ASSERT_TRUE(tmux.wait_text("连接现有服务")) << tmux.screen();
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_text("请输入您的 Mirrane 服务连接信息：")) << tmux.screen();
    // The token first, the address last: only a check with both can pass.
    tmux.keys({"Tab"});
    tmux.type("tok-1");
    tmux.keys({"BTab"});
    tmux.type(framework.url());
    ASSERT_TRUE(tmux.wait_text("✓ ")) << tmux.screen();
    tmux.keys({"Tab", "Tab", "Enter"});  // token, "连接并保存"
    ASSERT_TRUE(tmux.wait_text("MRN_EXIT=0")) << tmux.screen();
    const Json config = stored();
    EXPECT_EQ(config["backend"], "mirrane");
    EXPECT_EQ(config["mirrane"]["base_url"], framework.url());
    EXPECT_EQ(config["mirrane"]["api_key"], "tok-1");
}

TEST_F(InitE2E, AKilledDeploymentLeavesNoInstallerScriptBehind) {
    // A script that ignores SIGTERM, and what it runs: the program dies of a
    // signal it cannot catch, or of one it can (the terminal comes back then).
    for (const int sig : {SIGKILL, SIGTRAP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        make_installer(home.system_root());
        fake("sleep_install_Mirrane", "600");
        fake("ignore_term_install_Mirrane", "");
        std::filesystem::remove(state / "pid_install_Mirrane");
        fakes::FakeOpenAIServer llm;
        llm.serve_checkable_model();
        TmuxSession tmux(home, 80, 24, "--init", fake_env());
        start_light_deployment(tmux, llm);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(tmux.wait_text("install_Mirrane 开始")) << tmux.screen();
        const pid_t group = std::stoi(read_text(state / "pid_install_Mirrane"));
        ASSERT_TRUE(core::process_group_alive(group));
        ASSERT_EQ(::kill(tmux.mrn_pid(), sig), 0);
        if (sig != SIGKILL) {
            ASSERT_TRUE(tmux.wait_text("MRN_EXIT=")) << tmux.screen();
            EXPECT_TRUE(tmux.wait_text("MODES: icanon echo")) << tmux.screen();
            EXPECT_EQ(tmux.modes(), "alt=0 cursor=1 mouse=0/0/0/0");
        }
        EXPECT_TRUE(eventually([&] { return !core::process_group_alive(group); }, 20s))
            << "the installer script outlived the program";
        ::kill(-group, SIGKILL);  // (only when the test failed)
    }
}

}  // namespace
}  // namespace mrn::test
