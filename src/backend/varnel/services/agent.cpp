#include "backend/varnel/services/agent.h"
#include "core/json_text.h"

#include "backend/varnel/services/http.h"
#include "backend/varnel/wire/constants.h"
#include "core/async.h"
#include "core/failure.h"
#include "log/manager.h"

#include <chrono>
#include <stdexcept>

namespace mrn::backend::varnel {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

}  // namespace

VarnelAgentManager::VarnelAgentManager(VarnelHttpManager& http_manager)
    : http_manager_(http_manager), logger_(&log::get_logger("backend.varnel.services.agent")) {}

asio::awaitable<std::vector<VarnelAgent>> VarnelAgentManager::get_available_agents() {
    // An empty result can mean a failed fetch or a list without published agents; callers that
    // must tell them apart use fetch_available_agents().
    std::optional<std::vector<VarnelAgent>> agents = co_await fetch_available_agents();
    co_return agents ? std::move(*agents) : std::vector<VarnelAgent>{};
}

asio::awaitable<std::optional<std::vector<VarnelAgent>>> VarnelAgentManager::fetch_available_agents() {
    logger_->info("开始请求 Varnel 智能体列表 API");
    const auto start = Clock::now();
    auto listed = co_await core::capture(_get_all_pages());
    if (!listed.ok()) {
        listed.rethrow_if_cancelled();
        log::log_exception(*logger_, "Varnel 智能体列表 API 请求异常", listed.error);
        log::log_api_request(*logger_, "GET", http_manager_.base_url() + std::string(API_APP), 500,
                             log::seconds_since(start), {{"error", core::describe(listed.error)}});
        logger_->warning("Varnel 智能体列表 API 请求异常，返回空列表");
        co_return std::nullopt;
    }
    const Listing& listing = *listed.value;
    std::vector<VarnelAgent> published;
    for (const auto& agent : listing.agents) {
        if (agent.published) {
            published.push_back(agent);
        }
    }
    logger_->info("获取智能体列表完成 - 总耗时: %.3fs, 总应用数: %d, 智能体数: %d, 已发布智能体: %d",
                  log::seconds_since(start), listing.total_apps, static_cast<int>(listing.agents.size()),
                  static_cast<int>(published.size()));
    if (!listing.first_page_valid) {
        co_return std::nullopt;
    }
    co_return published;
}

asio::awaitable<VarnelAgentManager::Listing> VarnelAgentManager::_get_all_pages() {
    Listing listing;
    int page = 1;
    while (true) {
        Page fetched = co_await _get_agents_page(page);
        if (page == 1) {
            listing.first_page_valid = fetched.valid;
            listing.total_apps = fetched.total_apps;
            logger_->info("总共有 %d 个应用需要获取", listing.total_apps);
        }
        const size_t count = fetched.agents.size();
        listing.agents.insert(listing.agents.end(), std::make_move_iterator(fetched.agents.begin()),
                              std::make_move_iterator(fetched.agents.end()));
        logger_->info("获取第 %d 页完成，本页获得 %d 个智能体", fetched.current_page, static_cast<int>(count));
        // A short page ends the list. Elements dropped as unreadable count
        // too: they do not make a full page look like the last one.
        if (fetched.element_count < static_cast<size_t>(ITEMS_PER_PAGE)) {
            logger_->info("已获取所有页面，共 %d 页", page);
            break;
        }
        ++page;
        if (page > MAX_PAGES) {
            logger_->warning("已达到最大页数限制(%d页)，停止请求", MAX_PAGES);
            break;
        }
    }
    co_return listing;
}

asio::awaitable<VarnelAgentManager::Page> VarnelAgentManager::_get_agents_page(int page) {
    core::HttpRequest request{"GET", http_manager_.url_for(API_APP), {}, {}, std::nullopt};
    request.query.emplace_back(std::string(QUERY_PAGE), std::to_string(page));
    const core::HttpResponse response = co_await http_manager_.request(std::move(request));
    if (response.status != HTTP_OK) {
        const std::string reason = "API 调用失败，状态码: " + std::to_string(response.status);
        logger_->warning("获取第 %d 页失败: %s", page, reason);
        throw std::runtime_error(reason);
    }
    Json body;
    try {
        body = Json::parse(response.body);
    } catch (const Json::parse_error& e) {
        logger_->warning("获取第 %d 页失败: %s", page, "响应 JSON 格式无效");
        throw std::runtime_error(std::string("响应 JSON 格式无效: ") + e.what());
    }
    Page result;
    result.current_page = page;
    result.valid = false;
    if (!body.is_object()) {
        logger_->warning("第 %d 页响应格式无效：不是字典", page);
        co_return result;
    }
    // A missing key becomes a JSON null, so absent and wrongly typed values fail the same type
    // check.
    const Json data = body.contains("result") ? body["result"] : Json();
    if (!data.is_object()) {
        logger_->warning("第 %d 页 result 字段不是对象", page);
        co_return result;
    }
    const Json applications = data.contains("applications") ? data["applications"] : Json();
    if (!applications.is_array()) {
        logger_->warning("第 %d 页 applications 字段不是数组", page);
        co_return result;
    }
    result.valid = true;
    // Taken from the raw array before unreadable elements are dropped: 16 elements with 3 bad ones
    // give 13 agents but still count as a full page.
    result.element_count = applications.size();
    result.agents = _parse_agent_list(applications);
    if (data.contains("currentPage") && data["currentPage"].is_number_integer()) {
        result.current_page = data["currentPage"].get<int>();
    }
    if (data.contains("totalApps") && data["totalApps"].is_number_integer()) {
        result.total_apps = data["totalApps"].get<long long>();
    }
    co_return result;
}

std::vector<VarnelAgent> VarnelAgentManager::_parse_agent_list(const Json& applications) {
    std::vector<VarnelAgent> agents;
    for (const auto& element : applications) {
        if (!element.is_object()) {
            continue;
        }
        try {
            VarnelAgent agent = VarnelAgent::from_json(element);
            if (agent.app_id.empty() || agent.name.empty()) {
                logger_->debug("跳过无效的智能体信息: %s", core::json_dump(element));
                continue;
            }
            agents.push_back(std::move(agent));
        } catch (const std::invalid_argument& e) {
            // Only std::invalid_argument costs a single element; any other exception leaves the
            // function and ends the whole fetch.
            logger_->warning("解析智能体信息失败: %s, 错误: %s", core::json_dump(element), e.what());
        }
    }
    return agents;
}

}  // namespace mrn::backend::varnel
