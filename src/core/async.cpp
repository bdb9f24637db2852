#include "core/async.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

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
        // The code inside an exception_ptr can be reached only by throwing it again and catching
        // it by type.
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

asio::awaitable<void> yield_to_loop() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<DeadlineOutcome> run_with_deadline(asio::awaitable<void> operation,
                                                   std::chrono::steady_clock::duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    Event finished(executor);
    DeadlineOutcome outcome;
    bool done = false;
    // The completion handler writes to locals of this frame, so no path below may leave before
    // done is true.
    asio::co_spawn(executor, std::move(operation),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
                       outcome.error = error;
                       done = true;
                       finished.notify();
                   }));
    auto waited = co_await capture(finished.wait_for(limit));
    if (waited.ok() && *waited.value) {
        co_return outcome;  // ended in time
    }
    // The deadline or the caller's cancellation: stop the operation and let
    // it end before the references into this frame go away.
    signal.emit(asio::cancellation_type::all);
    // Null here means the limit ran out; otherwise it holds what the wait threw.
    std::exception_ptr caller_cancelled = waited.error;
    if (!caller_cancelled) {
        outcome.timed_out = true;
        while (!done) {
            auto again = co_await capture(finished.wait());
            if (!again.ok()) {
                caller_cancelled = again.error;
                break;
            }
        }
    }
    if (caller_cancelled) {
        // Every further await of a cancelled coroutine fails at once.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        while (!done) {
            co_await finished.wait();
        }
        std::rethrow_exception(caller_cancelled);
    }
    outcome.error = nullptr;  // its cancellation, caused by the deadline
    co_return outcome;
}

Event::Event(const asio::any_io_executor& executor) : timer_(executor) {}

void Event::notify() {
    // The flag stays set when nobody waits, and two notifies before a wait count as one.
    notified_ = true;
    timer_.cancel();
}

asio::awaitable<void> Event::wait() {
    while (!notified_) {
        timer_.expires_at(asio::steady_timer::time_point::max());
        // notify() and a cancelled caller both end this wait with an error code. as_tuple keeps it
        // from throwing, and the next line tells the two apart.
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
        // If the timer expires and notify() comes before the waiter resumes, ec is empty but the
        // flag is set: that counts as notified.
        if (!ec && !notified_) {
            co_return false;
        }
    }
    notified_ = false;
    co_return true;
}

}  // namespace mrn::core
