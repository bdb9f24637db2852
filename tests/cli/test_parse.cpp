/*
 * Checks the command line parser in-process, without starting the program. Every test goes through
 * parse, which supplies the program name, and then inspects the ParseResult. An accepted line
 * carries args; a usage error has no args, exit code 2 and its text in err; help and version have
 * no args, exit code 0 and their text in out.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace mrn::cli {
namespace {

// The vector holds borrowed pointers, so the words must outlive the call; the tests pass string
// literals.
ParseResult parse(std::vector<const char*> words) {
    words.insert(words.begin(), "mrn");
    return parse_command_line(words);
}

struct ArgsCase {
    std::vector<const char*> words;
    bool init, agent, llm_config, logs;
    const char* level;  // nullptr: not given
};

TEST(ParseCommandLine, AcceptedForms) {
    // A prefix is enough when it fits one switch: "--log-" can only be --log-level, as --logs has
    // no hyphen there. Of a repeated level the last one counts, and the result is in upper case.
    const std::vector<ArgsCase> cases = {
        {{}, false, false, false, false, nullptr},
        {{"--logs", "--log-level", "INFO"}, false, false, false, true, "INFO"},
        {{"--log-level=ERROR"}, false, false, false, false, "ERROR"},
        {{"--init", "--agent", "--llm-config"}, true, true, true, false, nullptr},
        {{"--ag"}, false, true, false, false, nullptr},
        {{"--log-", "WARNING"}, false, false, false, false, "WARNING"},
        {{"--log-level", "DEBUG", "--log-level", "ERROR"}, false, false, false, false, "ERROR"},
        // The level in any case.
        {{"--log-level", "info"}, false, false, false, false, "INFO"},
        {{"--log-level=Warning"}, false, false, false, false, "WARNING"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.words);
        // Fatal, because args is dereferenced below.
        ASSERT_TRUE(r.args) << r.err;
        EXPECT_EQ(r.args->init, c.init);
        EXPECT_EQ(r.args->agent, c.agent);
        EXPECT_EQ(r.args->llm_config, c.llm_config);
        EXPECT_EQ(r.args->logs, c.logs);
        EXPECT_EQ(r.args->log_level.has_value(), c.level != nullptr);
        if (c.level) {
            EXPECT_EQ(*r.args->log_level, c.level);
        }
    }
}

TEST(ParseCommandLine, UsageErrorsExitWithTwo) {
    // "--lo" fits both --logs and --log-level. A switch after --log-level is not taken as its
    // value, and a bad level is quoted as typed, so 'trace' stays in lower case.
    const std::vector<std::pair<std::vector<const char*>, const char*>> cases = {
        {{"--nonsense"}, "无法识别的参数: --nonsense"},
        {{"positional"}, "无法识别的参数: positional"},
        {{"--log-level"}, "--log-level: 需要一个值"},
        {{"--log-level", "--logs"}, "--log-level: 需要一个值"},
        {{"--log-level", "TRACE"}, "无效的选项: 'TRACE'"},
        {{"--log-level", "trace"}, "无效的选项: 'trace'"},
        {{"--version=1"}, "不接受值"},
        {{"--lo"}, "有歧义"},
        {{"--init=yes"}, "不接受值"},
    };
    for (const auto& [words, message] : cases) {
        const auto r = parse(words);
        EXPECT_FALSE(r.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.rfind("用法: mrn [-h]", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(ParseCommandLine, HelpListsEverySwitchWithItsText) {
    // Help after --init still yields no args, so a caller has no initialization to carry out.
    for (const char* word : {"-h", "--help", "--he"}) {
        const auto r = parse({"--init", word});
        ASSERT_FALSE(r.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.err.empty());
        EXPECT_EQ(r.out, help_text());
    }
    const auto help = help_text();
    // Descriptions start after 24 columns. The --log-level entry is 40 wide, so its description
    // moves to the next line.
    for (const char* text :
         {"\nMirrane\n",
          "  --init                初始化 Mirrane 后端\n                         * "
          "初始化操作需要管理员权限和网络连接\n",
          "  --version             显示程序名称和版本并退出\n", "  --agent               选择默认智能体\n",
          "  --llm-config          更改 Mirrane 大模型设置（需要有效的本地后端服务）\n                         * "
          "配置编辑操作需要管理员权限\n",
          "  --logs                显示最新的日志内容（最多1000行）\n",
          "  --log-level {DEBUG,INFO,WARNING,ERROR}\n                        设置日志级别\n"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n---\n" << help;
    }
}

TEST(ParseCommandLine, VersionIsPrintedAndEndsWithZero) {
    // No other switch in the help begins with "--v", so even that short form is unambiguous.
    for (const char* word : {"--version", "--vers", "--v"}) {
        const auto r = parse({"--init", word});
        ASSERT_FALSE(r.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.err.empty());
        EXPECT_EQ(r.out, "mrn " MRN_PROJECT_VERSION "\n");
    }
}

}  // namespace
}  // namespace mrn::cli
