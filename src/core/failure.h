#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace mrn::core {

// What went wrong, in the words a user's message is chosen by. Carried by
// every failure of the HTTP layer and of the clients built on it.
enum class FailureKind {
    connection_lost,    // refused, reset, or closed before the answer ended
    connection_failed,  // name resolution, TLS, unreachable
    timeout,
    http_status,     // the server answered with an error status
    malformed_data,  // the answer could not be read
    authentication,
    other,
};

// A failure of a remote call. `status_code` is the HTTP status the server
// answered with, or 0 when there was none.
class Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, const std::string& what, int status_code = 0)
        : std::runtime_error(what), failure_kind_(kind), status_code_(status_code) {}
    [[nodiscard]] FailureKind failure_kind() const noexcept { return failure_kind_; }
    [[nodiscard]] int status_code() const noexcept { return status_code_; }
    // Why, in one line of the user's words ("连接被拒绝 127.0.0.1:8001",
    // "HTTP 401 - Incorrect API key provided.（请检查 API Key）"); empty when
    // nothing more is known than what() says (core/failure_cause.h).
    [[nodiscard]] const std::string& cause() const noexcept { return cause_; }
    void set_cause(std::string cause) { cause_ = std::move(cause); }

private:
    FailureKind failure_kind_;
    int status_code_;
    std::string cause_;
};

// The kind of `error` when it is a Failure, else nothing.
inline std::optional<FailureKind> failure_kind_of(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const Failure& f) {
        return f.failure_kind();
    } catch (...) {}
    return std::nullopt;
}

// The text of a failure: what() of an exception, "未知错误" for anything else.
inline std::string describe(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "未知错误";
}

}  // namespace mrn::core
