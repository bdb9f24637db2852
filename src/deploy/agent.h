#pragma once

// The last step of a light deployment: the MCP servers' units installed,
// started and checked, every MCP service registered with the framework,
// installed and activated, and the agents of mcp_to_app_config.toml created
// and published, the first of them stored as the user's default agent.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deploy/commands.h"
#include "deploy/models.h"
#include "deploy/service.h"

namespace mrn::deploy {

inline constexpr int HTTP_OK = 200;

// The MCP configuration files cannot be used.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The framework refused an MCP or application call.
class ApiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct McpConfig {
    std::string name;
    std::string description;
    std::string overview;
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    std::string mcp_type = "sse";
};

struct AppConfig {
    std::string app_type = "agent";
    std::string name;
    std::string description;
    std::vector<std::string> mcp_path;
    bool published = true;
    // Its place among the file's applications, counting those that could not
    // be loaded: the first one of the file is the default agent.
    size_t position = 0;
};

// Reads mcp_config/<service>/config.json.
class McpConfigLoader {
public:
    explicit McpConfigLoader(std::filesystem::path config_dir);
    // (config.json path, its record) for every service directory, in the
    // order the directory lists them. Throws ConfigError when the directory
    // is missing or a file's top level is no object; a file that is no
    // JSON is logged and skipped.
    [[nodiscard]] std::vector<std::pair<std::filesystem::path, McpConfig>> load_all_configs() const;

private:
    std::filesystem::path config_dir_;
};

// The framework's MCP and application calls, a fresh connection per call.
class ApiClient {
public:
    ApiClient(std::string server_ip = "127.0.0.1", int server_port = 8002, SleepFn sleep = real_sleep());

    asio::awaitable<std::string> register_mcp_service(const McpConfig& config);
    asio::awaitable<void> install_mcp_service(const std::string& service_id);
    // "ready", "failed", "cancelled", "init" or "installing", or nothing.
    asio::awaitable<std::optional<std::string>> check_mcp_service_status(const std::string& service_id);
    asio::awaitable<void> activate_mcp_service(const std::string& service_id);
    asio::awaitable<std::string> create_agent(const std::string& name, const std::string& description,
                                              const std::vector<std::string>& mcp_service_ids);
    asio::awaitable<void> publish_agent(const std::string& app_id);
    // True once "ready", false on "failed" or "cancelled"; waits on (with a
    // warning every check past `max_wait_time`) until then or until the
    // caller is cancelled.
    asio::awaitable<bool> wait_for_installation(const std::string& service_id,
                                                std::chrono::seconds max_wait_time = std::chrono::seconds(300),
                                                std::chrono::seconds check_interval = std::chrono::seconds(2));

    [[nodiscard]] const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    SleepFn sleep_;
};

class AgentManager {
public:
    AgentManager(std::string server_ip = "127.0.0.1", int server_port = 8002, SleepFn sleep = real_sleep());

    asio::awaitable<AgentInitStatus> initialize_agents(DeploymentState& state, ProgressCallback progress_callback);

    // Where the MCP resources were found; unset when nowhere.
    std::optional<std::filesystem::path> resource_dir;
    std::filesystem::path mcp_config_dir;
    std::filesystem::path run_script_path;
    std::filesystem::path service_dir;
    std::filesystem::path app_config_path;
    ApiClient api_client;

private:
    // A line of the engine's own markup; every outside text in it (names
    // from the resource files, the framework's answers, command errors)
    // went through markup_text().
    void _report_progress(const std::string& markup);
    std::vector<std::filesystem::path> unit_files() const;
    // The unit files, or none after saying why `operation` is skipped.
    std::vector<std::filesystem::path> unit_files_or_skip(const std::string& operation);
    asio::awaitable<bool> _install_service_files();
    asio::awaitable<bool> _start_mcp_servers();
    asio::awaitable<bool> _verify_services();
    asio::awaitable<bool> _check_unit(const std::string& service_name);
    asio::awaitable<std::map<std::string, std::string>> _register_all_mcp_services();
    asio::awaitable<std::optional<std::string>> _process_mcp_service(const std::string& path_name,
                                                                     const McpConfig& config);
    asio::awaitable<bool> _validate_sse_endpoint(const McpConfig& config);
    std::vector<AppConfig> _load_app_configs();
    asio::awaitable<std::optional<std::string>> _create_agents(const std::map<std::string, std::string>& mapping);

    SleepFn sleep_;
    DeploymentState* state_ = nullptr;
    ProgressCallback callback_;
};

// The two probes of an MCP server's event-stream endpoint: a GET that
// answers 200 with an event stream, or an MCP "initialize" POST whose answer
// carries "event: message" and "data: ", or (the Streamable HTTP transport's
// JSON response mode) is a JSON document whose "result" has a "serverInfo".
// 1 or 2 for the probe that passed, 0 when neither did.
asio::awaitable<int> probe_sse_endpoint(const std::string& url);

}  // namespace mrn::deploy
