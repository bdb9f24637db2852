// SPDX-License-Identifier: Apache-2.0
// The installer's templates rewritten from a deployment configuration.
#include <gtest/gtest.h>

#include "deploy/resources.h"

namespace mrn::deploy {
namespace {

// Checks the functions that take a template's text and a configuration and return the rewritten
// text, for the env file, config.toml and the install mode file. Most tests feed them sample(),
// whose fixed values can be traced into the expected output. Expected results cover what changes
// as well as what must stay, such as comments, spacing and the order of keys. Input that cannot be
// handled has to end in an exception with an exact message or prefix, never in altered text.
DeploymentConfig sample() {
    DeploymentConfig c;
    c.server_ip = "10.1.2.3";
    c.llm.endpoint = "http://llm\\host/v1";  // a backslash stays literal
    c.llm.api_key = "sk-1";
    c.llm.model = "m";
    c.llm.max_tokens = 4096;
    c.llm.temperature = 1;
    c.embedding.type = "openai";
    c.embedding.endpoint = "http://emb/v1";
    c.embedding.model = "e";
    c.detected_backend_type = "vllm";
    return c;
}

// Only the value after "=" changes; spacing, a leading "# " and a carriage return stay. Keys match
// as a whole, or MODEL_NAME would also hit EMBEDDING_MODEL_NAME and put "m" where "e" belongs.
// REQUEST_TIMEOUT becomes 300 from the configuration's default, as sample() does not set it.
TEST(EnvRewrite, EveryLineWithAKeyGetsTheNewValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MODEL_NAME=old\nEMBEDDING_MODEL_NAME = x\n", "MODEL_NAME=m\nEMBEDDING_MODEL_NAME = e\n"},
        {"MODEL_NAME=\nOPENAI_API_BASE=\n", "MODEL_NAME=m\nOPENAI_API_BASE=http://llm\\host/v1\n"},
        {"# TEMPERATURE=0.5\nTEMPERATURE\t=\t0.1\r\n", "# TEMPERATURE=1.0\nTEMPERATURE\t=\t1.0\r\n"},
        {"MAX_TOKENS = 10\nREQUEST_TIMEOUT=5\nEMBEDDING_TYPE=\n",
         "MAX_TOKENS = 4096\nREQUEST_TIMEOUT=300\nEMBEDDING_TYPE=openai\n"},
        {"OTHER=1\nMODEL_NAME old\n", "OTHER=1\nMODEL_NAME old\n"},  // no "=": untouched; missing keys not added
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(DeploymentResourceManager::update_config_values(in, sample()), out) << in;
    }
    auto bad = sample();
    // A lone carriage return counts as a line break too, and the value is refused instead of being
    // cut or escaped.
    bad.embedding.api_key = "k\rX=1";
    EXPECT_THROW(DeploymentResourceManager::update_config_values("EMBEDDING_API_KEY=\n", bad), std::invalid_argument);
}

TEST(TomlRewrite, SetsKeysInExistingTablesKeepingCommentsAndOrder) {
    const std::string in =
        "# 框架配置\n"
        "[login]\nname = \"x\"\n\n"
        "[fastapi]\nport = 8002\ndomain = \"old\"\n\n"
        "[llm]\n# 大模型\nendpoint = \"\"\nmodel = \"\"\n";
    const std::string out = DeploymentResourceManager::update_toml_values(in, sample());
    EXPECT_NE(out.find("# 框架配置"), std::string::npos) << out;
    EXPECT_NE(out.find("# 大模型"), std::string::npos) << out;
    EXPECT_NE(out.find("domain = \"10.1.2.3\""), std::string::npos) << out;
    // The configured 1 must be written as 1.0, since TOML reads a bare 1 as an integer and not as
    // a float.
    EXPECT_NE(out.find("temperature = 1.0"), std::string::npos) << out;
    EXPECT_NE(out.find("max_tokens = 4096"), std::string::npos) << out;
    EXPECT_NE(out.find("key = \"sk-1\""), std::string::npos) << out;
    // Order kept: login, fastapi (port before domain), llm; new keys at the end.
    EXPECT_LT(out.find("[login]"), out.find("[fastapi]"));
    // port was in the table already, while domain is changed in place after it.
    EXPECT_LT(out.find("port = 8002"), out.find("domain ="));
    EXPECT_LT(out.find("[fastapi]"), out.find("[llm]"));
    // model stands in the template, max_tokens does not, so the new key follows the existing ones.
    EXPECT_LT(out.find("model = \"m\""), out.find("max_tokens"));
    // No table is made: no function_call, no embedding, login without settings untouched.
    EXPECT_EQ(out.find("function_call"), std::string::npos) << out;
    EXPECT_EQ(out.find("[embedding]"), std::string::npos) << out;
    // The template has [login] but no [login.settings], and only the latter would receive the
    // addresses.
    EXPECT_EQ(out.find("login_api"), std::string::npos) << out;

    // Here the optional tables exist, so their keys are filled in. login_api is not among them and
    // gets added, because a table that is present may gain keys.
    const std::string with_all =
        "[login.settings]\nhost = \"\"\n[function_call]\nbackend = \"x\"\n[embedding]\ntype = \"\"\n";
    const std::string all = DeploymentResourceManager::update_toml_values(with_all, sample());
    EXPECT_NE(all.find("host = \"http://10.1.2.3:8000\""), std::string::npos) << all;
    EXPECT_NE(all.find("login_api = \"http://10.1.2.3:8080/api/auth/login\""), std::string::npos) << all;
    EXPECT_NE(all.find("backend = \"vllm\""), std::string::npos) << all;
    EXPECT_NE(all.find("model = \"e\""), std::string::npos) << all;

    try {
        DeploymentResourceManager::update_toml_values("[llm\nendpoint = 1", sample());
        ADD_FAILURE() << "no error for a syntax error";
    } catch (const std::invalid_argument& e) {
        // rfind with position 0 can only match at the start, so this is a prefix test. The rest of
        // the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("TOML 格式错误: ", 0), 0u) << e.what();
    }
}

// What toml11 mishandles is refused before it parses: a byte that is no
// UTF-8 (in any kind of string or in a comment) and arrays or inline tables
// nested deeper than 8; tables that deep (from a dotted key or a table
// header) after it.
TEST(TomlRewrite, BrokenUtf8AndDeepNestingAreRefusedWithTheirPlace) {
    // nested(3) gives "a = [[[]]]".
    const auto nested = [](int levels) {
        return "a = " + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
    };
    // key(3) gives "k.k.k", which makes tables inside tables without any bracket.
    const auto key = [](int parts) {
        std::string dotted = "k";
        for (int i = 1; i < parts; ++i) dotted += ".k";
        return dotted;
    };
    // An empty error means that the document must be accepted. The cases sit on both sides of the
    // limits: 8 levels pass and 9 fail, 62 binary digits pass and 63 fail. Digits are counted, not
    // the value, so 63 zeros are refused as well. A 0b inside a key or a string is no number.
    const struct {
        std::string doc;
        std::string error;
    } cases[] = {
        {"[llm]\nmodel = \"a\xff\"\n", "config.toml 第 2 行不是有效的 UTF-8 文本"},
        {"[llm]\nmodel = 'a\xd3'\n", "config.toml 第 2 行不是有效的 UTF-8 文本"},
        {"[llm]\nmodel = \"\"\"\na\xc3\"\"\"\n", "config.toml 第 3 行不是有效的 UTF-8 文本"},
        {"[llm]\nmodel = '''\n\xe4\xb8'''\n", "config.toml 第 3 行不是有效的 UTF-8 文本"},
        {"# \xff\n[llm]\n", "config.toml 第 1 行不是有效的 UTF-8 文本"},
        {"[x]\n" + nested(9) + "\n", "config.toml 第 2 行: 数组或内联表嵌套超过 8 层"},
        {"x = \"\"\"\n\"\"\"\nb = " + std::string(40, '{') + "\n", "config.toml 第 3 行: 数组或内联表嵌套超过 8 层"},
        {key(10) + " = 1\n", "config.toml: 表或数组嵌套超过 8 层"},
        {"[x]\na = 1\nb = 0b" + std::string(63, '0') + "\n", "config.toml 第 3 行: 二进制整数超过 62 位"},
        {"[x]\nb = [0b1_" + std::string(62, '1') + "]\n", "config.toml 第 2 行: 二进制整数超过 62 位"},
        {"[x]\nb = 0b" + std::string(62, '1') + "\nk0b" + std::string(70, '1') + " = 's 0b" + std::string(70, '1') +
             "'\n",
         ""},
        {"# c\n[" + key(10) + "]\n# d\nx = 1\n", "config.toml: 表或数组嵌套超过 8 层"},
        // Brackets in strings and comments do not count.
        {nested(8) + "\n# c\n[" + key(8) + "]\n# d\n" + key(1) + " = 1\ns = \"" + std::string(40, '[') +
             "\\\"\" # {{{{\n" + "t = '" + std::string(40, '{') + "'\n# " + std::string(40, '[') + "\nu = '''\n" +
             std::string(40, '[') + "'''\n",
         ""},
    };
    for (const auto& c : cases) {
        try {
            DeploymentResourceManager::update_toml_values(c.doc, sample());
            // Reached only without an exception, so it fails for each case that names an error.
            EXPECT_EQ(c.error, "") << "no error for " << c.doc;
        } catch (const std::invalid_argument& e) {
            // For a document that should pass, the expected text is the bare prefix, so an
            // unexpected error fails here and shows its message.
            EXPECT_EQ(std::string(e.what()), "TOML 格式错误: " + c.error);
        }
    }
}

// What toml11 cannot write back as TOML is refused, not written.
TEST(TomlRewrite, ADocumentTheLibraryCannotWriteBackIsRefused) {
    DeploymentConfig config;
    config.server_ip = "10.0.0.1";
    try {
        const std::string out =
            DeploymentResourceManager::update_toml_values("[fastapi]\ndomain = \"x\"\nk = [[{ a = 1 }]]\n", config);
        ADD_FAILURE() << "written:\n" << out;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "更新 TOML 配置失败: TOML 库无法写出此文件的有效内容");
    }
}

// enable_rag is not set and comes out as n. format_real adds ".0" to a whole number, which keeps
// it a real number in the files.
TEST(InstallMode, TwoLinesEachEndingInALineBreak) {
    DeploymentConfig c;
    c.enable_web = true;
    EXPECT_EQ(DeploymentResourceManager::create_deploy_mode_content(c), "web_install=y\nrag_install=n\n");
    EXPECT_EQ(format_real(0.7), "0.7");
    EXPECT_EQ(format_real(1), "1.0");
}

}  // namespace
}  // namespace mrn::deploy
