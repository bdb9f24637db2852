// SPDX-License-Identifier: Apache-2.0
// Random and hostile input must give an error or a sane result, never a
// crash or a hang.
#include <gtest/gtest.h>

#include <random>

#include "tui/markdown/renderer.h"
#include "tui/stylesheet/stylesheet.h"
#include "tui/terminal/input_decoder.h"
#include "tui/text/markup.h"

namespace mrn::tui {
namespace {

// Gives 0 to max_len - 1 bytes, so max_len and the alphabet must not be empty. It picks single
// bytes, not characters: a "中" in the alphabet contributes three separate bytes, which mostly end
// up as broken UTF-8. That is wanted here.
std::string random_text(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
    std::string s;
    size_t n = rng() % max_len;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
}

TEST(Robustness, InputDecoderTakesAnyBytes) {
    // The seed is fixed, so a failing round comes back on the next run.
    std::mt19937 rng(7);
    std::string alphabet = "\x1b[O;<~0123456789ABCDHFPQRSZMm\x7f\r\t a\xe4\xb8\xad\xff\x80";
    for (int round = 0; round < 2000; ++round) {
        InputDecoder d;
        std::string bytes = random_text(rng, alphabet, 64);
        size_t events = d.feed(bytes).size() + d.flush().size();
        EXPECT_LE(events, bytes.size() + 1);
        EXPECT_FALSE(d.pending());
    }
    // An endless paste is held without growing the decoder's pending state.
    InputDecoder d;
    d.feed("\x1b[200~");
    // A million bytes between the paste markers, in a thousand calls. The end marker must yield a
    // single event holding all of them.
    for (int i = 0; i < 1000; ++i) d.feed(std::string(1000, 'x'));
    auto ev = d.feed("\x1b[201~");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<PasteEvent>(ev[0]).text.size(), 1000000u);
}

// There are two acceptable outcomes: at least one line, even for an empty text, or a MarkupError
// with a message. An exception of another type is not caught and fails the test.
TEST(Robustness, MarkupParsesOrExplains) {
    std::mt19937 rng(11);
    std::string alphabet = "[]/\\ boldred on#12=link中x";
    for (int round = 0; round < 3000; ++round) {
        std::string text = random_text(rng, alphabet, 40);
        try {
            auto lines = parse_markup(text);
            EXPECT_FALSE(lines.empty());
        } catch (const MarkupError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

TEST(Robustness, StylesheetParsesOrNamesTheLine) {
    std::mt19937 rng(13);
    std::string alphabet = "{}:;$ #.>*/\nAcolorwidth1fr%red@theme dark";
    for (int round = 0; round < 3000; ++round) {
        // A new sheet per round, so rules and variables from earlier rounds cannot pile up.
        Stylesheet css;
        std::string text = random_text(rng, alphabet, 60);
        try {
            css.add(text, "random.css");
        } catch (const StylesheetError& e) {
            // rfind() with position 0 matches at the start alone, so this checks that the message
            // begins with the source name passed to add().
            EXPECT_EQ(std::string(e.what()).rfind("random.css", 0), 0u) << e.what();
        }
    }
}

// Markdown has no error outcome: whatever the text, it must render. Lines may be up to max(width,
// 8) cells wide, so widths 1 and 7 are both held to 8 cells and width 40 to 40. Even rounds use
// the dark theme, odd ones the light.
TEST(Robustness, MarkdownRendersAnything) {
    std::mt19937 rng(17);
    std::string alphabet = "#*_`~|-+>[]()!\n \t1.x中\xff&;<";
    for (int round = 0; round < 1500; ++round) {
        std::string text = random_text(rng, alphabet, 120);
        for (int width : {1, 7, 40}) {
            auto lines = render_markdown(text, width, MarkdownTheme::for_dark(round % 2 == 0));
            for (const auto& l : lines) EXPECT_LE(l.width(), std::max(width, 8)) << text;
        }
    }
}

}  // namespace
}  // namespace mrn::tui
