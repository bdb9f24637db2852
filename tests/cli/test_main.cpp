// Runs the built mrn binary against a temporary account.

#include "support/run_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace mrn::test {
namespace {

namespace fs = std::filesystem;

class MainTest : public ::testing::Test {
protected:
    ProcessResult mrn(std::vector<std::string> args) {
        args.insert(args.begin(), MRN_BINARY);
        return run_process(args,
                           {{"HOME", home.home().string()}, {"MRN_TEST_SYSTEM_ROOT", home.system_root().string()}});
    }

    std::vector<fs::path> log_files() {
        std::vector<fs::path> out;
        if (fs::exists(home.log_dir())) {
            for (const auto& e : fs::directory_iterator(home.log_dir())) {
                out.push_back(e.path());
            }
        }
        return out;
    }

    TempHome home;
};

const std::regex kLogLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - main - (WARNING|ERROR) - .*)");

TEST_F(MainTest, LogLevelWarningOnFreshAccount) {
    const auto r = mrn({"--log-level", "WARNING"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "✓ 日志级别已成功设置为: WARNING\n✓ 日志系统初始化完成\n");

    std::vector<std::string> lines;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" - main - WARNING - 这是一条 WARNING 级别的测试消息"));
    EXPECT_TRUE(lines[1].ends_with(" - main - ERROR - 这是一条 ERROR 级别的测试消息"));

    const auto config = read_text(home.user_config());
    EXPECT_TRUE(config.ends_with("\n    },\n    \"log_level\": \"WARNING\"\n}")) << config;
    EXPECT_NE(config.find("\"backend\": \"mirrane\""), std::string::npos);
    EXPECT_EQ(file_mode(home.user_config()), 0600u);
}

TEST_F(MainTest, LogsShowsTheNewestNonEmptyLogAndChangesNothing) {
    ASSERT_EQ(mrn({"--log-level", "INFO"}).exit_code, 0);
    const auto before = read_text(home.user_config());
    const auto r = mrn({"--logs", "--log-level", "ERROR"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(" - main - INFO - 日志级别已设置为: INFO\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" - main - ERROR - 这是一条 ERROR 级别的测试消息\n"), std::string::npos);
    EXPECT_EQ(r.out.find("DEBUG 级别的测试消息"), std::string::npos);
    EXPECT_EQ(read_text(home.user_config()), before);
}

TEST_F(MainTest, LogsPrintsEscapeSequencesOfOldFilesAsText) {
    ASSERT_EQ(mrn({"--log-level", "ERROR"}).exit_code, 0);
    for (const auto& f : log_files()) {
        fs::remove(f);
    }
    // Written raw by an older version; dated far ahead so that it is the newest.
    write_text(home.log_dir() / "tolvane-29991231-000000.log",
               "x - api - ERROR - 500: \x1b]0;TITLE\x07\x1b[2J\x1b]52;c;aGk=\x07 \xc2\x9b\n");
    const auto r = mrn({"--logs"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    EXPECT_NE(r.out.find("500: \\x1b]0;TITLE\\x07\\x1b[2J\\x1b]52;c;aGk=\\x07 \\u009b\n"), std::string::npos) << r.out;
}

TEST_F(MainTest, LogsOnFreshAccountShowsThisRunsOwnLines) {
    const auto r = mrn({"--logs"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("config.manager - INFO - 用户配置文件不存在，尝试初始化配置\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("创建默认用户配置\n"), std::string::npos);
}

TEST_F(MainTest, LogsWhenEveryLogIsEmpty) {
    ASSERT_EQ(mrn({"--log-level", "ERROR"}).exit_code, 0);
    for (const auto& f : log_files()) {
        fs::remove(f);
    }
    // Dated far ahead so that retention keeps it.
    write_text(home.log_dir() / "tolvane-29991231-000000.log", "");
    const auto r = mrn({"--logs"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "未找到有效的日志文件\n");
    EXPECT_TRUE(log_files().empty());
}

TEST_F(MainTest, UsageErrorExitsTwoAndLeavesNoEmptyLog) {
    const auto r = mrn({"--nonsense"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("用法: mrn"), std::string::npos);
    EXPECT_NE(r.err.find("--nonsense"), std::string::npos);
    EXPECT_TRUE(log_files().empty());
    EXPECT_FALSE(fs::exists(home.user_config()));
}

TEST_F(MainTest, HelpListsAllSwitches) {
    const auto r = mrn({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* s : {"--init", "--agent", "--llm-config", "--logs", "--log-level", "Mirrane"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    }
    EXPECT_TRUE(log_files().empty());
}

TEST_F(MainTest, TemplateIsCopiedBeforeTheWindowWouldOpen) {
    write_text(home.global_template(), R"({"backend": "openai", "log_level": "INFO"})");
    mrn({});
    EXPECT_EQ(read_text(home.user_config()), "{\n    \"backend\": \"openai\",\n    \"log_level\": \"INFO\"\n}");
}

}  // namespace
}  // namespace mrn::test
