// SPDX-License-Identifier: Apache-2.0
// MCP services and agents on a fake framework, with waits that return at
// once.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/manager.h"
#include "core/async.h"
#include "deploy/agent.h"
#include "deploy_fixture.h"
#include "fakes/fake_http_server.h"
#include "log/manager.h"

namespace mrn::deploy::testing {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeResponse;
using Json = nlohmann::ordered_json;

// Adds two MCP services to the test bed: fs, which registers, installs and is ready at once, and
// db, whose registration is refused. Tests write their own application file and, where an agent
// should be created, their own /api/app routes.
class AgentSetupTest : public DeployTest {
protected:
    // The base SetUp has to come first: it creates the state directory and puts the fakes on PATH.
    // The service configs need the port of the running fake framework, so they are written here
    // and not kept as fixed text.
    void SetUp() override {
        DeployTest::SetUp();
        resources = sys("/usr/lib/brevik-framework/mcp_center");
        test::write_text(resources / "run.sh", "#!/bin/bash\nexit 0\n");
        framework.route("GET", "/sse", [](const auto&) { return FakeResponse::stream({{0ms, ": ping\n\n", {}}}); });
        for (const char* name : {"fs", "db"}) {
            test::write_text(resources / "mcp_config" / name / "config.json",
                             Json{{"config", {{"url", framework.url("/sse")}}}}.dump());
        }
        framework.route("POST", "/api/mcp", [](const auto& r) {
            const std::string name = r.json()["name"];
            // The refusal is a code in the JSON body, and db gets no further routes because
            // nothing should ask for it after this.
            if (name == "db") {
                return FakeResponse::json(Json{{"code", 500}, {"message", "已存在"}});
            }
            return FakeResponse::json(ok({{"serviceId", "svc-" + name}}));
        });
        framework.route("POST", "/api/mcp/svc-fs/install", [](const auto&) { return FakeResponse::json(ok({})); });
        framework.route("GET", "/api/mcp/svc-fs", [](const auto&) {
            return FakeResponse::json(ok({{"status", "ready"}}));
        });
        framework.route("POST", "/api/mcp/svc-fs", [](const auto&) { return FakeResponse::json(ok({})); });
    }

    // Runs the whole initialization to its end on the test's loop. Each call builds a new manager,
    // so nothing carries over inside it; the progress log and the noted waits are what the tests
    // inspect.
    AgentInitStatus initialize(DeploymentState& progress) {
        AgentManager manager("127.0.0.1", framework.port(), instant_sleep(waits));
        return run(manager.initialize_agents(progress, {}));
    }

    fs::path resources;
    FakeHttpServer framework;
    // Filled through the reference held by instant_sleep: one entry for each wait asked for, with
    // the length that was asked.
    std::vector<std::chrono::milliseconds> waits;
};

// Four applications, one reason each: the first needs the refused db, the second is complete, the
// third has no description and the fourth gives mcpPath as a string where an array is needed. Just
// the second is created, and as it isn't the first of the file it doesn't become the default.
TEST_F(AgentSetupTest, AnAgentNeedsAllItsServicesAndOnlyTheFirstBecomesTheDefault) {
    test::write_text(resources / "mcp_config/mcp_to_app_config.toml",
                     "[[applications]]\nname = \"全能\"\ndescription = \"d\"\nmcpPath = [\"fs\", \"db\"]\n\n"
                     "[[applications]]\nname = \"文件\"\ndescription = \"d\"\nmcpPath = [\"fs\"]\n\n"
                     "[[applications]]\nname = \"缺字段\"\nmcpPath = [\"fs\"]\n\n"
                     "[[applications]]\nname = \"类型错\"\ndescription = \"d\"\nmcpPath = \"fs\"\n");
    framework.route("POST", "/api/app", [](const auto&) { return FakeResponse::json(ok({{"appId", "app-9"}})); });
    framework.route("POST", "/api/app/app-9", [](const auto&) { return FakeResponse::json(ok({})); });
    DeploymentState progress;
    // A refused service and skipped applications don't make the run fail.
    EXPECT_EQ(initialize(progress), AgentInitStatus::SUCCESS);
    const auto& log = progress.output_log;
    EXPECT_TRUE(contains(log, "  [red]MCP 服务 db 注册失败[/]")) << ::testing::PrintToString(log);
    EXPECT_TRUE(contains(log, "  [yellow]缺少 MCP 服务: db，跳过[/]"));
    EXPECT_TRUE(contains(log, "  [red]应用配置缺少必需字段: 'description'[/]"));
    EXPECT_TRUE(contains(log, "  [red]应用配置字段类型错误: 第 4 个应用，已跳过[/]"));
    EXPECT_TRUE(contains(log, "  [green]智能体 文件 创建成功: app-9[/]"));
    // The first application was not created: no default agent.
    EXPECT_EQ(log.back(), "[yellow]未能创建任何智能体[/]");
    EXPECT_EQ(config::ConfigManager().get_default_app(), "");
    // One creation request for four applications: the skipped ones were dropped before anything
    // was sent. The service is named by the id the framework gave it, svc-fs, and not by its name.
    ASSERT_EQ(framework.requests_to("/api/app").size(), 1u);
    EXPECT_EQ(framework.requests_to("/api/app")[0].json()["mcpService"], Json::array({"svc-fs"}));
    EXPECT_EQ(framework.requests_to("/api/app/app-9").size(), 1u);
}

TEST_F(AgentSetupTest, NamesAndAnswersInTheProgressAreTextNotMarkup) {
    // The engine's own tags colour the line; brackets of a file or a server
    // are escaped, so they show as they stand.
    test::write_text(resources / "mcp_config/mcp_to_app_config.toml",
                     "[[applications]]\nname = \"[link=http://evil.example]A[/link] [bold]\"\ndescription = \"d\"\n"
                     "mcpPath = [\"fs\"]\n");
    framework.route("POST", "/api/app", [](const auto&) { return FakeResponse::json(ok({{"appId", "[red]id"}})); });
    // The id the server chose becomes part of the next request's path, so the route carries the
    // same brackets.
    framework.route("POST", "/api/app/[red]id", [](const auto&) { return FakeResponse::json(ok({})); });
    DeploymentState progress;
    EXPECT_EQ(initialize(progress), AgentInitStatus::SUCCESS);
    const auto& log = progress.output_log;
    // A backslash goes before each opening bracket that came from outside; closing brackets stay
    // as they are. The [magenta] pair around the text is the engine's own and remains unescaped.
    EXPECT_TRUE(contains(log, "[magenta]创建智能体: \\[link=http://evil.example]A\\[/link] \\[bold][/magenta]"))
        << ::testing::PrintToString(log);
    EXPECT_TRUE(contains(log, "  [green]智能体 \\[link=http://evil.example]A\\[/link] \\[bold] 创建成功: \\[red]id[/]"))
        << ::testing::PrintToString(log);
}

// Being first is decided by the place in the file, not by which application loads first. 文件 is
// created from the second entry, yet it doesn't move up to become the default when the entry
// before it is malformed.
TEST_F(AgentSetupTest, AnApplicationThatCouldNotBeLoadedIsStillTheFirstOfTheFile) {
    test::write_text(resources / "mcp_config/mcp_to_app_config.toml",
                     "[[applications]]\nname = \"缺字段\"\nmcpPath = [\"fs\"]\n\n"
                     "[[applications]]\nname = \"文件\"\ndescription = \"d\"\nmcpPath = [\"fs\"]\n");
    framework.route("POST", "/api/app", [](const auto&) { return FakeResponse::json(ok({{"appId", "app-9"}})); });
    framework.route("POST", "/api/app/app-9", [](const auto&) { return FakeResponse::json(ok({})); });
    DeploymentState progress;
    initialize(progress);
    const auto& log = progress.output_log;
    EXPECT_TRUE(contains(log, "  [green]智能体 文件 创建成功: app-9[/]")) << ::testing::PrintToString(log);
    EXPECT_FALSE(contains(log, "  [dim]设置默认智能体: 文件[/]"));
    EXPECT_EQ(log.back(), "[yellow]未能创建任何智能体[/]");
    EXPECT_EQ(config::ConfigManager().get_default_app(), "");
}

TEST_F(AgentSetupTest, AnApplicationFileThatIsNoUtf8CreatesNoAgent) {
    const fs::path file = resources / "mcp_config/mcp_to_app_config.toml";
    // The byte \xd3 opens a two-byte UTF-8 sequence, but a quote follows instead of a continuation
    // byte. The file as a whole is rejected, although its TOML structure is otherwise sound.
    test::write_text(file, "[[applications]]\nname = '\xd3'\ndescription = \"d\"\nmcpPath = [\"fs\"]\n");
    DeploymentState progress;
    initialize(progress);
    EXPECT_TRUE(contains(progress.output_log, "[red]加载应用配置文件失败: " + file.string() + "[/]"))
        << ::testing::PrintToString(progress.output_log);
    EXPECT_TRUE(framework.requests_to("/api/app").empty());
}

// A unit that never leaves "activating" must not hold up the deployment for good. The noted waits
// show the pacing without spending the time: seven status checks and seven waits of 3000 ms. The
// unit then counts as a failed key service, which ends the initialization with FAILED.
TEST_F(AgentSetupTest, AUnitThatStaysActivatingTimesOutAfterSevenChecks) {
    test::write_text(resources / "service/mcp-slow.service", "[Unit]\n");
    // The fake systemctl takes its status answer for this unit from the state file; the name
    // matches the .service file written above.
    fake("status/mcp-slow", "● mcp-slow.service\n   Active: activating (start) since now\n");
    DeploymentState progress;
    EXPECT_EQ(initialize(progress), AgentInitStatus::FAILED);
    const auto c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "systemctl status mcp-slow"), 7);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 3000ms), 7);
    EXPECT_TRUE(contains(progress.output_log, "    [red]mcp-slow 启动超时 (30秒)[/]"));
    EXPECT_TRUE(contains(progress.output_log, "[red]关键服务状态异常: mcp-slow，停止初始化[/]"));
}

TEST_F(AgentSetupTest, TheInstallationWaitWarnsAfterItsLimitAndGoesOn) {
    // 151 unfinished answers and then a ready one make 152 status requests with 151 waits between
    // them. Passing the limit on the 150th check only logs a warning, so the last answer still
    // turns the result into true.
    std::vector<FakeResponse> answers(151, FakeResponse::json(ok({{"status", "installing"}})));
    answers.push_back(FakeResponse::json(ok({{"status", "ready"}})));
    framework.route_sequence("GET", "/api/mcp/svc-x", answers);
    ApiClient api("127.0.0.1", framework.port(), instant_sleep(waits));
    EXPECT_TRUE(run(api.wait_for_installation("svc-x")));
    EXPECT_EQ(waits.size(), 151u);
    // The end of the run writes what the log counted: the same warning
    // again within a second is one line "以下消息又出现了 1 次: ...".
    const auto file = *log::log_manager().current_log_file();
    // The path was copied out beforehand, because after the reset the manager can no longer be
    // asked for the file this test wrote to.
    log::testing::reset_log_manager();
    const std::string log = test::read_text(file);
    size_t warnings = 0;
    // Stepping one character past the start of a match keeps find from returning the same place
    // again.
    for (size_t p = 0; (p = log.find("MCP 服务安装等待超时: svc-x (已等待 300 秒", p)) != std::string::npos; ++p) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << log;  // after the 150th and the 151st check
}

// The verdict is a number: 1 when the GET opens an event stream, 2 when the GET doesn't but the
// MCP initialize POST gets a valid answer, 0 when neither works. The routes below are chosen so
// that each leads to one of these.
TEST_F(AgentSetupTest, EndpointProbesPassByStreamOrByMcpAnswer) {
    FakeHttpServer mcp;
    mcp.route("GET", "/stream", [](const auto&) { return FakeResponse::stream({{0ms, ": ping\n\n", {}}}); });
    // Refusing the GET pushes the probe on to the POST, whose handler also checks the method and
    // the protocol header that were sent.
    mcp.route("GET", "/mcp", [](const auto&) { return FakeResponse::text("no", 405); });
    mcp.route("POST", "/mcp", [](const auto& r) {
        EXPECT_EQ(r.json()["method"], "initialize");
        EXPECT_EQ(r.header("MCP-Protocol-Version"), "2024-11-05");
        return FakeResponse::stream({{0ms, "event: message\ndata: {\"jsonrpc\":\"2.0\"}\n\n", {}}});
    });
    // Well-formed JSON is not enough: this answer has no initialize result, so the verdict is 0.
    mcp.route("POST", "/plain", [](const auto&) { return FakeResponse::json(Json{{"ok", true}}); });
    // A JSON answer passes with the initialize result's serverInfo only.
    mcp.route("POST", "/json", [](const auto&) {
        return FakeResponse::json(Json::parse(R"({"jsonrpc":"2.0","id":"health-check","result":)"
                                              R"({"protocolVersion":"2024-11-05","serverInfo":{"name":"s"}}})"));
    });
    mcp.route("POST", "/json-error", [](const auto&) {
        return FakeResponse::json(Json::parse(R"({"jsonrpc":"2.0","id":"health-check","error":{"code":-1}})"));
    });
    EXPECT_EQ(run(probe_sse_endpoint(mcp.url("/stream"))), 1);
    EXPECT_EQ(run(probe_sse_endpoint(mcp.url("/mcp"))), 2);
    EXPECT_EQ(run(probe_sse_endpoint(mcp.url("/plain"))), 0);
    EXPECT_EQ(run(probe_sse_endpoint(mcp.url("/json"))), 2);
    EXPECT_EQ(run(probe_sse_endpoint(mcp.url("/json-error"))), 0);
    // Nothing listens on this port. A refused connection has to come back as 0, not as an
    // exception out of the coroutine.
    EXPECT_EQ(run(probe_sse_endpoint("http://127.0.0.1:" + std::to_string(fakes::unused_port()) + "/sse")), 0);
}

}  // namespace
}  // namespace mrn::deploy::testing
