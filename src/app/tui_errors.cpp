// The short Chinese text the user sees for a failure.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include "app/tui.h"
#include "backend/varnel/exceptions.h"
#include "core/http.h"
#include "core/openai_api.h"
#include "log/manager.h"

namespace mrn::app {

namespace {

// Keywords must be written in lower case, because they are searched for in text that has already
// been lowered.
struct KeywordRow {
    std::string_view text;
    std::array<std::string_view, 7> keywords;  // empty entries unused
};

// Tried in order; the first row with a hit gives the text.
constexpr std::array<KeywordRow, 6> KEYWORD_TABLE{{
    {"网络连接异常中断，请检查网络连接后重试",
     {"remoteprotocolerror", "server disconnected", "peer closed connection", "connection reset",
      "connection refused", "broken pipe", ""}},
    {"请求超时，请稍后重试", {"timeout", "timed out", "", "", "", "", ""}},
    {"网络连接错误，请检查网络后重试",
     {"network", "connection", "unreachable", "resolve", "dns", "httperror", "requestserror"}},
    {"服务端响应异常，请稍后重试", {"http", "status", "response", "", "", "", ""}},
    {"数据格式错误，请稍后重试", {"json", "decode", "parse", "invalid", "malformed", "", ""}},
    {"认证失败，请检查配置", {"auth", "unauthorized", "forbidden", "token", "", "", ""}},
}};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Status code and message of failures that carry both.
std::optional<std::pair<int, std::string>> status_and_message(const std::exception& error) {
    if (const auto* v = dynamic_cast<const backend::varnel::VarnelAPIError*>(&error)) {
        return std::make_pair(v->status_code(), v->message());
    }
    // An OpenAI error without a positive status code yields nothing here, so the caller goes on to
    // judge it by its text.
    if (const auto* o = dynamic_cast<const core::OpenAIApiError*>(&error); o && o->status_code() > 0) {
        return std::make_pair(o->status_code(), std::string(o->what()));
    }
    return std::nullopt;
}

// The kind name of HTTP-layer failures, as the last rule looks at it.
std::string kind_name(const std::exception& error) {
    if (dynamic_cast<const core::HttpError*>(&error)) {
        return "RequestError";
    }
    if (const auto* o = dynamic_cast<const core::OpenAIApiError*>(&error)) {
        return o->kind() == core::OpenAIErrorKind::status ? "HTTPStatusError" : "HTTPError";
    }
    // This name matches none of the kinds in the caller's last rule, so such an error ends up
    // showing its own text.
    return "Exception";
}

}  // namespace

// Tries three rules in order: the status code, then keywords in what(), then the kind of
// exception. If none applies, the raw text is shown behind a general prefix.
std::string IntelligentTerminal::_format_error_message(const std::exception& error) {
    if (auto sm = status_and_message(error)) {
        // Exactly 500 gets its own prefix; 404 or 503 takes the branch below, and codes under 400
        // fall through to the keywords.
        if (sm->first == 500) {
            return "服务端错误: " + sm->second;
        }
        if (sm->first >= 400) {
            return "请求失败: " + sm->second;
        }
    }
    const std::string text = error.what();
    const std::string lowered = lower_ascii(text);
    // Row order settles overlaps: "Connection refused" also contains "connection" from the third
    // row, but the first row is reached earlier and wins.
    for (const auto& row : KEYWORD_TABLE) {
        for (auto keyword : row.keywords) {
            // Unused slots must be skipped: find() with an empty string succeeds at position 0, so
            // the first row would match every error.
            if (!keyword.empty() && lowered.find(keyword) != std::string::npos) {
                return std::string(row.text);
            }
        }
    }
    const std::string kind = lower_ascii(kind_name(error));
    // Reached only when the text held no keyword, for example an HTTP error whose what() is empty.
    for (std::string_view k : {"httperror", "httpstatuserror", "requesterror"}) {
        if (kind.find(k) != std::string::npos) {
            return "服务端响应异常，请稍后重试";
        }
    }
    return "处理命令时出错: " + text;
}

std::string IntelligentTerminal::_format_error_message(const std::exception_ptr& error) {
    try {
        // rethrow_exception needs a non-null pointer; a null one skips to the unknown-error text
        // after the handlers.
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return _format_error_message(e);
    } catch (...) {
        return "处理命令时出错: 未知错误";
    }
    return "处理命令时出错: 未知错误";
}

void IntelligentTerminal::_display_error_in_ui(const std::exception_ptr& error) {
    if (!running()) {
        return;
    }
    try {
        add_output_line(std::make_shared<OutputLine>("❌ " + _format_error_message(error)));
        // Scrolling waits for the refresh so that the new line is taken into account, and the
        // container is looked up again because it may be gone by then.
        call_after_refresh([this] {
            if (auto* out = output_container()) {
                out->scroll_end();
            }
        });
    } catch (const std::exception& e) {
        log::log_exception(logger, "无法在UI中显示错误信息", e);
    }
}

}  // namespace mrn::app
