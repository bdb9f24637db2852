/*
 * Turns a deployment's settings into the new text of the installer's files and checks that those
 * files are there; writing them back is left to the caller. The environment text is edited by
 * plain substitution after each key, while TOML text is parsed into a tree that keeps order and
 * comments, changed key by key and printed again. update_toml_values and update_model_tables share
 * that TOML path, but only the second adds missing tables. The functions keep no state between
 * calls, and a refused value or text is reported by an exception before any text is returned.
 */
#include "deploy/resources.h"

#include <tsl/ordered_map.h>
#include <toml.hpp>

#include <charconv>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/fs.h"
#include "core/paths.h"
#include "deploy/toml_text.h"
#include "log/manager.h"

namespace mrn::deploy {

namespace {

namespace fs = std::filesystem;

log::Logger& logger() { return log::get_logger("deploy.service"); }

using Toml = toml::basic_value<toml::preserve_comments, tsl::ordered_map>;

// Replaces, in every line that holds `key` followed by optional blanks, "="
// and optional blanks, the rest of the line (up to, not including, the line
// end) by `value`, taken literally.
std::string substitute(std::string_view text, std::string_view key, std::string_view value) {
    // With key MAX_TOKENS and value 4096, "MAX_TOKENS = 10" becomes "MAX_TOKENS = 4096". The key
    // is found anywhere in a line, also as the tail of a longer name, so callers with overlapping
    // keys must choose their order.
    std::string out;
    out.reserve(text.size() + value.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t found = text.find(key, pos);
        if (found == std::string_view::npos) {
            break;
        }
        size_t i = found + key.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        // A key with no "=" after it is copied unchanged, and the search goes on right behind it,
        // so pos moves forward on each pass.
        if (i >= text.size() || text[i] != '=') {
            out.append(text.substr(pos, found + key.size() - pos));
            pos = found + key.size();
            continue;
        }
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        out.append(text.substr(pos, i - pos));
        out.append(value);
        // Stopping at "\r" as well as "\n" keeps the line endings of a CRLF file.
        size_t end = i;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
            ++end;
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

// A line break inside a value would start a further line in the environment file, which a later
// reader could take for another setting. The error names the key but not the value, which may be a
// secret.
void refuse_line_breaks(std::string_view what, std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        throw std::invalid_argument(std::string(what) + " 不能包含换行符");
    }
}

// Sets `key` in `table` (appended at its end when missing), keeping the
// comments of a value it replaces.
template <class V>
void set(Toml& table, const std::string& key, V value) {
    Toml& slot = table.as_table()[key];
    // The comments are copied first because the assignment below replaces the whole value, its
    // comments included.
    toml::preserve_comments comments = slot.comments();
    slot = Toml(std::move(value));
    slot.comments() = std::move(comments);
}

// The table at `key` of `parent`, or null when it is missing or no table.
Toml* table_at(Toml& parent, const std::string& key) {
    auto& t = parent.as_table();
    auto it = t.find(key);
    // The map's iterator gives only const access through it->second; it.value() is the way to a
    // table that can be changed.
    return it != t.end() && it->second.is_table() ? &it.value() : nullptr;
}

// The table at `key` of `data`; created (empty, at the end) when `create`
// and missing; null when missing otherwise.
Toml* model_table(Toml& data, const std::string& key, bool create) {
    if (Toml* t = table_at(data, key)) {
        return t;
    }
    if (!create) {
        return nullptr;
    }
    // A key that holds something other than a table also gets here, and its value is replaced by
    // the empty table. Without `create` such a key is left alone.
    Toml& slot = data.as_table()[key];
    slot = Toml(Toml::table_type{});
    return &slot;
}

// The model keys of the tables llm, function_call and embedding.
void set_model_keys(Toml& data, const LLMConfig& llm_config, const EmbeddingConfig& embedding_config,
                    const std::string& backend, bool create) {
    const auto max_tokens = static_cast<toml::integer>(llm_config.max_tokens);
    if (Toml* llm = model_table(data, "llm", create)) {
        set(*llm, "endpoint", llm_config.endpoint);
        set(*llm, "key", llm_config.api_key);
        set(*llm, "model", llm_config.model);
        set(*llm, "max_tokens", max_tokens);
        set(*llm, "temperature", llm_config.temperature);
    }
    // Function calls go to the same endpoint and model as the chat; only the backend is separate.
    // The secret is named "api_key" here but "key" in the llm table.
    if (Toml* function_call = model_table(data, "function_call", create)) {
        set(*function_call, "backend", backend);
        set(*function_call, "endpoint", llm_config.endpoint);
        set(*function_call, "api_key", llm_config.api_key);
        set(*function_call, "model", llm_config.model);
        set(*function_call, "max_tokens", max_tokens);
        set(*function_call, "temperature", llm_config.temperature);
    }
    if (Toml* embedding = model_table(data, "embedding", create)) {
        set(*embedding, "type", embedding_config.type);
        set(*embedding, "endpoint", embedding_config.endpoint);
        set(*embedding, "api_key", embedding_config.api_key);
        set(*embedding, "model", embedding_config.model);
    }
}

Toml parse_toml(std::string_view content, const char* name) {
    try {
        return parse_toml_text<toml::preserve_comments, tsl::ordered_map>(content, name);
    } catch (const std::exception& e) {
        log::log_exception(logger(), "解析 TOML 内容时出错", e);
        // Bad input gets its own exception type, so that callers can tell it from a failure to
        // change or print the document.
        throw std::invalid_argument(std::string("TOML 格式错误: ") + e.what());
    }
}

// `data` as TOML text. toml11 3.7 writes some documents it has read as text
// that is no TOML (an array of arrays of inline tables, say): such a text is
// refused here rather than written over a working file.
std::string format_toml(const Toml& data) {
    // 15 digits: 0.7 stays 0.7, not 0.69999999999999996.
    std::string text = toml::format(data, 0, 15);
    try {
        // The text is parsed only to see whether it is valid; the result is dropped, so its
        // comments need not be kept.
        std::istringstream in(text);
        (void)toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(in, "config.toml");
    } catch (const toml::exception&) {
        throw std::runtime_error("TOML 库无法写出此文件的有效内容");
    }
    return text;
}

}  // namespace

std::string update_model_tables(std::string_view content, const LLMConfig& llm, const EmbeddingConfig& embedding,
                                const std::string& function_call_backend) {
    Toml data = parse_toml(content, "config.toml");
    set_model_keys(data, llm, embedding, function_call_backend, true);
    return format_toml(data);
}

fs::path DeploymentResourceManager::INSTALLER_BASE_PATH() { return core::system_path("/usr/lib/mirrane/scripts"); }
fs::path DeploymentResourceManager::RESOURCE_PATH() { return INSTALLER_BASE_PATH() / "5-resource"; }
fs::path DeploymentResourceManager::DEPLOY_SCRIPT() { return INSTALLER_BASE_PATH() / "deploy"; }
fs::path DeploymentResourceManager::ENV_TEMPLATE() { return RESOURCE_PATH() / "env"; }
fs::path DeploymentResourceManager::CONFIG_TEMPLATE() { return RESOURCE_PATH() / "config.toml"; }
fs::path DeploymentResourceManager::INSTALL_MODE_FILE() { return core::system_path("/etc/mirrane_install_mode"); }

bool DeploymentResourceManager::check_installer_available() {
    for (const auto& path :
         {INSTALLER_BASE_PATH(), RESOURCE_PATH(), DEPLOY_SCRIPT(), ENV_TEMPLATE(), CONFIG_TEMPLATE()}) {
        // With an error code, a path that cannot be examined counts as missing instead of
        // throwing.
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            return false;
        }
    }
    return true;
}

std::string DeploymentResourceManager::get_template_content(const fs::path& template_path) {
    try {
        // The installer's template is a file of its own: a link there could
        // point anywhere, and what is read here is written back in its place.
        return core::read_regular_file(template_path, MAX_TEMPLATE_BYTES, false);
    } catch (const core::UnsuitableFile& e) {
        // This handler stands before the general one so that the reason for the refusal reaches
        // the message; the general one names only the path.
        logger().error("模板文件无法使用: %s", e.what());
        throw std::runtime_error(std::string("无法使用模板文件，") + e.what());
    } catch (const std::exception& e) {
        log::log_exception(logger(), "读取模板文件失败 " + template_path.string(), e);
        throw std::runtime_error("无法读取模板文件: " + template_path.string());
    }
}

std::string DeploymentResourceManager::update_config_values(std::string_view content, const DeploymentConfig& config) {
    // The order matters: MODEL_NAME is also the end of EMBEDDING_MODEL_NAME, so the first row
    // writes the chat model into that line too. The last row then puts the embedding model there,
    // and must stay behind the first.
    const std::pair<std::string_view, std::string> rows[] = {
        {"MODEL_NAME", config.llm.model},
        {"OPENAI_API_BASE", config.llm.endpoint},
        {"OPENAI_API_KEY", config.llm.api_key},
        {"MAX_TOKENS", std::to_string(config.llm.max_tokens)},
        {"TEMPERATURE", format_real(config.llm.temperature)},
        {"REQUEST_TIMEOUT", std::to_string(config.llm.request_timeout)},
        {"EMBEDDING_TYPE", config.embedding.type},
        {"EMBEDDING_API_KEY", config.embedding.api_key},
        {"EMBEDDING_ENDPOINT", config.embedding.endpoint},
        {"EMBEDDING_MODEL_NAME", config.embedding.model},
    };
    std::string text(content);
    for (const auto& [key, value] : rows) {
        refuse_line_breaks(key, value);
        text = substitute(text, key, value);
    }
    return text;
}

std::string DeploymentResourceManager::update_toml_values(std::string_view content, const DeploymentConfig& config) {
    // Parsed outside the try block, so that its std::invalid_argument reaches the caller and is
    // not turned into the std::runtime_error below.
    Toml data = parse_toml(content, "config.toml");
    try {
        const std::string& host = config.server_ip;
        if (Toml* login = table_at(data, "login")) {
            if (Toml* settings = table_at(*login, "settings")) {
                set(*settings, "host", "http://" + host + ":8000");
                set(*settings, "login_api", "http://" + host + ":8080/api/auth/login");
            }
        }
        if (Toml* fastapi = table_at(data, "fastapi")) {
            set(*fastapi, "domain", host);
        }
        set_model_keys(data, config.llm, config.embedding, config.detected_backend_type, false);
        return format_toml(data);
    } catch (const std::exception& e) {
        log::log_exception(logger(), "更新 TOML 配置时发生错误", e);
        throw std::runtime_error(std::string("更新 TOML 配置失败: ") + e.what());
    }
}

std::string DeploymentResourceManager::create_deploy_mode_content(const DeploymentConfig& config) {
    // The parentheses are needed because ?: binds more loosely than +. Web on and RAG off give
    // "web_install=y" and "rag_install=n", each on its own line.
    return std::string("web_install=") + (config.enable_web ? "y" : "n") +
           "\nrag_install=" + (config.enable_rag ? "y" : "n") + "\n";
}

std::string format_real(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text = ec == std::errc() ? std::string(buf, end) : std::to_string(value);
    // A whole number such as 1 is printed as "1" and becomes "1.0". Text with a point or an
    // exponent ("0.7", "1e+20") stays as it is, and the "n" keeps "nan" and "inf" from getting a
    // fraction.
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace mrn::deploy
