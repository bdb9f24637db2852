// SPDX-License-Identifier: Apache-2.0
// The table of line kinds: which kind takes which line.
#include "tool/line_kind.h"

#include "tool/shell_session.h"

#include <gtest/gtest.h>

namespace mrn::tool {
namespace {

TEST(LineKinds, TheFirstKindThatMatchesTakesTheLine) {
    struct Case {
        const char* line;
        const char* kind;
    };
    // Order shows where two kinds could claim a line: "  ! " has nothing after the mark yet is
    // forced-terminal, not blank. Being refused is no kind of its own, so "rm -rf /tmp/x" is still
    // a command.
    const std::vector<Case> cases = {
        {"!top", "forced-terminal"},
        {"  ! ", "forced-terminal"},
        {"!rm -rf /tmp/x", "forced-terminal"},
        {"", "blank"},
        {"   ", "blank"},
        {"ls -l /tmp", "command"},
        {"LANG=C sort /etc/hosts", "command"},
        {"/bin/echo hi", "command"},
        {"vim /etc/hosts", "command"},
        {"rm -rf /tmp/x", "command"},
        {"X=1", "command"},
        {"cd /tmp", "command"},
        {"for i in 1 2; do echo $i; done", "command"},
        {"?ls -l", "forced-question"},
        {"  ? 为什么", "forced-question"},
        {"r''m -f /tmp/x", "command"},
        {"怎么查看磁盘空间", "question"},
        {"definitely-not-a-program-here --help", "question"},
    };
    // A spelled-out environment, not the one the tests were started with.
    const ShellSession shell("/tmp", {"PATH=/usr/bin:/bin"});
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(Line(c.line, shell)).name(), c.kind) << "'" << c.line << "'";
    }
}

TEST(LineKinds, TheLastKindTakesEveryLine) {
    const auto table = line_kinds();
    // Fatal on purpose: back() on an empty table is undefined.
    ASSERT_FALSE(table.empty());
    const ShellSession shell("/tmp", {});
    EXPECT_TRUE(table.back()->matches(Line("anything at all", shell)));
    // Asks the last kind directly, since kind_of gives an empty line to "blank" first.
    EXPECT_TRUE(table.back()->matches(Line("", shell)));
}

}  // namespace
}  // namespace mrn::tool
