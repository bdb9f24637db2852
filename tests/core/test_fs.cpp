// Files: the last lines read from the end, an existing file replaced with
// its mode kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/fs.h"
#include "support/temp_home.h"

namespace mrn::core {
namespace {

TEST(Files, LastLinesAcrossReadChunksWithAndWithoutAFinalLineFeed) {
    test::TempHome home;
    const auto path = home.root() / "log";
    std::string text;
    for (int i = 1; i <= 30000; ++i) {  // about 300 KiB: several chunks
        text += "line " + std::to_string(i) + "\n";
    }
    test::write_text(path, text);
    const std::string last = read_last_lines(path, 1000);
    EXPECT_EQ(last.substr(0, 11), "line 29001\n");
    EXPECT_EQ(last.size(), text.size() - text.find("line 29001\n"));
    test::write_text(path, text + "tail");
    EXPECT_EQ(read_last_lines(path, 2), "line 30000\ntail");
    EXPECT_EQ(read_last_lines(path, 100000), text + "tail");
    test::write_text(path, "");
    EXPECT_EQ(read_last_lines(path, 5), "");
    EXPECT_THROW(read_last_lines(home.root() / "missing", 5), std::system_error);
}

TEST(Files, RewriteKeepsTheModeAndRefusesAMissingFile) {
    test::TempHome home;
    const auto path = home.root() / "conf";
    test::write_text(path, "old");
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    rewrite_file_atomic(path, "new");
    EXPECT_EQ(test::read_text(path), "new");
    EXPECT_EQ(test::file_mode(path), 0640u);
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
