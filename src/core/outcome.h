#pragma once

#include <exception>
#include <optional>

namespace mrn::core {

// True when `e` holds the error a cancelled await reports.
bool is_cancellation(const std::exception_ptr& e);

// How an awaited operation ended: the failure it threw in `error`, if any
// (Outcome<T> adds the value).
struct OutcomeBase {
    std::exception_ptr error;

    [[nodiscard]] bool ok() const { return !error; }
    [[nodiscard]] bool cancelled() const { return is_cancellation(error); }
    // A cancellation must reach the task's owner: pass it on.
    void rethrow_if_cancelled() const {
        if (cancelled()) {
            std::rethrow_exception(error);
        }
    }
    void rethrow_if_failed() const {
        if (error) {
            std::rethrow_exception(error);
        }
    }
};

template <class T>
struct Outcome : OutcomeBase {
    std::optional<T> value;
};

template <>
struct Outcome<void> : OutcomeBase {};

}  // namespace mrn::core
