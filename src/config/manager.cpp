#include "config/manager.h"
#include "core/json_text.h"

#include "core/fs.h"
#include "core/known_secrets.h"
#include "core/paths.h"
#include "log/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace mrn::config {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger("config.manager"); }

constexpr mode_t kUserFileMode = 0600;
constexpr mode_t kTemplateMode = 0644;

// Thrown for a file that is valid JSON but no JSON object.
class NotAnObject : public std::runtime_error {
public:
    NotAnObject() : std::runtime_error("配置文件的顶层不是 JSON 对象") {}
};

// Thrown for a file that is no JSON, with the parser's message up to the
// text it last read: inside a string that is a part of the file (an API key
// without its closing quote, say), and the message is logged.
class NoJson : public std::runtime_error {
public:
    explicit NoJson(const Json::parse_error& e) : std::runtime_error(without_last_read(e.what())) {}

private:
    static std::string without_last_read(std::string message) {
        message.erase(std::min(message.find("; last read:"), message.size()));
        return message;
    }
};

// A configuration file is small; anything else at its path (a device, a
// FIFO, a huge file) is refused before it is opened.
constexpr std::uintmax_t kMaxConfigSize = 4 * 1024 * 1024;

// Thrown for something at the configuration path that is no regular file of
// a sensible size.
class NotAConfigFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `path`, or the file it links to.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path target = fs::weakly_canonical(path, ec);
        if (!ec) {
            return target;
        }
    }
    return path;
}

void check_regular_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        return;  // reading or writing reports it
    }
    if (!fs::is_regular_file(status)) {
        throw NotAConfigFile("配置文件不是普通文件: " + path.string());
    }
    if (fs::file_size(path, ec) > kMaxConfigSize) {
        throw NotAConfigFile("配置文件过大（超过 4 MiB）: " + path.string());
    }
}

// Parses a configuration file. Throws std::system_error when it cannot be
// read, NotAConfigFile for what is no configuration file,
// NoJson when it is no JSON and NotAnObject when it holds something other
// than an object.
Json read_json_object(const fs::path& path) {
    check_regular_file(path);
    Json parsed;
    try {
        parsed = Json::parse(core::read_file(path));
    } catch (const Json::parse_error& e) {
        throw NoJson(e);
    }
    if (!parsed.is_object()) {
        throw NotAnObject();
    }
    return parsed;
}

// Inserts every default key that `target` lacks, recursing into mappings
// present on both sides. Existing values are never replaced.
bool merge_defaults(Json& target, const Json& defaults, const std::string& prefix) {
    bool inserted = false;
    for (const auto& [key, value] : defaults.items()) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        auto it = target.find(key);
        if (it == target.end()) {
            target[key] = value;
            const std::string shown = core::json_text(value);
            logger().info("添加缺失字段: %s = %s", path, shown);
            inserted = true;
        } else if (it->is_object() && value.is_object()) {
            inserted = merge_defaults(*it, value, path) || inserted;
        }
    }
    return inserted;
}

}  // namespace

fs::path GLOBAL_CONFIG_DIR() { return core::system_path("/etc/Mirrane"); }
fs::path GLOBAL_CONFIG_PATH() { return GLOBAL_CONFIG_DIR() / "tolvane-template.json"; }
fs::path USER_CONFIG_DIR() { return core::config_home() / "mirrane"; }
fs::path USER_CONFIG_PATH() { return USER_CONFIG_DIR() / "tolvane.json"; }

ConfigManager::ConfigManager() : config_path(USER_CONFIG_PATH()) {
    _load_settings();
    std::error_code ec;
    if (!fs::exists(config_path, ec) && !ec) {
        ensure_user_config_exists();
    }
}

ConfigManager::ConfigManager(TemplateTag) : config_path(GLOBAL_CONFIG_PATH()) { _load_settings(); }

ConfigManager ConfigManager::create_deployment_manager() { return ConfigManager(TemplateTag{}); }

bool ConfigManager::is_user_file() const { return config_path == USER_CONFIG_PATH(); }

void ConfigManager::_load_settings() {
    std::error_code ec;
    if (!fs::exists(config_path, ec)) {
        return;
    }
    try {
        data = ConfigModel::from_dict(read_json_object(config_path));
        remember_secrets();
    } catch (const std::exception& e) {
        // Unreadable or malformed: keep the defaults in memory and leave the
        // file as it is until the next save, which keeps a copy of it first.
        logger().warning("配置文件无法读取，使用默认配置: %s", e.what());
        data = ConfigModel{};
        malformed_ = is_malformed(e);
        if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
            unreadable_ = e.what();
        }
        if ((dynamic_cast<const NotAConfigFile*>(&e) != nullptr || !unreadable_.empty()) && report) {
            report(std::string(e.what()) + "，已改用默认配置");
        }
    }
}

void ConfigManager::report_to_stderr(const std::string& message) { std::fprintf(stderr, "mrn: %s\n", message.c_str()); }

bool ConfigManager::is_malformed(const std::exception& e) {
    return dynamic_cast<const NoJson*>(&e) != nullptr || dynamic_cast<const NotAnObject*>(&e) != nullptr ||
           dynamic_cast<const Json::exception*>(&e) != nullptr;
}

void ConfigManager::keep_broken_copy(const fs::path& path) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const fs::path copy = path.string() + ".broken-" + stamp;
    try {
        core::write_file_atomic(copy, core::read_file(path), kUserFileMode);
    } catch (const std::exception& e) {
        // Without the copy the file is not replaced.
        log::log_exception(logger(), "无法备份无法解析的配置文件", e);
        throw std::runtime_error("无法备份无法解析的配置文件 " + path.string() + "，未保存: " + e.what());
    }
    const std::string message = "配置文件无法解析，原文件已备份到 " + copy.string();
    logger().warning("%s", message);
    if (report) {
        report(message);
    }
}

void ConfigManager::write_json(const fs::path& path, const Json& value) const {
    // A link is followed: the file it names is replaced, in its own
    // directory, and the link stays.
    const fs::path target = resolved(path);
    check_regular_file(target);
    if (is_user_file()) {
        core::create_private_directories(target.parent_path());
    } else {
        fs::create_directories(target.parent_path());
    }
    core::write_file_atomic(target, format_config_json(value), is_user_file() ? kUserFileMode : kTemplateMode);
}

void ConfigManager::remember_secrets() const {
    core::remember_secret(data.openai.api_key);
    core::remember_secret(data.mirrane.api_key);
}

void ConfigManager::_save_settings() {
    remember_secrets();
    // What could not be read is not replaced by what this run holds instead.
    if (!unreadable_.empty()) {
        throw std::runtime_error("配置文件无法读取，未保存以免覆盖其内容: " + unreadable_);
    }
    if (malformed_) {
        keep_broken_copy(resolved(config_path));
        malformed_ = false;
    }
    write_json(config_path, data.to_dict());
}

bool ConfigManager::ensure_user_config_exists() {
    const fs::path user_path = USER_CONFIG_PATH();
    std::error_code ec;
    if (fs::exists(user_path, ec) || ec) {
        return false;  // (what cannot be looked at is left alone)
    }
    logger().info("用户配置文件不存在，尝试初始化配置");
    const fs::path template_path = GLOBAL_CONFIG_PATH();
    // A template that cannot be looked at (a directory without rights for
    // this account) counts as none.
    const bool has_template = fs::exists(template_path, ec);
    if (ec) {
        logger().warning("无法访问全局配置模板 %s: %s，将创建默认配置", template_path.string(), ec.message());
    }
    if (has_template) {
        try {
            const Json parsed = read_json_object(template_path);
            core::create_private_directories(USER_CONFIG_DIR());
            core::write_file_atomic(user_path, format_config_json(parsed), kUserFileMode);
            logger().info("已从全局模板复制配置到用户目录");
            data = ConfigModel::from_dict(parsed);
            remember_secrets();
            return true;
        } catch (const std::exception& e) {
            logger().warning("复制全局配置模板失败: %s，将创建默认配置", e.what());
        }
    }
    logger().info("创建默认用户配置");
    data = ConfigModel{};
    _save_settings();
    return true;
}

bool ConfigManager::create_global_template() {
    const fs::path path = GLOBAL_CONFIG_PATH();
    try {
        // Every account copies the template: its directory gets mode 0755
        // whatever the umask, and the file is written with mode 0644.
        if (fs::create_directories(GLOBAL_CONFIG_DIR())) {
            fs::permissions(GLOBAL_CONFIG_DIR(), fs::perms(0755), fs::perm_options::replace);
        }
        core::write_file_atomic(path, format_config_json(data.to_dict()), kTemplateMode);
    } catch (const std::exception& e) {
        log::log_exception(logger(), "创建全局配置模板失败", e);
        return false;
    }
    logger().info("全局配置模板已创建: %s", path.string());
    return true;
}

bool ConfigManager::validate_and_update_config() {
    if (is_user_file()) {
        if (ensure_user_config_exists()) {
            return true;
        }
    }
    if (!fs::exists(config_path)) {
        logger().info("配置文件不存在，创建默认配置");
        _save_settings();
        return true;
    }
    Json parsed;
    try {
        parsed = read_json_object(config_path);
    } catch (const std::exception& e) {
        const bool malformed = is_malformed(e);
        log::log_exception(logger(), malformed ? "配置文件格式错误，将重置为默认配置" : "配置文件读取失败，保持原样",
                           e);
        if (!malformed) {
            throw;  // never replace what is not a configuration file or cannot be read
        }
        data = ConfigModel{};
        malformed_ = malformed;
        _save_settings();
        return true;
    }
    if (merge_defaults(parsed, ConfigModel{}.to_dict(), "")) {
        data = ConfigModel::from_dict(parsed);
        _save_settings();
        logger().info("配置文件已更新并保存");
        return true;
    }
    logger().info("配置文件完整，无需更新");
    return false;
}

void ConfigManager::update(const std::function<void(ConfigModel&)>& change) {
    ConfigModel changed = data;
    change(changed);
    std::swap(data, changed);
    try {
        _save_settings();
    } catch (...) {
        // The file is as it was: so is the record.
        std::swap(data, changed);
        throw;
    }
}

void ConfigManager::set_backend(Backend backend) {
    update([&](ConfigModel& m) { m.backend = backend; });
}
void ConfigManager::set_base_url(const std::string& url) {
    update([&](ConfigModel& m) { m.openai.base_url = url; });
}
void ConfigManager::set_model(const std::string& model) {
    update([&](ConfigModel& m) { m.openai.model = model; });
}
void ConfigManager::set_api_key(const std::string& key) {
    update([&](ConfigModel& m) { m.openai.api_key = key; });
}
void ConfigManager::set_mirrane_url(const std::string& url) {
    update([&](ConfigModel& m) { m.mirrane.base_url = url; });
}
void ConfigManager::set_mirrane_key(const std::string& key) {
    update([&](ConfigModel& m) { m.mirrane.api_key = key; });
}
void ConfigManager::set_default_app(const std::string& app_id) {
    update([&](ConfigModel& m) { m.mirrane.default_app = app_id; });
}
void ConfigManager::set_log_level(LogLevel level) {
    update([&](ConfigModel& m) { m.log_level = level; });
}

}  // namespace mrn::config
