// SPDX-License-Identifier: Apache-2.0
// Pushes the output of a child that prints many short lines through the
// command processor and prints the throughput, the cost per line for each
// tenth of the output (it must stay flat) and the peak resident memory.
//
//   bench_command_processor [lines]      (default 1000000)

#include "backend/openai/client.h"
#include "core/async.h"
#include "tool/command_processor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    asio::io_context io;
    // Never asked: the command succeeds.
    mrn::backend::openai::OpenAIClient llm(io.get_executor(), "http://127.0.0.1:9/v1", "none");

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const long tenth = std::max(1L, lines / 10);
    std::vector<double> segment_ns;
    auto segment_start = start;
    long count = 0;
    size_t bytes = 0;
    auto run = [&]() -> asio::awaitable<void> {
        co_await mrn::tool::process_command(
            "seq 1 " + std::to_string(lines), llm, [&](mrn::tool::StreamChunk chunk) -> asio::awaitable<void> {
                bytes += chunk.content.size();
                if (++count % tenth == 0) {
                    const auto now = Clock::now();
                    segment_ns.push_back(std::chrono::duration<double, std::nano>(now - segment_start).count() /
                                         static_cast<double>(tenth));
                    segment_start = now;
                }
                co_return;
            });
    };
    asio::co_spawn(io, run(), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    io.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("command processor: %ld chunks (%zu bytes) in %.3f s = %.0f lines/s\n", count, bytes, seconds,
                static_cast<double>(count) / seconds);
    std::printf("cost per line by tenth of the output (ns):");
    for (double ns : segment_ns) {
        std::printf(" %.0f", ns);
    }
    std::printf("\npeak resident memory: %ld KiB\n", peak_rss_kib());
    return 0;
}
