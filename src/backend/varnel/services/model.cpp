/*
 * Fetches the model list in one GET and turns it into names, answering each expected failure with
 * an empty list. The checks run from the outside in: transport, status, JSON, envelope, then the
 * "result" array, and the first that fails logs its reason and ends the call. A caller therefore
 * can't tell a failure from a server without models, except in the log.
 */
#include "backend/varnel/services/model.h"
#include "core/json_text.h"

#include "backend/varnel/services/http.h"
#include "backend/varnel/wire/constants.h"
#include "core/async.h"
#include "log/manager.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace mrn::backend::varnel {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A name field as text: "" when missing or null, a string as it is, any other
// value as its JSON text.
std::string name_of(const Json& element, const char* key) {
    // operator[] on a const object is undefined for a missing key, so contains() has to be asked
    // first.
    if (!element.contains(key) || element[key].is_null()) {
        return {};
    }
    const Json& value = element[key];
    return core::json_text(value);
}

}  // namespace

VarnelModelManager::VarnelModelManager(VarnelHttpManager& http_manager)
    : http_manager_(http_manager), logger_(&log::get_logger("backend.varnel.services.model")) {}

asio::awaitable<std::vector<std::string>> VarnelModelManager::get_available_models() {
    logger_->info("开始请求 Varnel 模型列表 API");
    const auto start = Clock::now();
    // Joined as plain text because url_for() can throw on a bad base URL, and the failure log
    // needs an address even then.
    const std::string logged_url = http_manager_.base_url() + std::string(API_LLM);
    core::HttpResponse response;
    std::optional<core::HttpError> transport;
    try {
        core::HttpRequest request{"GET", http_manager_.url_for(API_LLM), {}, {}, std::nullopt};
        response = co_await http_manager_.request(std::move(request));
    } catch (const core::HttpError& e) {
        transport = e;
    }
    const auto fail = [&](const std::string& error) {
        // The 500 is fixed: a 404 from the server is logged as 500 too. The elapsed time is taken
        // when fail() runs.
        log::log_api_request(*logger_, "GET", logged_url, 500, log::seconds_since(start), {{"error", error}});
    };
    if (transport) {
        log::log_exception(*logger_, "Varnel 模型列表 API 请求异常", *transport);
        fail(transport->what());
        logger_->warning("Varnel 模型列表 API 请求异常，返回空列表");
        co_return std::vector<std::string>{};
    }
    if (response.status != HTTP_OK) {
        fail("API 调用失败");
        logger_->warning("Varnel 模型列表 API 调用失败，返回空列表");
        co_return std::vector<std::string>{};
    }
    Json body;
    try {
        body = Json::parse(response.body);
    } catch (const Json::parse_error& e) {
        log::log_exception(*logger_, "Varnel 模型列表 API 请求异常", e);
        fail(e.what());
        logger_->warning("Varnel 模型列表 API 请求异常，返回空列表");
        co_return std::vector<std::string>{};
    }
    if (!body.is_object() || !body.contains("result")) {
        fail("响应格式无效");
        logger_->warning("Varnel 模型列表 API 响应格式无效，返回空列表");
        co_return std::vector<std::string>{};
    }
    const Json& result = body["result"];
    if (!result.is_array()) {
        fail("result字段不是数组");
        logger_->warning("Varnel 模型列表 API result字段不是数组，返回空列表");
        co_return std::vector<std::string>{};
    }
    std::vector<std::string> names;
    for (const auto& element : result) {
        if (!element.is_object()) {
            continue;
        }
        // For [{"modelName":"a"}, {"modelName":"","llmId":"b"}, 5, {}] the names are "a" and "b":
        // the number is skipped, and the empty object has neither field. One bad element doesn't
        // spoil the list.
        std::string name = name_of(element, "modelName");
        if (name.empty()) {
            name = name_of(element, "llmId");
        }
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    log::log_api_request(*logger_, "GET", http_manager_.url_for(API_LLM), response.status, log::seconds_since(start),
                         {{"model_count", std::to_string(names.size())}});
    logger_->info("获取到 %d 个可用模型", static_cast<int>(names.size()));
    co_return names;
}

}  // namespace mrn::backend::varnel
