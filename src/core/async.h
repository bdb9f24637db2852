#pragma once

// Common asio pieces for coroutine code. Include only from translation units
// that run coroutines; headers that merely name awaitables include
// <asio/awaitable.hpp> instead.

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>

namespace mrn::core {

// Throws operation_aborted when the calling coroutine has been cancelled.
asio::awaitable<void> throw_if_cancelled();

// True when `e` holds the error a cancelled await reports.
bool is_cancellation(const std::exception_ptr& e);

// Suspends for `duration` on the loop; cancellable.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Lets every other ready handler of the loop run before the caller goes on.
asio::awaitable<void> yield_to_loop();

// A wake-up flag for one waiting coroutine: notify() wakes the waiter, or the
// next wait() when nobody waits yet. Cancelling the waiter throws
// operation_aborted from wait().
class Event {
public:
    explicit Event(const asio::any_io_executor& executor);
    void notify();
    asio::awaitable<void> wait();
    // Waits at most `timeout`; returns false when it expired without a notify.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

private:
    asio::steady_timer timer_;
    bool notified_ = false;
};

}  // namespace mrn::core
