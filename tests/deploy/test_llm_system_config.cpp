// SPDX-License-Identifier: Apache-2.0
// The LLM settings of an installed framework: loading with its precedence
// rules, saving both files, restarting both services, the prerequisites.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "deploy/llm_system_config.h"
#include "deploy_fixture.h"
#include "log/manager.h"

namespace mrn::deploy::testing {
namespace {

using namespace std::chrono_literals;

// The paths come from the class under test, so the tests write just the files that it reads and
// saves.
class LLMSystemConfigTest : public DeployTest {
protected:
    fs::path toml() const { return LLMSystemConfig::FRAMEWORK_CONFIG_PATH(); }
    fs::path env() const { return LLMSystemConfig::RAG_ENV_PATH(); }
};

// Each case writes the two files afresh, loads them and compares the result with the expected
// settings. A field that no source sets has to come out at its default, such as 8192 tokens or
// temperature 0.7.
TEST_F(LLMSystemConfigTest, LoadingFollowsThePrecedenceOfTheFiles) {
    struct Case {
        const char* name;
        const char* env;  // null: no environment file
        const char* toml;
        LLMConfig llm;
        EmbeddingConfig embedding;
    };
    // Tables are merged key by key, but the environment file is all or nothing. In the second case
    // endpoint and max_tokens come from [function_call], model from [llm] and the temperature from
    // the default. In the fourth, [llm] has just an endpoint, yet the env file's model and its 64
    // tokens are ignored. The embedding case works the same way: the table is present, so the type
    // is the default openai and not sorvat.
    const Case cases[] = {
        {"llm table only",
         nullptr,
         "[llm]\nendpoint = \"http://a/v1\"\nkey = \"k\"\nmodel = \"m\"\nmax_tokens = 100\ntemperature = 0.2\n",
         {"http://a/v1", "k", "m", 100, 0.2},
         {}},
        {"function_call wins where it has keys",
         nullptr,
         "[llm]\nendpoint = \"http://a/v1\"\nmodel = \"m\"\n[function_call]\nendpoint = \"http://f/v1\"\nmax_tokens = "
         "5\n",
         {"http://f/v1", "", "m", 5, 0.7},
         {}},
        {"env fills what no table names",
         "MODEL_NAME=env-m\nOPENAI_API_BASE = http://e/v1\nTEMPERATURE=1.5\n",
         "[other]\nx = 1\n",
         {"http://e/v1", "", "env-m", 8192, 1.5},
         {}},
        {"a present llm table overrides env even for keys it lacks",
         "MODEL_NAME=env-m\nMAX_TOKENS=64\n",
         "[llm]\nendpoint = \"http://a/v1\"\n",
         {"http://a/v1", "", "", 8192, 0.7},
         {}},
        {"unparsable env numbers keep the defaults",
         "MAX_TOKENS=lots\nTEMPERATURE=warm\n# MODEL_NAME=x\nnoise\n",
         "",
         {"", "", "", 8192, 0.7},
         {}},
        {"embedding table with defaults",
         "EMBEDDING_TYPE=sorvat\n",
         "[embedding]\nendpoint = \"http://b/v1\"\n",
         {"", "", "", 8192, 0.7},
         {"openai", "http://b/v1", "", ""}},
        {"integer temperature", nullptr, "[llm]\ntemperature = 1\n", {"", "", "", 8192, 1.0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, or a case without an environment file would load the
        // old one. Removing a file that isn't there is no error.
        fs::remove(env());
        if (c.env) {
            mrn::test::write_text(env(), c.env);
        }
        mrn::test::write_text(toml(), c.toml);
        const LLMSystemConfig loaded = LLMSystemConfig::load_current_config();
        EXPECT_EQ(loaded.llm.endpoint, c.llm.endpoint);
        EXPECT_EQ(loaded.llm.api_key, c.llm.api_key);
        EXPECT_EQ(loaded.llm.model, c.llm.model);
        EXPECT_EQ(loaded.llm.max_tokens, c.llm.max_tokens);
        EXPECT_DOUBLE_EQ(loaded.llm.temperature, c.llm.temperature);
        EXPECT_EQ(loaded.embedding.type, c.embedding.type);
        EXPECT_EQ(loaded.embedding.endpoint, c.embedding.endpoint);
        // None of the cases names a backend, so the default type is expected throughout.
        EXPECT_EQ(loaded.detected_function_call_type, "function_call");
    }
}

// A missing file has an exception type of its own, so callers can tell "not deployed" from "badly
// written". Broken syntax, a value of the wrong type and broken UTF-8 are all reported as
// invalid_argument.
TEST_F(LLMSystemConfigTest, LoadFailuresSayWhat) {
    EXPECT_THROW(LLMSystemConfig::load_current_config(), ConfigFileMissing);
    mrn::test::write_text(toml(), "[llm\nendpoint = ");
    EXPECT_THROW(LLMSystemConfig::load_current_config(), std::invalid_argument);
    mrn::test::write_text(toml(), "[llm]\nmax_tokens = \"many\"\n");
    EXPECT_THROW(LLMSystemConfig::load_current_config(), std::invalid_argument);
    mrn::test::write_text(toml(), "[llm]\nkey = 'k\xd3'\n");
    // Caught by hand because the message itself is checked; without ADD_FAILURE a load that
    // succeeds would pass unnoticed.
    try {
        LLMSystemConfig::load_current_config();
        ADD_FAILURE() << "no error for broken UTF-8";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "TOML 格式错误: " + toml().string() + " 第 2 行不是有效的 UTF-8 文本");
    }
    // The parser's message names the line, but quotes none of it: it is
    // shown and logged, and the line may hold a key.
    mrn::test::write_text(toml(), "[llm]\nkey = \"sk-LEAK\" x\n");
    try {
        LLMSystemConfig::load_current_config();
        ADD_FAILURE() << "no error for a broken line";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        // The line number in the margin is still there, so the user can find the place without
        // seeing its content.
        EXPECT_NE(what.find(" 2 |"), std::string::npos) << what;
        EXPECT_EQ(what.find("sk-LEAK"), std::string::npos) << what;
    }
    EXPECT_EQ(mrn::test::read_text(*log::log_manager().current_log_file()).find("sk-LEAK"), std::string::npos);
}

// Saving edits the files and doesn't regenerate them: comments, foreign tables, foreign keys and
// the file mode have to survive. Loading again then shows that what was written is read back with
// the same meaning.
TEST_F(LLMSystemConfigTest, SavingRewritesBothFilesAndKeepsTheRest) {
    mrn::test::write_text(
        toml(), "# 框架配置\n[fastapi]\ndomain = \"x\"\n\n[llm]\n# 模型地址\nendpoint = \"old\"\nkey = \"k\"\n");
    // The comment begins with the name of a real key. It must stay a comment, and the line below
    // it must be the one that changes.
    mrn::test::write_text(env(), "# MODEL_NAME is the chat model\nMODEL_NAME=old\nOTHER = 1\nOPENAI_API_BASE = old\n");
    ::chmod(toml().c_str(), 0640);
    LLMSystemConfig config = LLMSystemConfig::load_current_config();
    config.llm = {"http://new/v1", "sk-2", "new-m", 4096, 1.0, 300};
    config.embedding = {"openai", "http://emb/v1", "", "bge"};
    config.detected_function_call_type = "vllm";
    config.save_config();

    const std::string t = mrn::test::read_text(toml());
    EXPECT_NE(t.find("# 框架配置"), std::string::npos) << t;
    EXPECT_NE(t.find("# 模型地址"), std::string::npos) << t;
    EXPECT_LT(t.find("[fastapi]"), t.find("[llm]"));
    // The mode was set to 0640 before the save, so replacing the file with one of default
    // permissions would show here.
    EXPECT_EQ(mrn::test::file_mode(toml()), 0640u);
    const LLMSystemConfig again = LLMSystemConfig::load_current_config();
    EXPECT_EQ(again.llm.endpoint, "http://new/v1");
    EXPECT_EQ(again.llm.api_key, "sk-2");
    EXPECT_EQ(again.llm.max_tokens, 4096);
    EXPECT_EQ(again.embedding.model, "bge");
    EXPECT_NE(t.find("backend = \"vllm\""), std::string::npos) << t;
    EXPECT_NE(t.find("[function_call]"), std::string::npos);
    EXPECT_NE(t.find("api_key = \"sk-2\""), std::string::npos);

    // Known keys change in place and take the form "KEY = value"; those that were missing follow
    // at the end. OTHER keeps its line. An empty value is still written, which leaves a space
    // after the equals sign, and the temperature keeps its decimal as 1.0.
    EXPECT_EQ(mrn::test::read_text(env()),
              "# MODEL_NAME is the chat model\n"
              "MODEL_NAME = new-m\n"
              "OTHER = 1\n"
              "OPENAI_API_BASE = http://new/v1\n"
              "OPENAI_API_KEY = sk-2\n"
              "MAX_TOKENS = 4096\n"
              "TEMPERATURE = 1.0\n"
              "EMBEDDING_TYPE = openai\n"
              "EMBEDDING_ENDPOINT = http://emb/v1\n"
              "EMBEDDING_API_KEY = \n"
              "EMBEDDING_MODEL_NAME = bge\n");
}

// The environment file holds one setting per line, so a line break inside a value would turn its
// rest into a setting of its own. The check comes before the first write, which is why the TOML
// file is unchanged. A missing TOML file is likewise reported and not created.
TEST_F(LLMSystemConfigTest, ALineBreakOrAMissingFileWritesNothing) {
    const std::string before = "[llm]\nendpoint = \"a\"\n";
    mrn::test::write_text(toml(), before);
    LLMSystemConfig config = LLMSystemConfig::load_current_config();
    config.llm.api_key = "sk-x\nX_INJECTED = yes";
    EXPECT_THROW(config.save_config(), std::invalid_argument);
    EXPECT_EQ(mrn::test::read_text(toml()), before);
    fs::remove(toml());
    config.llm.api_key = "k";
    EXPECT_THROW(config.save_config(), ConfigFileMissing);
    EXPECT_FALSE(fs::exists(toml()));
}

TEST_F(LLMSystemConfigTest, RestartTriesBothServicesAndSaysWhyOneFailed) {
    // The restart uses the systemctl below the test's system root, not the one on PATH, so the
    // fake is copied there. Removing that copy at the end makes starting the program itself fail.
    fs::create_directories(sys("/usr/bin"));
    fs::copy_file(MRN_FAKES_BIN "/systemctl", sys("/usr/bin/systemctl"));
    auto [ok, errors] = run(LLMSystemConfig::restart_services());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(contains(calls(), "systemctl restart mrn-runtime"));
    EXPECT_TRUE(contains(calls(), "systemctl restart mrn-rag"));

    // The file's text is what the fake prints when it fails. An empty file fails silently, and the
    // message then has to fall back on the exit code.
    fake("restart_fail_mrn-runtime", "Unit mrn-runtime.service not found.\n");
    fake("restart_fail_mrn-rag", "");
    std::tie(ok, errors) = run(LLMSystemConfig::restart_services());
    EXPECT_FALSE(ok);
    // Two errors, in service order: the failure of the first service doesn't keep the second from
    // being tried.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "重启服务 mrn-runtime 失败: Unit mrn-runtime.service not found.");
    EXPECT_EQ(errors[1].rfind("重启服务 mrn-rag 失败: ", 0), 0u) << errors[1];
    EXPECT_NE(errors[1].find("返回退出码 1"), std::string::npos) << errors[1];

    fs::remove(state / "restart_fail_mrn-runtime");
    fs::remove(state / "restart_fail_mrn-rag");
    fake("restart_sleep_mrn-runtime", "5");
    // The fake sleeps far longer than the 200 ms allowed. There is exactly one error, because the
    // limit applies to each service and mrn-rag still restarts in time.
    std::tie(ok, errors) = run(LLMSystemConfig::restart_services(200ms));
    EXPECT_EQ(errors, std::vector<std::string>{"重启服务 mrn-runtime 超时"});

    fs::remove(sys("/usr/bin/systemctl"));
    std::tie(ok, errors) = run(LLMSystemConfig::restart_services());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("重启服务 mrn-runtime 时发生异常: ", 0), 0u) << errors[0];
}

TEST_F(LLMSystemConfigTest, PrerequisitesNameEveryProblem) {
    // The configuration file is missing here too, but without administrator rights that is the
    // only problem named.
    EXPECT_EQ(LLMSystemConfig::check_prerequisites(false).second,
              std::vector<std::string>{"需要管理员权限才能修改 Mirrane 配置文件"});
    const auto [ok, errors] = LLMSystemConfig::check_prerequisites(true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(errors, (std::vector<std::string>{"配置文件不存在: " + toml().string(),
                                                "请先运行 '(sudo) mrn --init' 部署后端服务"}));
    // An empty file is enough: the check asks whether the file exists and leaves its content to
    // loading.
    mrn::test::write_text(toml(), "");
    EXPECT_TRUE(LLMSystemConfig::check_prerequisites(true).first);
}

}  // namespace
}  // namespace mrn::deploy::testing
