#pragma once

#include "config/model.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace mrn::config {

// System-wide template and per-user file locations. The user paths follow
// the running user's home directory.
std::filesystem::path GLOBAL_CONFIG_DIR();
std::filesystem::path GLOBAL_CONFIG_PATH();
std::filesystem::path USER_CONFIG_DIR();
std::filesystem::path USER_CONFIG_PATH();

// Owns one configuration file (the user's, or the system-wide template for a
// deployment manager) and its record in memory. Every setter writes the whole
// file at once. The user file is written with mode 0600 and the template with
// 0644; each save replaces the file atomically.
class ConfigManager {
public:
    // A manager of the user file; creates it (from the template, or with the
    // defaults) when it is missing. Throws only when that creation fails.
    ConfigManager();

    // A manager of the system-wide template, for the deployment functions.
    static ConfigManager create_deployment_manager();

    bool ensure_user_config_exists();
    bool create_global_template();
    bool validate_and_update_config();

    [[nodiscard]] Backend get_backend() const { return data.backend; }
    [[nodiscard]] const std::string& get_base_url() const { return data.openai.base_url; }
    [[nodiscard]] const std::string& get_model() const { return data.openai.model; }
    [[nodiscard]] const std::string& get_api_key() const { return data.openai.api_key; }
    [[nodiscard]] const std::string& get_mirrane_url() const { return data.mirrane.base_url; }
    [[nodiscard]] const std::string& get_mirrane_key() const { return data.mirrane.api_key; }
    [[nodiscard]] const std::string& get_default_app() const { return data.mirrane.default_app; }
    [[nodiscard]] LogLevel get_log_level() const { return data.log_level; }
    [[nodiscard]] bool get_notifications() const { return data.notifications; }

    // Applies `change` to the record and writes the file once; when the
    // write fails, record and file stay as they were and the failure passes
    // on.
    void update(const std::function<void(ConfigModel&)>& change);
    void set_backend(Backend backend);
    void set_base_url(const std::string& url);
    void set_model(const std::string& model);
    void set_api_key(const std::string& key);
    void set_mirrane_url(const std::string& url);
    void set_mirrane_key(const std::string& key);
    void set_default_app(const std::string& app_id);
    void set_log_level(LogLevel level);

    ConfigModel data;
    std::filesystem::path config_path;
    // Tells the user about a file that was refused or kept as a copy before
    // being replaced (standard error until a window shows notifications).
    std::function<void(const std::string&)> report = report_to_stderr;
    static void report_to_stderr(const std::string& message);

private:
    struct TemplateTag {};
    explicit ConfigManager(TemplateTag);

    void _load_settings();
    void _save_settings();
    // The keys of `data` become secrets of the process (core/secrets.h):
    // no server text shows or logs them.
    void remember_secrets() const;
    static bool is_malformed(const std::exception& e);
    void keep_broken_copy(const std::filesystem::path& path);
    void write_json(const std::filesystem::path& path, const Json& value) const;
    [[nodiscard]] bool is_user_file() const;

    // The file on disk could not be parsed: keep a copy before replacing it.
    bool malformed_ = false;
    // The file on disk could not be read at all (its rights, an I/O error):
    // why, and no save replaces it.
    std::string unreadable_;
};

}  // namespace mrn::config
