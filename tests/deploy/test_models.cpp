// SPDX-License-Identifier: Apache-2.0
// Deployment records: colour conversion, the log, the form's validation.
#include <gtest/gtest.h>

#include "deploy/models.h"

namespace mrn::deploy {
namespace {

// Pins down the deployment's plain data types: terminal colour codes turned into bracket tags, the
// log kept in the run state, and the checks on a filled-in form. Conversion is tested as a table
// of input and output pairs, the log by adding lines and comparing what is kept with the counters
// beside it, and validation by comparing the whole ordered error list of a configuration. The
// tests share no state, as each builds its own objects, so their order does not matter.
TEST(DeploymentState, ColoursBecomeBalancedMarkup) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b[32m成功\x1b[0m", "[green]成功[/]"},
        {"\x1b[31m错误", "[red]错误[/]"},  // left open: closed at the end
        {"完成\x1b[0m", "完成"},           // closes a colour of an earlier line
        {"\x1b[0;33m注意\x1b[0m \x1b[0;34m蓝\x1b[0m", "[yellow]注意[/] [blue]蓝[/]"},
        // Other sequences stay (the screen shows no ESC); the lone reset drops.
        {"\x1b[0;31m\x1b[1m粗\x1b[0m", "\x1b\\[0;31m\x1b\\[1m粗"},
        // Only the colours are tags: every other bracket is text.
        {"[cyan]x[/cyan] [词]", "\\[cyan]x\\[/cyan] \\[词]"},
        {"[link=http://evil.example]LINKTXT[/link] [bold red]X[/]",
         "\\[link=http://evil.example]LINKTXT\\[/link] \\[bold red]X"},
        {"\\[red]a\\\x1b[32mb", "\\\\[red]a\\b"},  // after a backslash a tag would be escaped: none
        {"[greenish] [red", "\\[greenish] \\[red"},
        {"[red]失败[/red]", "[red]失败[/]"},  // a colour's own closer counts like [/]
        {"  [green]fs 处理完成[/green]", "  [green]fs 处理完成[/]"},
        {"[blue]a[green]b[/]c", "[blue]a[green]b[/]c[/]"},
        {"[/yellow]多余", "多余"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(convert_terminal_colors(in), out) << in;
    }
}

// Only a repeat of the line directly before is dropped: of A, A, B, A the second A goes, while the
// one after B stays. reset() clears progress, failure and log, but a total set before it survives.
TEST(DeploymentState, LogDropsRepeatsAndResetKeepsTheStepCount) {
    DeploymentState state;
    for (const char* line : {"A", "A", "B", "A"}) {
        state.add_log(line);
    }
    EXPECT_EQ(state.output_log, (std::vector<std::string>{"A", "B", "A"}));
    state.total_steps = 5;
    state.current_step = 3;
    state.is_failed = true;
    state.error_message = "x";
    state.reset();
    EXPECT_EQ(state.total_steps, 5);
    EXPECT_EQ(state.current_step, 0);
    EXPECT_FALSE(state.is_failed);
    EXPECT_TRUE(state.output_log.empty());
    EXPECT_TRUE(state.error_message.empty());
}

TEST(DeploymentState, TheLogKeepsItsNewestLinesAndCountsTheOthers) {
    DeploymentState state;
    // More than twice the line limit, so older lines have to go. Numbering from 1 makes each text
    // tell its place in the full log.
    const size_t n = DeploymentState::MAX_LOG_LINES * 2 + 500;
    for (size_t i = 1; i <= n; ++i) state.add_log("line " + std::to_string(i));
    // The extra entry is the notice about omitted lines, which takes the first place once
    // something was dropped.
    EXPECT_LE(state.output_log.size(), DeploymentState::MAX_LOG_LINES + 1);
    EXPECT_EQ(state.total_lines(), n);
    EXPECT_EQ(state.output_log.front(), "… " + std::to_string(state.omitted_lines) + " 行已省略");
    // No line goes missing from the count: omitted plus kept, less the notice, gives every line
    // added.
    EXPECT_EQ(state.omitted_lines + state.output_log.size() - 1, n);
    EXPECT_EQ(state.output_log.back(), "line " + std::to_string(n));
    // Index 0 holds the notice, so the oldest kept line is at 1. With k lines omitted it must be
    // line k + 1, which shows that lines leave from the front without gaps.
    EXPECT_EQ(state.output_log[1], "line " + std::to_string(state.omitted_lines + 1));

    // Long lines: the bytes are bounded too.
    const std::string mib(size_t{1} << 20, 'x');
    // The number at the end keeps neighbours different; equal lines would be dropped as repeats
    // and the total would not grow by 40.
    for (int i = 0; i < 40; ++i) state.add_log(mib + std::to_string(i));
    EXPECT_LE(state.log_bytes, DeploymentState::MAX_LOG_BYTES);
    size_t bytes = 0;
    // The sum starts at 1 because log_bytes leaves the notice out.
    for (size_t i = 1; i < state.output_log.size(); ++i) bytes += state.output_log[i].size();
    EXPECT_EQ(bytes, state.log_bytes);
    EXPECT_EQ(state.output_log.back(), mib + "39");
    EXPECT_EQ(state.total_lines(), n + 40);
    state.reset();
    EXPECT_EQ(state.total_lines(), 0u);
    EXPECT_EQ(state.log_bytes, 0u);
}

TEST(DeploymentConfig, ValidationReportsEveryGroupInOrder) {
    // The smallest form that these cases expect to pass. Most cases change one thing in it, so an
    // error can only come from that change.
    auto filled = [] {
        DeploymentConfig c;
        c.server_ip = "10.0.0.1";
        c.llm.endpoint = "http://llm/v1";
        return c;
    };
    struct Case {
        const char* name;
        DeploymentConfig config;
        // The complete list in the order of reporting; empty means that the configuration is
        // valid.
        std::vector<std::string> errors;
    };
    std::vector<Case> cases;
    cases.push_back({"light with an untouched embedding section", filled(), {}});
    {
        // In light mode the embedding section is optional only while it is untouched. One filled
        // field makes its endpoint required.
        auto c = filled();
        c.embedding.api_key = "k";
        cases.push_back({"light with only the embedding key", c, {"Embedding API 端点不能为空"}});
    }
    {
        auto c = filled();
        c.deployment_mode = "full";
        cases.push_back({"full without an embedding endpoint", c, {"Embedding API 端点不能为空"}});
    }
    {
        auto c = filled();
        c.deployment_mode = "Light";
        cases.push_back({"a mode text that is neither asks for it like full", c, {"Embedding API 端点不能为空"}});
    }
    {
        // Starts from an empty form instead of filled(), so an early error must not hide those of
        // later groups.
        DeploymentConfig c;
        c.deployment_mode = "full";
        cases.push_back({"all groups report together",
                         c,
                         {"服务器 IP 地址不能为空", "LLM API 端点不能为空", "Embedding API 端点不能为空"}});
    }
    // Both ends of the range belong to it.
    for (const double t : {0.0, 10.0}) {
        auto c = filled();
        c.llm.temperature = t;
        cases.push_back({"temperature at a bound", c, {}});
    }
    for (const double t : {10.01, -0.1}) {
        auto c = filled();
        c.llm.temperature = t;
        cases.push_back({"temperature outside", c, {"LLM temperature 必须在 0.0 到 10.0 之间"}});
    }
    {
        auto c = filled();
        c.llm.max_tokens = 0;
        c.llm.request_timeout = -1;
        cases.push_back({"numbers", c, {"LLM max_tokens 必须大于 0", "LLM 请求超时时间必须大于 0"}});
    }
    {
        auto c = filled();
        c.llm.api_key = "sk-1\nOPENAI_API_BASE=http://evil";
        cases.push_back({"a line break would add lines to the env file", c, {"LLM API 密钥 不能包含换行符"}});
    }
    for (const char* host : {"10.0.0.1", "mrn-01.example.org", "[::1]", "[fe80::1]"}) {
        auto c = filled();
        c.server_ip = host;
        cases.push_back({"an address that makes a URL", c, {}});
    }
    // "::1" fails although "[::1]" passes above: without brackets its colons cannot be told from
    // the one before a port.
    for (const char* host : {"http://10.0.0.5", "10.0.0.5:8002", "::1", "10.0.0.5/api", "10.0.0 .5"}) {
        auto c = filled();
        c.server_ip = host;
        cases.push_back(
            {"what makes no URL", c, {"服务器 IP 地址格式无效：只填 IP 地址或主机名，不带 http:// 和端口"}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [ok, errors] = c.config.validate();
        EXPECT_EQ(errors, c.errors);
        // The flag has to agree with the list, so callers may rely on either.
        EXPECT_EQ(ok, c.errors.empty());
    }
}

}  // namespace
}  // namespace mrn::deploy
