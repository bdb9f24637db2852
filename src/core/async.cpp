#include "core/async.h"

namespace mrn::core {

asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
    }
}

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) {
        return false;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_to_loop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Event::Event(const asio::any_io_executor& executor) : timer_(executor) {}

void Event::notify() {
    notified_ = true;
    timer_.cancel();
}

asio::awaitable<void> Event::wait() {
    while (!notified_) {
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_await throw_if_cancelled();
    }
    notified_ = false;
}

asio::awaitable<bool> Event::wait_for(std::chrono::steady_clock::duration timeout) {
    if (!notified_) {
        timer_.expires_after(timeout);
        auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_await throw_if_cancelled();
        if (!ec && !notified_) {
            co_return false;
        }
    }
    notified_ = false;
    co_return true;
}

}  // namespace mrn::core
