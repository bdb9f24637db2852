#include "deploy/agent.h"

#include <tsl/ordered_map.h>
#include <cctype>
#include <toml.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "config/manager.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "deploy/toml_text.h"
#include "log/manager.h"

namespace mrn::deploy {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

log::Logger& logger() { return log::get_logger("deploy.agent"); }

core::HttpClientOptions client_options() {
    core::HttpClientOptions options;
    options.timeouts.connect = 10s;
    options.timeouts.read = 10s;
    options.timeouts.write = 10s;
    options.timeouts.total = 10s;
    return options;
}

core::HttpRequest get_request(const std::string& url) {
    core::HttpRequest request;
    request.url = url;
    return request;
}

core::HttpRequest post_request(const std::string& url, std::string json_body) {
    core::HttpRequest request;
    request.method = "POST";
    request.url = url;
    if (!json_body.empty()) {
        request.headers.emplace_back("Content-Type", "application/json");
    }
    request.body = std::move(json_body);
    return request;
}

// Sends one request on a fresh connection; a status outside 2xx is an
// error of its own (no ApiError).
asio::awaitable<core::HttpResponse> send(core::HttpRequest request) {
    core::HttpClient client(co_await asio::this_coro::executor, client_options());
    core::HttpResponse response = co_await client.request(std::move(request));
    if (response.status < 200 || response.status >= 300) {
        throw core::Failure(core::FailureKind::http_status,
                            "HTTP " + std::to_string(response.status) + ": " + core::drop_invalid_utf8(response.body),
                            response.status);
    }
    co_return response;
}

// The body as a JSON object whose "code" must be 200; otherwise ApiError
// with `failure_text` + the answer's message.
Json checked_body(const core::HttpResponse& response, const std::string& failure_text) {
    Json body = Json::parse(response.body);
    if (!body.is_object()) {
        throw std::invalid_argument("响应不是 JSON 对象");
    }
    const auto code = body.find("code");
    if (code == body.end() || !code->is_number_integer() || code->get<int>() != HTTP_OK) {
        const auto message = body.find("message");
        const std::string text =
            message != body.end() && message->is_string() ? message->get<std::string>() : std::string("Unknown error");
        logger().error("%s%s", failure_text, text);
        throw ApiError(failure_text + text);
    }
    return body;
}

std::string result_text(const Json& body, const char* key) {
    const auto result = body.find("result");
    if (result == body.end() || !result->is_object() || !result->contains(key)) {
        throw std::invalid_argument(std::string("响应缺少 result.") + key);
    }
    return core::json_text(result->at(key));
}

bool is_transport(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::HttpError&) {
        return true;
    } catch (...) {}
    return false;
}

// Runs one framework call, turning a transport failure into ApiError with
// `network_text` (logged with its trace); everything else passes on.
template <class T>
asio::awaitable<T> api_call(asio::awaitable<T> call, const std::string& network_text) {
    auto outcome = co_await core::capture(std::move(call));
    if (!outcome.ok() && is_transport(outcome.error)) {
        log::log_exception(logger(), network_text + core::describe(outcome.error), outcome.error);
        throw ApiError(network_text + core::describe(outcome.error));
    }
    outcome.rethrow_if_failed();
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*outcome.value);
    }
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ", ";
        }
        out += item;
    }
    return out;
}

}  // namespace

// --- McpConfigLoader -----------------------------------------------------------------

McpConfigLoader::McpConfigLoader(fs::path config_dir) : config_dir_(std::move(config_dir)) {}

std::vector<std::pair<fs::path, McpConfig>> McpConfigLoader::load_all_configs() const {
    if (!fs::is_directory(config_dir_)) {
        const std::string text = "配置目录不存在: " + config_dir_.string();
        logger().error("%s", text);
        throw ConfigError(text);
    }
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(config_dir_)) {
        if (entry.is_directory() && fs::exists(entry.path() / "config.json")) {
            dirs.push_back(entry.path());
        }
    }
    std::sort(dirs.begin(), dirs.end());
    std::vector<std::pair<fs::path, McpConfig>> configs;
    for (const auto& dir : dirs) {
        const std::string name = dir.filename().string();
        const fs::path file = dir / "config.json";
        logger().info("加载 MCP 配置: %s", name);
        Json data;
        try {
            data = Json::parse(core::read_file(file));
        } catch (const std::exception& e) {
            logger().error("加载配置文件失败: %s", file.string() + ": " + e.what());
            continue;
        }
        if (!data.is_object()) {
            throw ConfigError("MCP 配置文件不是 JSON 对象: " + file.string());
        }
        auto text_or = [&](const char* key) {
            const auto it = data.find(key);
            return it != data.end() && it->is_string() ? it->get<std::string>() : name;
        };
        McpConfig config;
        config.name = text_or("name");
        config.description = text_or("description");
        config.overview = text_or("overview");
        if (const auto it = data.find("config"); it != data.end() && it->is_object()) {
            config.config = *it;
        }
        if (const auto it = data.find("mcpType"); it != data.end() && it->is_string()) {
            config.mcp_type = it->get<std::string>();
        }
        configs.emplace_back(file, std::move(config));
    }
    return configs;
}

// --- ApiClient ---------------------------------------------------------------------------

ApiClient::ApiClient(std::string server_ip, int server_port, SleepFn sleep)
    : base_url_("http://" + std::move(server_ip) + ":" + std::to_string(server_port)), sleep_(std::move(sleep)) {}

asio::awaitable<std::string> ApiClient::register_mcp_service(const McpConfig& config) {
    logger().info("注册 MCP 服务: %s", config.name);
    const Json body{{"name", config.name},
                    {"description", config.description},
                    {"overview", config.overview},
                    {"config", config.config},
                    {"mcpType", config.mcp_type}};
    const std::string url = base_url_ + "/api/mcp";
    std::string payload = core::json_dump(body);
    const core::HttpResponse response =
        co_await api_call(send(post_request(url, std::move(payload))), "注册 MCP 服务网络错误: ");
    const Json answer = checked_body(response, "注册 MCP 服务失败: ");
    std::string id = result_text(answer, "serviceId");
    logger().info("MCP 服务注册成功: %s -> %s", config.name, id);
    co_return id;
}

asio::awaitable<void> ApiClient::install_mcp_service(const std::string& service_id) {
    logger().info("安装 MCP 服务: %s", service_id);
    const std::string url = base_url_ + "/api/mcp/" + service_id + "/install";
    co_await api_call(send(post_request(url + "?install=true", std::string())), "安装 MCP 服务网络错误: ");
    logger().info("MCP 服务安装请求已发送: %s", service_id);
}

asio::awaitable<std::optional<std::string>> ApiClient::check_mcp_service_status(const std::string& service_id) {
    const std::string url = base_url_ + "/api/mcp/" + service_id;
    auto answered = co_await core::capture(send(get_request(url)));
    if (!answered.ok() && is_transport(answered.error)) {
        logger().debug("检查 MCP 服务状态网络错误: %s", core::describe(answered.error));
        co_return std::nullopt;
    }
    answered.rethrow_if_failed();
    const Json body = Json::parse(answered.value->body);
    const auto code = body.is_object() ? body.find("code") : body.end();
    if (!body.is_object() || code == body.end() || !code->is_number_integer() || code->get<int>() != HTTP_OK) {
        logger().warning("获取 MCP 服务状态失败: %s", service_id);
        co_return std::nullopt;
    }
    const auto result = body.find("result");
    const std::string status = result != body.end() && result->is_object() && result->contains("status")
                                   ? core::json_text(result->at("status"))
                                   : std::string();
    for (const char* known : {"ready", "failed", "cancelled", "init", "installing"}) {
        if (status == known) {
            co_return status;
        }
    }
    logger().warning("未知的 MCP 服务状态: %s", status);
    co_return std::nullopt;
}

asio::awaitable<void> ApiClient::activate_mcp_service(const std::string& service_id) {
    logger().info("激活 MCP 服务: %s", service_id);
    const std::string url = base_url_ + "/api/mcp/" + service_id;
    std::string payload = core::json_dump(Json{{"active", true}});
    const core::HttpResponse response =
        co_await api_call(send(post_request(url, std::move(payload))), "激活 MCP 服务网络错误: ");
    checked_body(response, "激活 MCP 服务失败: ");
    logger().info("MCP 服务激活成功: %s", service_id);
}

asio::awaitable<std::string> ApiClient::create_agent(const std::string& name, const std::string& description,
                                                     const std::vector<std::string>& mcp_service_ids) {
    logger().info("创建智能体: %s (包含 %d 个 MCP 服务)", name, static_cast<int>(mcp_service_ids.size()));
    const Json body{{"appType", "agent"},
                    {"name", name},
                    {"description", description},
                    {"mcpService", mcp_service_ids},
                    {"permission", {{"visibility", "public"}}}};
    std::string payload = core::json_dump(body);
    const core::HttpResponse response =
        co_await api_call(send(post_request(base_url_ + "/api/app", std::move(payload))), "创建智能体网络错误: ");
    const Json answer = checked_body(response, "创建智能体失败: ");
    std::string id = result_text(answer, "appId");
    logger().info("智能体创建成功: %s -> %s", name, id);
    co_return id;
}

asio::awaitable<void> ApiClient::publish_agent(const std::string& app_id) {
    logger().info("发布智能体: %s", app_id);
    const core::HttpResponse response =
        co_await api_call(send(post_request(base_url_ + "/api/app/" + app_id, std::string())), "发布智能体网络错误: ");
    checked_body(response, "发布智能体失败: ");
    logger().info("智能体发布成功: %s", app_id);
}

asio::awaitable<bool> ApiClient::wait_for_installation(const std::string& service_id,
                                                       std::chrono::seconds max_wait_time,
                                                       std::chrono::seconds check_interval) {
    logger().info("等待 MCP 服务安装完成: %s", service_id);
    for (long checks = 0;;) {
        const std::optional<std::string> status = co_await check_mcp_service_status(service_id);
        if (status == "ready") {
            logger().info("MCP 服务安装完成: %s", service_id);
            co_return true;
        }
        if (status == "failed" || status == "cancelled") {
            logger().error("MCP 服务安装失败或被取消: %s (状态: %s)", service_id, *status);
            co_return false;
        }
        if (status) {
            logger().debug("MCP 服务 %s %s中... (第 %d 次检查)", service_id, *status == "init" ? "初始化" : "安装",
                           static_cast<int>(checks + 1));
        } else {
            logger().debug("MCP 服务 %s 状态检查失败，继续等待... (第 %d 次检查)", service_id,
                           static_cast<int>(checks + 1));
        }
        ++checks;
        if (checks * check_interval >= max_wait_time) {
            logger().warning("MCP 服务安装等待超时: %s (已等待 %d 秒，但将继续尝试)", service_id,
                             static_cast<int>(max_wait_time.count()));
        }
        co_await sleep_(check_interval);
    }
}

// --- SSE endpoint probes -------------------------------------------------------------------

asio::awaitable<int> probe_sse_endpoint(const std::string& url) {
    const auto executor = co_await asio::this_coro::executor;
    {
        core::HttpClient client(executor, client_options());
        core::HttpRequest probe = get_request(url);
        probe.headers.emplace_back("Accept", "text/event-stream");
        auto opened = co_await core::capture(client.open(std::move(probe)));
        opened.rethrow_if_cancelled();
        if (opened.ok() && (*opened.value)->status() == 200) {
            co_return 1;  // the head is enough; the stream is dropped here
        }
        logger().debug("SSE Endpoint GET 探测未通过: %s", opened.ok()
                                                              ? "HTTP " + std::to_string((*opened.value)->status())
                                                              : core::describe(opened.error));
    }
    const Json initialize{{"jsonrpc", "2.0"},
                          {"id", "health-check"},
                          {"method", "initialize"},
                          {"params",
                           {{"protocolVersion", "2024-11-05"},
                            {"capabilities", Json::object()},
                            {"clientInfo", {{"name", "Mirrane"}, {"version", "1.0"}}}}}};
    core::HttpClient client(executor, client_options());
    // The answer: the status, whether it is one JSON document (the Streamable
    // HTTP transport's JSON response mode) and its text.
    struct Answer {
        int status = 0;
        bool json = false;
        std::string text;
    };
    auto answered = co_await core::capture(
        [](core::HttpClient& c, std::string target, std::string body) -> asio::awaitable<Answer> {
            core::HttpRequest initialize_request = post_request(target, std::move(body));
            initialize_request.headers.emplace_back("Accept", "application/json,text/event-stream");
            initialize_request.headers.emplace_back("MCP-Protocol-Version", "2024-11-05");
            auto stream = co_await c.open(std::move(initialize_request));
            Answer answer;
            answer.status = stream->status();
            const auto lower = [](std::string text) {
                for (char& ch : text) {
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
                return text;
            };
            for (const auto& [name, value] : stream->headers()) {
                if (lower(name) == "content-type") {
                    answer.json = lower(value).starts_with("application/json");
                }
            }
            if (answer.status == 200) {
                // An event stream may stay open: read until the answer's
                // event. A JSON answer ends with its body (kept to a bound).
                constexpr size_t kMaxAnswer = size_t{1} << 20;
                while (auto line = co_await stream->read_line()) {
                    answer.text += *line + "\n";
                    if (answer.text.size() > kMaxAnswer) {
                        break;
                    }
                    if (!answer.json && answer.text.find("event: message") != std::string::npos &&
                        answer.text.find("data: ") != std::string::npos) {
                        break;
                    }
                }
            }
            co_return answer;
        }(client, url, core::json_dump(initialize)));
    answered.rethrow_if_cancelled();
    if (!answered.ok()) {
        logger().debug("SSE Endpoint MCP 探测失败: %s", core::describe(answered.error));
        co_return 0;
    }
    const auto& [status, json, text] = *answered.value;
    if (status == 200 && !json && text.find("event: message") != std::string::npos &&
        text.find("data: ") != std::string::npos) {
        co_return 2;
    }
    if (status == 200 && json) {
        // The JSON-RPC result of initialize, with the server's name in it.
        const Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_object() && parsed.contains("result") && parsed["result"].is_object() &&
            parsed["result"].contains("serverInfo") && parsed["result"]["serverInfo"].is_object()) {
            co_return 2;
        }
    }
    if (status == 200) {
        logger().debug("SSE Endpoint MCP 探测响应不符: %s",
                       std::string(core::first_chars(text, 100)) + (core::count_chars(text) > 100 ? "..." : ""));
    }
    co_return 0;
}

// --- AgentManager --------------------------------------------------------------------------

AgentManager::AgentManager(std::string server_ip, int server_port, SleepFn sleep)
    : api_client(server_ip, server_port, sleep), sleep_(std::move(sleep)) {
    std::vector<fs::path> candidates{core::system_path("/usr/lib/brevik-framework/mcp_center")};
    std::error_code ec;
    candidates.push_back(fs::current_path(ec) / "scripts" / "deploy" / "5-resource");
    candidates.push_back(core::executable_dir().parent_path() / "scripts" / "deploy" / "5-resource");
    for (const auto& candidate : candidates) {
        if (fs::is_directory(candidate, ec)) {
            resource_dir = candidate;
            break;
        }
    }
    if (!resource_dir) {
        logger().error("[DeploymentHelper] 未找到有效的资源路径");
        return;
    }
    logger().info("[DeploymentHelper] 使用资源路径: %s", resource_dir->string());
    mcp_config_dir = *resource_dir / "mcp_config";
    run_script_path = *resource_dir / "run.sh";
    service_dir = *resource_dir / "service";
    app_config_path = mcp_config_dir / "mcp_to_app_config.toml";
}

void AgentManager::_report_progress(const std::string& markup) {
    state_->add_markup(markup);
    if (callback_) {
        callback_(*state_);
    }
}

asio::awaitable<AgentInitStatus> AgentManager::initialize_agents(DeploymentState& state,
                                                                 ProgressCallback progress_callback) {
    state_ = &state;
    callback_ = std::move(progress_callback);
    _report_progress("[bold blue]开始初始化智能体...[/bold blue]");
    const std::string error_msg = "智能体初始化失败";
    if (!resource_dir) {
        _report_progress("[cyan]安装 systemd 服务文件...[/cyan]");
        _report_progress("[red]" + error_msg + "[/red]");
        co_return AgentInitStatus::FAILED;
    }
    auto ran = co_await core::capture([](AgentManager& self) -> asio::awaitable<AgentInitStatus> {
        const bool installed = co_await self._install_service_files();
        if (!installed) {
            co_return AgentInitStatus::FAILED;
        }
        const bool started = co_await self._start_mcp_servers();
        if (!started) {
            co_return AgentInitStatus::FAILED;
        }
        const bool verified = co_await self._verify_services();
        if (!verified) {
            co_return AgentInitStatus::FAILED;
        }
        const auto mapping = co_await self._register_all_mcp_services();
        if (mapping.empty()) {
            co_return AgentInitStatus::FAILED;
        }
        const std::optional<std::string> default_app_id = co_await self._create_agents(mapping);
        if (default_app_id) {
            self._report_progress("[bold green]智能体初始化完成! 默认 App ID: " + markup_text(*default_app_id) +
                                  "[/bold green]");
            logger().info("智能体初始化成功完成，默认 App ID: %s", *default_app_id);
        } else {
            self._report_progress("[yellow]未能创建任何智能体[/yellow]");
        }
        co_return AgentInitStatus::SUCCESS;
    }(*this));
    ran.rethrow_if_cancelled();
    if (!ran.ok()) {
        _report_progress("[red]" + error_msg + "[/red]");
        log::log_exception(logger(), error_msg, ran.error);
        co_return AgentInitStatus::FAILED;
    }
    co_return *ran.value;
}

std::vector<fs::path> AgentManager::unit_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(service_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".service") {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<fs::path> AgentManager::unit_files_or_skip(const std::string& operation) {
    if (!fs::is_directory(service_dir)) {
        _report_progress("[yellow]服务配置目录不存在: " + markup_text(service_dir.string()) + "，跳过" + operation +
                         "[/yellow]");
        logger().warning("服务配置目录不存在: %s", service_dir.string());
        return {};
    }
    auto files = unit_files();
    if (files.empty()) {
        _report_progress("[yellow]未找到服务配置文件，跳过" + operation + "[/yellow]");
    }
    return files;
}

asio::awaitable<bool> AgentManager::_install_service_files() {
    _report_progress("[cyan]安装 systemd 服务文件...[/cyan]");
    const auto files = unit_files_or_skip("服务文件安装");
    if (files.empty()) {
        co_return true;
    }
    const fs::path target_dir = core::system_path("/etc/systemd/system");
    std::vector<std::string> installed;
    for (const auto& file : files) {
        const std::string service_name = file.filename().string();
        _report_progress("  [blue]复制服务文件: " + markup_text(service_name) + "[/blue]");
        const fs::path target = target_dir / service_name;
        auto copied = co_await core::capture(run_command(copy_file_as_root(file, target, 0644)));
        copied.rethrow_if_cancelled();
        if (!copied.ok()) {
            _report_progress("    [red]复制 " + markup_text(service_name) + " 时发生异常[/red]");
            logger().error("复制服务文件时发生异常: %s", core::describe(copied.error));
            continue;
        }
        if (copied.value->exit_code == 0) {
            _report_progress("    [green]" + markup_text(service_name) + " 复制成功[/green]");
            logger().info("服务文件复制成功: %s -> %s", file.string(), target.string());
            installed.push_back(service_name);
        } else {
            const std::string error = core::drop_invalid_utf8(copied.value->error);
            _report_progress("    [red]" + markup_text(service_name) + " 复制失败: " + markup_text(error) + "[/red]");
            logger().error("服务文件复制失败: %s, 错误: %s", service_name, error);
        }
    }
    if (installed.empty()) {
        co_return true;
    }
    _report_progress("[cyan]重新加载 systemd 配置...[/cyan]");
    auto reloaded = co_await core::capture(run_command(as_root(cmd("systemctl", "daemon-reload"))));
    reloaded.rethrow_if_cancelled();
    if (!reloaded.ok()) {
        _report_progress("[red]重新加载 systemd 配置时发生异常[/red]");
        co_return false;
    }
    if (reloaded.value->exit_code != 0) {
        _report_progress(
            "[red]systemd 配置重新加载失败: " + markup_text(core::drop_invalid_utf8(reloaded.value->error)) + "[/red]");
        co_return false;
    }
    _report_progress("[green]systemd 配置重新加载成功[/green]");
    _report_progress("[green]成功安装 " + std::to_string(installed.size()) + " 个服务文件[/green]");
    co_return true;
}

asio::awaitable<bool> AgentManager::_start_mcp_servers() {
    _report_progress("[cyan]启动 MCP Server 进程...[/cyan]");
    if (!fs::exists(run_script_path)) {
        const std::string text = "MCP 启动脚本不存在: " + run_script_path.string();
        _report_progress("[red]" + markup_text(text) + "[/red]");
        logger().error("%s", text);
        co_return false;
    }
    for (const auto& file : unit_files()) {
        const std::string unit = file.stem().string();
        auto stopped = co_await core::capture([](std::string name) -> asio::awaitable<void> {
            const CommandResult status = co_await run_command(cmd("systemctl", "is-active", name));
            if (command_text(status.output) == "active") {
                co_await run_command(as_root(cmd("systemctl", "stop", name)));
            }
        }(unit));
        stopped.rethrow_if_cancelled();
        if (!stopped.ok()) {
            logger().debug("静默停止服务时发生异常: %s", core::describe(stopped.error));
        }
    }
    const std::string command_line = "bash " + run_script_path.string();
    _report_progress("  [blue]执行命令: " + markup_text(command_line) + "[/blue]");
    logger().info("执行 MCP 启动脚本: %s", command_line);
    auto ran = co_await core::capture(run_command(merged(cmd("bash", run_script_path.string()))));
    ran.rethrow_if_cancelled();
    if (!ran.ok()) {
        const std::string error_msg = "执行 MCP Server 启动脚本失败";
        _report_progress("[red]" + error_msg + "[/red]");
        log::log_exception(logger(), error_msg, ran.error);
        co_return false;
    }
    if (ran.value->exit_code == 0) {
        _report_progress("[green]MCP Server 启动脚本执行成功[/green]");
        co_return true;
    }
    _report_progress("[red]MCP Server 启动脚本执行失败 (返回码: " + std::to_string(ran.value->exit_code) + ")[/red]");
    logger().error("MCP Server 启动脚本执行失败: %s, 输出: %s", command_line,
                   core::drop_invalid_utf8(ran.value->output));
    co_return false;
}

asio::awaitable<bool> AgentManager::_verify_services() {
    _report_progress("[cyan]验证 MCP Server 服务状态...[/cyan]");
    const auto files = unit_files_or_skip("服务验证");
    if (files.empty()) {
        co_return true;
    }
    std::vector<std::string> failed;
    for (const auto& file : files) {
        const std::string unit = file.stem().string();
        auto checked = co_await core::capture(_check_unit(unit));
        checked.rethrow_if_cancelled();
        if (!checked.ok()) {
            _report_progress("    [red]处理 " + markup_text(unit) + " 时发生异常[/red]");
            logger().error("处理服务文件时发生异常: %s", core::describe(checked.error));
        }
        if (!checked.ok() || !*checked.value) {
            failed.push_back(unit);
        }
    }
    if (!failed.empty()) {
        _report_progress("[red]关键服务状态异常: " + markup_text(joined(failed)) + "，停止初始化[/red]");
        logger().error("关键服务状态异常，停止初始化: %s", joined(failed));
        co_return false;
    }
    _report_progress("[green]MCP Server 服务验证完成[/green]");
    co_return true;
}

asio::awaitable<bool> AgentManager::_check_unit(const std::string& service_name) {
    for (int retry_count = 0;; ++retry_count) {
        co_await sleep_(100ms);
        if (retry_count > 6) {
            _report_progress("    [red]" + markup_text(service_name) + " 启动超时 (30秒)[/red]");
            logger().error("服务启动超时: %s", service_name);
            co_return false;
        }
        if (retry_count == 0) {
            _report_progress("  [magenta]检查服务状态: " + markup_text(service_name) + "[/magenta]");
        } else {
            _report_progress("    [dim]" + markup_text(service_name) + " 重新检查状态... (第 " +
                             std::to_string(retry_count) + " 次)[/dim]");
        }
        auto ran = co_await core::capture(run_command(cmd("systemctl", "status", service_name)));
        ran.rethrow_if_cancelled();
        if (!ran.ok()) {
            _report_progress("    [red]检查 " + markup_text(service_name) + " 状态失败[/red]");
            co_return false;
        }
        const std::string output = core::ascii_lower(core::drop_invalid_utf8(ran.value->output));
        if (ran.value->exit_code == 0 && output.find("active (running)") != std::string::npos) {
            _report_progress("    [green]" + markup_text(service_name) + " 状态正常 (active running)[/green]");
            logger().info("服务状态正常: %s", service_name);
            co_return true;
        }
        if (output.find("failed") != std::string::npos || output.find("code=exited") != std::string::npos) {
            _report_progress("    [red]" + markup_text(service_name) + " 服务启动失败[/red]");
            logger().error("服务启动失败: %s, 详细信息: %s", service_name, output);
            co_return false;
        }
        if (output.find("activating") != std::string::npos && output.find("start") != std::string::npos) {
            if (retry_count == 0) {
                _report_progress("    [yellow]" + markup_text(service_name) + " 正在启动中，等待启动完成...[/yellow]");
                logger().info("服务正在启动中，等待启动完成: %s", service_name);
            }
            co_await sleep_(3000ms);
            continue;
        }
        _report_progress("    [red]" + markup_text(service_name) +
                         " 状态异常 (返回码: " + std::to_string(ran.value->exit_code) + ")[/red]");
        logger().error("服务状态异常: %s, 返回码: %d, 输出: %s", service_name, ran.value->exit_code, output);
        co_return false;
    }
}

asio::awaitable<std::map<std::string, std::string>> AgentManager::_register_all_mcp_services() {
    _report_progress("[cyan]注册 MCP 服务...[/cyan]");
    _report_progress("[cyan]加载 MCP 配置文件...[/cyan]");
    const auto configs = McpConfigLoader(mcp_config_dir).load_all_configs();
    std::map<std::string, std::string> mapping;
    if (configs.empty()) {
        logger().warning("未找到有效的 MCP 配置文件在: %s", mcp_config_dir.string());
        _report_progress("[yellow]未找到 MCP 配置文件[/yellow]");
        co_return mapping;
    }
    _report_progress("[green]成功加载 " + std::to_string(configs.size()) + " 个 MCP 配置[/green]");
    for (const auto& [file, config] : configs) {
        const std::string path_name = file.parent_path().filename().string();
        const std::optional<std::string> id = co_await _process_mcp_service(path_name, config);
        if (id) {
            mapping[path_name] = *id;
            _report_progress("  [green]" + markup_text(config.name) + " 注册成功: " + markup_text(path_name) + " -> " +
                             markup_text(*id) + "[/green]");
        } else {
            _report_progress("  [red]MCP 服务 " + markup_text(config.name) + " 注册失败[/red]");
        }
    }
    _report_progress("[green]MCP 服务注册完成，成功 " + std::to_string(mapping.size()) + " 个[/green]");
    co_return mapping;
}

asio::awaitable<std::optional<std::string>> AgentManager::_process_mcp_service(const std::string& path_name,
                                                                               const McpConfig& config) {
    (void)path_name;
    const bool reachable = config.mcp_type != "sse" || co_await _validate_sse_endpoint(config);
    if (!reachable) {
        _report_progress("  [red]MCP 服务 " + markup_text(config.name) + " SSE Endpoint 验证失败[/red]");
        co_return std::nullopt;
    }
    auto processed = co_await core::capture(
        [](AgentManager& self, const McpConfig& c) -> asio::awaitable<std::optional<std::string>> {
            self._report_progress("  [blue]注册 " + markup_text(c.name) + "...[/blue]");
            const std::string service_id = co_await self.api_client.register_mcp_service(c);
            self._report_progress("  [cyan]安装 " + markup_text(c.name) + " (ID: " + markup_text(service_id) +
                                  ")...[/cyan]");
            co_await self.api_client.install_mcp_service(service_id);
            self._report_progress("  [dim]等待 " + markup_text(c.name) + " 安装完成...[/dim]");
            const bool installed = co_await self.api_client.wait_for_installation(service_id);
            if (!installed) {
                self._report_progress("  [red]" + markup_text(c.name) + " 安装超时[/red]");
                co_return std::nullopt;
            }
            self._report_progress("  [yellow]激活 " + markup_text(c.name) + "...[/yellow]");
            co_await self.api_client.activate_mcp_service(service_id);
            self._report_progress("  [green]" + markup_text(c.name) + " 处理完成[/green]");
            co_return service_id;
        }(*this, config));
    processed.rethrow_if_cancelled();
    if (!processed.ok()) {
        _report_progress("  [red]" + markup_text(config.name) +
                         " 处理失败: " + markup_text(core::describe(processed.error)) + "[/red]");
        log::log_exception(logger(), "MCP 服务 " + config.name + " 处理失败", processed.error);
        co_return std::nullopt;
    }
    co_return *processed.value;
}

asio::awaitable<bool> AgentManager::_validate_sse_endpoint(const McpConfig& config) {
    std::string url;
    if (const auto it = config.config.find("url"); it != config.config.end() && it->is_string()) {
        url = it->get<std::string>();
    }
    _report_progress("[magenta]验证 SSE Endpoint: " + markup_text(config.name) + " -> " + markup_text(url) +
                     "[/magenta]");
    constexpr int attempts = 5;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        int passed = 0;
        if (!url.empty()) {
            passed = co_await probe_sse_endpoint(url);
        }
        if (passed != 0) {
            _report_progress("  [green]" + markup_text(config.name) + " SSE Endpoint 验证通过[/green]");
            logger().info(passed == 1 ? "SSE Endpoint 简单验证成功: %s (尝试 %d 次)"
                                      : "SSE Endpoint MCP 协议验证成功: %s (尝试 %d 次)",
                          url, attempt);
            co_return true;
        }
        if (attempt < attempts) {
            co_await sleep_(2000ms);
        }
    }
    _report_progress("  [red]" + markup_text(config.name) + " SSE Endpoint 验证失败: 30秒内无法连接[/red]");
    logger().error("SSE Endpoint 验证最终失败: %s (尝试了 %d 次，耗时 %d 秒)", url, attempts, 10);
    co_return false;
}

std::vector<AppConfig> AgentManager::_load_app_configs() {
    _report_progress("[cyan]加载应用配置文件...[/cyan]");
    if (!fs::exists(app_config_path)) {
        const std::string text = "应用配置文件不存在: " + app_config_path.string();
        _report_progress("[red]" + markup_text(text) + "[/red]");
        logger().error("%s", text);
        return {};
    }
    std::vector<AppConfig> apps;
    try {
        const auto data = parse_toml_text<toml::preserve_comments, tsl::ordered_map>(core::read_file(app_config_path),
                                                                                     app_config_path.string());
        if (!data.is_table() || !data.contains("applications") || !data.at("applications").is_array() ||
            data.at("applications").as_array().empty()) {
            _report_progress("[yellow]配置文件中没有找到应用定义[/yellow]");
            logger().warning("配置文件中没有找到应用定义: %s", app_config_path.string());
            return {};
        }
        const auto& elements = data.at("applications").as_array();
        for (size_t position = 0; position < elements.size(); ++position) {
            const auto& element = elements[position];
            try {
                AppConfig app;
                app.position = position;
                app.app_type = toml::find_or<std::string>(element, "appType", "agent");
                for (const char* key : {"name", "description", "mcpPath"}) {
                    if (!element.is_table() || !element.contains(key)) {
                        throw std::out_of_range(std::string("'") + key + "'");
                    }
                }
                app.name = toml::find<std::string>(element, "name");
                app.description = toml::find<std::string>(element, "description");
                app.mcp_path = toml::find<std::vector<std::string>>(element, "mcpPath");
                app.published = toml::find_or<bool>(element, "published", true);
                apps.push_back(std::move(app));
            } catch (const std::out_of_range& e) {
                _report_progress("  [red]应用配置缺少必需字段: " + markup_text(e.what()) + "[/red]");
                logger().error("应用配置缺少必需字段: %s", e.what());
            } catch (const toml::type_error& e) {
                // (mcpPath = "fs", say.) Only this application is skipped;
                // the library's message, which quotes the file, goes to the
                // log only.
                const std::string which = "第 " + std::to_string(position + 1) + " 个应用";
                _report_progress("  [red]应用配置字段类型错误: " + which + "，已跳过[/red]");
                logger().error("应用配置字段类型错误: %s: %s", which, e.what());
            }
        }
    } catch (const std::exception& e) {
        const std::string error_msg = "加载应用配置文件失败: " + app_config_path.string();
        _report_progress("[red]" + markup_text(error_msg) + "[/red]");
        log::log_exception(logger(), error_msg, e);
        return {};
    }
    _report_progress("[green]成功加载 " + std::to_string(apps.size()) + " 个应用配置[/green]");
    return apps;
}

asio::awaitable<std::optional<std::string>> AgentManager::_create_agents(
    const std::map<std::string, std::string>& mapping) {
    _report_progress("[cyan]读取应用配置并创建智能体...[/cyan]");
    const auto apps = _load_app_configs();
    if (apps.empty()) {
        co_return std::nullopt;
    }
    std::optional<std::string> default_app_id;
    std::vector<std::string> created;
    for (const AppConfig& app : apps) {
        _report_progress("[magenta]创建智能体: " + markup_text(app.name) + "[/magenta]");
        std::vector<std::string> ids;
        std::vector<std::string> missing;
        for (const auto& path : app.mcp_path) {
            const auto it = mapping.find(path);
            if (it == mapping.end()) {
                missing.push_back(path);
            } else {
                ids.push_back(it->second);
            }
        }
        if (!missing.empty()) {
            _report_progress("  [yellow]缺少 MCP 服务: " + markup_text(joined(missing)) + "，跳过[/yellow]");
            logger().warning("智能体 %s 缺少 MCP 服务: %s", app.name, joined(missing));
            continue;
        }
        if (app.mcp_path.empty()) {
            _report_progress("  [yellow]智能体 " + markup_text(app.name) + " 没有可用的 MCP 服务，跳过[/yellow]");
            continue;
        }
        auto made = co_await core::capture([](ApiClient& api, const AppConfig& a,
                                              std::vector<std::string> service_ids) -> asio::awaitable<std::string> {
            std::string app_id = co_await api.create_agent(a.name, a.description, service_ids);
            if (a.published) {
                co_await api.publish_agent(app_id);
            }
            co_return app_id;
        }(api_client, app, ids));
        made.rethrow_if_cancelled();
        if (!made.ok()) {
            _report_progress("  [red]创建智能体 " + markup_text(app.name) + " 失败[/red]");
            logger().error("创建智能体失败: %s", core::describe(made.error));
            continue;
        }
        _report_progress("  [green]智能体 " + markup_text(app.name) + " 创建成功: " + markup_text(*made.value) +
                         "[/green]");
        created.push_back(*made.value);
        if (app.position == 0) {
            _report_progress("  [dim]设置默认智能体: " + markup_text(app.name) + "[/dim]");
            config::ConfigManager user_config;
            user_config.set_default_app(*made.value);
            default_app_id = *made.value;
        }
    }
    if (created.empty()) {
        _report_progress("[red]未能创建任何智能体[/red]");
        co_return std::nullopt;
    }
    _report_progress("[green]成功创建 " + std::to_string(created.size()) + " 个智能体[/green]");
    co_return default_app_id;
}

}  // namespace mrn::deploy
