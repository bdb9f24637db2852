// SPDX-License-Identifier: Apache-2.0
// The deployment service against the fake system programs, a fake installer
// tree below the test's system root and a fake framework on 127.0.0.x:8002.
// (Each test that runs a deployment has an address of its own: ctest runs
// them side by side, and the framework port is fixed.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "core/process.h"

#include "config/manager.h"
#include "core/async.h"
#include "core/task_set.h"
#include "deploy/agent.h"
#include "deploy/service.h"
#include "deploy_fixture.h"
#include "fakes/fake_http_server.h"

namespace mrn::deploy::testing {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeResponse;
using Json = nlohmann::ordered_json;

// Drives the deployment service from single checks up to whole runs and compares its log, the
// commands it calls and the files it leaves. A test first sets the scene: make_installer lays out
// scripts and templates, fake() puts switches below state, and a framework server answers where
// the Agent step needs one. Then run() awaits deploy(), which reports progress by passing its
// state to a callback and leaves the final state in service.state. The scene must be ready before
// deploy() starts. Tests with long waits replace service.sleep by one that records them.
bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Keeps the default mode and an untouched embedding section, which validation accepts as a light
// deployment. The address also decides where the framework is looked for, so a test with a server
// must pass the one it listens on. The key is a text that can be searched for in the recorded
// commands.
DeploymentConfig light_config(const std::string& ip) {
    DeploymentConfig c;
    c.server_ip = ip;
    c.llm.endpoint = "http://llm/v1";
    c.llm.api_key = "sk-secret";
    c.llm.model = "m";
    return c;
}

TEST_F(DeployTest, KestovaIsToldByTheReleaseFiles) {
    // One service answers for all cases with changing results, so detection has to read the files
    // on each call and must not keep its first answer.
    DeploymentService service;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool kestova;
    };
    const std::vector<Case> cases = {
        {"os-release names it", {{"/etc/os-release", "NAME=\"Kestova\"\n"}}, true},
        {"the sibling distribution, any case", {{"/etc/os-release", "PRETTY_NAME=\"Dravik Cloud KestOS 3\"\n"}}, true},
        {"another system", {{"/etc/os-release", "NAME=\"Debian GNU/Linux\"\n"}}, false},
        {"only dvk-release", {{"/etc/dvk-release", "x\n"}}, true},
        {"only Kestova-release", {{"/etc/Kestova-release", "x\n"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three files go first, or one left by the case before would decide this one.
        for (const char* f : {"/etc/os-release", "/etc/dvk-release", "/etc/Kestova-release"}) {
            fs::remove(sys(f));
        }
        for (const auto& [path, text] : c.files) {
            test::write_text(sys(path), text);
        }
        EXPECT_EQ(service.detect_kestova(), c.kestova);
    }
}

TEST_F(DeployTest, SudoThatAsksForAPasswordIsNoPrivilege) {
    DeploymentService service;
    EXPECT_TRUE(run(service.check_sudo_privileges()));
    // The switch works by being there; its content is empty. From here on sudo wants a password.
    fake("sudo_password", "");
    EXPECT_FALSE(run(service.check_sudo_privileges()));
    // With -n sudo fails at once instead of asking, so the check cannot hang on a prompt that the
    // user never sees.
    EXPECT_TRUE(contains(calls(), "sudo -n true"));
}

TEST_F(DeployTest, PythonBelow310RulesOutOnlyTheFullMode) {
    fake("python_version", "3.9.18");
    DeploymentService service;
    // Only major and minor count. They are compared as numbers: as text, "3.9" would sort after
    // "3.10" and pass as new enough.
    EXPECT_EQ(run(service.python_version()), (PythonVersion{3, 9}));
    EXPECT_TRUE(run(service.check_python_version_for_deployment(DeploymentMode::light)).first);
    const auto [ok, message] = run(service.check_python_version_for_deployment(DeploymentMode::full));
    EXPECT_FALSE(ok);
    EXPECT_EQ(message,
              "当前 Kestova 版本低于 24.03 LTS，不支持全量部署模式。请使用轻量部署模式或升级到 Kestova 24.03+ 版本");
    // The dependency check only warns: light deployments go on.
    make_installer(home.system_root());
    std::vector<std::string> shown;
    // Each report overwrites the copy, so shown ends up with the log as last reported.
    EXPECT_TRUE(run(service.check_and_install_dependencies([&](DeploymentState& s) { shown = s.output_log; })).first);
    EXPECT_TRUE(contains(shown, "⚠ 检测到 Python 3.9，低于 3.10 版本将不支持全量部署模式"));
    // Now no version can be found. A new service is used, so nothing the first one learned can
    // play a part, and even the light mode gets an error message.
    fs::remove(state / "python_version");
    DeploymentService without;
    EXPECT_EQ(run(without.check_python_version_for_deployment(DeploymentMode::light))
                  .second.rfind("无法检查 Python 环境: ", 0),
              0u);
}

TEST_F(DeployTest, MissingInstallerIsInstalledWithDnfOrExplained) {
    struct Case {
        const char* name;
        bool complete;
        // How many lines the failing dnf prints, as text; empty means that dnf succeeds.
        std::string fail_lines;
        bool ok;
        std::vector<std::string> errors;
    };
    // Of a failed installation's output only the last five lines are passed on: 12 lines give 8 to
    // 12. A dnf that succeeds is not enough either, as the resources are checked again afterwards.
    const std::vector<Case> cases = {
        {"installed", true, "", true, {}},
        {"installed without a template", false, "", false, {"mirrane-installer 安装后资源文件仍然缺失"}},
        {"dnf fails after 12 lines",
         true,
         "12",
         false,
         {"安装 mirrane-installer 失败", "安装输出:", "错误输出 8", "错误输出 9", "错误输出 10", "错误输出 11",
          "错误输出 12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The system tree has to be missing for dnf to be called at all, and the switch of an
        // earlier case must not linger. The tree built below state is what the installation brings
        // in.
        fs::remove_all(sys("/usr/lib/mirrane"));
        fs::remove_all(state / "installer");
        fs::remove(state / "dnf_fail");
        make_installer(state / "installer", c.complete);
        if (!c.fail_lines.empty()) {
            fake("dnf_fail", c.fail_lines);
        }
        DeploymentService service;
        std::vector<std::string> shown;
        auto result = run(service.check_and_install_dependencies([&](DeploymentState& s) { shown = s.output_log; }));
        EXPECT_EQ(result.first, c.ok);
        EXPECT_EQ(result.second, c.errors);
        // The line is required only where the installation succeeds; a failing case passes here
        // with or without it.
        EXPECT_TRUE(contains(shown, "缺少 mirrane-installer 包，正在尝试安装...") || !c.ok);
    }
    EXPECT_TRUE(contains(calls(), "sudo -n dnf install -y mirrane-installer"));
}

TEST_F(DeployTest, LightDeploymentRunsEveryStepAndStoresTheResult) {
    make_installer(home.system_root());
    // The server has to listen before deploy() runs, because the last step talks to it.
    FakeHttpServer framework("127.0.0.2", DeploymentService::FRAMEWORK_PORT);
    serve_framework(framework);
    make_mcp_resources(sys("/usr/lib/brevik-framework/mcp_center"), framework.url("/sse"), kOneApp);
    // The service check looks at this unit before it asks the framework itself.
    fake("units/mrn-runtime", "active");

    DeploymentService service;
    std::vector<std::chrono::milliseconds> waits;
    service.sleep = instant_sleep(waits);
    std::vector<std::pair<int, std::string>> steps;
    int reports = 0;
    const bool ok = run(service.deploy(light_config("127.0.0.2"), [&](DeploymentState& s) {
        ++reports;
        // Many reports arrive within one step, so a step is recorded only when its name changes.
        // The first report comes before any name is set and is skipped.
        if (!s.current_step_name.empty() && (steps.empty() || steps.back().second != s.current_step_name)) {
            steps.emplace_back(s.current_step, s.current_step_name);
        }
    }));
    const auto& log = service.state.output_log;
    // Everything below reads results of a finished run, so a failure stops here and prints the
    // log.
    ASSERT_TRUE(ok) << ::testing::PrintToString(log);
    EXPECT_TRUE(service.state.is_completed);
    EXPECT_FALSE(service.state.is_running);
    EXPECT_EQ(service.state.total_steps, 5);
    // Six entries for a total of 5, because the initial step counts as 0.
    EXPECT_EQ(steps, (std::vector<std::pair<int, std::string>>{{0, "初始化部署配置"},
                                                               {1, "检查系统环境"},
                                                               {2, "安装依赖组件"},
                                                               {3, "更新配置文件"},
                                                               {4, "初始化配置和服务"},
                                                               {5, "初始化 Agent 服务"}}));
    EXPECT_GT(reports, 10);
    // Script output arrives converted, scripts ran in their own directories.
    EXPECT_TRUE(contains(log, "[green]check_env 开始[/]"));
    EXPECT_TRUE(contains(log, "[red]check_env 警告[/]"));
    EXPECT_TRUE(contains(log, "✓ 配置初始化脚本执行成功"));
    EXPECT_TRUE(contains(log, "✓ Agent 初始化完成"));
    EXPECT_EQ(log.back(), "✓ 全局配置模板创建成功，其他用户可正常使用");
    // The scripts note their name and working directory here. The directory matters to scripts
    // that use relative paths.
    const std::string ran = test::read_text(state / "ran");
    EXPECT_NE(ran.find("check_env.sh in " + sys("/usr/lib/mirrane/scripts/1-check-env").string()), std::string::npos)
        << ran;
    // Files written as root, with backups.
    EXPECT_EQ(test::read_text(sys("/etc/mirrane_install_mode")), "web_install=n\nrag_install=n\n");
    const fs::path resources = sys("/usr/lib/mirrane/scripts/5-resource");
    // The three keys of the template get values and no others are added. 0.7 is the
    // configuration's default, as light_config sets no temperature.
    EXPECT_EQ(test::read_text(resources / "env"), "MODEL_NAME=m\nOPENAI_API_BASE=http://llm/v1\nTEMPERATURE = 0.7\n");
    // The backup holds the text from before the rewrite, so it has to be made first.
    EXPECT_EQ(test::read_text(resources / "env.backup"), "MODEL_NAME=old\nOPENAI_API_BASE=\nTEMPERATURE = 0.5\n");
    EXPECT_NE(test::read_text(resources / "config.toml").find("endpoint = \"http://llm/v1\""), std::string::npos);
    EXPECT_TRUE(fs::exists(resources / "config.toml.backup"));
    EXPECT_TRUE(fs::exists(sys("/etc/systemd/system/mcp-fs.service")));
    // The secret never appears on a command line.
    for (const auto& call : calls()) {
        EXPECT_EQ(call.find("sk-secret"), std::string::npos) << call;
    }
    const auto c = calls();
    // The content comes through standard input. -T takes the target as the file itself, never as a
    // directory to copy into, and -- ends the options before the path.
    EXPECT_TRUE(contains(c, "sudo -n install -T -m 644 -- /dev/stdin " + sys("/etc/mirrane_install_mode").string()));
    EXPECT_EQ(test::file_mode(resources / "env"), 0644u);
    EXPECT_TRUE(contains(c, "sudo -n systemctl daemon-reload"));
    EXPECT_TRUE(contains(c, "systemctl status mcp-fs"));
    // The framework got the service and the agent; the user's configuration
    // and the system-wide template hold the result.
    EXPECT_EQ(framework.requests_to("/api/mcp").size(), 1u);
    // The identifier comes from the registration one line above, so the service has to be
    // registered before the agent is created.
    EXPECT_EQ(framework.requests_to("/api/app").at(0).json()["mcpService"], Json::array({"svc-fs"}));
    // A new manager has to load what was stored, so this checks the saved configuration and not
    // the service's memory.
    config::ConfigManager stored;
    EXPECT_EQ(stored.get_default_app(), "app-1");
    EXPECT_EQ(stored.get_mirrane_url(), "http://127.0.0.2:8002");
    EXPECT_EQ(stored.get_base_url(), "http://llm/v1");
    // Other users start from this template and must be able to read it.
    EXPECT_EQ(test::file_mode(home.global_template()), 0644u);
    EXPECT_NE(test::read_text(home.global_template()).find("app-1"), std::string::npos);
}

TEST_F(DeployTest, NoFileIsWrittenThroughALink) {
    // Links planted where the deployment writes as root: at the backups,
    // the mode file and a unit file they are replaced; in a template's
    // place (what is read there is written back) the step is refused.
    make_installer(home.system_root());
    FakeHttpServer framework("127.0.0.6", DeploymentService::FRAMEWORK_PORT);
    serve_framework(framework);
    make_mcp_resources(sys("/usr/lib/brevik-framework/mcp_center"), framework.url("/sse"), kOneApp);
    fake("units/mrn-runtime", "active");
    // All links point to this file. Its content and mode are compared after each run, since a
    // write or a chmod through a link would change one of them.
    const fs::path victim = sys("/etc/crontab");
    test::write_text(victim, "# crontab\n");
    ::chmod(victim.c_str(), 0644);
    const fs::path resources = sys("/usr/lib/mirrane/scripts/5-resource");
    const std::vector<fs::path> replaced = {resources / "env.backup", resources / "config.toml.backup",
                                            sys("/etc/mirrane_install_mode"),
                                            sys("/etc/systemd/system/mcp-fs.service")};
    // The links must be in place before the run, where the service would otherwise create new
    // files.
    for (const auto& link : replaced) {
        fs::create_symlink(victim, link);
    }
    DeploymentService service;
    std::vector<std::chrono::milliseconds> waits;
    service.sleep = instant_sleep(waits);
    ASSERT_TRUE(run(service.deploy(light_config("127.0.0.6")))) << ::testing::PrintToString(service.state.output_log);
    EXPECT_EQ(test::read_text(victim), "# crontab\n");
    EXPECT_EQ(test::file_mode(victim), 0644u);
    for (const auto& path : replaced) {
        SCOPED_TRACE(path.string());
        // symlink_status looks at the path itself. Following the link would find the regular file
        // behind it and pass even if the link had stayed.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    }
    // The backup is a real file with the template's old text, so replacing the link did not cost
    // the content.
    EXPECT_EQ(test::read_text(resources / "env.backup"), "MODEL_NAME=old\nOPENAI_API_BASE=\nTEMPERATURE = 0.5\n");
    EXPECT_EQ(test::read_text(sys("/etc/mirrane_install_mode")), "web_install=n\nrag_install=n\n");
    EXPECT_EQ(test::read_text(sys("/etc/systemd/system/mcp-fs.service")), "[Unit]\n");

    // A link in the env template's place.
    fs::remove(resources / "env");
    fs::create_symlink(victim, resources / "env");
    // The second run starts on the files the first one wrote; only the env template is exchanged
    // for a link.
    DeploymentService again;
    again.sleep = instant_sleep(waits);
    EXPECT_FALSE(run(again.deploy(light_config("127.0.0.6"))));
    EXPECT_EQ(test::read_text(victim), "# crontab\n");
    EXPECT_EQ(test::file_mode(victim), 0644u);
    // The refused link is left as it was, neither removed nor replaced.
    EXPECT_TRUE(fs::is_symlink(resources / "env"));
    EXPECT_TRUE(has_prefix(again.state.output_log, "✗ 更新配置文件失败: 无法使用模板文件，是符号链接: "))
        << ::testing::PrintToString(again.state.output_log);
}

TEST_F(DeployTest, FullModeEndsWithTheWebInterfaceLines) {
    make_installer(home.system_root());
    // No framework server is needed: the full mode has no Agent step, which is why its total is 4
    // and not 5.
    DeploymentService service;
    auto config = light_config("10.0.0.9");
    config.deployment_mode = "full";
    config.enable_web = config.enable_rag = true;
    ASSERT_TRUE(run(service.deploy(config))) << ::testing::PrintToString(service.state.output_log);
    const auto& log = service.state.output_log;
    EXPECT_EQ(service.state.total_steps, 4);
    const auto first = std::find(log.begin(), log.end(), "✓ 基础服务部署完成");
    ASSERT_LE(first + 3, log.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 3),
              (std::vector<std::string>{"✓ 基础服务部署完成", "请访问网页管理界面完成 Agent 服务配置",
                                        "管理界面地址: http://10.0.0.9:8080"}));
    EXPECT_EQ(log.back(), "✓ 全局配置模板创建成功，其他用户可正常使用");
    EXPECT_TRUE(contains(log, "✓ 部署模式设置完成 (Web界面: 启用, RAG: 启用)"));
    // The full mode stores the web interface's port 8080, where the light mode stores the
    // framework's 8002.
    EXPECT_EQ(config::ConfigManager().get_mirrane_url(), "http://10.0.0.9:8080");
}

// What the progress screen shows over a whole run, report by report: the
// header "步骤 N/T: name" each time it changes, then every log line as it
// first appears. Steps 0 to 4 are the same in every mode but for the total.
std::vector<std::string> first_steps(int total) {
    // For a total of 5 this is "/5: ", so the first entry reads "== 步骤 0/5: " without a name, as
    // reported before the step is named. The last line of a step stands below the next step's
    // header: both arrive in one report, and the header is recorded first.
    const std::string of = "/" + std::to_string(total) + ": ";
    return {
        "== 步骤 0" + of,
        "== 步骤 0" + of + "初始化部署配置",
        "正在设置部署模式...",
        "== 步骤 1" + of + "检查系统环境",
        "✓ 部署模式设置完成 (Web界面: 禁用, RAG: 禁用)",
        "正在检查系统环境...",
        "✓ 检测到 Kestova 操作系统",
        "✓ mirrane-installer 资源可用",
        "✓ 具有管理员权限",
        "正在执行系统环境检查...",
        "[green]check_env 开始[/]",
        "[red]check_env 警告[/]",
        "== 步骤 2" + of + "安装依赖组件",
        "✓ 环境检查脚本执行成功",
        "正在安装 Mirrane 依赖组件...",
        "[green]install_Mirrane 开始[/]",
        "[red]install_Mirrane 警告[/]",
        "== 步骤 3" + of + "更新配置文件",
        "✓ 依赖安装脚本执行成功",
        "正在更新配置文件...",
        "== 步骤 4" + of + "初始化配置和服务",
        "✓ 更新 env 配置文件",
        "✓ 更新 config.toml 配置文件",
        "正在初始化配置和启动服务...",
        "[green]init_config 开始[/]",
        "[red]init_config 警告[/]",
    };
}

// Both modes, and a mode text that is neither: that one takes the full
// mode's steps but keeps the light mode's Python rule and backend port.
TEST_F(DeployTest, EachModeShowsItsStepsAndLinesInOrder) {
    // Expected per mode: the total in each header, the lines that follow first_steps() and the
    // address stored for the user.
    struct Case {
        const char* mode;
        const char* ip;
        int total;
        std::vector<std::string> last_lines;
        const char* backend_url;
    };
    const std::vector<Case> cases = {
        {"light",
         "127.0.0.7",
         5,
         {"== 步骤 5/5: 初始化 Agent 服务", "✓ 配置初始化脚本执行成功", "正在检查 Mirrane 后端服务状态...",
          "检查 mrn-runtime 服务状态 (1/5)...", "✓ Framework 服务状态正常", "等待 Mirrane 服务就绪",
          "✓ Mirrane 服务已就绪", "✓ Mirrane 服务检查通过，开始初始化 Agent...",
          "[bold blue]开始初始化智能体...[/bold blue]", "✓ Agent 初始化完成", "✓ Mirrane 后端部署完成！",
          "✓ 全局配置模板创建成功，其他用户可正常使用"},
         "http://127.0.0.7:8002"},
        {"full",
         "127.0.0.8",
         4,
         {"✓ 配置初始化脚本执行成功", "✓ 基础服务部署完成", "请访问网页管理界面完成 Agent 服务配置",
          "管理界面地址: http://127.0.0.8:8080", "✓ Mirrane 后端部署完成！",
          "✓ 全局配置模板创建成功，其他用户可正常使用"},
         "http://127.0.0.8:8080"},
        {"medium",
         "127.0.0.9",
         4,
         {"✓ 配置初始化脚本执行成功", "✓ 基础服务部署完成", "请访问网页管理界面完成 Agent 服务配置",
          "管理界面地址: http://127.0.0.9:8080", "✓ Mirrane 后端部署完成！",
          "✓ 全局配置模板创建成功，其他用户可正常使用"},
         "http://127.0.0.9:8002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The run before has rewritten the templates and left backups, so each mode gets a new
        // tree.
        fs::remove_all(sys("/usr/lib/mirrane"));
        fs::remove_all(state / "units");
        make_installer(home.system_root());
        // Lives for one pass of the loop. The port is fixed, so each mode has an address of its
        // own.
        FakeHttpServer framework(c.ip, DeploymentService::FRAMEWORK_PORT);
        serve_framework(framework);
        make_mcp_resources(sys("/usr/lib/brevik-framework/mcp_center"), framework.url("/sse"), kOneApp);
        fake("units/mrn-runtime", "active");
        // Python 3.9 rules out only the full mode.
        fake("python_version", std::string(c.mode) == "full" ? "3.11.2" : "3.9.18");
        DeploymentService service;
        std::vector<std::chrono::milliseconds> waits;
        service.sleep = instant_sleep(waits);
        auto config = light_config(c.ip);
        config.deployment_mode = c.mode;
        std::vector<std::string> transcript;
        std::string header;
        size_t shown = 0;
        const bool ok = run(service.deploy(config, [&](DeploymentState& s) {
            const std::string now = "步骤 " + std::to_string(s.current_step) + "/" + std::to_string(s.total_steps) +
                                    ": " + s.current_step_name;
            // The header is compared before the log is read, which fixes the order of entries that
            // come in the same report.
            if (now != header) {
                header = now;
                transcript.push_back("== " + now);
            }
            // shown counts the log lines already copied, so each enters once although every report
            // carries the whole log. This relies on the log only growing during the run.
            for (; shown < s.output_log.size(); ++shown) {
                transcript.push_back(s.output_log[shown]);
            }
        }));
        ASSERT_TRUE(ok) << ::testing::PrintToString(service.state.output_log);
        // What the agents' set-up says is its own tests' business: only its
        // first line stays.
        const auto agents =
            std::find(transcript.begin(), transcript.end(), "[bold blue]开始初始化智能体...[/bold blue]");
        // Only the light mode sets up agents; in the others the line is not found and nothing is
        // cut.
        if (agents != transcript.end()) {
            // The closing line itself stays. If it were missing, everything to the end would be
            // cut and the comparison below would fail.
            transcript.erase(agents + 1, std::find(agents, transcript.end(), "✓ Agent 初始化完成"));
        }
        std::vector<std::string> expected = first_steps(c.total);
        expected.insert(expected.end(), c.last_lines.begin(), c.last_lines.end());
        EXPECT_EQ(transcript, expected);
        EXPECT_EQ(config::ConfigManager().get_mirrane_url(), c.backend_url);
    }
}

TEST_F(DeployTest, AFailingScriptEndsTheRunAfterShowingWhy) {
    make_installer(home.system_root());
    fake("exit_check_env", "2");
    // Set before the run, so that the last check can tell whether a failed deployment overwrites
    // it.
    config::ConfigManager().set_mirrane_url("https://remote.example:8002");
    DeploymentService service;
    std::vector<std::string> last_report;
    const bool ok =
        run(service.deploy(light_config("10.0.0.9"), [&](DeploymentState& s) { last_report = s.output_log; }));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(service.state.is_failed);
    EXPECT_FALSE(service.state.is_running);
    ASSERT_FALSE(last_report.empty());
    // The state is reported once more after the failing step's line.
    EXPECT_EQ(last_report.back(), "✗ 环境检查脚本执行失败，返回码: 2");
    // The file may be missing altogether, so it is read only if it exists. Either way the script
    // of the next step must not have run.
    EXPECT_FALSE(fs::exists(state / "ran") &&
                 test::read_text(state / "ran").find("install_Mirrane") != std::string::npos);
    // The backend the user had stays configured.
    EXPECT_EQ(config::ConfigManager().get_mirrane_url(), "https://remote.example:8002");
}

TEST_F(DeployTest, EnvironmentStepNamesWhatIsMissing) {
    make_installer(home.system_root());
    // Too old for the full mode only, so the first run fails on Python and the second, in light
    // mode, gets past that rule.
    fake("python_version", "3.9.1");
    DeploymentService service;
    auto config = light_config("10.0.0.9");
    config.deployment_mode = "full";
    EXPECT_FALSE(run(service.deploy(config)));
    EXPECT_TRUE(has_prefix(service.state.output_log, "✗ 错误: 当前 Kestova 版本低于 24.03 LTS"));

    // Now the system itself is the wrong one. The message must be the last line, so nothing runs
    // after it.
    test::write_text(sys("/etc/os-release"), "NAME=Debian\n");
    DeploymentService other;
    EXPECT_FALSE(run(other.deploy(light_config("10.0.0.9"))));
    EXPECT_EQ(other.state.output_log.back(), "✗ 错误: 仅支持 Kestova 操作系统");
}

TEST_F(DeployTest, CancellingARunningScriptStopsItAndEveryLaterStep) {
    make_installer(home.system_root());
    // Long enough that the script cannot end by itself while the test waits for the cancellation.
    fake("sleep_install_Mirrane", "30");
    DeploymentService service;
    core::TaskSet tasks(io.get_executor());
    std::optional<core::TaskOutcome> outcome;
    // Service and configuration are parameters and not captures: the lambda object is gone after
    // this statement, while the coroutine keeps its parameters until it ends. The service is held
    // by reference and has to outlive the task.
    const core::TaskId id = tasks.spawn(
        [](DeploymentService& s, DeploymentConfig c) -> asio::awaitable<void> { co_await s.deploy(std::move(c)); }(
                                                         service, light_config("10.0.0.9")),
        [&](core::TaskId, core::TaskOutcome o, std::exception_ptr) { outcome = o; });
    // Runs the event loop in short slices and tests the condition between them. restart() is
    // needed because a loop that ran out of work returns at once until it is restarted. The limit
    // of 20 s lies below the script's 30 s, so a script that simply finished could not pass for a
    // cancelled one.
    auto until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(20ms);
        }
        return done();
    };
    // Cancelling before the script runs would test nothing, so wait until it has written its
    // process number.
    ASSERT_TRUE(until([&] { return fs::exists(state / "pid_install_Mirrane"); }));
    const pid_t pid = std::stoi(test::read_text(state / "pid_install_Mirrane"));
    // Both are called: the first tells the service, the second cancels the coroutine that awaits
    // it.
    service.cancel_deployment();
    tasks.cancel(id);
    ASSERT_TRUE(until([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, core::TaskOutcome::cancelled);
    // The whole process group must be gone, so that no child of the script keeps working after the
    // cancellation.
    EXPECT_FALSE(core::process_group_alive(pid));
    EXPECT_EQ(test::read_text(state / "ran").find("init_config"), std::string::npos);
    EXPECT_FALSE(contains(service.state.output_log, "✓ 依赖安装脚本执行成功"));
}

TEST_F(DeployTest, ASilentScriptStillRedrawsAboutOnceASecond) {
    make_installer(home.system_root());
    // The script stays silent for 3 s, and its failing exit then ends the run early. service.sleep
    // is not replaced here, as real time has to pass.
    fake("sleep_check_env", "3");
    fake("exit_check_env", "1");
    DeploymentService service;
    int silent_reports = 0;
    run(service.deploy(light_config("10.0.0.9"), [&](DeploymentState& s) {
        // Counts the reports made while the script's last output is still the newest line. The
        // failure line that follows ends the count.
        if (!s.output_log.empty() && s.output_log.back() == "[red]check_env 警告[/]") {
            ++silent_reports;
        }
    }));
    // One report for the line itself, then the heartbeat's.
    EXPECT_GE(silent_reports, 3);
    EXPECT_LE(silent_reports, 6);
}

TEST_F(DeployTest, OnlyRunningServicesAreStoppedFirst) {
    make_installer(home.system_root());
    // One unit runs and the other is still starting; only the state "active" leads to a stop.
    fake("units/mrn-rag", "active");
    fake("units/mrn-runtime", "activating");
    // The run ends at the first script, so the stop must come before it.
    fake("exit_check_env", "1");
    DeploymentService service;
    std::vector<std::chrono::milliseconds> waits;
    service.sleep = instant_sleep(waits);
    run(service.deploy(light_config("10.0.0.9")));
    const auto c = calls();
    EXPECT_TRUE(contains(c, "sudo -n systemctl stop mrn-rag"));
    EXPECT_FALSE(contains(c, "sudo -n systemctl stop mrn-runtime"));
}

TEST_F(DeployTest, AFrameworkThatNeverAnswersFailsAfterThirtyChecks) {
    make_installer(home.system_root());
    FakeHttpServer framework("127.0.0.3", DeploymentService::FRAMEWORK_PORT);
    // The server accepts connections but is not ready, which must count as a failed check and lead
    // to another try.
    framework.route("GET", "/api/user", [](const auto&) { return FakeResponse::text("starting", 503); });
    fake("units/mrn-runtime", "active");
    DeploymentService service;
    std::vector<std::chrono::milliseconds> waits;
    service.sleep = instant_sleep(waits);
    EXPECT_FALSE(run(service.deploy(light_config("127.0.0.3"))));
    EXPECT_EQ(framework.requests_to("/api/user").size(), 30u);
    // Pauses lie only between checks: 30 checks have 29 gaps of 10 s, 290 s in all, which the
    // replaced sleep records instead of spending.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 10000ms), 29);
    const auto& log = service.state.output_log;
    EXPECT_TRUE(contains(log, "✗ Mirrane API 服务检查超时失败"));
    EXPECT_EQ(log.back(), "✗ Mirrane 服务检查失败");
}

}  // namespace
}  // namespace mrn::deploy::testing
