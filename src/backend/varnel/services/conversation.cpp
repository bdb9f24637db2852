#include "backend/varnel/services/conversation.h"
#include "core/json_text.h"

#include "backend/varnel/services/http.h"
#include "backend/varnel/wire/constants.h"
#include "backend/varnel/wire/exceptions.h"
#include "core/async.h"
#include "core/text.h"
#include "log/manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace mrn::backend::varnel {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Sent with the two GET requests; the client's default Accept header asks for an event stream
// instead.
constexpr const char* ACCEPT_JSON = "application/json, text/plain, */*";

// Sends a request for the operation at `path`, whose URL is stored in
// `url`. A transport failure is logged (with its request line when
// `log_request`) and raised as a VarnelAPIError of its kind, without a
// status, reading error_prefix + text.
asio::awaitable<core::HttpResponse> send_or_raise(VarnelHttpManager& http, log::Logger& logger,
                                                  core::HttpRequest request, std::string_view path, std::string& url,
                                                  Clock::time_point start, const char* log_message,
                                                  const char* error_prefix, bool log_request = true) {
    url = http.base_url() + std::string(path);
    const std::string method = request.method;
    std::optional<core::HttpError> transport;
    core::HttpResponse response;
    try {
        url = http.url_for(path);
        request.url = url;
        response = co_await http.request(std::move(request));
    } catch (const core::HttpError& e) {
        transport = e;
    }
    if (transport) {
        log::log_exception(logger, log_message, *transport);
        if (log_request) {
            log::log_api_request(logger, method, url, 500, log::seconds_since(start), {{"error", transport->what()}});
        }
        throw VarnelAPIError::transport(*transport, error_prefix);
    }
    co_return response;
}

// A failed check of an answer: the error to throw and the text to log.
struct AnswerFailure {
    // What the caller of the operation receives; `logged` goes to the request record alone and may
    // be worded differently.
    VarnelAPIError error;
    std::string logged;
};

AnswerFailure failure(int status, const std::string& message, std::string logged = {}) {
    return {VarnelAPIError(status, message), logged.empty() ? message : std::move(logged)};
}

// An answer with a good status whose content cannot be used.
AnswerFailure data_failure(const std::string& message, std::string logged = {}) {
    return {VarnelAPIError::data(message), logged.empty() ? message : std::move(logged)};
}

// Checks the status and the envelope of an answer and returns its
// "result" object. Throws AnswerFailure.
Json result_object(const core::HttpResponse& response, const char* missing_key, const char* missing_message) {
    // The body of an error answer is not parsed: its text becomes the message, decoded leniently
    // because it need not be valid UTF-8.
    if (response.status != HTTP_OK) {
        throw failure(response.status, core::decode_utf8_lossy(response.body));
    }
    Json body;
    try {
        body = Json::parse(response.body);
    } catch (const Json::parse_error&) {
        throw data_failure("Invalid JSON response");
    }
    if (!body.is_object() || !body.contains("result")) {
        throw data_failure("Invalid API response format");
    }
    Json result = std::move(body["result"]);
    // Only the presence of the key is checked. {"result": {"records": null}} passes here, so
    // callers test the type of the value themselves.
    if (!result.is_object() || !result.contains(missing_key)) {
        throw data_failure(missing_message);
    }
    return result;
}

// An id as text: a string as it is, any other value as its JSON text.
std::string id_text(const Json& value) { return core::json_text(value); }

}  // namespace

VarnelConversationManager::VarnelConversationManager(VarnelHttpManager& http_manager)
    : http_manager_(http_manager), logger_(&log::get_logger("backend.varnel.services.conversation")) {}

// Drops the local id only; no request is sent, and the conversation on the server stays.
void VarnelConversationManager::reset_conversation() { _conversation_id.reset(); }

// `llm_id` matters only when a conversation is created; a held or reused one is returned
// regardless of it. A held id is returned without asking the server whether it still exists.
asio::awaitable<std::string> VarnelConversationManager::ensure_conversation(std::string llm_id) {
    if (_conversation_id) {
        co_return *_conversation_id;
    }
    std::vector<std::string> ids;
    bool listed = false;
    try {
        ids = co_await _get_conversation_list();
        listed = true;
    } catch (const VarnelAPIError&) {
        // Listing is an optional step: its failure leaves `ids` empty and leads to creation.
        // Exceptions other than VarnelAPIError still end the call.
        logger_->warning("获取对话列表失败，将创建新对话");
    }
    if (listed && !ids.empty()) {
        // Stays unset when the check fails. value_or(false) then treats unknown as not empty, so a
        // conversation that may have content is not reused. Only the newest one is checked; an
        // older empty one is not looked for.
        std::optional<bool> empty;
        try {
            empty = co_await _is_conversation_empty(ids.front());
        } catch (const VarnelAPIError&) {
            logger_->warning("检查对话记录失败，将创建新对话");
        }
        if (empty.value_or(false)) {
            logger_->info("重用空对话 - ID: %s", ids.front());
            _conversation_id = ids.front();
            co_return ids.front();
        }
    }
    // The id is stored only after creation has succeeded; when it throws, nothing is held and the
    // next call starts again from the list.
    std::string created = co_await _create_conversation(std::move(llm_id));
    _conversation_id = created;
    co_return created;
}

asio::awaitable<std::vector<std::string>> VarnelConversationManager::_get_conversation_list() {
    logger_->info("开始请求 Varnel 会话列表 API");
    const auto start = Clock::now();
    std::string url;
    core::HttpRequest request{"GET", "", {{"Accept", ACCEPT_JSON}}, {}, std::nullopt};
    const core::HttpResponse response =
        co_await send_or_raise(http_manager_, *logger_, std::move(request), API_CONVERSATION, url, start,
                               "Varnel 会话列表请求失败", "Failed to get conversation list: ");
    std::vector<std::string> ids;
    try {
        Json result = result_object(response, "conversations", "Missing conversations in response");
        const Json& conversations = result["conversations"];
        if (!conversations.is_array()) {
            throw data_failure("conversations field is not a list", "conversations is not a list");
        }
        std::vector<const Json*> kept;
        for (const auto& element : conversations) {
            if (element.is_object() && element.contains("conversationId") && element.contains("createdTime")) {
                kept.push_back(&element);
            }
        }
        // Newest first; equal times keep the server's order.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Json* a, const Json* b) { return b->at("createdTime") < a->at("createdTime"); });
        for (const Json* element : kept) {
            ids.push_back(id_text(element->at("conversationId")));
        }
    } catch (const AnswerFailure& f) {
        log::log_api_request(*logger_, "GET", url, response.status, log::seconds_since(start), {{"error", f.logged}});
        throw f.error;
    }
    log::log_api_request(*logger_, "GET", url, response.status, log::seconds_since(start),
                         {{"conversation_count", std::to_string(ids.size())}});
    logger_->info("获取到 %d 个会话", static_cast<int>(ids.size()));
    co_return ids;
}

asio::awaitable<bool> VarnelConversationManager::_is_conversation_empty(std::string conversation_id) {
    logger_->info("检查对话是否为空 - ID: %s", conversation_id);
    const auto start = Clock::now();
    const std::string path = api_record_path(conversation_id);
    std::string url;
    core::HttpRequest request{"GET", "", {{"Accept", ACCEPT_JSON}}, {}, std::nullopt};
    const core::HttpResponse response =
        co_await send_or_raise(http_manager_, *logger_, std::move(request), path, url, start, "检查对话记录请求失败",
                               "Failed to check conversation records: ");
    size_t count = 0;
    try {
        Json result = result_object(response, "records", "Missing records in response");
        const Json& records = result["records"];
        if (!records.is_array()) {
            throw data_failure("records field is not a list", "records is not a list");
        }
        count = records.size();
    } catch (const AnswerFailure& f) {
        log::log_api_request(*logger_, "GET", url, response.status, log::seconds_since(start), {{"error", f.logged}});
        throw f.error;
    }
    const bool empty = count == 0;
    log::log_api_request(*logger_, "GET", url, response.status, log::seconds_since(start),
                         {{"records_count", std::to_string(count)}, {"is_empty", log::bool_text(empty)}});
    logger_->info("对话 %s %s", conversation_id, empty ? "为空" : "有内容");
    co_return empty;
}

asio::awaitable<std::string> VarnelConversationManager::_create_conversation(std::string llm_id) {
    logger_->info("开始创建 Varnel 会话 - LLM ID: %s", llm_id.empty() ? std::string("默认") : llm_id);
    const auto start = Clock::now();
    std::string url;
    core::HttpRequest request{"POST", "", {}, {}, std::string("{}")};
    if (!llm_id.empty()) {
        request.query.emplace_back(std::string(QUERY_LLM_ID), llm_id);
    }
    const core::HttpResponse response =
        co_await send_or_raise(http_manager_, *logger_, std::move(request), API_CONVERSATION, url, start,
                               "Varnel 创建会话请求失败", "Failed to create conversation: ");
    std::string id;
    try {
        Json result = result_object(response, "conversationId", "Missing conversationId in response");
        const Json& value = result["conversationId"];
        id = value.is_null() ? std::string() : id_text(value);
        if (id.empty()) {
            throw data_failure("Empty conversationId received");
        }
    } catch (const AnswerFailure& f) {
        log::log_api_request(*logger_, "POST", url, response.status, log::seconds_since(start), {{"error", f.logged}});
        throw f.error;
    }
    log::log_api_request(*logger_, "POST", url, response.status, log::seconds_since(start), {{"conversation_id", id}});
    logger_->info("Varnel 会话创建成功 - ID: %s", id);
    co_return id;
}

asio::awaitable<void> VarnelConversationManager::stop_conversation(std::string task_id) {
    // Without this check, request() would open a new client just to send the stop.
    if (!http_manager_.has_open_client()) {
        logger_->debug("HTTP 客户端未打开，无需停止会话");
        co_return;
    }
    std::string url;
    core::HttpRequest request{"POST", "", {}, {}, std::nullopt};
    if (!task_id.empty()) {
        request.query.emplace_back(std::string(QUERY_TASK_ID), task_id);
    }
    // The final false turns off the request record for a transport failure; the exception is still
    // logged and raised.
    const core::HttpResponse response =
        co_await send_or_raise(http_manager_, *logger_, std::move(request), API_STOP, url, Clock::now(),
                               "停止会话请求失败", "Failed to stop conversation: ", false);
    if (response.status != HTTP_OK) {
        throw VarnelAPIError(response.status, core::decode_utf8_lossy(response.body));
    }
    logger_->debug("停止会话请求完成 - 任务ID: %s", task_id.empty() ? std::string("无") : task_id);
}

}  // namespace mrn::backend::varnel
