#include "deploy/llm_system_config.h"

#include <unistd.h>

#include <toml.hpp>

#include <map>
#include <sstream>
#include <system_error>

#include "core/async.h"
#include "core/failure.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "deploy/commands.h"
#include "deploy/resources.h"
#include "deploy/toml_text.h"
#include "log/manager.h"

namespace mrn::deploy {

namespace {

namespace fs = std::filesystem;

log::Logger& logger() { return log::get_logger("deploy.llm_config"); }

// The keys of the RAG environment file, in the order missing ones are
// appended.
constexpr const char* ENV_KEYS[] = {"MODEL_NAME",         "OPENAI_API_BASE",   "OPENAI_API_KEY",
                                    "MAX_TOKENS",         "TEMPERATURE",       "EMBEDDING_TYPE",
                                    "EMBEDDING_ENDPOINT", "EMBEDDING_API_KEY", "EMBEDDING_MODEL_NAME"};

// Covers both EACCES and EPERM. Comparing with std::errc matches by meaning, so the code may come
// from the system or the generic category.
bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The file's text; a permission error becomes ConfigPermissionDenied after
// the log lines that say which file it was, and what is no regular file of
// a sensible size ConfigFileRefused, before anything of it is read (a link
// to /dev/zero, a FIFO that nobody writes, a huge file).
std::string read_config_file(const fs::path& path, const char* permission_log) {
    try {
        return core::read_regular_file(path, LLMSystemConfig::MAX_FILE_BYTES);
    } catch (const core::UnsuitableFile& e) {
        throw ConfigFileRefused(std::string("配置文件") + e.what());
    } catch (const std::system_error& e) {
        if (is_permission_error(e.code())) {
            log::log_exception(logger(), permission_log, e);
            logger().error("权限不足，无法访问配置文件");
            throw ConfigPermissionDenied("权限不足：无法访问配置文件 " + path.filename().string() +
                                         "，请以管理员身份运行");
        }
        throw;
    }
}

// Being [[noreturn]] lets real_at end with a call to it and no return statement. malformed("llm",
// "max_tokens", "不是整数") throws with the text "配置项 llm.max_tokens 不是整数".
[[noreturn]] void malformed(const std::string& table, const char* key, const char* what) {
    throw std::invalid_argument("配置项 " + table + "." + key + " " + what);
}

// The fallback is for an absent key only; a key with a value of another type throws rather than
// falling back. `name` serves just the error message.
std::string text_at(const toml::value& table, const std::string& name, const char* key, const std::string& fallback) {
    if (!table.contains(key)) {
        return fallback;
    }
    const toml::value& v = table.at(key);
    if (!v.is_string()) {
        malformed(name, key, "不是文本");
    }
    return v.as_string();
}

int integer_at(const toml::value& table, const std::string& name, const char* key, int fallback) {
    if (!table.contains(key)) {
        return fallback;
    }
    const toml::value& v = table.at(key);
    // TOML integers have 64 bits, so the range is checked before the cast to int: 3000000000 is
    // refused instead of being cut down. The type test comes first because as_integer() throws its
    // own exception on other types.
    if (!v.is_integer() || v.as_integer() < INT32_MIN || v.as_integer() > INT32_MAX) {
        malformed(name, key, "不是整数");
    }
    return static_cast<int>(v.as_integer());
}

double real_at(const toml::value& table, const std::string& name, const char* key, double fallback) {
    if (!table.contains(key)) {
        return fallback;
    }
    const toml::value& v = table.at(key);
    if (v.is_floating()) {
        return v.as_floating();
    }
    // Accepts a temperature written without a decimal point: 1 is read as 1.0.
    if (v.is_integer()) {
        return static_cast<double>(v.as_integer());
    }
    malformed(name, key, "不是数字");
}

// The table `name` of the document, or null.
const toml::value* table_of(const toml::value& data, const char* name) {
    // An absent table is allowed and gives null, but a plain value under the same name throws. The
    // pointer refers into `data`, so it is valid only as long as the document lives.
    if (!data.contains(name)) {
        return nullptr;
    }
    const toml::value& t = data.at(name);
    if (!t.is_table()) {
        throw std::invalid_argument(std::string("配置项 ") + name + " 不是表");
    }
    return &t;
}

// Names the offending field but leaves its value out of the message, since the value can be an API
// key.
void refuse_line_break(const char* name, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument(std::string("配置值不能包含换行符: ") + name);
    }
}

}  // namespace

fs::path LLMSystemConfig::FRAMEWORK_CONFIG_PATH() { return core::system_path("/etc/brevik-framework/config.toml"); }
fs::path LLMSystemConfig::RAG_ENV_PATH() { return core::system_path("/etc/brevik-rag/data_chain/env"); }

bool LLMSystemConfig::rag_env_exists() {
    std::error_code ec;
    // The error_code overload does not throw; when the path cannot be examined the answer is
    // false, the same as for an absent file.
    return fs::exists(RAG_ENV_PATH(), ec);
}

// Collects every problem of both files rather than stopping at the first, except that a caller
// without root rights gets that one reason and no file is looked at. The caller determines
// `is_root`.
std::pair<bool, std::vector<std::string>> LLMSystemConfig::check_prerequisites(bool is_root) {
    if (!is_root) {
        return {false, {"需要管理员权限才能修改 Mirrane 配置文件"}};
    }
    std::vector<std::string> errors;
    auto check = [&errors](const fs::path& path, bool required) {
        std::error_code ec;
        const bool exists = fs::exists(path, ec);
        // A file that is simply absent does not set `ec`; it is set when the path could not be
        // examined, in which case `exists` says nothing about the file.
        if (ec) {
            errors.push_back((is_permission_error(ec) ? "访问配置文件时权限不足: " : "访问配置文件时发生错误: ") +
                             ec.message());
            return;
        }
        if (!exists) {
            if (required) {
                errors.push_back("配置文件不存在: " + path.string());
                errors.emplace_back("请先运行 '(sudo) mrn --init' 部署后端服务");
            }
            return;
        }
        // access() tests with the real user id. Root passes the permission bits, so a refusal here
        // points to something else, such as a read-only file system.
        if (::access(path.c_str(), W_OK) != 0) {
            errors.push_back("配置文件不可写: " + path.string());
        }
    };
    check(FRAMEWORK_CONFIG_PATH(), true);
    check(RAG_ENV_PATH(), false);
    return {errors.empty(), errors};
}

// Parses KEY=VALUE lines into a map first and then copies the known keys into the fields. A
// repeated key keeps its last value, unknown keys are ignored, and a key that is absent leaves its
// field as it was.
void LLMSystemConfig::_load_from_env(const std::string& content) {
    std::map<std::string, std::string> values;
    std::istringstream in(content);
    for (std::string raw; std::getline(in, raw);) {
        const std::string_view line = core::strip(raw);
        const size_t eq = line.find('=');
        // Skips blank lines, comments and lines without '='. The empty test must stay first,
        // because front() on an empty view is undefined.
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) {
            continue;
        }
        // Splits at the first '=' only, so a value may contain more of them: "OPENAI_API_KEY =
        // ab=cd" gives "ab=cd". Quotes are not removed.
        values[std::string(core::strip(line.substr(0, eq)))] = std::string(core::strip(line.substr(eq + 1)));
    }
    auto take = [&values](const char* key, std::string& field) {
        if (auto it = values.find(key); it != values.end()) {
            field = it->second;
        }
    };
    take("MODEL_NAME", llm.model);
    take("OPENAI_API_BASE", llm.endpoint);
    take("OPENAI_API_KEY", llm.api_key);
    take("EMBEDDING_TYPE", embedding.type);
    take("EMBEDDING_ENDPOINT", embedding.endpoint);
    take("EMBEDDING_API_KEY", embedding.api_key);
    take("EMBEDDING_MODEL_NAME", embedding.model);
    if (auto it = values.find("MAX_TOKENS"); it != values.end()) {
        // Text that does not parse as a number keeps the present value, which is 8192 on a fresh
        // object. The TOML loader is stricter and throws.
        llm.max_tokens = core::parse_int(it->second).value_or(llm.max_tokens);
    }
    if (auto it = values.find("TEMPERATURE"); it != values.end()) {
        llm.temperature = core::parse_real(it->second).value_or(llm.temperature);
    }
}

void LLMSystemConfig::_load_from_toml(const std::string& content) {
    toml::value data;
    try {
        data = parse_toml_text(content, FRAMEWORK_CONFIG_PATH().string());
    } catch (const toml::exception& e) {
        // Turns the parser's exception into std::invalid_argument, the type the other malformed
        // settings use, so callers need not know the TOML library.
        throw std::invalid_argument(std::string("TOML 格式错误: ") + e.what());
    }
    // When this table exists it replaces all five values, and a key missing from it gives the
    // default, not the environment file's value. Without the table the environment values stay.
    // The API key is called "key" here but "api_key" in the other two tables.
    if (const toml::value* t = table_of(data, "llm")) {
        llm.endpoint = text_at(*t, "llm", "endpoint", "");
        llm.api_key = text_at(*t, "llm", "key", "");
        llm.model = text_at(*t, "llm", "model", "");
        llm.max_tokens = integer_at(*t, "llm", "max_tokens", 8192);
        llm.temperature = real_at(*t, "llm", "temperature", 0.7);
    }
    // Overrides key by key: each fallback is the value held so far. With max_tokens 8192 in "llm"
    // and 4096 here the result is 4096; without the key here it stays 8192. This block must
    // therefore follow the one for "llm".
    if (const toml::value* t = table_of(data, "function_call")) {
        llm.endpoint = text_at(*t, "function_call", "endpoint", llm.endpoint);
        llm.api_key = text_at(*t, "function_call", "api_key", llm.api_key);
        llm.model = text_at(*t, "function_call", "model", llm.model);
        llm.max_tokens = integer_at(*t, "function_call", "max_tokens", llm.max_tokens);
        llm.temperature = real_at(*t, "function_call", "temperature", llm.temperature);
    }
    if (const toml::value* t = table_of(data, "embedding")) {
        embedding.type = text_at(*t, "embedding", "type", "openai");
        embedding.endpoint = text_at(*t, "embedding", "endpoint", "");
        embedding.api_key = text_at(*t, "embedding", "api_key", "");
        embedding.model = text_at(*t, "embedding", "model", "");
    }
}

LLMSystemConfig LLMSystemConfig::load_current_config() {
    LLMSystemConfig config;
    try {
        if (rag_env_exists()) {
            std::string content;
            try {
                content = read_config_file(RAG_ENV_PATH(), "权限不足，无法读取 ENV 配置文件");
            } catch (const std::system_error& e) {
                log::log_exception(logger(), "从 ENV 文件加载配置失败", e);
                throw;
            }
            config._load_from_env(content);
        }
        const fs::path path = FRAMEWORK_CONFIG_PATH();
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            throw ConfigFileMissing("核心配置文件不存在: " + path.string());
        }
        std::string content;
        try {
            content = read_config_file(path, "权限不足，无法读取 TOML 配置文件");
        } catch (const std::system_error& e) {
            log::log_exception(logger(), "从 TOML 文件加载配置失败", e);
            throw;
        }
        config._load_from_toml(content);
    } catch (const ConfigPermissionDenied&) {
        throw;
    } catch (const ConfigFileMissing&) {
        throw;
    } catch (const ConfigFileRefused& e) {
        log::log_exception(logger(), "配置文件无法使用", e);
        throw;
    } catch (const std::exception& e) {
        log::log_exception(logger(), "加载系统配置失败", e);
        throw;
    }
    return config;
}

// Rewrites only the lines whose key is known and keeps comments, blank lines, unknown keys and
// their order. Keys that were not found are appended at the end, so a file without MAX_TOKENS
// gains "MAX_TOKENS = 8192" when that is the setting.
std::string LLMSystemConfig::_env_text(const std::string& content) const {
    const std::map<std::string, std::string> values = {
        {"MODEL_NAME", llm.model},
        {"OPENAI_API_BASE", llm.endpoint},
        {"OPENAI_API_KEY", llm.api_key},
        {"MAX_TOKENS", std::to_string(llm.max_tokens)},
        {"TEMPERATURE", format_real(llm.temperature)},
        {"EMBEDDING_TYPE", embedding.type},
        {"EMBEDDING_ENDPOINT", embedding.endpoint},
        {"EMBEDDING_API_KEY", embedding.api_key},
        {"EMBEDDING_MODEL_NAME", embedding.model},
    };
    std::map<std::string, bool> written;
    std::string out;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        const std::string_view trimmed = core::strip(line);
        const size_t eq = trimmed.find('=');
        if (!trimmed.empty() && trimmed.front() != '#' && eq != std::string_view::npos) {
            // Must be a copy: `trimmed` is a view into `line`, which is assigned anew just below.
            const std::string key(core::strip(trimmed.substr(0, eq)));
            if (auto it = values.find(key); it != values.end()) {
                line = key + " = " + it->second;
                // Every occurrence of a repeated key is rewritten, so the last one, which counts
                // on loading, holds the new value as well.
                written[key] = true;
            }
        }
        out += line;
        // getline removes the line end, so it is put back here; a last line that had none gains
        // one, and appended keys start on a line of their own.
        out += '\n';
    }
    for (const char* key : ENV_KEYS) {
        if (!written[key]) {
            // at() throws for a key that is not in `values`, so a name added to ENV_KEYS needs an
            // entry in that map too.
            out += std::string(key) + " = " + values.at(key) + "\n";
        }
    }
    return out;
}

void LLMSystemConfig::save_config() const {
    try {
        const fs::path path = FRAMEWORK_CONFIG_PATH();
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            throw ConfigFileMissing("核心配置文件不存在，无法保存: " + path.string());
        }
        // A line break would add lines to the environment file.
        for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"LLM API 端点", llm.endpoint},
                                          {"LLM API 密钥", llm.api_key},
                                          {"LLM 模型名称", llm.model},
                                          {"Embedding 类型", embedding.type},
                                          {"Embedding API 端点", embedding.endpoint},
                                          {"Embedding API 密钥", embedding.api_key},
                                          {"Embedding 模型名称", embedding.model}}) {
            refuse_line_break(name, value);
        }
        try {
            const std::string text = update_model_tables(read_config_file(path, "权限不足，无法读取 TOML 配置文件"),
                                                         llm, embedding, detected_function_call_type);
            core::rewrite_file_atomic(path, text);
        } catch (const std::exception& e) {
            log::log_exception(logger(), "保存到 TOML 文件失败", e);
            throw;
        }
        if (rag_env_exists()) {
            try {
                core::rewrite_file_atomic(
                    RAG_ENV_PATH(), _env_text(read_config_file(RAG_ENV_PATH(), "权限不足，无法读取 ENV 配置文件")));
            } catch (const std::exception& e) {
                log::log_exception(logger(), "保存到 ENV 文件失败", e);
                throw;
            }
            logger().info("已保存到 RAG 环境配置文件");
        } else {
            logger().info("RAG 环境配置文件不存在，跳过保存");
        }
        logger().info("系统配置保存成功");
    } catch (const std::exception& e) {
        log::log_exception(logger(), "保存系统配置失败", e);
        throw;
    }
}

// Restarts the services one after the other and goes on after a failure, so the list can name
// both. systemctl runs directly, without as_root, so this process needs the rights itself.
asio::awaitable<std::pair<bool, std::vector<std::string>>> LLMSystemConfig::restart_services(
    std::chrono::milliseconds limit) {
    std::vector<std::string> errors;
    const std::string systemctl = core::system_path("/usr/bin/systemctl").string();
    for (const char* service : {RUNTIME_SERVICE, RAG_SERVICE}) {
        logger().info("正在重启服务: %s", service);
        // Fresh for each service and declared outside the coroutine that fills it, so it outlives
        // that coroutine. It keeps exit_code -1 if the command does not finish.
        CommandResult result;
        auto ran = co_await core::run_with_deadline(
            [](CommandResult& out, CommandOptions options) -> asio::awaitable<void> {
                out = co_await run_command(std::move(options));
            }(result, cmd(systemctl, "restart", service)),
            limit);
        const std::string name(service);
        // The time-out and the exception are tested before the exit code, because in both cases
        // `result` was not filled in and its -1 would look like a failed command.
        if (ran.timed_out) {
            errors.push_back("重启服务 " + name + " 超时");
            logger().warning("%s", errors.back());
        } else if (ran.error) {
            errors.push_back("重启服务 " + name + " 时发生异常: " + core::describe(ran.error));
            log::log_exception(logger(), errors.back(), ran.error);
        } else if (result.exit_code != 0) {
            std::string detail = command_text(result.error);
            // Some failures write nothing to standard error; the message then names the command
            // and its exit code so that it is never without a reason.
            if (detail.empty()) {
                detail = "命令 " + systemctl + " restart " + name + " 返回退出码 " + std::to_string(result.exit_code);
            }
            errors.push_back("重启服务 " + name + " 失败: " + detail);
            logger().warning("%s", errors.back());
        } else {
            logger().info("服务 %s 重启成功", service);
        }
    }
    // Taken before `errors` is moved from.
    const bool ok = errors.empty();
    co_return std::pair<bool, std::vector<std::string>>{ok, std::move(errors)};
}

asio::awaitable<ProbeVerdict> LLMSystemConfig::validate_llm_connectivity() {
    return probe_llm(llm, CHECK_TIMEOUT, llm.max_tokens, llm.temperature, detected_function_call_type);
}

asio::awaitable<ProbeVerdict> LLMSystemConfig::validate_embedding_connectivity() {
    return probe_embedding(embedding, CHECK_TIMEOUT);
}

}  // namespace mrn::deploy
