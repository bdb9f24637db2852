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
