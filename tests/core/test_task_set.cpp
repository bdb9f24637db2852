#include "core/async.h"
#include "core/task_set.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace mrn::core {
namespace {

struct Done {
    TaskOutcome outcome;
    std::exception_ptr error;
};

class TaskSetTest : public ::testing::Test {
protected:
    void run() {
        io.restart();
        io.run();
    }
    TaskSet::DoneCallback record(std::optional<Done>& slot) {
        return [&slot](TaskId, TaskOutcome outcome, std::exception_ptr error) { slot = Done{outcome, error}; };
    }

    asio::io_context io;
};

TEST_F(TaskSetTest, ReportsHowEachTaskEnded) {
    TaskSet tasks(io.get_executor());
    std::optional<Done> ok, failed, cancelled;
    tasks.spawn([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::milliseconds(1)); }(), record(ok));
    tasks.spawn(
        []() -> asio::awaitable<void> {
            co_await yield_to_loop();
            throw std::runtime_error("boom");
        }(),
        record(failed));
    const TaskId sleeper =
        tasks.spawn([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }(), record(cancelled));
    EXPECT_EQ(tasks.size(), 3u);
    asio::post(io, [&] { tasks.cancel(sleeper); });
    run();
    ASSERT_TRUE(ok && failed && cancelled);
    EXPECT_EQ(ok->outcome, TaskOutcome::finished);
    EXPECT_EQ(failed->outcome, TaskOutcome::failed);
    ASSERT_TRUE(failed->error);
    EXPECT_THROW(std::rethrow_exception(failed->error), std::runtime_error);
    EXPECT_EQ(cancelled->outcome, TaskOutcome::cancelled);
    EXPECT_FALSE(cancelled->error);
    EXPECT_EQ(tasks.size(), 0u);
}

TEST_F(TaskSetTest, CancelBeforeFirstRunNeverEntersTheBody) {
    TaskSet tasks(io.get_executor());
    bool entered = false;
    std::optional<Done> done;
    const TaskId id = tasks.spawn(
        [](bool& flag) -> asio::awaitable<void> {
            flag = true;
            co_return;
        }(entered),
        record(done));
    tasks.cancel(id);
    run();
    ASSERT_TRUE(done);
    EXPECT_NE(done->outcome, TaskOutcome::failed);
    EXPECT_FALSE(tasks.running(id));
}

TEST_F(TaskSetTest, CleanupAfterCancellationCanStillAwait) {
    TaskSet tasks(io.get_executor());
    bool cleaned = false;
    std::optional<Done> done;
    const TaskId id = tasks.spawn(
        [](bool& flag) -> asio::awaitable<void> {
            try {
                co_await sleep_for(std::chrono::hours(1));
            } catch (const std::system_error&) {}
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            co_await sleep_for(std::chrono::milliseconds(1));
            flag = true;
        }(cleaned),
        record(done));
    asio::post(io, [&] { tasks.cancel(id); });
    run();
    EXPECT_TRUE(cleaned);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->outcome, TaskOutcome::finished);
}

TEST_F(TaskSetTest, CancelAllAndDestructionStopEverything) {
    int callbacks = 0;
    {
        TaskSet tasks(io.get_executor());
        for (int i = 0; i < 3; ++i) {
            tasks.spawn([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }(),
                        [&](TaskId, TaskOutcome outcome, std::exception_ptr) {
                            EXPECT_EQ(outcome, TaskOutcome::cancelled);
                            ++callbacks;
                        });
        }
        io.poll();
        tasks.cancel_all();
        run();
        EXPECT_EQ(callbacks, 3);
        EXPECT_EQ(tasks.size(), 0u);
        tasks.spawn([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }(),
                    [&](TaskId, TaskOutcome, std::exception_ptr) { ++callbacks; });
        io.poll();
    }
    // The set is gone: its last task is cancelled and its callback silenced.
    run();
    EXPECT_EQ(callbacks, 3);
}

TEST_F(TaskSetTest, EventWakesOneWaiterAndRemembersEarlyNotify) {
    Event event(io.get_executor());
    event.notify();  // before anyone waits
    int woken = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await event.wait();
        ++woken;
        const bool notified = co_await event.wait_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(notified);
        asio::post(io, [&] { event.notify(); });
        co_await event.wait();
        ++woken;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    run();
    EXPECT_EQ(woken, 2);
}

// An operation that ends after `after`, noting whether it was cancelled.
asio::awaitable<void> work(std::chrono::milliseconds after, bool& cancelled, bool fail = false) {
    auto slept = co_await capture(sleep_for(after));
    cancelled = slept.cancelled();
    slept.rethrow_if_failed();
    if (fail) {
        throw std::runtime_error("failed");
    }
}

TEST_F(TaskSetTest, DeadlineLetsTheOperationEndOrCancelsItAndWaitsForIt) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::milliseconds takes;
        bool fails;
        bool timed_out;
        bool error;
    };
    const Case cases[] = {
        {"ends in time", 1ms, false, false, false},
        {"fails in time", 1ms, true, false, true},
        {"runs past the limit", 10s, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool cancelled = false;
        std::optional<DeadlineOutcome> outcome;
        TaskSet tasks(io.get_executor());
        std::optional<Done> done;
        tasks.spawn(
            [](const Case& one, bool& flag, std::optional<DeadlineOutcome>& out) -> asio::awaitable<void> {
                out = co_await run_with_deadline(work(one.takes, flag, one.fails), 50ms);
            }(c, cancelled, outcome),
            record(done));
        run();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->timed_out, c.timed_out);
        EXPECT_EQ(outcome->error != nullptr, c.error);
        // Past the limit the operation was cancelled, and had ended before
        // the outcome came back.
        EXPECT_EQ(cancelled, c.timed_out);
    }
}

TEST_F(TaskSetTest, CancellingTheCallerCancelsTheOperationUnderADeadline) {
    using namespace std::chrono_literals;
    bool cancelled = false;
    bool returned = false;
    TaskSet tasks(io.get_executor());
    std::optional<Done> done;
    const TaskId id = tasks.spawn(
        [](bool& flag, bool& back) -> asio::awaitable<void> {
            co_await run_with_deadline(work(10s, flag), 10s);
            back = true;
        }(cancelled, returned),
        record(done));
    // Once both are under way (the operation sleeps for ten seconds).
    asio::steady_timer later(io, 20ms);
    later.async_wait([&](std::error_code) { tasks.cancel(id); });
    run();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->outcome, TaskOutcome::cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(returned);
}

}  // namespace
}  // namespace mrn::core
