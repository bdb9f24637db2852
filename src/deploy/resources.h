#pragma once

// The installer package's paths and the new text of its two templates (the
// RAG environment file and the framework's config.toml) and of the
// install-mode file.

#include <filesystem>
#include <string>
#include <string_view>

#include "deploy/models.h"

namespace mrn::deploy {

class DeploymentResourceManager {
public:
    // The system paths as the installer lays them out; in test builds below
    // MRN_TEST_SYSTEM_ROOT (see core::system_path).
    static std::filesystem::path INSTALLER_BASE_PATH();
    static std::filesystem::path RESOURCE_PATH();
    static std::filesystem::path DEPLOY_SCRIPT();
    static std::filesystem::path ENV_TEMPLATE();
    static std::filesystem::path CONFIG_TEMPLATE();
    static std::filesystem::path INSTALL_MODE_FILE();

    // The script root, 5-resource, deploy and both templates all exist.
    static bool check_installer_available();
    // A template is read only when it is a regular file (not a link) of at
    // most this size.
    static constexpr size_t MAX_TEMPLATE_BYTES = 4 * 1024 * 1024;
    // The file's text; throws std::runtime_error "无法读取模板文件: {path}",
    // or "无法使用模板文件，..." with the reason for a link, a file of
    // another kind or one that is too large.
    static std::string get_template_content(const std::filesystem::path& template_path);
    // The environment template with the ten keys rewritten. Throws
    // std::invalid_argument for a value with a line break.
    static std::string update_config_values(std::string_view content, const DeploymentConfig& config);
    // config.toml with the deployment's keys set in the tables that exist;
    // comments and key order are kept. Throws std::invalid_argument
    // "TOML 格式错误: ..." for text that does not parse and
    // std::runtime_error "更新 TOML 配置失败: ..." for anything else.
    static std::string update_toml_values(std::string_view content, const DeploymentConfig& config);
    // "web_install=y|n\nrag_install=y|n\n".
    static std::string create_deploy_mode_content(const DeploymentConfig& config);
};

// `value` as the shortest decimal text that reads back as the same number,
// always with a fractional part ("0.7", "1.0").
std::string format_real(double value);

// `content` (TOML) with the model keys of the tables llm, function_call
// (whose backend is `function_call_backend`) and embedding set, missing
// tables added at the end; comments and order are kept. Throws
// std::invalid_argument for TOML that does not parse.
std::string update_model_tables(std::string_view content, const LLMConfig& llm, const EmbeddingConfig& embedding,
                                const std::string& function_call_backend);

}  // namespace mrn::deploy
