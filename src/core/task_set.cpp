/*
 * Runs coroutines on one executor and keeps an entry for each until it ends. spawn() files the
 * entry under a new id and starts the task; the completion handler takes the entry out again,
 * works out the outcome and calls the done-callback. The state is shared between the set and the
 * handlers, so a handler that runs after the set is gone still finds it. Nothing here locks, so
 * calls and handlers must not run at the same time.
 */
#include "core/task_set.h"

#include "core/async.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <unordered_map>

namespace mrn::core {

struct TaskSet::State {
    struct Entry {
        asio::cancellation_signal signal;
        DoneCallback on_done;
        bool cancel_requested = false;
    };

    explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}

    asio::any_io_executor executor;
    std::unordered_map<TaskId, std::unique_ptr<Entry>> entries;
    // Ids count up and are not handed out again, so cancel() with the id of an ended task finds
    // nothing and does no harm to a later one.
    TaskId next_id = 1;
    bool alive = true;
};

TaskSet::TaskSet(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

TaskSet::~TaskSet() {
    // Cleared before cancelling, because a task may end inside cancel_all() and its handler must
    // already see that callbacks are silenced.
    state_->alive = false;
    cancel_all();
}

TaskId TaskSet::spawn(asio::awaitable<void> task, DoneCallback on_done) {
    const TaskId id = state_->next_id++;
    auto entry = std::make_unique<State::Entry>();
    entry->on_done = std::move(on_done);
    auto slot = entry->signal.slot();
    state_->entries.emplace(id, std::move(entry));

    // The state (and with it each task's cancellation signal) lives until the
    // last task has ended, even when the set itself is destroyed earlier.
    asio::co_spawn(state_->executor, std::move(task),
                   asio::bind_cancellation_slot(slot, [state = state_, id](std::exception_ptr error) {
                       auto it = state->entries.find(id);
                       if (it == state->entries.end()) {
                           return;
                       }
                       // Taken out before the callback runs, so inside it running(id) is false and
                       // size() no longer counts this task. The pointer is shared because both
                       // this handler and the posted one need the entry.
                       std::shared_ptr<State::Entry> finished = std::move(it->second);
                       state->entries.erase(it);
                       // The coroutine frame still refers to the signal while
                       // this handler runs: free it afterwards.
                       asio::post(state->executor, [finished] {});
                       if (!state->alive || !finished->on_done) {
                           return;
                       }
                       TaskOutcome outcome = TaskOutcome::finished;
                       if (error) {
                           // After a cancel request any error counts as cancelled, even an
                           // unrelated one; a task that returns without an error is `finished` all
                           // the same.
                           outcome = (finished->cancel_requested || is_cancellation(error)) ? TaskOutcome::cancelled
                                                                                            : TaskOutcome::failed;
                       }
                       finished->on_done(id, outcome, outcome == TaskOutcome::failed ? error : nullptr);
                   }));
    return id;
}

void TaskSet::cancel(TaskId id) {
    auto it = state_->entries.find(id);
    if (it == state_->entries.end() || it->second->cancel_requested) {
        return;
    }
    // Set before emitting, since the task may end during emit() and its handler reads the flag.
    // `it` may be invalid after emit().
    it->second->cancel_requested = true;
    it->second->signal.emit(asio::cancellation_type::all);
}

void TaskSet::cancel_all() {
    // Emitting may finish a task synchronously and erase it: collect first.
    std::vector<TaskId> ids;
    ids.reserve(state_->entries.size());
    for (const auto& [id, entry] : state_->entries) {
        ids.push_back(id);
    }
    for (TaskId id : ids) {
        cancel(id);
    }
}

bool TaskSet::running(TaskId id) const { return state_->entries.count(id) != 0; }

std::size_t TaskSet::size() const { return state_->entries.size(); }

const asio::any_io_executor& TaskSet::executor() const { return state_->executor; }

}  // namespace mrn::core
