#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace mrn::core {

enum class TaskOutcome { finished, cancelled, failed };

using TaskId = std::uint64_t;

// Owns the coroutines its owner started. Each task can be cancelled on its
// own or all at once; a done-callback learns how each ended. Destroying the
// set cancels what still runs and silences the callbacks.
class TaskSet {
public:
    // `error` is set only for TaskOutcome::failed.
    using DoneCallback = std::function<void(TaskId, TaskOutcome, std::exception_ptr error)>;

    explicit TaskSet(asio::any_io_executor executor);
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    TaskId spawn(asio::awaitable<void> task, DoneCallback on_done = {});
    // Requests cancellation; the task sees operation_aborted at its next await.
    void cancel(TaskId id);
    void cancel_all();
    [[nodiscard]] bool running(TaskId id) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] const asio::any_io_executor& executor() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mrn::core
