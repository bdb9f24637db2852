// SPDX-License-Identifier: Apache-2.0
// The deployment engine's rewrites of the framework's files, with values
// taken from the input as well:
// - the environment template (update_config_values) keeps its lines, and a
//   second rewrite changes nothing;
// - config.toml (update_toml_values) is still TOML, keeps the data of the
//   tables it does not own, and a second rewrite changes no data;
// - the LLM settings (LLMSystemConfig) that load from a pair of files and are
//   saved with any values without line breaks load back as those values.
// Input: env text, TOML text, seven values and a numbers field, separated by
// the field mark.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <toml.hpp>

#include "core/fs.h"
#include "core/text.h"
#include "deploy/llm_system_config.h"
#include "deploy/resources.h"
#include "support/fields.h"
#include "support/fuzz_env.h"

namespace {

namespace fs = std::filesystem;
using namespace mrn::deploy;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

size_t count_line_ends(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += c == '\n' || c == '\r';
    return n;
}

bool same_real(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    return std::fabs(a - b) <= 1e-14 * std::max(std::fabs(a), std::fabs(b));
}

// Equal data, floats compared to the 15 digits they are written with.
bool same_data(const toml::value& a, const toml::value& b) {
    if (a.type() != b.type()) return false;
    if (a.is_floating()) return same_real(a.as_floating(), b.as_floating());
    if (a.is_array()) {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!same_data(x[i], y[i])) return false;
        return true;
    }
    if (a.is_table()) {
        const auto& x = a.as_table();
        const auto& y = b.as_table();
        if (x.size() != y.size()) return false;
        for (const auto& [key, value] : x) {
            const auto it = y.find(key);
            if (it == y.end() || !same_data(value, it->second)) return false;
        }
        return true;
    }
    return a == b;
}

toml::value parse(const std::string& text) {
    std::istringstream in(text);
    return toml::parse(in, "config.toml");
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void check_env_rewrite(const std::string& env, const DeploymentConfig& config, bool values_ok) {
    std::string once;
    try {
        once = DeploymentResourceManager::update_config_values(env, config);
    } catch (const std::invalid_argument&) {
        if (values_ok) fail("update_config_values refused values without line breaks");
        return;
    }
    if (!values_ok) fail("update_config_values took a value with a line break");
    if (count_line_ends(once) != count_line_ends(env)) fail("update_config_values changed the number of lines");
    if (DeploymentResourceManager::update_config_values(once, config) != once)
        fail("a second update_config_values changed the text");
}

void check_toml_rewrite(const std::string& text, const DeploymentConfig& config) {
    std::string once;
    try {
        once = DeploymentResourceManager::update_toml_values(text, config);
    } catch (const std::invalid_argument&) {
        return;  // no TOML
    } catch (const std::runtime_error& e) {
        if (std::strstr(e.what(), "更新 TOML 配置失败") == nullptr) throw;
        return;
    }
    toml::value before;
    try {
        before = parse(text);
    } catch (const toml::exception&) {
        return;  // read differently without comments: not the rewrite's doing
    }
    toml::value after;
    try {
        after = parse(once);
    } catch (const toml::exception& e) {
        fail(std::string("update_toml_values wrote text that is no TOML: ") + e.what());
    }
    if (before.is_table() && after.is_table()) {
        for (const auto& [key, value] : before.as_table()) {
            if (key == "llm" || key == "function_call" || key == "embedding" || key == "login" || key == "fastapi")
                continue;
            if (!after.contains(key) || !same_data(value, after.at(key)))
                fail("update_toml_values changed the table or key " + key);
        }
    }
    const std::string twice = DeploymentResourceManager::update_toml_values(once, config);
    if (!same_data(parse(twice), after)) fail("a second update_toml_values changed the data");
}

void check_system_config(const std::string& env, const std::string& text, const LLMConfig& llm,
                         const EmbeddingConfig& embedding, const std::string& backend) {
    write(LLMSystemConfig::RAG_ENV_PATH(), env);
    write(LLMSystemConfig::FRAMEWORK_CONFIG_PATH(), text);
    LLMSystemConfig config;
    try {
        config = LLMSystemConfig::load_current_config();
    } catch (const std::invalid_argument&) {
        return;  // malformed files are reported as such
    }
    config.llm.endpoint = llm.endpoint;
    config.llm.api_key = llm.api_key;
    config.llm.model = llm.model;
    config.llm.max_tokens = llm.max_tokens;
    config.llm.temperature = llm.temperature;
    config.embedding = embedding;
    config.detected_function_call_type = backend;
    const bool breaks = has_line_break(llm.endpoint) || has_line_break(llm.api_key) || has_line_break(llm.model) ||
                        has_line_break(embedding.type) || has_line_break(embedding.endpoint) ||
                        has_line_break(embedding.api_key) || has_line_break(embedding.model);
    try {
        config.save_config();
    } catch (const std::invalid_argument& e) {
        if (!breaks) fail(std::string("save_config refused values without line breaks: ") + e.what());
        return;
    } catch (const std::runtime_error& e) {
        // A document that toml11 cannot write back is refused, and the file
        // stays as it was.
        if (std::strstr(e.what(), "TOML 库无法写出此文件的有效内容") == nullptr) throw;
        if (mrn::core::read_file(LLMSystemConfig::FRAMEWORK_CONFIG_PATH()) != text)
            fail("a refused save changed the file");
        return;
    }
    if (breaks) fail("save_config wrote a value with a line break");
    LLMSystemConfig back;
    try {
        back = LLMSystemConfig::load_current_config();
    } catch (const std::exception& e) {
        fail(std::string("the saved settings do not load: ") + e.what());
    }
    if (back.llm.endpoint != llm.endpoint || back.llm.api_key != llm.api_key || back.llm.model != llm.model ||
        back.llm.max_tokens != llm.max_tokens || !same_real(back.llm.temperature, llm.temperature) ||
        back.embedding.type != embedding.type || back.embedding.endpoint != embedding.endpoint ||
        back.embedding.api_key != embedding.api_key || back.embedding.model != embedding.model)
        fail("the saved settings load back as other values");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mrn::fuzz::private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto f = mrn::fuzz::split_fields(data, size, 11);
    const std::string& env = f[0];
    const std::string& text = f[1];
    // The forms hand over their values stripped of surrounding blanks.
    for (size_t i = 2; i < 10; ++i) f[i] = std::string(mrn::core::strip(f[i]));
    DeploymentConfig config;
    config.server_ip = f[2];
    config.llm.endpoint = f[3];
    config.llm.api_key = f[4];
    config.llm.model = f[5];
    config.embedding.type = f[6];
    config.embedding.endpoint = f[7];
    config.embedding.api_key = f[8];
    config.embedding.model = f[9];
    // Numbers: max tokens (4 bytes) and temperature (8 bytes), when given.
    const std::string& numbers = f[10];
    if (numbers.size() >= 4) std::memcpy(&config.llm.max_tokens, numbers.data(), 4);
    if (numbers.size() >= 12) std::memcpy(&config.llm.temperature, numbers.data() + 4, 8);

    bool values_ok = true;
    for (const std::string* v : {&config.llm.endpoint, &config.llm.api_key, &config.llm.model, &config.embedding.type,
                                 &config.embedding.endpoint, &config.embedding.api_key, &config.embedding.model})
        values_ok = values_ok && !has_line_break(*v);
    check_env_rewrite(env, config, values_ok);
    // The form only ever holds text a terminal can type: valid UTF-8 (TOML
    // has no way to write anything else).
    bool utf8 = true;
    for (const std::string* v :
         {&config.server_ip, &config.llm.endpoint, &config.llm.api_key, &config.llm.model, &config.embedding.type,
          &config.embedding.endpoint, &config.embedding.api_key, &config.embedding.model})
        utf8 = utf8 && !mrn::core::utf8_error_offset(*v);
    if (!utf8) return 0;
    check_toml_rewrite(text, config);
    check_system_config(env, text, config.llm, config.embedding, config.server_ip);
    return 0;
}
