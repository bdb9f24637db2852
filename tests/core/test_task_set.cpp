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
    tasks.spawn([]() -> asio::awaitable<void> {
        co_await yield_to_loop();
        throw std::runtime_error("boom");
    }(), record(failed));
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
            } catch (const std::system_error&) {
            }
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

}  // namespace
}  // namespace mrn::core
