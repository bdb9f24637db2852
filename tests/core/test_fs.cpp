// SPDX-License-Identifier: Apache-2.0
// Files: the last lines read from the end, an existing file replaced with
// its mode kept.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.h"
#include "support/temp_home.h"

namespace mrn::core {
namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

TEST(Files, LastLinesAcrossReadChunksWithAndWithoutAFinalLineFeed) {
    test::TempHome home;
    const auto path = home.root() / "log";
    std::string text;
    for (int i = 1; i <= 200000; ++i) {  // about 2.3 MiB: several chunks
        text += "line " + std::to_string(i) + "\n";
    }
    test::write_text(path, text);
    const auto last = read_last_lines(path, 1000, 100);
    ASSERT_EQ(last.size(), 1000u);
    EXPECT_EQ(last.front(), "line 199001\n");
    EXPECT_EQ(last.back(), "line 200000\n");
    EXPECT_EQ(joined(last), text.substr(text.find("line 199001\n")));
    test::write_text(path, text + "tail");
    EXPECT_EQ(read_last_lines(path, 2, 100), (std::vector<std::string>{"line 200000\n", "tail"}));
    EXPECT_EQ(joined(read_last_lines(path, 1000000, 100)), text + "tail");
    test::write_text(path, "");
    EXPECT_TRUE(read_last_lines(path, 5, 100).empty());
    test::write_text(path, "\n\na\n");
    EXPECT_EQ(read_last_lines(path, 5, 100), (std::vector<std::string>{"\n", "\n", "a\n"}));
    EXPECT_TRUE(read_last_lines(path, 0, 100).empty());
    EXPECT_THROW(read_last_lines(home.root() / "missing", 5, 100), std::system_error);
}

TEST(Files, LastLinesCutEachLongLineToItsStart) {
    test::TempHome home;
    const auto path = home.root() / "log";
    // A line across chunks, one of exactly the bound, one cut inside a
    // UTF-8 character, a short one.
    const std::string longest = "start " + std::string(3u << 20, 'x') + " end";
    test::write_text(path, longest + "\n" + std::string(10, 'y') + "\n" + "中文中文\n" + "ok");
    const auto lines = read_last_lines(path, 10, 10);
    EXPECT_EQ(lines, (std::vector<std::string>{"start xxxx…\n", std::string(10, 'y') + "\n", "中文中…\n", "ok"}));
}

TEST(Files, LastLinesOfAHugeFileWithoutALineFeedCostOneCutLine) {
    // The reading was quadratic and kept everything read: a sparse file of
    // 1 GiB (no disk) without a line feed. Measured in a child of its own:
    // its peak memory may grow by little more than the bound.
    test::TempHome home;
    const auto path = home.root() / "huge.log";
    test::write_text(path, "");
    std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto lines = read_last_lines(path, 1000, 16 * 1024);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const bool one_cut_line = lines.size() == 1 && lines[0] == std::string(16 * 1024, '\0') + "…";
        const long grown_kib = after.ru_maxrss - before.ru_maxrss;
        ::_exit(!one_cut_line ? 2 : grown_kib > 64 * 1024 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "not one line cut to the bound";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the peak memory grew by more than 64 MiB";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Files, RewriteKeepsTheModeAndRefusesAMissingFile) {
    test::TempHome home;
    const auto path = home.root() / "conf";
    test::write_text(path, "old");
    // Set explicitly, so that a replacement left with its own creation mode would show.
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    rewrite_file_atomic(path, "new");
    EXPECT_EQ(test::read_text(path), "new");
    EXPECT_EQ(test::file_mode(path), 0640u);
    // The refusal must also leave nothing behind under the missing name.
    EXPECT_THROW(rewrite_file_atomic(home.root() / "missing", "x"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(home.root() / "missing"));
}

TEST(Files, ReadingARegularFileRefusesEverythingElseAtOnce) {
    test::TempHome home;
    namespace fs = std::filesystem;
    const auto dir = home.root();
    test::write_text(dir / "small", "abc");
    test::write_text(dir / "exact", std::string(64, 'x'));
    test::write_text(dir / "big", std::string(65, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it would wait for a writer
    fs::create_symlink("/dev/zero", dir / "zero");         // would be read until memory runs out
    fs::create_symlink(dir / "small", dir / "link");
    fs::create_directory(dir / "dir");
    const struct {
        const char* name;
        bool follow;
        const char* read;    // what is read, or nullptr
        const char* reason;  // the start of UnsuitableFile's message
    } cases[] = {
        {"small", true, "abc", nullptr},
        {"exact", true, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", nullptr},
        {"big", true, nullptr, "大小超过 64 字节: "},
        {"fifo", true, nullptr, "不是普通文件: "},
        {"zero", true, nullptr, "不是普通文件: "},
        {"dir", true, nullptr, "不是普通文件: "},
        {"link", true, "abc", nullptr},
        {"link", false, nullptr, "是符号链接: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow ? "" : " (no links)"));
        const auto path = dir / c.name;
        try {
            const std::string text = read_regular_file(path, 64, c.follow);
            EXPECT_TRUE(c.read && text == c.read) << text;
        } catch (const UnsuitableFile& e) {
            ASSERT_TRUE(c.reason) << e.what();
            EXPECT_EQ(std::string(e.what()), c.reason + path.string());
        }
    }
    EXPECT_THROW(read_regular_file(dir / "missing", 64), std::system_error);
    // A limit in whole MiB is named so.
    test::write_text(dir / "big", std::string(2 * 1024 * 1024 + 1, 'x'));
    try {
        read_regular_file(dir / "big", 2 * 1024 * 1024);
        ADD_FAILURE() << "read a file over the limit";
    } catch (const UnsuitableFile& e) {
        EXPECT_EQ(std::string(e.what()), "大小超过 2 MiB: " + (dir / "big").string());
    }
}

// Directories made with mode 0700 whatever the umask; what already stands
// at a path keeps its mode, and a file there is an error, not a directory
// whose mode is set.
TEST(Files, PrivateDirectoriesAreMadeWithMode0700AndLeaveWhatIsThereAlone) {
    test::TempHome home;
    const auto made = home.root() / "a/b/c";
    const mode_t old_mask = ::umask(0);
    create_private_directories(made);
    ::umask(old_mask);
    EXPECT_EQ(test::file_mode(home.root() / "a"), 0700u);
    EXPECT_EQ(test::file_mode(made), 0700u);

    const auto shared = home.root() / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(0755));
    create_private_directories(shared / "mine");
    EXPECT_EQ(test::file_mode(shared), 0755u);
    EXPECT_EQ(test::file_mode(shared / "mine"), 0700u);

    const auto file = home.root() / "notes.txt";
    test::write_text(file, "x");
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    const auto link = home.root() / "link";
    std::filesystem::create_symlink(file, link);
    for (const auto& path : {file, link}) {
        try {
            create_private_directories(path);
            ADD_FAILURE() << path << " was taken for a directory";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOTDIR) << path;
        }
        EXPECT_THROW(create_private_directories(path / "sub"), std::system_error) << path;
    }
    EXPECT_EQ(test::file_mode(file), 0644u);
}

}  // namespace
}  // namespace mrn::core
