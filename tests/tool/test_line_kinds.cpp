// The table of line kinds: which kind takes which line.
#include "tool/line_kind.h"

#include <gtest/gtest.h>

namespace mrn::tool {
namespace {

TEST(LineKinds, TheFirstKindThatMatchesTakesTheLine) {
    struct Case {
        const char* line;
        const char* kind;
    };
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
        {"X=1", "question"},
        {"怎么查看磁盘空间", "question"},
        {"definitely-not-a-program-here --help", "question"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(c.line).name(), c.kind) << "'" << c.line << "'";
    }
}

TEST(LineKinds, TheLastKindTakesEveryLine) {
    const auto table = line_kinds();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(table.back()->matches("anything at all"));
    EXPECT_TRUE(table.back()->matches(""));
}

}  // namespace
}  // namespace mrn::tool
