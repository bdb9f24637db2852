/*
 * Tells a deliberate stream stop from a real failure, and closes a client after scoped use.
 */
#include "backend/base.h"

#include "core/async.h"

namespace mrn::backend {

bool is_stop_stream(const std::exception_ptr& error) {
    try {
        if (error) {
            // An exception_ptr reveals its type only by rethrowing; null falls through to false.
            std::rethrow_exception(error);
        }
    } catch (const StopStream&) {
        return true;
    } catch (...) {}
    return false;
}

asio::awaitable<void> use_client(LLMClientBase& client, std::function<asio::awaitable<void>(LLMClientBase&)> body) {
    // Keeps the failure as a value, because co_await is not allowed inside a catch handler.
    auto used = co_await core::capture(body(client));
    // close() must run even when the scope was cancelled.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await client.close();
    used.rethrow_if_failed();
}

}  // namespace mrn::backend
