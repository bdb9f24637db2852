// SPDX-License-Identifier: Apache-2.0
// What one large event of the framework costs the window: a small multiple
// of its size (the bytes in use at the peak, counted by counting_new.cpp).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "../terminal/terminal_fixture.h"
#include "counting_new.h"

namespace mrn::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(EventMemory, AnEventOfMegabytesCostsASmallMultipleOfItsSize) {
    // Events of 15 to 17 MiB made the window peak at 0.7 to 1.3 GB (a
    // wrapped line kept 32 bytes per character). The window runs in a child
    // of its own; the server stays in this process and is not counted.
    const size_t size = size_t{15} << 20;  // under the line limit of 16 MiB
    const std::string big(size, 'a');
    // Chinese without blanks may end a paragraph's segment after every
    // ideograph: the places were all kept while the text was laid out
    // (24 times the event).
    const std::string words = "运行命令查看服务的状态，重启网络。";
    std::string chinese;
    while (chinese.size() + words.size() <= size) chinese += words;
    const struct {
        const char* name;
        fakes::FakeResponse answer;
    } cases[] = {
        {"an answer text", fakes::VarnelSse("t1").text(big).done().response()},
        {"an answer in Chinese", fakes::VarnelSse("t1").text(chinese).done().response()},
        {"a confirmation's reason",
         fakes::VarnelSse("t1").waiting_for_start("ls", "s1", "high", big).done().response()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeVarnelServer server;
        server.set_default_answer(c.answer);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TerminalFixture f;
            TerminalConfig config;
            config.mirrane_url = server.base_url();
            f.start(config);
            const long long before = test::start_peak();
            f.submit("问题");
            const bool idle = f.wait_idle(120s);
            f.driver->run_until_idle();
            const long long grown = test::peak_bytes() - before;
            std::fprintf(stderr, "%s: %lld MiB at the peak\n", c.name, grown >> 20);
            // The event was shown whole.
            size_t shown = 0;
            for (const auto& [kind, text] : shown_lines(*f.app)) shown = std::max(shown, text.size());
            ::_exit(!idle || shown + words.size() < size ? 2 : grown > 16 * static_cast<long long>(size) ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 2) << "the event was not shown whole";
        EXPECT_NE(WEXITSTATUS(status), 3) << "more than 16 times the event in use at the peak";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace mrn::app::testing
