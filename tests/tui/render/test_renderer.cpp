/*
 * Checks the bytes a Renderer emits to turn one CellBuffer into the next. Several tests feed those
 * bytes to a VtermScreen, a real terminal emulator, and compare its cells with the buffer, so a
 * wrong cursor move or style shows up as a wrong cell; the others search the byte string for
 * particular escape sequences. The emulator and the renderer carry state from frame to frame, so
 * the previous buffer handed to frame() has to be what the terminal shows at that moment. A null
 * previous buffer asks for a full paint, which is needed at the start and after a resize.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "render/vterm_screen.h"
#include "tui/markdown/renderer.h"
#include "tui/render/renderer.h"
#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/footer.h"
#include "tui/widgets/header.h"
#include "tui/widgets/input.h"
#include "tui/widgets/markdown_view.h"

namespace mrn::tui {
namespace {

// The second field turns hyperlinks on; the third, synchronized output, is left at its default.
TerminalCaps caps256() { return {ColorMode::Indexed256, true}; }

TEST(Renderer, UnchangedFrameWritesNothing) {
    CellBuffer a(10, 3);
    a.put_text(0, 0, "hello", {}, {0, 0, 10, 3});
    Renderer r(caps256());
    EXPECT_EQ(r.frame(&a, a), "");
    // Only column 1 differs from a, so the update may carry the E but not the "llo" to its right.
    CellBuffer b = a;
    b.put_text(1, 0, "E", {}, {0, 0, 10, 3});
    std::string out = r.frame(&a, b);
    EXPECT_NE(out.find('E'), std::string::npos);
    EXPECT_EQ(out.find("llo"), std::string::npos);  // only the changed cell
}

TEST(Renderer, TerminalShowsTheBufferAfterRandomUpdatesAndResizes) {
    // The fixed seed gives the same sequence on every run, so the round number in a failure is
    // enough to reproduce it.
    std::mt19937 rng(1234);
    const std::vector<std::string> glyphs = {"a", "b", "Z", "中", "文", "é", "😀", "-", " ", "字"};
    int w = 30, h = 8;
    test::VtermScreen vt(w, h);
    Renderer r(caps256());
    CellBuffer prev(w, h);
    bool have_prev = false;
    for (int round = 0; round < 200; ++round) {
        // Rounds 36, 73, 110, 147 and 184 resize, to a width of 5 to 44 and a height of 2 to 11.
        if (round % 37 == 36) {
            w = 5 + static_cast<int>(rng() % 40);
            h = 2 + static_cast<int>(rng() % 10);
            vt.resize(w, h);
            // prev still has the old size, so this round starts from a blank buffer and paints in
            // full.
            have_prev = false;
        }
        // Starting from the previous frame leaves the cells outside the few edits unchanged, which
        // exercises the incremental path.
        CellBuffer next = have_prev ? prev : CellBuffer(w, h);
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            Style s;
            if (rng() % 2) s.fg = Color::indexed(static_cast<uint8_t>(rng() % 256));
            if (rng() % 3 == 0) s.bg = Color::indexed(static_cast<uint8_t>(rng() % 16));
            // The mask keeps just the five attributes that VtermScreen::compare looks at.
            s.attrs = static_cast<uint16_t>(rng() % 128) & (kBold | kItalic | kUnderline | kReverse | kStrike);
            std::string text;
            int n = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < n; ++i) text += glyphs[rng() % glyphs.size()];
            // The start may be any cell, so up to eight glyphs can run into the right edge, and a
            // two-column glyph can meet the last column or cover half of an older one. The clip
            // rectangle is the whole buffer.
            next.put_text(static_cast<int>(rng() % static_cast<unsigned>(w)),
                          static_cast<int>(rng() % static_cast<unsigned>(h)), text, s, {0, 0, w, h});
        }
        vt.write(r.frame(have_prev ? &prev : nullptr, next));
        std::string diff = vt.compare(next);
        // Stops at the first bad round: later updates build on this screen and would only repeat
        // the error.
        ASSERT_EQ(diff, "") << "round " << round;
        prev = next;
        have_prev = true;
    }
}

TEST(Renderer, TerminalFollowsARealApplicationFrameByFrame) {
    struct Ui : App {
        void compose() override {
            default_screen().mount(std::make_shared<Header>(false));
            default_screen().mount(std::make_shared<Input>("", "输入命令或问题..."));
            default_screen().mount(std::make_shared<MarkdownView>(
                "# 标题\n\n**粗体** [链接](https://e.org) `code`\n\n```python\nprint('中文')\n```\n\n| a | b "
                "|\n|---|---|\n| 1 | 2 |\n"));
            default_screen().mount(std::make_shared<Button>("确认", ButtonVariant::Primary));
            default_screen().mount(std::make_shared<Footer>());
            set_title("标题栏");
            bind("ctrl+q", "退出", [] {});
        }
    } app;
    HeadlessDriver d(app, {50, 24});
    {
        Renderer r({ColorMode::TrueColor, true});
        test::VtermScreen vt(50, 24);
        vt.write(r.frame(nullptr, app.frame_buffer()));
        ASSERT_EQ(vt.compare(app.frame_buffer()), "");
        // A copy, so it keeps the frame last sent while the app goes on drawing.
        CellBuffer prev = app.frame_buffer();
        // Runs one action, sends the resulting frame to the emulator and compares. The steps
        // depend on their order, because each update is computed against the frame the step before
        // left in prev.
        auto step = [&](const std::function<void()>& act, const char* what) {
            act();
            const CellBuffer& now = app.frame_buffer();
            // Buffers of different sizes have no cell-by-cell difference to send, so the emulator
            // is resized first and then gets a full paint.
            if (now.size() != prev.size()) {
                vt.resize(now.width(), now.height());
                vt.write(r.frame(nullptr, now));
            } else {
                vt.write(r.frame(&prev, now));
            }
            EXPECT_EQ(vt.compare(now), "") << what;
            prev = now;
        };
        step([&] { d.type("ls -la 中文"); }, "typing");
        step([&] { d.press("backspace"); }, "backspace");
        step(
            [&] {
                app.notify("通知内容", "标题", Severity::Warning);
                // notify() is called on the app itself, not through the driver, so pending work is
                // run before step() reads the frame.
                d.run_until_idle();
            },
            "notification");
        step(
            [&] {
                app.set_dark(false);
                d.run_until_idle();
            },
            "theme");
        step([&] { d.press("tab"); }, "focus");
        // Goes from 50x24 to 30x12, the one step here that changes the size and takes the full
        // paint branch.
        step([&] { d.resize({30, 12}); }, "resize");
        step([&] { d.advance(std::chrono::seconds(6)); }, "notification expired");
    }
}

TEST(Renderer, AmbiguousClusterDoesNotShiftWhatFollows) {
    CellBuffer b(10, 1);
    b.put_text(0, 0, "\xE2\x9D\xA4\xEF\xB8\x8FXY", {}, {0, 0, 10, 1});
    test::VtermScreen vt(10, 1);
    Renderer r(caps256());
    vt.write(r.frame(nullptr, b));
    // The cluster fills columns 0 and 1 of the buffer, so X belongs in column 2 and Y in column 3
    // even if the terminal advances by a different width.
    EXPECT_EQ(vt.text_at(2, 0), "X");
    EXPECT_EQ(vt.text_at(3, 0), "Y");
}

TEST(Renderer, AmbiguousClusterLeavesNoOldTextInItsSecondCell) {
    // libvterm, like tmux and VTE, draws U+26A0 U+FE0F one cell wide.
    const Rect all{0, 0, 10, 1};
    CellBuffer before(10, 1);
    before.put_text(0, 0, "abcdefgh", {}, all);
    CellBuffer after = before;
    after.put_text(0, 0, "\xE2\x9A\xA0\xEF\xB8\x8FX", {}, all);
    test::VtermScreen vt(10, 1);
    Renderer r(caps256());
    vt.write(r.frame(nullptr, before));
    // The cluster replaces "ab" and X replaces "c". A terminal that draws the cluster in column 0
    // alone would go on showing the old b in column 1 unless the update blanks it; d in column 3
    // was not edited and has to stay.
    vt.write(r.frame(&before, after));
    EXPECT_EQ(vt.text_at(1, 0), " ");
    EXPECT_EQ(vt.text_at(2, 0), "X");
    EXPECT_EQ(vt.text_at(3, 0), "d");
}

// Pure red is sent as is in true colour, as 196 in the 256-colour cube (16 + 36*5) and as bright
// red, 91, with 16 colours.
TEST(Renderer, ColoursDegradeToWhatTheTerminalHas) {
    Style s;
    s.fg = Color::rgb(255, 0, 0);
    struct Case {
        ColorMode mode;
        const char* expect;
    } cases[] = {
        {ColorMode::TrueColor, "38;2;255;0;0"},
        {ColorMode::Indexed256, "38;5;196"},
        {ColorMode::Basic16, ";91"},
    };
    for (const auto& c : cases) {
        Renderer r({c.mode, false});
        EXPECT_NE(r.sgr(s).find(c.expect), std::string::npos) << r.sgr(s);
    }
    // s still has its red foreground; without colours just the reset and the bold attribute
    // remain.
    Renderer none({ColorMode::None, false});
    s.attrs = kBold;
    EXPECT_EQ(none.sgr(s), "\x1b[0;1m");
    // An indexed colour is reduced too: 196 is the cube's red and ends at the same 91.
    Style idx;
    idx.fg = Color::indexed(196);
    EXPECT_NE(Renderer({ColorMode::Basic16, false}).sgr(idx).find(";91"), std::string::npos);
}

// Each row is an environment with the capabilities expected from it. Versions are compared as
// numbers, so 10.0 counts as later than 3.4 although it sorts before it as text, and a prefix as
// in next-3.5 is skipped. With TMUX set, a TERM_PROGRAM naming another terminal does not enable
// links.
TEST(Renderer, DetectsCapabilitiesFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        ColorMode colors;
        bool links;
        // Rows that leave out the last two fields expect synchronized output and a terminal that
        // is not dumb.
        bool synchronized = true;
        bool dumb = false;
    } cases[] = {
        {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, ColorMode::TrueColor, true},
        {{{"TERM", "xterm-256color"}}, ColorMode::Indexed256, true},
        // tmux shows hyperlinks from 3.4 on (Debian 12 has 3.3a), and says
        // its version; one that does not say it is not known to.
        {{{"TERM", "screen-256color"}, {"TMUX", "/tmp/x"}}, ColorMode::Indexed256, false},
        {{{"TERM", "tmux-256color"}, {"TMUX", "/tmp/x"}, {"TERM_PROGRAM", "tmux"}, {"TERM_PROGRAM_VERSION", "3.3a"}},
         ColorMode::Indexed256,
         false},
        {{{"TERM", "tmux-256color"}, {"TMUX", "/tmp/x"}, {"TERM_PROGRAM", "tmux"}, {"TERM_PROGRAM_VERSION", "3.4"}},
         ColorMode::Indexed256,
         true},
        {{{"TERM", "screen"}, {"TMUX", "/tmp/x"}, {"TERM_PROGRAM", "tmux"}, {"TERM_PROGRAM_VERSION", "next-3.5"}},
         ColorMode::Basic16,
         true},
        {{{"TERM", "screen"}, {"TMUX", "/tmp/x"}, {"TERM_PROGRAM", "tmux"}, {"TERM_PROGRAM_VERSION", "10.0"}},
         ColorMode::Basic16,
         true},
        {{{"TERM", "screen"}, {"TMUX", "/tmp/x"}, {"TERM_PROGRAM", "tmux"}, {"TERM_PROGRAM_VERSION", "2.9"}},
         ColorMode::Basic16,
         false},
        {{{"TERM", "xterm-256color"}, {"TMUX", "/tmp/x"}, {"TERM_PROGRAM", "WezTerm"}}, ColorMode::Indexed256, false},
        // GNU screen, the Linux console, a dumb terminal: no.
        {{{"TERM", "screen"}}, ColorMode::Basic16, false},
        {{{"TERM", "xterm-256color"}, {"STY", "123.pts-0.host"}}, ColorMode::Indexed256, false},
        // The Linux console: no OSC 8, no DEC 2026.
        {{{"TERM", "linux"}}, ColorMode::Basic16, false, false},
        {{{"TERM", "dumb"}}, ColorMode::None, false, false, true},
        {{}, ColorMode::Basic16, false, false},
        {{{"TERM", "xterm-256color"}, {"TERM_PROGRAM", "WezTerm"}}, ColorMode::Indexed256, true},
        {{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, ColorMode::None, true},
        {{{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, ColorMode::Indexed256, true},
    };
    for (const auto& c : cases) {
        // Stands in for getenv: an unset variable gives a null pointer and an empty one gives "".
        // The last row needs that difference, since an empty NO_COLOR leaves colours on.
        auto caps = detect_caps([&](const char* n) -> const char* {
            auto it = c.env.find(n);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        std::string env;
        for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
        EXPECT_EQ(caps.colors, c.colors) << env;
        EXPECT_EQ(caps.hyperlinks, c.links) << env;
        EXPECT_EQ(caps.synchronized_output, c.synchronized) << env;
        EXPECT_EQ(caps.dumb, c.dumb) << env;
    }
}

TEST(Renderer, FillingAnEmptyRectangleAtTheRightEdgeTouchesNoCell) {
    // A box of no width at the last column of a small window (20x5) read
    // the cell after the end of the buffer.
    CellBuffer b(20, 5);
    b.put_text(0, 4, "abc", Style{}, {0, 0, 20, 5});
    const CellBuffer before = b;
    // Bold is absent from the buffer, so a cell hit by either fill shows up in the attribute
    // comparison.
    Style s;
    s.attrs = kBold;
    // x = 20 is one past the last column, where no cell of the row exists.
    b.fill({20, 0, 0, 5}, s, {0, 0, 20, 5});
    // This one starts on the very last cell of the buffer, but with no width it must leave that
    // cell alone.
    b.fill({19, 4, 0, 1}, s, {0, 0, 20, 5});
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 20; ++x) {
            EXPECT_EQ(b.at(x, y).text, before.at(x, y).text) << x << "," << y;
            EXPECT_EQ(b.at(x, y).style.attrs, before.at(x, y).style.attrs) << x << "," << y;
        }
    }
}

TEST(Renderer, SynchronizedOutputOnlyWhereSupported) {
    for (const bool synchronized : {true, false}) {
        TerminalCaps caps{ColorMode::Indexed256, true, synchronized};
        Renderer renderer(caps);
        CellBuffer a(10, 2), b(10, 2);
        a.put_text(0, 0, "one", Style{}, {0, 0, 10, 2});
        b.put_text(0, 0, "two", Style{}, {0, 0, 10, 2});
        (void)renderer.frame(nullptr, a);
        // The two buffers differ, because an unchanged frame writes nothing and would have no
        // markers to find. 2026h opens the synchronized update and 2026l closes it.
        const std::string update = renderer.frame(&a, b);
        EXPECT_EQ(update.find("\x1b[?2026h") != std::string::npos, synchronized) << synchronized;
        EXPECT_EQ(update.find("\x1b[?2026l") != std::string::npos, synchronized);
    }
}

TEST(Renderer, HyperlinksUseOsc8OnlyWhereSupported) {
    CellBuffer b(10, 1);
    Style s;
    s.link = link_id("https://example.org");
    b.put_text(0, 0, "ab", s, {0, 0, 10, 1});
    // Both cells share one link, so a single opening sequence precedes "ab" and one with an empty
    // URI closes it.
    EXPECT_NE(Renderer({ColorMode::Indexed256, true})
                  .frame(nullptr, b)
                  .find("\x1b]8;;https://example.org\x1b\\ab\x1b]8;;\x1b\\"),
              std::string::npos);
    EXPECT_EQ(Renderer({ColorMode::Indexed256, false}).frame(nullptr, b).find("\x1b]8"), std::string::npos);

    // A link from an answer goes out as a URI: controls (C1 ones in UTF-8
    // too, which end the sequence and start another) and other bytes
    // beyond printable ASCII percent-encoded.
    s.link = link_id(
        "http://a/\xC2\x9C\xC2\x9D"
        "0;t\x1b\x07 中");
    b.put_text(0, 0, "ab", s, {0, 0, 10, 1});
    // ESC becomes %1B, BEL %07 and the space %20, while "0;t" is printable and stays. The input
    // literal is split before that 0 because a hex escape would otherwise take it as another
    // digit.
    EXPECT_NE(Renderer({ColorMode::Indexed256, true})
                  .frame(nullptr, b)
                  .find("\x1b]8;;http://a/%C2%9C%C2%9D0;t%1B%07%20%E4%B8%AD\x1b\\ab"),
              std::string::npos);
}

TEST(Renderer, OnlyWebAndMailLinksOfAnAnswerBecomeHyperlinks) {
    // A click on a file: or javascript: link would open what the answer
    // chose; such a link is shown as text.
    const struct {
        const char* markdown;
        const char* text;
        const char* url;  // nullptr: no hyperlink
    } cases[] = {
        {"[web](https://ok.example/a)", "web", "https://ok.example/a"},
        {"[plain](http://ok.example)", "plain", "http://ok.example"},
        {"[upper](HTTPS://UP.example)", "upper", "HTTPS://UP.example"},
        {"[mail](mailto:root@example.org)", "mail", "mailto:root@example.org"},
        {"[file](file:///etc/passwd)", "file", nullptr},
        {"[js](javascript:alert(1))", "js", nullptr},
        {"<file:///etc/shadow>", "file:///etc/shadow", nullptr},
        {"[rel](docs/readme)", "rel", nullptr},
        {"[ssh](ssh://host)", "ssh", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markdown);
        const Lines lines = render_markdown(c.markdown, 60, MarkdownTheme::for_dark(true));
        // Guards lines[0] below, the one line that is drawn.
        ASSERT_FALSE(lines.empty());
        CellBuffer b(60, 1);
        b.put_line(0, 0, lines[0], {}, {0, 0, 60, 1});
        const std::string out = Renderer(caps256()).frame(nullptr, b);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        if (c.url) {
            // The URL has to come out as written: the upper-case HTTPS scheme is accepted without
            // being changed.
            EXPECT_NE(out.find(std::string("\x1b]8;;") + c.url + "\x1b\\"), std::string::npos) << out;
        } else {
            // Opening and closing sequences share this prefix, so neither may appear.
            EXPECT_EQ(out.find("\x1b]8;;"), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace mrn::tui
