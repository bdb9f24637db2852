#pragma once

// Common asio pieces for coroutine code. Include only from translation units
// that run coroutines; headers that merely name awaitables include
// <asio/awaitable.hpp> instead.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/outcome.h"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace mrn::core {

// Throws operation_aborted when the calling coroutine has been cancelled.
asio::awaitable<void> throw_if_cancelled();

// Suspends for `duration` on the loop; cancellable.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Lets every other ready handler of the loop run before the caller goes on.
asio::awaitable<void> yield_to_loop();

// Awaits `operation` and gives how it ended instead of throwing, so that the
// caller may await its clean-up (there is no co_await inside a catch block).
template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> operation) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
        } else {
            out.value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

// How an operation run under a deadline ended.
struct DeadlineOutcome {
    std::exception_ptr error;  // what the operation threw, if it ended by itself
    bool timed_out = false;    // the deadline came first and cancelled it
};

// Runs `operation` for at most `limit`. Past the limit it is cancelled and
// awaited until it has ended. When the caller is cancelled meanwhile, the
// operation is cancelled too and, once it has ended, the cancellation passes
// on to the caller.
asio::awaitable<DeadlineOutcome> run_with_deadline(asio::awaitable<void> operation,
                                                   std::chrono::steady_clock::duration limit);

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
