// SPDX-License-Identifier: Apache-2.0
// One output keeps its newest lines within the limits.
#include <gtest/gtest.h>

#include "app/terminal/output_widgets.h"

namespace mrn::app {
namespace {

TEST(OutputLine, AnEndlessOutputKeepsItsNewestLinesAndCountsTheRest) {
    OutputLine out;
    std::string chunk;
    size_t written = 0;
    for (int round = 0; round < 25; ++round) {  // 250,000 lines
        chunk.clear();
        for (int i = 0; i < 10000; ++i) {
            chunk += "line " + std::to_string(written++) + "\n";
        }
        out.append(chunk);
        ASSERT_LE(out.line_count(), MAX_OUTPUT_LINES + 1);
    }
    const std::string& text = out.text();
    const size_t kept = out.line_count() - 2;  // without the count and the empty last line
    EXPECT_EQ(text.substr(0, text.find('\n')), "… " + std::to_string(out.omitted_lines()) + " 行已省略");
    EXPECT_EQ(out.omitted_lines() + kept, written);
    EXPECT_EQ(text.substr(text.find('\n') + 1, 12), "line " + std::to_string(out.omitted_lines()) + "\n");
    EXPECT_EQ(text.substr(text.size() - 12), "line 249999\n");

    // Bytes count too: long lines reach the byte limit first.
    OutputLine wide;
    const std::string line(1 << 20, 'x');
    for (int i = 0; i < 80; ++i) {
        wide.append(line + "\n");
    }
    EXPECT_LE(wide.text().size(), MAX_OUTPUT_BYTES);
    EXPECT_GT(wide.omitted_lines(), 0u);
}

}  // namespace
}  // namespace mrn::app
