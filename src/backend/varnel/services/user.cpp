/*
 * Reads the user record and changes the auto-execute setting through the shared HTTP manager. Both
 * calls work alike: an HttpError is caught and kept, dealt with after the try block, and then the
 * status is checked. get_user_info() goes on to test the JSON envelope, its "code", its "result"
 * and the fields it needs, and returns the record only if all pass. No user data is kept between
 * calls, so a changed setting shows up only when the info is fetched again.
 */
#include "backend/varnel/services/user.h"
#include "core/json_text.h"

#include "backend/varnel/services/http.h"
#include "backend/varnel/wire/constants.h"
#include "core/async.h"
#include "log/manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <string>

namespace mrn::backend::varnel {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The envelope's "code" as a whole number: an integer, an integral float or
// a decimal text (blanks around it allowed). Nothing for anything else.
std::optional<long long> whole_number(const Json& code) {
    if (code.is_number_integer()) {
        return code.get<long long>();
    }
    if (code.is_number_float()) {
        const double value = code.get<double>();
        // The bound keeps the cast inside the range of long long, beyond which it would be
        // undefined. 200.0 gives 200, while 200.5 fails the trunc() test.
        if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e18) {
            return static_cast<long long>(value);
        }
        return std::nullopt;
    }
    if (!code.is_string()) {
        return std::nullopt;
    }
    const std::string& text = code.get_ref<const std::string&>();
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    // True for an empty or all-blank text; substr() would throw with npos as its start.
    if (begin == std::string::npos) {
        return std::nullopt;
    }
    // For " 200 " begin is 1 and end is 3, so three characters are taken: "200".
    std::string digits = text.substr(begin, end - begin + 1);
    size_t pos = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    // A lone sign must be refused here, since all_of() accepts an empty range and std::stoll would
    // then throw. The limit of 18 characters, sign included, keeps the value within long long.
    // "+200" passes; "2e2" does not.
    if (pos == digits.size() || digits.size() > 18 ||
        !std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(pos), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    return std::stoll(digits);
}

}  // namespace

VarnelUserManager::VarnelUserManager(VarnelHttpManager& http_manager)
    : http_manager_(http_manager), logger_(&log::get_logger("backend.varnel.services.user")) {}

asio::awaitable<std::optional<nlohmann::ordered_json>> VarnelUserManager::get_user_info() {
    logger_->info("开始请求 Varnel 用户信息 API");
    const auto start = Clock::now();
    const std::string logged_url = http_manager_.base_url() + std::string(API_AUTH_USER);
    core::HttpResponse response;
    std::optional<core::HttpError> transport;
    try {
        core::HttpRequest request{"GET", http_manager_.url_for(API_AUTH_USER), {}, {}, std::nullopt};
        // Copied before the request is moved away, as the log line below still needs it.
        const std::string url = request.url;
        response = co_await http_manager_.request(std::move(request));
        // Written for whatever status came back, so a 404 leaves two API lines: this one with 404
        // and one with 500 from refuse().
        log::log_api_request(*logger_, "GET", url, response.status, log::seconds_since(start));
    } catch (const core::HttpError& e) {
        transport = e;
    }
    if (transport) {
        log::log_exception(*logger_, "Varnel 用户信息 API 请求异常", *transport);
        log::log_api_request(*logger_, "GET", logged_url, 500, log::seconds_since(start),
                             {{"error", transport->what()}});
        logger_->warning("Varnel 用户信息 API 请求异常，不返回用户信息");
        co_return std::nullopt;
    }

    // Every refusal below: one warning, one API line, and no info.
    auto refuse = [&](const std::string& reason) {
        logger_->warning("获取用户信息失败: %s", reason);
        log::log_api_request(*logger_, "GET", logged_url, 500, log::seconds_since(start), {{"error", reason}});
    };
    if (response.status != HTTP_OK) {
        refuse("API 调用失败，状态码: " + std::to_string(response.status));
        co_return std::nullopt;
    }
    Json body;
    try {
        body = Json::parse(response.body);
    } catch (const Json::parse_error&) {
        refuse("响应 JSON 格式无效");
        co_return std::nullopt;
    }
    if (!body.is_object()) {
        refuse("用户信息响应格式无效：不是字典");
        co_return std::nullopt;
    }
    // A missing code counts as 400. A code that is no number at all is
    // refused the same way as a wrong one.
    const Json code = body.contains("code") ? body["code"] : Json(400);
    const std::optional<long long> number = whole_number(code);
    // 200, 200.0 and " 200 " all arrive here as the same number. The empty case is tested first,
    // so the value is not read when there is none.
    if (!number || *number != HTTP_OK) {
        refuse("用户信息 API 返回错误代码: " + (number ? std::to_string(*number) : core::json_text(code)));
        co_return std::nullopt;
    }
    // A missing "result" becomes null here and is refused by the same test as a wrong type.
    Json result = body.contains("result") ? body["result"] : Json();
    if (!result.is_object()) {
        refuse("用户信息 result 字段不是对象");
        co_return std::nullopt;
    }
    // Only presence is tested: a field that holds null passes.
    for (const char* field : {"user_sub", "auto_execute"}) {
        if (!result.contains(field)) {
            refuse(std::string("用户信息缺少必要字段: ") + field);
            co_return std::nullopt;
        }
    }
    // The fallback matters for "is_admin", which was not checked above; the other two fields are
    // known to exist by now.
    const auto field_or = [&](const char* key, const std::string& fallback) {
        return result.contains(key) ? core::json_text(result[key]) : fallback;
    };
    logger_->info("获取用户信息成功 - 用户: %s, 自动执行: %s, 管理员: %s", field_or("user_sub", "未知"),
                  field_or("auto_execute", "false"), field_or("is_admin", "false"));
    co_return result;
}

asio::awaitable<void> VarnelUserManager::update_auto_execute(bool auto_execute) {
    logger_->info("开始请求 Varnel 用户设置更新 API - auto_execute: %s", log::bool_text(auto_execute));
    const auto start = Clock::now();
    const std::string logged_url = http_manager_.base_url() + std::string(API_USER);
    core::HttpResponse response;
    std::optional<core::HttpError> transport;
    try {
        Json body = Json::object();
        body["autoExecute"] = auto_execute;
        core::HttpRequest request{
            "POST", http_manager_.url_for(API_USER), {{"Content-Type", "application/json"}}, {}, body.dump()};
        const std::string url = request.url;
        response = co_await http_manager_.request(std::move(request));
        log::log_api_request(*logger_, "POST", url, response.status, log::seconds_since(start));
    } catch (const core::HttpError& e) {
        transport = e;
    }
    if (transport) {
        log::log_exception(*logger_, "Varnel 用户设置更新 API 请求异常", *transport);
        log::log_api_request(*logger_, "POST", logged_url, 500, log::seconds_since(start),
                             {{"error", transport->what()}});
        logger_->warning("Varnel 用户设置更新 API 请求异常");
        co_return;
    }
    // The status alone decides; the body of the answer is not read.
    if (response.status != HTTP_OK) {
        const std::string reason = "API 调用失败，状态码: " + std::to_string(response.status);
        logger_->warning("更新用户设置失败: %s", reason);
        log::log_api_request(*logger_, "POST", logged_url, 500, log::seconds_since(start), {{"error", reason}});
        co_return;
    }
    logger_->info("更新用户设置成功");
}

}  // namespace mrn::backend::varnel
