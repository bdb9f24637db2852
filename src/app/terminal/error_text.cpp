/*
 * Turns an exception into the short Chinese sentence shown to the user. unmasked_text chooses the
 * words: a core::Failure goes by its kind, while kind `other` and exceptions of foreign types go
 * through the keyword table. Server or exception text gets into the result only for HTTP statuses
 * from 400 up and for foreign exceptions that match no keyword. That is why the result passes
 * through core::mask_known_secrets on its way out. The exception_ptr overload rethrows to reach
 * the same path and has a fixed text for what is no std::exception.
 */
#include "app/terminal/error_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "backend/varnel/wire/exceptions.h"
#include "core/failure.h"
#include "core/known_secrets.h"
#include "core/text.h"

namespace mrn::app {

namespace {

constexpr std::string_view CONNECTION_LOST_TEXT = "网络连接异常中断，请检查网络连接后重试";
constexpr std::string_view TIMEOUT_TEXT = "请求超时，请稍后重试";
constexpr std::string_view CONNECTION_FAILED_TEXT = "网络连接错误，请检查网络后重试";
constexpr std::string_view BAD_RESPONSE_TEXT = "服务端响应异常，请稍后重试";
constexpr std::string_view MALFORMED_DATA_TEXT = "数据格式错误，请稍后重试";
constexpr std::string_view AUTHENTICATION_TEXT = "认证失败，请检查配置";

struct KeywordRow {
    std::string_view text;
    // Written in lower case, since keyword_text lowers only the text it searches; a capital letter
    // here would never match.
    std::array<std::string_view, 5> keywords;  // empty entries unused
};

// For failures without a kind: tried in order; the first row with a hit
// gives the text.
constexpr std::array<KeywordRow, 6> KEYWORD_TABLE{{
    {CONNECTION_LOST_TEXT,
     {"server disconnected", "peer closed connection", "connection reset", "connection refused", "broken pipe"}},
    {TIMEOUT_TEXT, {"timeout", "timed out", "", "", ""}},
    {CONNECTION_FAILED_TEXT, {"network", "connection", "unreachable", "resolve", "dns"}},
    {BAD_RESPONSE_TEXT, {"http", "status", "response", "", ""}},
    {MALFORMED_DATA_TEXT, {"json", "decode", "parse", "invalid", "malformed"}},
    {AUTHENTICATION_TEXT, {"auth", "unauthorized", "forbidden", "token", ""}},
}};

// The order of the rows decides between several hits: "Connection timed out" holds "timed out" and
// "connection" and reads as a timeout, because that row comes first. In the same way "invalid
// token" reads as malformed data, not as failed authentication.
std::optional<std::string_view> keyword_text(const std::string& text) {
    const std::string lowered = core::ascii_lower(text);
    for (const auto& row : KEYWORD_TABLE) {
        for (auto keyword : row.keywords) {
            // find("") hits at position 0 of every text, so without the first check the padding of
            // the timeout row would catch whatever reaches it.
            if (!keyword.empty() && lowered.find(keyword) != std::string::npos) {
                return row.text;
            }
        }
    }
    return std::nullopt;
}

// The server's own message of an error status: the framework's body, or the
// whole text of an OpenAI-compatible error.
std::string status_message(const core::Failure& failure) {
    if (const auto* v = dynamic_cast<const backend::varnel::VarnelAPIError*>(&failure)) {
        return v->message();
    }
    return failure.what();
}

// The text of an HTML page without its markup, scripts and styles.
std::string page_text(std::string_view page, std::string_view lowered) {
    // `lowered` must be `page` in lower case with the same length, because positions found in one
    // are used in the other.
    std::string out;
    size_t i = 0;
    while (i < page.size()) {
        if (page[i] != '<') {
            out += page[i++];
            continue;
        }
        // Jumps to the closing tag, which the step below then drops like any other; an element
        // that is never closed swallows the rest of the page. compare() cannot throw here: i + 1
        // is at most the size, which it accepts as a position.
        for (std::string_view hidden : {"script", "style"}) {
            if (lowered.compare(i + 1, hidden.size(), hidden) == 0) {
                const size_t end = lowered.find("</" + std::string(hidden), i);
                i = end == std::string::npos ? page.size() : end;
                break;
            }
        }
        // The blank stands in for the tag, so that "a<br>b" gives "a b" and not "ab"; the caller
        // collapses runs of blanks. A '<' without a '>' ends the text.
        const size_t close = page.find('>', i);
        i = close == std::string::npos ? page.size() : close + 1;
        out += ' ';
    }
    return out;
}

// An error page from a proxy or web server, as words a user can read: the
// page's title, or else its text, at most 200 characters. Anything else is
// left as it is.
std::string readable_body(const std::string& text) {
    constexpr size_t kMaxChars = 200;
    const std::string lowered = core::ascii_lower(text);
    // npos is the largest size_t, so min() gives the earlier of the hits and npos only when both
    // searches fail.
    const size_t start = std::min(lowered.find("<!doctype html"), lowered.find("<html"));
    if (start == std::string::npos) {
        return text;
    }
    // Both views start at the same offset, which keeps their positions interchangeable.
    const std::string_view page = std::string_view(text).substr(start);
    const std::string_view lpage = std::string_view(lowered).substr(start);
    std::string summary;
    if (const size_t title = lpage.find("<title"); title != std::string::npos) {
        // In "<title>502 Bad Gateway</title>" open_end is 6 and close is 22, so 15 characters from
        // position 7 are taken. The order check below keeps the length from wrapping around for a
        // tag such as "<title</title>".
        const size_t open_end = lpage.find('>', title);
        const size_t close = lpage.find("</title", title);
        if (open_end != std::string::npos && close != std::string::npos && open_end < close) {
            summary = core::collapse_blanks(page.substr(open_end + 1, close - open_end - 1));
        }
    }
    if (summary.empty()) {
        summary = core::collapse_blanks(page_text(page, lpage));
    }
    // Counted and cut in characters, not bytes, so that Chinese text is not split inside a
    // character; the ellipsis comes on top of the 200.
    if (core::count_chars(summary) > kMaxChars) {
        summary = std::string(core::first_chars(summary, kMaxChars)) + "…";
    }
    // What stood before the page, such as a status prefix, is kept.
    return text.substr(0, start) + summary;
}

std::string unmasked_text(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const core::Failure*>(&error)) {
        switch (failure->failure_kind()) {
            case core::FailureKind::http_status:
                // Only 500 itself gets this wording; 404 and 503 alike take the next branch.
                if (failure->status_code() == 500) {
                    return "服务端错误: " + readable_body(status_message(*failure));
                }
                if (failure->status_code() >= 400) {
                    return "请求失败: " + readable_body(status_message(*failure));
                }
                return std::string(BAD_RESPONSE_TEXT);
            case core::FailureKind::connection_lost:
                return std::string(CONNECTION_LOST_TEXT);
            case core::FailureKind::connection_failed:
                return std::string(CONNECTION_FAILED_TEXT);
            case core::FailureKind::timeout:
                return std::string(TIMEOUT_TEXT);
            case core::FailureKind::malformed_data:
                return std::string(MALFORMED_DATA_TEXT);
            case core::FailureKind::authentication:
                return std::string(AUTHENTICATION_TEXT);
            case core::FailureKind::other:
                // A transport failure of no particular kind: its words may
                // still say what happened.
                return std::string(keyword_text(error.what()).value_or(BAD_RESPONSE_TEXT));
        }
    }
    // Reached by exceptions that are no core::Failure, such as a std::runtime_error.
    if (const auto text = keyword_text(error.what())) {
        return std::string(*text);
    }
    return std::string("处理命令时出错: ") + error.what();
}

}  // namespace

// What a server answered may echo the configured key or token.
std::string format_error_message(const std::exception& error) { return core::mask_known_secrets(unmasked_text(error)); }

std::string format_error_message(const std::exception_ptr& error) {
    try {
        // A null pointer must not be rethrown; it gets the fixed text at the end.
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return format_error_message(e);
    } catch (...) {}
    return "处理命令时出错: 未知错误";
}

}  // namespace mrn::app
