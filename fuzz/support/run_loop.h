#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>

namespace mrn::fuzz {

// Runs `operation` on `io` until it ends and rethrows what it threw. Other
// work the loop holds (a client's idle timers) does not keep it running.
inline void run_to_end(asio::io_context& io, asio::awaitable<void> operation) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.restart();
    while (!done) {
        if (io.run_one() == 0) {
            io.restart();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace mrn::fuzz
