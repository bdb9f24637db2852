#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace mrn::test {

// Runs `task` on `io` until it completes and returns its result (or throws
// its exception). Gives up after `limit` so that a broken test cannot hang.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("test task did not finish in time");
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    return future.get();
}

}  // namespace mrn::test
