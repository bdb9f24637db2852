#include "backend/base.h"

#include "core/async.h"

namespace mrn::backend {

asio::awaitable<void> use_client(LLMClientBase& client, std::function<asio::awaitable<void>(LLMClientBase&)> body) {
    std::exception_ptr failure;
    try {
        co_await body(client);
    } catch (...) {
        failure = std::current_exception();
    }
    // close() must run even when the scope was cancelled.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await client.close();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace mrn::backend
