// SPDX-License-Identifier: Apache-2.0
// The user texts for failures.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "app/terminal/error_text.h"
#include "backend/openai/api.h"
#include "backend/varnel/wire/exceptions.h"
#include "core/http.h"

namespace mrn::app {
namespace {

// Runs format_error_message over a table of failures and compares each result with the exact text
// the user should read. A row holds a factory for an exception and the expected string; the loop
// at the end makes the exception, formats it and reports a mismatch under the row's name. The rows
// go through failures with an HTTP status, failures told by their kind, plain texts told by
// keywords, HTML error pages, and the fallback for the rest. Nothing is sent over a network, since
// the exceptions are built directly.
struct ErrorCase {
    const char* name;
    // A factory and not a ready exception, so that rows built by a constructor, by a static
    // function or from a plain int fit the same table.
    std::function<std::exception_ptr()> make;
    std::string expected;
};

// The arguments are taken by value, so a string literal arrives as a const char* and a built
// std::string as a copy. E's constructor runs only when the returned function is called.
template <class E, class... Args>
std::function<std::exception_ptr()> error(Args... args) {
    // The copies are needed because the function outlives this call; references to args would
    // dangle by the time the loop runs it.
    return [=] { return std::make_exception_ptr(E(args...)); };
}

TEST(FormatErrorMessage, KindOfTypedFailuresThenKeywordRowsInOrderThenText) {
    using backend::openai::OpenAIApiError;
    using backend::openai::OpenAIErrorKind;
    using backend::varnel::VarnelAPIError;
    using core::HttpError;
    using core::HttpErrorKind;
    // Among the rows with an error status only 500 expects the server-error prefix; 401, 404 and
    // 502 expect the request-failed one. White space in a page's title shrinks to one blank: "502
    // Bad\n  Gateway" becomes "502 Bad Gateway". In the long page 300 x come in, and 200 x plus
    // the ellipsis go out.
    const std::vector<ErrorCase> cases = {
        {"framework 500", error<VarnelAPIError>(500, "内部错误"), "服务端错误: 内部错误"},
        {"framework 404", error<VarnelAPIError>(404, "Not Found"), "请求失败: Not Found"},
        {"framework status below 400 falls to the table (what() holds HTTP)", error<VarnelAPIError>(302, "moved"),
         "服务端响应异常，请稍后重试"},
        {"OpenAI error status", error<OpenAIApiError>(OpenAIErrorKind::status, "bad key", 401), "请求失败: bad key"},
        {"OpenAI 500", error<OpenAIApiError>(OpenAIErrorKind::status, "down", 500), "服务端错误: down"},
        {"connection refused: first row wins over the third",
         error<std::runtime_error>("Connection refused by 127.0.0.1"), "网络连接异常中断，请检查网络连接后重试"},
        {"broken pipe", error<std::runtime_error>("write: Broken pipe"), "网络连接异常中断，请检查网络连接后重试"},
        {"timed out", error<HttpError>(HttpErrorKind::timeout, "operation timed out"), "请求超时，请稍后重试"},
        {"dns", error<std::runtime_error>("could not resolve host"), "网络连接错误，请检查网络后重试"},
        {"status word", error<std::runtime_error>("unexpected status"), "服务端响应异常，请稍后重试"},
        {"json", error<std::runtime_error>("JSON decode failed"), "数据格式错误，请稍后重试"},
        {"invalid token: the format row comes before the auth row", error<std::runtime_error>("invalid token"),
         "数据格式错误，请稍后重试"},
        {"unauthorized", error<std::runtime_error>("Unauthorized"), "认证失败，请检查配置"},
        {"HTTP-layer kind without keywords", error<HttpError>(HttpErrorKind::other, "something odd"),
         "服务端响应异常，请稍后重试"},
        {"OpenAI answer that cannot be read", error<OpenAIApiError>(OpenAIErrorKind::response, "bad bytes", 0),
         "数据格式错误，请稍后重试"},
        // A failure without an HTTP status is told by its kind, never as a
        // server error.
        {"framework unreachable",
         [] {
             // The object comes from a static function, which error<> cannot call, hence the
             // lambda written out. The expected text lacks the "Network error: " prefix because
             // the kind of the wrapped HttpError picks a fixed sentence.
             return std::make_exception_ptr(VarnelAPIError::transport(
                 HttpError(HttpErrorKind::connection_refused, "connection refused"), "Network error: "));
         },
         "网络连接异常中断，请检查网络连接后重试"},
        {"framework name not resolved",
         [] {
             // Built like the refused connection, but name_resolution leads to a different
             // sentence, so the wrapped kind has to survive the wrapping.
             return std::make_exception_ptr(VarnelAPIError::transport(
                 HttpError(HttpErrorKind::name_resolution, "name resolution failed"), "Network error: "));
         },
         "网络连接错误，请检查网络后重试"},
        {"framework answer unreadable",
         [] { return std::make_exception_ptr(VarnelAPIError::data("Data parsing error: x")); },
         "数据格式错误，请稍后重试"},
        {"OpenAI service reset the connection",
         error<OpenAIApiError>(OpenAIErrorKind::connection, "Connection error: reset", 0,
                               core::FailureKind::connection_lost),
         "网络连接异常中断，请检查网络连接后重试"},
        {"TLS failure", error<HttpError>(HttpErrorKind::tls, "TLS error: bad certificate"),
         "网络连接错误，请检查网络后重试"},
        // Error pages of proxies and web servers are reduced to their words.
        {"HTML page: its title",
         error<VarnelAPIError>(502,
                               "<!DOCTYPE html>\n<html><head><title>502 Bad\n  Gateway</title>"
                               "<style>body{color:red}</style></head><body><h1>Bad Gateway</h1></body></html>"),
         "请求失败: 502 Bad Gateway"},
        {"HTML page without a title: its text, no script or style",
         error<OpenAIApiError>(OpenAIErrorKind::status,
                               "错误码: 500 - <html><body><script>var x = 1 < 2;</script>"
                               "<h1>出错了</h1>\n<p>请稍后再试</p></body></html>",
                               500),
         "服务端错误: 错误码: 500 - 出错了 请稍后再试"},
        {"HTML page cut after 200 characters",
         error<VarnelAPIError>(500, "<html><body>" + std::string(300, 'x') + "</body></html>"),
         "服务端错误: " + std::string(200, 'x') + "…"},
        {"a text with a less-than sign stays as it is", error<VarnelAPIError>(500, "a < b"), "服务端错误: a < b"},
        {"anything else", error<std::runtime_error>("磁盘已满"), "处理命令时出错: 磁盘已满"},
        {"not a std::exception", [] { return std::make_exception_ptr(42); }, "处理命令时出错: 未知错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole string is compared, so a changed prefix or leftover markup fails the row.
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(format_error_message(c.make()), c.expected);
    }
}

}  // namespace
}  // namespace mrn::app
