// SPDX-License-Identifier: Apache-2.0
// Copying through the terminal: the OSC 52 sequence, and what an
// application sends with it.
#include <gtest/gtest.h>

#include "tui/markdown/code_blocks.h"
#include "tui/terminal/clipboard.h"
#include "tui/testing/headless.h"
#include "tui/tree/app.h"

namespace mrn::tui {
namespace {

// The RFC rows cover the three possible remainders of the length modulo 3: "f" needs two padding
// signs, "fo" one, "foo" none. The last row gives its length explicitly, because a plain literal
// would end at the zero byte; its bits split into 63, 48, 3 and 62, which are "/", "w", "D" and
// "+".
TEST(Clipboard, Base64FollowsTheStandardVectors) {
    // RFC 4648, section 10, plus bytes above 0x7f and a zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"中", "5Lit"},
        {std::string("\xff\x00\xfe", 3), "/wD+"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64_encode(in), out) << in;
    }
}

// The six bytes, newline included, become eight base64 characters without padding. The BEL byte
// ends the sequence.
TEST(Clipboard, SequenceCarriesTheTextInBase64) { EXPECT_EQ(osc52_sequence("ls -l\n"), "\x1b]52;c;bHMgLWwK\x07"); }

// clipboard_writes() accumulates the sequences in the order of the copies. A text one byte over
// MAX_CLIPBOARD_BYTES is refused as a whole: the call returns false and the record stays as it
// was, with no shortened copy in it.
TEST(Clipboard, HeadlessAppKeepsWhatItWouldSendAndRefusesOversizedText) {
    App app;
    HeadlessDriver driver(app, {80, 24});
    EXPECT_TRUE(app.copy_to_clipboard("a"));
    EXPECT_TRUE(app.copy_to_clipboard("b"));
    EXPECT_EQ(app.clipboard_writes(), osc52_sequence("a") + osc52_sequence("b"));
    EXPECT_FALSE(app.copy_to_clipboard(std::string(MAX_CLIPBOARD_BYTES + 1, 'x')));
    EXPECT_EQ(app.clipboard_writes(), osc52_sequence("a") + osc52_sequence("b"));
}

// The text of a block comes without its fences, list indentation or quote marks, and ends in a
// newline even when the input breaks off without one. A fence is closed by one at least as long,
// so the four-backtick block keeps the three-backtick lines as content.
TEST(CodeBlocks, EveryKindOfBlockInOrder) {
    const struct {
        const char* markdown;
        std::vector<std::string> blocks;
    } cases[] = {
        {"no code, only `inline`", {}},
        {"```sh\nls -l\n```\ntext\n~~~\nA\n\nB\n~~~\n", {"ls -l\n", "A\n\nB\n"}},
        {"para\n\n    indented\n    code\n", {"indented\ncode\n"}},
        {"- item\n\n  ```\n  in list\n  ```\n", {"in list\n"}},
        {"> ```\n> quoted\n> ```\n", {"quoted\n"}},
        // A block still open at the end (an answer cut off) runs to the end.
        {"```\nopen\nstill", {"open\nstill\n"}},
        {"````\n```\ninner fence\n```\n````\n", {"```\ninner fence\n```\n"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_blocks(c.markdown), c.blocks) << c.markdown;
    }
}

// The language is the first word after the fence: "python title=x" gives "python", and the space
// in "~~~ sh" is skipped. A fence that names nothing and an indented block both give an empty
// string.
TEST(CodeBlocks, TheLanguageTheFenceNames) {
    const auto blocks = code_blocks_with_language(
        "```python title=x\nprint(1)\n```\n~~~ sh\nls\n~~~\n```\nplain\n```\n\n    indented\n");
    // Asserted, not merely expected, because the lines below index into the vector.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].language, "python");
    EXPECT_EQ(blocks[0].text, "print(1)\n");
    EXPECT_EQ(blocks[1].language, "sh");
    EXPECT_EQ(blocks[2].language, "");
    EXPECT_EQ(blocks[3].language, "");
    EXPECT_EQ(blocks[3].text, "indented\n");
}

}  // namespace
}  // namespace mrn::tui
