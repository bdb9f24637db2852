#include "config/manager.h"

#include "log/manager.h"
#include "support/faults.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <system_error>

namespace mrn::config {
namespace {

namespace fs = std::filesystem;

using test::file_mode;
using test::read_text;
using test::write_text;

// Each test gets its own temporary account, and the tests put files in place before they construct
// a manager, because the constructor already reads and may write them.
class ConfigManagerTest : public ::testing::Test {
protected:
    // The lines this run logged so far.
    std::string log_text() { return read_text(*log::log_manager().current_log_file()); }

    test::TempHome home;
};

TEST_F(ConfigManagerTest, FreshAccountGetsDefaultFileWithMode0600) {
    ConfigManager cm;
    // Compared with the default model's own output, so a new default field does not break this
    // test.
    EXPECT_EQ(read_text(home.user_config()), format_config_json(ConfigModel{}.to_dict()));
    EXPECT_EQ(file_mode(home.user_config()), 0600u);
    EXPECT_EQ(cm.get_backend(), Backend::MIRRANE);
    const auto log = log_text();
    EXPECT_NE(log.find("用户配置文件不存在，尝试初始化配置"), std::string::npos);
    EXPECT_NE(log.find("创建默认用户配置"), std::string::npos);
}

// The template is parsed and written out anew, not copied byte by byte: the layout changes, but
// key order and the unknown key "site" survive. The user's copy gets mode 0600, as it can hold a
// key.
TEST_F(ConfigManagerTest, TemplateIsCopiedWithUnknownKeysAndChineseUnescaped) {
    write_text(home.global_template(),
               R"({"backend": "openai", "openai": {"base_url": "http://llm", "model": "问答模型", "api_key": "k"},)"
               R"( "site": "机房一"})");
    ConfigManager cm;
    const auto text = read_text(home.user_config());
    EXPECT_EQ(text,
              "{\n    \"backend\": \"openai\",\n    \"openai\": {\n        \"base_url\": \"http://llm\",\n"
              "        \"model\": \"问答模型\",\n        \"api_key\": \"k\"\n    },\n    \"site\": \"机房一\"\n}");
    EXPECT_EQ(file_mode(home.user_config()), 0600u);
    EXPECT_EQ(cm.get_backend(), Backend::OPENAI);
    EXPECT_EQ(cm.get_model(), "问答模型");
    EXPECT_NE(log_text().find("已从全局模板复制配置到用户目录"), std::string::npos);
}

// A broken template must not keep the program from starting: the error is logged and the defaults
// are written instead.
TEST_F(ConfigManagerTest, MalformedTemplateFallsBackToDefaults) {
    write_text(home.global_template(), "{not json");
    ConfigManager cm;
    EXPECT_EQ(read_text(home.user_config()), format_config_json(ConfigModel{}.to_dict()));
    EXPECT_NE(log_text().find("复制全局配置模板失败: "), std::string::npos);
    EXPECT_NE(log_text().find("，将创建默认配置"), std::string::npos);
}

// Constructing a manager on a broken file works with defaults in memory but writes nothing, so the
// user can still repair the text by hand.
TEST_F(ConfigManagerTest, MalformedUserFileGivesDefaultsAndStaysUntouched) {
    write_text(home.user_config(), "{broken");
    ConfigManager cm;
    EXPECT_EQ(cm.get_backend(), Backend::MIRRANE);
    EXPECT_EQ(read_text(home.user_config()), "{broken");
}

TEST_F(ConfigManagerTest, SettersSaveWholeFileAndTwoSavesAreIdentical) {
    ConfigManager cm;
    cm.set_backend(Backend::OPENAI);
    cm.set_base_url("http://x/v1");
    cm.set_model("m");
    cm.set_api_key("sk-1");
    cm.set_mirrane_url("https://fw");
    cm.set_mirrane_key("tok");
    cm.set_default_app("app-1");
    cm.set_log_level(LogLevel::WARNING);
    const auto first = read_text(home.user_config());
    // Setting the same value again must give the same bytes, so the output may not depend on
    // anything but the values.
    cm.set_log_level(LogLevel::WARNING);
    EXPECT_EQ(read_text(home.user_config()), first);
    EXPECT_EQ(file_mode(home.user_config()), 0600u);

    // A second manager reads from disk, which shows that the values reached the file and not just
    // the first object's memory.
    ConfigManager again;
    EXPECT_EQ(again.data.to_dict(), cm.data.to_dict());
    EXPECT_EQ(again.get_default_app(), "app-1");
    EXPECT_EQ(again.get_log_level(), LogLevel::WARNING);
}

TEST_F(ConfigManagerTest, SaveLeavesNoTemporaryFilesBehind) {
    ConfigManager cm;
    cm.set_model("a");
    cm.set_model("b");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.user_config().parent_path())) {
        ++entries;
    }
    // The one entry is the config file itself, after the first save by the constructor and two
    // more by the setters.
    EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigManagerTest, SaveFailureReachesTheCallerAndKeepsTheFile) {
    ConfigManager cm;
    const auto before = read_text(home.user_config());
    // A directory where the temporary file should go makes every save fail,
    // also for root.
    std::filesystem::remove(home.user_config());
    // The config path itself becomes a directory, which a save cannot replace with a file.
    std::filesystem::create_directories(home.user_config());
    EXPECT_THROW(cm.set_model("x"), std::exception);
    // remove() deletes a directory only if it is empty, so this line would throw if the failed
    // save had left something inside.
    std::filesystem::remove(home.user_config());
    write_text(home.user_config(), before);
    const auto dir = home.user_config().parent_path();
    // The second failure: the parent directory is moved away and a plain file takes its name, so
    // nothing can be created below it.
    std::filesystem::rename(dir, home.root() / "moved");
    write_text(dir, "not a directory");
    EXPECT_THROW(cm.set_model("y"), std::exception);
}

TEST_F(ConfigManagerTest, AFullDiskOrAReadOnlyDirectoryKeepsTheFileAndTheRecord) {
    ConfigManager cm;
    cm.set_model("before");
    const auto before = read_text(home.user_config());
    const auto dir = home.user_config().parent_path();
    // Counts the directory's entries. Comparing the count before and after a failed save shows
    // whether a temporary file stayed behind.
    auto entries = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };
    const auto files = entries();
    struct Case {
        const char* name;
        // Starts the fault when called. The shared_ptr<void> remembers how to destroy the real
        // object, so two unrelated fault types fit one field, and the fault ends when the pointer
        // goes.
        std::function<std::shared_ptr<void>()> fault;
        std::string message;  // what the failure says, before the system's reason
    };
    const std::vector<Case> cases = {
        {"disk full", [&] { return std::make_shared<test::DiskFull>(before.size() / 2); }, "无法写入 "},
        {"read-only directory", [&] { return std::make_shared<test::ReadOnlyDirectory>(dir); },
         "无法在 " + dir.string() + " 中创建临时文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Lives until the end of this inner block, so the fault is over before the checks
            // below read the file and list the directory.
            const auto fault = c.fault();
            try {
                cm.set_model("after");
                ADD_FAILURE() << "the save went through";
            } catch (const std::system_error& e) {
                // The message has to start with the manager's own words, path included where
                // given; the system's reason follows.
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            }
        }
        EXPECT_EQ(read_text(home.user_config()), before);
        // The value in memory must go back too. Otherwise the program would show "after" while the
        // file says "before", and the next save of another setting would write it unasked.
        EXPECT_EQ(cm.get_model(), "before");
        EXPECT_EQ(entries(), files) << "a temporary file was left behind";
    }
    // The fault gone, the next save goes through.
    cm.set_model("after");
    // Asks a new manager, so the value comes from the file.
    EXPECT_EQ(ConfigManager().get_model(), "after");
}

TEST_F(ConfigManagerTest, UpdateWritesEverythingOnceOrNothing) {
    ConfigManager cm;
    // The callback changes several fields and one write follows, so the file does not pass through
    // a state with the new backend but the old address.
    cm.update([](ConfigModel& m) {
        m.backend = Backend::OPENAI;
        m.openai.base_url = "http://h/v1";
        m.openai.api_key = "sk-1";
        m.openai.model = "m";
    });
    const auto stored = nlohmann::json::parse(read_text(home.user_config()));
    EXPECT_EQ(stored["backend"], "openai");
    EXPECT_EQ(stored["openai"]["base_url"], "http://h/v1");
    EXPECT_EQ(stored["openai"]["model"], "m");

    // A failed write changes neither the file nor the record.
    const auto before = read_text(home.user_config());
    const auto dir = home.user_config().parent_path();
    std::filesystem::rename(dir, home.root() / "moved");
    write_text(dir, "not a directory");
    // Two fields change inside the callback before the write fails; both must read as before
    // afterwards.
    EXPECT_THROW(cm.update([](ConfigModel& m) {
        m.openai.base_url = "http://other/v1";
        m.openai.model = "other";
    }),
                 std::exception);
    EXPECT_EQ(cm.get_base_url(), "http://h/v1");
    EXPECT_EQ(cm.get_model(), "m");
    std::filesystem::remove(dir);
    // Puts the real directory back, so the original file can be read at its usual path again.
    std::filesystem::rename(home.root() / "moved", dir);
    EXPECT_EQ(read_text(home.user_config()), before);
}

TEST_F(ConfigManagerTest, ValidateInsertsBackendMirraneIntoFileWithoutBackend) {
    write_text(
        home.user_config(),
        R"({"openai": {"base_url": "u", "model": "m", "api_key": "k"}, "mirrane": {"api_key": "t"}, "extra": 5})");
    ConfigManager cm;
    EXPECT_EQ(cm.get_backend(), Backend::OPENAI);
    EXPECT_TRUE(cm.validate_and_update_config());
    EXPECT_EQ(cm.get_backend(), Backend::MIRRANE);
    const auto text = read_text(home.user_config());
    EXPECT_EQ(text.rfind("{\n    \"backend\": \"mirrane\",\n    \"openai\": {\n        \"base_url\": \"u\"", 0), 0u)
        << text;
    const auto log = log_text();
    EXPECT_NE(log.find("添加缺失字段: backend = mirrane"), std::string::npos);
    EXPECT_NE(log.find("添加缺失字段: mirrane.base_url = http://127.0.0.1:8002\n"), std::string::npos) << log;
    EXPECT_NE(log.find("添加缺失字段: mirrane.default_app = \n"), std::string::npos) << log;
    EXPECT_EQ(log.find("添加缺失字段: openai"), std::string::npos) << log;
    EXPECT_EQ(cm.get_mirrane_key(), "t");
    EXPECT_NE(log.find("配置文件已更新并保存"), std::string::npos);
}

// Validation returns false and does not write, which is why the unknown key survives it. A setter
// writes just what the model knows, so "extra" is gone after the next one.
TEST_F(ConfigManagerTest, ValidateKeepsCompleteFileWithExtraKeyUntilNextSetter) {
    auto complete = ConfigModel{}.to_dict();
    complete["extra"] = "keep";
    write_text(home.user_config(), format_config_json(complete));
    ConfigManager cm;
    EXPECT_FALSE(cm.validate_and_update_config());
    EXPECT_NE(read_text(home.user_config()).find("\"extra\": \"keep\""), std::string::npos);
    EXPECT_NE(log_text().find("配置文件完整，无需更新"), std::string::npos);
    cm.set_model("m");
    EXPECT_EQ(read_text(home.user_config()).find("extra"), std::string::npos);
}

// The 3 under "backend" counts as missing when read, which gives openai as for a file without that
// key. The valid base_url "x" stays, and the absent default_app is added as an empty string.
TEST_F(ConfigManagerTest, ValidateNeverReplacesPresentValuesOfWrongType) {
    write_text(home.user_config(), R"({"backend": 3, "openai": "text", "mirrane": {"base_url": "x"}})");
    ConfigManager cm;
    EXPECT_TRUE(cm.validate_and_update_config());
    const auto saved = Json::parse(read_text(home.user_config()));
    // The merge keeps the present values of the wrong type, and reading the
    // merged mapping treats them as missing.
    EXPECT_EQ(saved["backend"], "openai");
    EXPECT_EQ(saved["mirrane"]["base_url"], "x");
    EXPECT_EQ(saved["mirrane"]["default_app"], "");
}

// "[1, 2]" is valid JSON but no object and is reset in the same way as broken text. The log is
// checked once after the loop, not per content.
TEST_F(ConfigManagerTest, ValidateResetsMalformedOrNonObjectFile) {
    for (const char* content : {"{oops", "[1, 2]"}) {
        write_text(home.user_config(), content);
        ConfigManager cm;
        EXPECT_TRUE(cm.validate_and_update_config());
        EXPECT_EQ(read_text(home.user_config()), format_config_json(ConfigModel{}.to_dict())) << content;
    }
    EXPECT_NE(log_text().find("配置文件格式错误，将重置为默认配置"), std::string::npos);
}

TEST_F(ConfigManagerTest, ValidateCreatesMissingUserFile) {
    ConfigManager cm;
    // The constructor has just created the file, so it is removed to make validation find none.
    std::filesystem::remove(home.user_config());
    EXPECT_TRUE(cm.validate_and_update_config());
    EXPECT_TRUE(std::filesystem::exists(home.user_config()));
}

// A deployment manager starts from defaults and does not touch the user's file, neither when
// created nor when it saves the template.
TEST_F(ConfigManagerTest, DeploymentManagerUsesTemplateOnly) {
    auto dm = ConfigManager::create_deployment_manager();
    EXPECT_EQ(dm.get_backend(), Backend::MIRRANE);
    EXPECT_EQ(dm.get_mirrane_url(), "http://127.0.0.1:8002");
    EXPECT_FALSE(std::filesystem::exists(home.user_config()));

    dm.set_mirrane_url("http://fw:8002");
    dm.set_backend(Backend::MIRRANE);
    EXPECT_TRUE(dm.create_global_template());
    // The template is readable by everyone, as other accounts copy from it, in contrast to the
    // 0600 of a user's own file.
    EXPECT_EQ(file_mode(home.global_template()), 0644u);
    EXPECT_NE(log_text().find("全局配置模板已创建: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.user_config()));

    // The first manager of a user without a config copies the template, which is how the address
    // set above arrives here.
    ConfigManager user;
    EXPECT_EQ(user.get_mirrane_url(), "http://fw:8002");
}

// Unlike the setters, which throw, this reports failure by returning false; the reason goes to the
// log.
TEST_F(ConfigManagerTest, CreateGlobalTemplateReportsFailure) {
    // A file where the directory should be: fails for root as well.
    write_text(home.system_root() / "etc/Mirrane", "x");
    auto dm = ConfigManager::create_deployment_manager();
    EXPECT_FALSE(dm.create_global_template());
    EXPECT_NE(log_text().find("ERROR - 创建全局配置模板失败"), std::string::npos);
}

TEST_F(ConfigManagerTest, WhatIsNoRegularFileIsRefusedAndNeverReplaced) {
    const fs::path path = home.user_config();
    fs::create_directories(path.parent_path());
    const fs::path fifo = home.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The config path is a link to the FIFO, so the check has to look at what the link leads to.
    fs::create_symlink(fifo, path);
    std::vector<std::string> reports;
    {
        ConfigManager manager;  // a FIFO would block an open: it is never opened
        EXPECT_EQ(manager.get_backend(), Backend::MIRRANE);
        manager.report = [&](const std::string& m) { reports.push_back(m); };
        // The setter throws instead of replacing the link with a regular file; the two checks
        // below confirm that link and FIFO are still there.
        EXPECT_THROW(manager.set_model("m"), std::runtime_error);
    }
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_TRUE(fs::is_fifo(fifo));

    fs::remove(path);
    // 5 << 20 is 5 * 1048576 = 5242880 blanks, more than the size the manager accepts.
    test::write_text(path, std::string(5 << 20, ' '));
    // Starts before the manager is built, because the message is printed during construction.
    testing::internal::CaptureStderr();
    ConfigManager big;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("配置文件过大"), std::string::npos);
    // A file that is too large is refused, not reset to defaults as a malformed one would be, so
    // its content stays as it was.
    EXPECT_THROW(big.validate_and_update_config(), std::runtime_error);
    EXPECT_EQ(fs::file_size(path), size_t{5} << 20);
}

// Saving has to write to the link's target. Renaming a new file onto the link itself would replace
// the link and leave the target with the old "m1".
TEST_F(ConfigManagerTest, ALinkToARegularFileIsFollowedForReadingAndSaving) {
    const fs::path real = home.root() / "dotfiles/tolvane.json";
    test::write_text(real, R"({"backend": "openai", "openai": {"model": "m1"}})");
    fs::create_directories(home.user_config().parent_path());
    fs::create_symlink(real, home.user_config());
    ConfigManager manager;
    EXPECT_EQ(manager.get_model(), "m1");
    manager.set_model("m2");
    EXPECT_TRUE(fs::is_symlink(home.user_config()));
    EXPECT_NE(test::read_text(real).find("\"m2\""), std::string::npos);
}

TEST_F(ConfigManagerTest, AMalformedFileIsKeptAsACopyBeforeItIsReplaced) {
    // The comma before the missing closing brace makes this unreadable, so the stored key would be
    // lost if the file were simply overwritten.
    const std::string broken = R"({"backend": "openai", "openai": {"api_key": "sk-mine",})";
    test::write_text(home.user_config(), broken);
    ConfigManager manager;
    std::vector<std::string> reports;
    manager.report = [&](const std::string& m) { reports.push_back(m); };
    // The first save is the moment the broken file gets replaced, and so the moment the copy is
    // made and reported.
    manager.set_model("m");
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(home.user_config().parent_path())) {
        // Matches the beginning of the name, as the part after "broken-" varies.
        if (e.path().filename().string().rfind("tolvane.json.broken-", 0) == 0) copies.push_back(e.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_text(copies[0]), broken);
    // The copy may hold the user's key, so it gets the same narrow mode as the config file.
    EXPECT_EQ(test::file_mode(copies[0]), 0600u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "配置文件无法解析，原文件已备份到 " + copies[0].string());
    // Once replaced, no further copies.
    manager.set_model("m2");
    // Two entries: the config file and the one copy. The second save found a readable file and had
    // nothing to keep.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.user_config().parent_path()), fs::directory_iterator{}), 2);
}

// Without a copy of the malformed file it is not replaced either.
TEST_F(ConfigManagerTest, AMalformedFileWhoseCopyFailsIsNotReplaced) {
    const std::string broken = "{\"backend\": \"openai\", \"notes\": \"" + std::string(64 * 1024, 'n') + "\",";
    test::write_text(home.user_config(), broken);
    ConfigManager manager;
    manager.report = [](const std::string&) {};
    {
        // Room for the new file, not for the copy.
        test::DiskFull full(16 * 1024);
        EXPECT_THROW(manager.set_model("m"), std::runtime_error);
    }
    EXPECT_EQ(test::read_text(home.user_config()), broken);
    EXPECT_NE(log_text().find("无法备份无法解析的配置文件"), std::string::npos);
    manager.set_model("m");
    EXPECT_EQ(ConfigManager().get_model(), "m");
}

// A file this account may not read (left to root by a sudo run, say) is
// reported, and no save replaces it with the defaults held instead.
TEST_F(ConfigManagerTest, AFileThatCannotBeReadIsReportedAndNeverReplaced) {
    const std::string mine = R"({"backend": "openai", "openai": {"api_key": "sk-mine", "model": "m1"}})";
    test::write_text(home.user_config(), mine);
    {
        test::RestrictedMode unreadable(home.user_config(), 0);
        std::vector<std::string> reports;
        testing::internal::CaptureStderr();
        ConfigManager manager;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("无法打开 " + home.user_config().string()), std::string::npos) << err;
        EXPECT_NE(err.find("，已改用默认配置"), std::string::npos) << err;
        EXPECT_EQ(manager.get_backend(), Backend::MIRRANE);
        try {
            manager.set_log_level(LogLevel::INFO);
            ADD_FAILURE() << "the file was replaced";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("配置文件无法读取，未保存以免覆盖其内容: 无法打开 ", 0), 0u)
                << e.what();
        }
        EXPECT_THROW(manager.validate_and_update_config(), std::system_error);
    }
    EXPECT_EQ(test::read_text(home.user_config()), mine);
}

// An account that may not look into the template's directory starts with
// the defaults; the deployment writes that directory for every account.
TEST_F(ConfigManagerTest, ATemplateDirectoryWithoutRightsCountsAsNoTemplate) {
    const fs::path dir = home.system_root() / "etc/Mirrane";
    const mode_t old_mask = ::umask(077);
    auto deployment = ConfigManager::create_deployment_manager();
    const bool created = deployment.create_global_template();
    ::umask(old_mask);
    ASSERT_TRUE(created);
    EXPECT_EQ(file_mode(dir), 0755u);
    EXPECT_EQ(file_mode(dir / "tolvane-template.json"), 0644u);

    test::RestrictedMode closed(dir, 0);
    ConfigManager manager;
    EXPECT_TRUE(fs::exists(home.user_config()));
    EXPECT_EQ(manager.get_backend(), Backend::MIRRANE);
    EXPECT_NE(log_text().find("无法访问全局配置模板"), std::string::npos);
}

TEST_F(ConfigManagerTest, AMalformedFileNeverPutsItsKeyIntoTheLog) {
    // The JSON parser's message quotes the string it was reading.
    struct Case {
        const char* name;
        bool as_template;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no closing quote", false, R"({"openai": {"api_key": "sk-LEAK)"},
        {"a line break in the key", false, "{\"openai\": {\"api_key\": \"sk-LEAK\n\"}}"},
        {"a bad escape", false, R"({"openai": {"api_key": "sk-LEAK\q"}})"},
        {"the template", true, R"({"mirrane": {"api_key": "sk-LEAK)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(c.as_template ? home.global_template() : home.user_config(), c.text);
        ConfigManager manager;
        if (!c.as_template) manager.validate_and_update_config();
        const std::string log = log_text();
        EXPECT_NE(log.find(c.as_template ? "复制全局配置模板失败" : "配置文件格式错误，将重置为默认配置"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("sk-LEAK"), std::string::npos) << log;
        fs::remove(home.user_config());
        fs::remove(home.global_template());
    }
}

}  // namespace
}  // namespace mrn::config
