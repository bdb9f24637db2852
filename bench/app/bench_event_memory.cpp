// SPDX-License-Identifier: Apache-2.0
// The window's memory for one framework event of each size: the bytes in
// use at the peak (counted by the tests' operator new) while a fake
// framework sends one answer of that many bytes in one event and the
// window shows it, and their multiple of the event. Each size runs in a
// child of its own; the fake framework stays in the parent, uncounted. An
// event over the line limit of 16 MiB is refused with a message.
// Usage: bench_event_memory [MiB ...]   (default: 1 4 8 15 16 17)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory/counting_new.h"
#include "terminal/terminal_fixture.h"

using namespace mrn::app::testing;
using namespace std::chrono_literals;

namespace {

enum class Holding { Text, ChineseText, Reason };

const char* name_of(Holding h) {
    switch (h) {
        case Holding::Text:
            return "an answer text";
        case Holding::ChineseText:
            return "an answer in Chinese";
        case Holding::Reason:
            return "a confirmation's reason";
    }
    return "";
}

// A peak of one event of about `size` bytes: an answer's text of one letter,
// one in Chinese without blanks, or a confirmation whose reason is that
// long; written to `fd` as "<peak bytes> <longest line shown>".
void run_one(size_t size, Holding holding, int fd) {
    // (The event's JSON and its "data: " line hold the text besides.)
    const size_t length = size - std::min<size_t>(size, 256);
    std::string big;
    if (holding == Holding::ChineseText) {
        const std::string words = "运行命令查看服务的状态，重启网络。";
        big.reserve(length + words.size());
        while (big.size() + words.size() <= length) big += words;
    } else {
        big.assign(length, 'a');
    }
    const bool reason = holding == Holding::Reason;
    mrn::fakes::FakeVarnelServer server;
    server.set_default_answer(
        reason ? mrn::fakes::VarnelSse("t1").waiting_for_start("ls", "s1", "high", big).done().response()
               : mrn::fakes::VarnelSse("t1").text(big).done().response());
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        TerminalFixture f;
        TerminalConfig config;
        config.mirrane_url = server.base_url();
        f.start(config);
        const long long before = mrn::test::start_peak();
        f.submit("问题");
        f.wait_idle(300s);
        f.driver->run_until_idle();
        const long long grown = mrn::test::peak_bytes() - before;
        size_t shown = 0;
        for (const auto& [kind, text] : shown_lines(*f.app)) shown = std::max(shown, text.size());
        const std::string out = std::to_string(grown) + " " + std::to_string(shown) + "\n";
        (void)!::write(fd, out.data(), out.size());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> mib;
    for (int i = 1; i < argc; ++i) mib.push_back(std::strtoul(argv[i], nullptr, 10));
    if (mib.empty()) mib = {1, 4, 8, 15, 16, 17};
    std::printf("%-10s %-24s %14s %10s %s\n", "event", "holding", "peak in use", "x event", "shown");
    for (const size_t m : mib) {
        for (const Holding holding : {Holding::Text, Holding::ChineseText, Holding::Reason}) {
            int pipe_fds[2];
            if (::pipe(pipe_fds) != 0) return 1;
            run_one(m << 20, holding, pipe_fds[1]);
            ::close(pipe_fds[1]);
            char buf[128] = {};
            const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf - 1);
            ::close(pipe_fds[0]);
            long long peak = 0;
            unsigned long long shown = 0;
            if (n <= 0 || std::sscanf(buf, "%lld %llu", &peak, &shown) != 2) {
                std::printf("%-7zu MiB %-24s %14s\n", m, name_of(holding), "(no figure)");
                continue;
            }
            const bool whole = shown + 512 >= (m << 20);
            std::printf("%-7zu MiB %-24s %10lld MiB %9.1fx %s\n", m, name_of(holding), peak >> 20,
                        static_cast<double>(peak) / static_cast<double>(m << 20),
                        whole ? "whole" : "refused (over the line limit)");
            std::fflush(stdout);
        }
    }
    return 0;
}
