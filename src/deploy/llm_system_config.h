#pragma once

// The LLM and embedding settings of the framework installed on this
// machine: loaded from its TOML file and the RAG service's environment file,
// checked against the live endpoints, written back to both files, and the
// two services restarted.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deploy/models.h"

namespace mrn::deploy {

// A file the settings need is missing.
class ConfigFileMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file the settings need may not be read or written by this user.
class ConfigPermissionDenied : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file the settings need is no regular file of a sensible size (a
// device, a FIFO, something huge): refused before it is read.
class ConfigFileRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LLMSystemConfig {
public:
    // Neither file is read when it is larger.
    static constexpr size_t MAX_FILE_BYTES = 4 * 1024 * 1024;

    static constexpr const char* RUNTIME_SERVICE = "mrn-runtime";
    static constexpr const char* RAG_SERVICE = "mrn-rag";
    static constexpr std::chrono::seconds CHECK_TIMEOUT{300};
    static constexpr std::chrono::seconds RESTART_TIMEOUT{30};

    // /etc/brevik-framework/config.toml and /etc/brevik-rag/data_chain/env
    // (below MRN_TEST_SYSTEM_ROOT in test builds).
    static std::filesystem::path FRAMEWORK_CONFIG_PATH();
    static std::filesystem::path RAG_ENV_PATH();

    // Root rights and a writable framework file (and RAG file, when there
    // is one); the flag is true when the list of reasons is empty.
    static std::pair<bool, std::vector<std::string>> check_prerequisites(bool is_root);
    // The environment file first, then the TOML file over it. Throws
    // ConfigFileMissing, ConfigPermissionDenied, ConfigFileRefused (no
    // regular file, or over MAX_FILE_BYTES; at once, whatever is at the
    // path), std::invalid_argument (malformed) or std::system_error.
    static LLMSystemConfig load_current_config();

    // Both files, each replaced atomically with its mode and owner kept.
    // Values with a line break are refused before anything is written.
    void save_config() const;
    // Restarts both services (each at most `limit`); the flag is true when
    // the list of errors is empty.
    static asio::awaitable<std::pair<bool, std::vector<std::string>>> restart_services(
        std::chrono::milliseconds limit = RESTART_TIMEOUT);

    // The checks of the form: 300 seconds, the stored max tokens and
    // temperature sent with every probe.
    asio::awaitable<ProbeVerdict> validate_llm_connectivity();
    asio::awaitable<ProbeVerdict> validate_embedding_connectivity();

    [[nodiscard]] static bool rag_env_exists();

    LLMConfig llm;
    EmbeddingConfig embedding;
    std::string detected_function_call_type = "function_call";

private:
    void _load_from_env(const std::string& content);
    void _load_from_toml(const std::string& content);
    [[nodiscard]] std::string _env_text(const std::string& content) const;
};

}  // namespace mrn::deploy
