#include "log/manager.h"

#include "support/faults.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace mrn::log {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

std::string log_name_days_ago(int days) {
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "tolvane-%Y%m%d-120000.log", &tm);
    return buf;
}

std::string current_log() { return read_text(*log_manager().current_log_file()); }

class LogTest : public ::testing::Test {
protected:
    test::TempHome home;
};

TEST_F(LogTest, FileIsNamedFromStartTimeAndLinesHaveTheFormat) {
    get_logger("unit").info("值=%s 数=%d", "abc", 42);
    const auto name = log_manager().current_log_file()->filename().string();
    ASSERT_EQ(name.size(), std::string("tolvane-20261215-081746.log").size());
    EXPECT_EQ(name.rfind("tolvane-", 0), 0u);
    EXPECT_EQ(name[16], '-');
    const auto text = current_log();
    // 2026-12-15 08:17:46,123 - unit - INFO - 值=abc 数=42
    ASSERT_GE(text.size(), 24u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[19], ',');
    EXPECT_EQ(text.substr(23), " - unit - INFO - 值=abc 数=42\n");
}

TEST_F(LogTest, RetentionByDateInName) {
    fs::create_directories(home.log_dir());
    const auto old_file = home.log_dir() / log_name_days_ago(8);
    const auto recent_file = home.log_dir() / log_name_days_ago(6);
    const auto odd_file = home.log_dir() / "tolvane-notes.log";
    const auto bad_date = home.log_dir() / "tolvane-20261341-000000.log";
    const auto far_future = home.log_dir() / "tolvane-29991231-000000.log";
    // Named long ago, but still written to: the log of a window open that long.
    const auto live_file = home.log_dir() / log_name_days_ago(30);
    for (const auto& f : {old_file, recent_file, odd_file, bad_date, far_future, live_file}) {
        write_text(f, "x\n");
    }
    fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    log_manager();
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(live_file));
    EXPECT_TRUE(fs::exists(recent_file));
    EXPECT_TRUE(fs::exists(odd_file));
    EXPECT_TRUE(fs::exists(bad_date));
    EXPECT_TRUE(fs::exists(far_future));
    const auto text = current_log();
    EXPECT_NE(text.find("log.manager - INFO - 已删除旧日志文件: " + old_file.filename().string()), std::string::npos);
    EXPECT_NE(text.find("WARNING - 无法解析日志文件名: tolvane-notes.log"), std::string::npos);
    EXPECT_NE(text.find("WARNING - 无法解析日志文件名: tolvane-20261341-000000.log"), std::string::npos);
}

TEST(LogFileDate, BoundaryIsMidnightUtcOfTheNamedDay) {
    const auto date = LogManager::_parse_log_file_date("tolvane-20261208-235959.log");
    ASSERT_TRUE(date);
    EXPECT_EQ(*date, std::chrono::sys_days{std::chrono::year{2026} / 12 / 8});
    EXPECT_FALSE(LogManager::_parse_log_file_date("tolvane-2026120x-000000.log"));
    EXPECT_FALSE(LogManager::_parse_log_file_date("tolvane-2026.log"));
}

TEST_F(LogTest, EmptyFilesAreRemovedAtCleanupWhateverTheirName) {
    fs::create_directories(home.log_dir());
    write_text(home.log_dir() / "tolvane-notes.log", "");
    write_text(home.log_dir() / "tolvane-20200101-000000.log.bak", "");
    write_text(home.log_dir() / "other.log", "");
    cleanup_empty_logs();  // no manager yet: nothing happens and no file is made
    EXPECT_TRUE(fs::exists(home.log_dir() / "tolvane-notes.log"));
    log_manager();
    cleanup_empty_logs();
    EXPECT_FALSE(fs::exists(home.log_dir() / "tolvane-notes.log"));
    EXPECT_TRUE(fs::exists(home.log_dir() / "tolvane-20200101-000000.log.bak"));
    EXPECT_TRUE(fs::exists(home.log_dir() / "other.log"));
    // This run's file logged a warning about tolvane-notes.log, so it stays.
    EXPECT_TRUE(fs::exists(*log_manager().current_log_file()));
}

TEST_F(LogTest, LatestLogsMessagesAndTail) {
    log_manager();
    fs::remove(*log_manager().current_log_file());
    EXPECT_EQ(get_latest_logs(), std::vector<std::string>{"未找到日志文件"});

    write_text(home.log_dir() / "tolvane-20261201-000000.log", "");
    EXPECT_EQ(get_latest_logs(), std::vector<std::string>{"未找到有效的日志文件"});

    std::string big;
    for (int i = 1; i <= 1500; ++i) {
        big += "line " + std::to_string(i) + "\n";
    }
    write_text(home.log_dir() / "tolvane-20261202-000000.log", big);
    // A newer but empty file is passed over.
    write_text(home.log_dir() / "tolvane-20261203-000000.log", "");
    fs::last_write_time(home.log_dir() / "tolvane-20261203-000000.log",
                        fs::file_time_type::clock::now() + std::chrono::seconds(3));
    auto lines = get_latest_logs(1000);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "line 501\n");
    EXPECT_EQ(lines.back(), "line 1500\n");

    write_text(home.log_dir() / "tolvane-20261204-000000.log", "a\nb\nc\nd\ne\nf\ng\nh\ni\nlast");
    fs::last_write_time(home.log_dir() / "tolvane-20261204-000000.log",
                        fs::file_time_type::clock::now() + std::chrono::seconds(5));
    lines = get_latest_logs(1000);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.back(), "last");
}

TEST_F(LogTest, LatestLogsReportsUndecodableFile) {
    log_manager();
    const auto file = home.log_dir() / log_name_days_ago(1);
    write_text(file, "ok\n\xff\xfe bad\n");
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(5));
    const auto lines = get_latest_logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("读取日志文件失败: ", 0), 0u);
}

TEST_F(LogTest, ThresholdFollowsTheGivenLevelOnlyWhenItChanges) {
    setup_logging(LogLevel::DEBUG);  // first request with a level: DEBUG applied and remembered
    EXPECT_EQ(log_manager().level(), LogLevel::DEBUG);

    setup_logging();  // without a level nothing happens
    EXPECT_EQ(log_manager().level(), LogLevel::DEBUG);
    setup_logging(LogLevel::ERROR);
    EXPECT_EQ(log_manager().level(), LogLevel::ERROR);

    enable_console_output();
    get_logger("t").warning("hidden %d", 1);
    get_logger("t").error("shown %d", 2);
    const auto text = current_log();
    EXPECT_EQ(text.find("hidden 1"), std::string::npos);
    EXPECT_NE(text.find("t - ERROR - shown 2"), std::string::npos);
}

TEST_F(LogTest, FirstRequestWithoutLevelThenWithOneReconfigures) {
    log_manager();
    setup_logging(LogLevel::INFO);
    EXPECT_EQ(log_manager().level(), LogLevel::INFO);
}

TEST_F(LogTest, ConsoleEchoIsInstalledOnceAndRemoved) {
    enable_console_output();
    enable_console_output();
    EXPECT_TRUE(log_manager().console_output_enabled());
    ::testing::internal::CaptureStderr();
    get_logger("c").info("once");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(err.find(" - ")), " - c - INFO - once\n");
    disable_console_output();
    ::testing::internal::CaptureStderr();
    get_logger("c").info("file only");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(current_log().find("file only"), std::string::npos);
}

TEST_F(LogTest, ApiRequestAndExceptionLines) {
    auto& lg = get_logger("api");
    log_api_request(lg, "POST", "http://h/chat", 500, 1.5, {{"error", "x"}});
    log_api_request(lg, "GET", "http://h/models", 200, 0.12, {{"model_count", "5"}, {"page", "2"}});
    log_api_request(lg, "GET", "http://h/user", 404);
    log_exception(lg, "请求失败", std::runtime_error("boom"));
    const auto text = current_log();
    EXPECT_NE(text.find("api - INFO - API请求 - POST http://h/chat - HTTP 500 (1.500s) error=x\n"), std::string::npos);
    EXPECT_NE(text.find("API请求 - GET http://h/models - HTTP 200 (0.120s) model_count=5 page=2\n"), std::string::npos);
    EXPECT_NE(text.find("API请求 - GET http://h/user - HTTP 404 \n"), std::string::npos);
    EXPECT_NE(text.find("api - ERROR - 请求失败: boom\nstd::runtime_error: boom\n"), std::string::npos);
}

TEST_F(LogTest, ElapsedSecondsAndBooleansAsTheLinesWriteThem) {
    // Seconds, not milliseconds or ticks: 1.5 s ago reads at least 1.500.
    const double elapsed = seconds_since(std::chrono::steady_clock::now() - std::chrono::milliseconds(1500));
    EXPECT_GE(elapsed, 1.5);
    get_logger("api").info("耗时: %.3fs, 有内容: %s, 为空: %s", 1.5, bool_text(true), bool_text(false));
    EXPECT_NE(current_log().find("耗时: 1.500s, 有内容: True, 为空: False\n"), std::string::npos);
}

TEST_F(LogTest, ControlCharactersAreWrittenEscaped) {
    get_logger("srv").error("%s", std::string("body \x1b]0;T\x07\x1b[2J\ttab\nnext \xc2\x9b \x7f"));
    log_exception(get_logger("srv"), "失败", std::runtime_error("a\x1b[31mb\nc"));
    const auto text = current_log();
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("srv - ERROR - body \\x1b]0;T\\x07\\x1b[2J\ttab\\x0anext \\u009b \\x7f\n"), std::string::npos)
        << text;
    // The failure's details stay on their own line.
    EXPECT_NE(text.find("失败: a\\x1b[31mb\\x0ac\nstd::runtime_error: a\\x1b[31mb\\x0ac\n"), std::string::npos) << text;
}

TEST_F(LogTest, PasswordsInUrlsNeverReachTheLog) {
    get_logger("c").info("客户端初始化成功 - URL: %s", std::string("http://admin:s3cret@10.0.0.1:8002/v1"));
    log_exception(get_logger("c"), "请求失败", std::runtime_error("连接 https://u:pw@h/x 被拒绝"));
    const auto text = current_log();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(":pw@"), std::string::npos) << text;
    EXPECT_NE(text.find("http://admin:***@10.0.0.1:8002/v1"), std::string::npos) << text;
}

TEST_F(LogTest, IdenticalWarningsAreCountedNotRepeated) {
    auto& logger = get_logger("sse");
    for (int i = 0; i < 1000; ++i) {
        logger.warning("无法解析的行: %s", std::string("garbage"));
    }
    logger.info("next");
    const auto text = current_log();
    size_t count = 0;
    for (size_t at = text.find("无法解析的行: garbage"); at != std::string::npos;
         at = text.find("无法解析的行: garbage", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << text;
    EXPECT_NE(text.find("sse - WARNING - 上一条消息重复了 999 次\n"), std::string::npos) << text;
    EXPECT_LT(text.find("上一条消息重复了 999 次"), text.find("next"));
}

// The lines of `text` that hold `needle`, and the repeats that the count
// lines give for it: "以下消息又出现了 N 次: <needle>", and with
// `with_run` (the only warning of the log) "上一条消息重复了 N 次" too.
std::pair<size_t, size_t> written_and_counted(const std::string& text, const std::string& needle, bool with_run) {
    size_t written = 0;
    size_t counted = 0;
    std::istringstream in(text);
    const std::string kind_count = "以下消息又出现了 ";
    const std::string run_count = "上一条消息重复了 ";
    for (std::string line; std::getline(in, line);) {
        const size_t kind_at = line.find(kind_count);
        const size_t run_at = line.find(run_count);
        if (line.find(needle) != std::string::npos) {
            if (kind_at == std::string::npos) {
                ++written;
            } else {
                counted += std::stoul(line.substr(kind_at + kind_count.size()));
            }
        } else if (run_at != std::string::npos && with_run) {
            counted += std::stoul(line.substr(run_at + run_count.size()));
        }
    }
    return {written, counted};
}

TEST_F(LogTest, RepeatedLinesAreCountedEvenWithOtherLinesBetween) {
    // A broken stream gives a debug line and a warning for each of its
    // lines: written each time they filled the log in a second.
    auto& client = get_logger("backend.varnel.client");
    for (int i = 0; i < 1000; ++i) {
        client.debug("收到 SSE 行: %s", std::string("data: {not json"));
        client.warning("无法解析 SSE 事件");
    }
    client.info("after");
    const fs::path file = *log_manager().current_log_file();
    testing::reset_log_manager();  // the end of the run writes the counts left
    const std::string text = read_text(file);
    for (const auto& [needle, warning] :
         {std::pair{"收到 SSE 行: data: {not json", false}, {"无法解析 SSE 事件", true}}) {
        SCOPED_TRACE(needle);
        const auto [written, counted] = written_and_counted(text, needle, warning);
        EXPECT_GE(written, 1u);
        EXPECT_LE(written, 10u) << text;  // once a second at most
        EXPECT_EQ(written + counted, 1000u) << text;
    }
    EXPECT_NE(text.find("backend.varnel.client - INFO - after\n"), std::string::npos);
    EXPECT_LT(text.size(), 8192u) << text;
}

TEST_F(LogTest, OneRunsLogFileStopsAtItsLimitWithALastLine) {
    const std::string line(1 << 20, 'x');
    auto& logger = get_logger("big");
    for (int i = 0; i < 70; ++i) {
        logger.info("%d %s", i, line);
    }
    const auto size = fs::file_size(*log_manager().current_log_file());
    EXPECT_LE(size, LogManager::kMaxLogFileSize + 4096);
    EXPECT_NE(current_log().find("日志文件已达到 64 MiB 上限，本次运行不再写入日志"), std::string::npos);
}

TEST_F(LogTest, LogFilesAndTheirDirectoryArePrivateWhateverTheUmask) {
    const mode_t old = ::umask(0);
    testing::reset_log_manager();
    fs::remove_all(home.home() / ".cache");
    get_logger("m").info("x");
    ::umask(old);
    EXPECT_EQ(test::file_mode(*log_manager().current_log_file()), 0600u);
    for (const auto& dir : {home.home() / ".cache", home.home() / ".cache/Mirrane", home.log_dir()}) {
        EXPECT_EQ(test::file_mode(dir), 0700u) << dir;
    }
}

TEST_F(LogTest, AnUnwritableLogDirectoryCostsTheLogNotTheRun) {
    const auto parent = home.log_dir().parent_path();
    fs::create_directories(parent);
    test::ReadOnlyDirectory read_only(parent);
    get_logger("unit").error("无处可写");
    EXPECT_FALSE(log_manager().current_log_file());
    EXPECT_EQ(log_manager().problem().rfind("无法写入日志目录 " + home.log_dir().string() + ": ", 0), 0u)
        << log_manager().problem();
    // Echo on standard error still works without a file.
    enable_console_output();
    get_logger("unit").info("只在屏幕上");
    disable_console_output();
    EXPECT_FALSE(fs::exists(home.log_dir()));
}

TEST_F(LogTest, AFullDiskIsToldOnceAndTheLinesBeforeStayWhole) {
    get_logger("unit").info("第一行");
    const auto before = current_log();
    std::vector<std::string> reports;
    log_manager().report = [&](const std::string& message) { reports.push_back(message); };
    {
        test::DiskFull full(before.size() + 10);
        for (int i = 0; i < 50; ++i) get_logger("unit").info("磁盘满时的第 %d 行", i);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("写入日志失败: ", 0), 0u) << reports[0];
    EXPECT_EQ(log_manager().problem(), reports[0]);
    EXPECT_EQ(current_log().substr(0, before.size()), before);
    // Space again: the log goes on.
    get_logger("unit").info("之后");
    EXPECT_NE(current_log().find(" - unit - INFO - 之后\n"), std::string::npos);
    log_manager().report = nullptr;
}

TEST_F(LogTest, MismatchedPlaceholderDoesNotThrow) {
    get_logger("fmt").info("%d items", "not a number");
    EXPECT_NE(current_log().find("fmt - INFO - "), std::string::npos);
}

}  // namespace
}  // namespace mrn::log
