/*
 * Feeds raw terminal bytes to InputDecoder and compares the decoded events, which names() flattens
 * to short strings so that a whole sequence fits in one table row. feed() returns the events
 * completed so far and keeps an unfinished sequence for the next call. pending() tells whether
 * something is held, and flush() ends the wait, which is how a lone escape becomes a key.
 */
#include <gtest/gtest.h>

#include "tui/terminal/input_decoder.h"

namespace mrn::tui {
namespace {

// Turns events into comparable strings, in order. A mouse event shows its kind as the enum's
// number, then its position; in the table below 0 and 1 are the two wheel directions, 2 is a press
// and 3 a release. An event of a type not listed here adds nothing, so the tests would not notice
// it.
std::vector<std::string> names(const std::vector<InputEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
        if (auto* k = std::get_if<KeyEvent>(&e))
            out.push_back(k->key);
        else if (auto* p = std::get_if<PasteEvent>(&e))
            out.push_back("paste:" + p->text);
        else if (auto* m = std::get_if<MouseEvent>(&e))
            out.push_back(std::string("mouse:") + std::to_string(static_cast<int>(m->kind)) + "@" +
                          std::to_string(m->x) + "," + std::to_string(m->y));
        else if (auto* f = std::get_if<FocusEvent>(&e))
            out.push_back(f->focused ? "focus:in" : "focus:out");
    }
    return out;
}

struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> keys;
};

// Mouse positions arrive counted from 1 and come out counted from 0: "<64;10;5M" gives 9,4. The
// X10 form adds 32 on top, so char(33 + 4) is column 4. In "\x80" "a" the literal is split because
// "a" is a hex digit and would join the escape. An overlong CSI must vanish along with its final
// byte, or its tail would show up as typed text; if an ESC interrupts it, that ESC starts a new
// sequence.
TEST(InputDecoder, DecodesTerminalSequences) {
    const Case cases[] = {
        {"xterm arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
        {"application-mode arrows", "\x1bOA\x1bOD", {"up", "left"}},
        {"xterm home/end", "\x1b[H\x1b[F", {"home", "end"}},
        {"vt220 home/end (tmux, screen)", "\x1b[1~\x1b[4~", {"home", "end"}},
        {"rxvt home/end", "\x1b[7~\x1b[8~", {"home", "end"}},
        {"page keys, insert, delete", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {"page_up", "page_down", "insert", "delete"}},
        {"xterm f1-f4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
        {"vt220 f5 f12", "\x1b[15~\x1b[24~", {"f5", "f12"}},
        {"linux console f1 f5", "\x1b[[A\x1b[[E", {"f1", "f5"}},
        {"modifiers", "\x1b[1;5A\x1b[1;2C\x1b[3;5~\x1b[1;3D", {"ctrl+up", "shift+right", "ctrl+delete", "alt+left"}},
        {"shift+tab", "\x1b[Z", {"shift+tab"}},
        {"ctrl letters", "\x01\x03\x11\x1a", {"ctrl+a", "ctrl+c", "ctrl+q", "ctrl+z"}},
        {"enter tab backspace", "\r\t\x7f\x08", {"enter", "tab", "backspace", "backspace"}},
        {"alt+letter",
         "\x1b"
         "x",
         {"alt+x"}},
        {"alt+ctrl", "\x1b\x01", {"alt+ctrl+a"}},
        {"alt+arrow (escape prefix)", "\x1b\x1b[A", {"alt+up"}},
        {"alt+cjk", "\x1b中", {"alt+中"}},
        {"alt+key, then a combining mark on its own", "\x1b_\xcc\x81", {"alt+_", "\xcc\x81"}},
        {"utf-8 text and cjk", "a中b", {"a", "中", "b"}},
        {"space", " ", {"space"}},
        {"sgr wheel", "\x1b[<64;10;5M\x1b[<65;1;1M", {"mouse:0@9,4", "mouse:1@0,0"}},
        {"sgr press/release", "\x1b[<0;3;4M\x1b[<0;3;4m", {"mouse:2@2,3", "mouse:3@2,3"}},
        {"sgr motion ignored", "\x1b[<32;3;4M", {}},
        {"x10 wheel", std::string("\x1b[M") + char(96) + char(33 + 4) + char(33 + 2), {"mouse:0@4,2"}},
        {"bracketed paste", "\x1b[200~a\x1b[Ab\n\x1b[201~x", {"paste:a\x1b[Ab\n", "x"}},
        {"unknown csi dropped",
         "\x1b[?1;2c"
         "a",
         {"a"}},
        {"stray continuation byte dropped",
         "\x80"
         "a",
         {"a"}},
        {"focus reports between keys", "a\x1b[O\x1b[Ib", {"a", "focus:out", "focus:in", "b"}},
        {"focus-like letters with parameters are no focus report", "\x1b[1I\x1b[2Ox", {"x"}},
        {"overlong csi dropped whole", "\x1b[" + std::string(70, '1') + "Ax", {"x"}},
        {"overlong csi with intermediates dropped whole", "\x1b[" + std::string(70, '2') + " !~y", {"y"}},
        {"overlong csi cut short by a key", "\x1b[" + std::string(70, ';') + "\x1b[A", {"up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InputDecoder d;
        EXPECT_EQ(names(d.feed(c.bytes)), c.keys);
        // These inputs are all complete, so nothing may be left waiting.
        EXPECT_FALSE(d.pending());
        // Fed byte by byte, the result is the same.
        InputDecoder d2;
        // Reads from a terminal can split a sequence anywhere. One byte per call tries every split
        // point, also inside a UTF-8 character: the first two bytes of "中" must give no event and
        // the third the whole key.
        std::vector<std::string> got;
        for (char ch : c.bytes) {
            auto part = names(d2.feed(std::string(1, ch)));
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, c.keys);
    }
}

// An ESC byte alone is ambiguous: it may be the escape key or the start of a sequence. The decoder
// therefore reports nothing until more bytes arrive or flush() decides for the escape key.
TEST(InputDecoder, LoneEscapeWaitsForFlush) {
    InputDecoder d;
    EXPECT_TRUE(d.feed("\x1b").empty());
    EXPECT_TRUE(d.pending());
    EXPECT_EQ(names(d.flush()), std::vector<std::string>{"escape"});
    EXPECT_FALSE(d.pending());
    // Escape then a real key before the delay ended: alt+key.
    EXPECT_EQ(names(d.feed("\x1b")), std::vector<std::string>{});
    // The held ESC and "[A" join into one arrow sequence, so the result is plain "up", with no
    // separate escape before it.
    EXPECT_EQ(names(d.feed("[A")), std::vector<std::string>{"up"});
}

TEST(InputDecoder, IncompleteSequencesAreHeldThenFlushedSafely) {
    InputDecoder d;
    EXPECT_TRUE(d.feed("\x1b[1;").empty());
    EXPECT_TRUE(d.pending());
    // What flush() returns for the half sequence is left open here; the check is that nothing
    // stays held, so the next input starts clean.
    d.flush();
    EXPECT_FALSE(d.pending());
    // The first two of the three bytes of "中"; the third arrives in the next call and completes
    // the key.
    EXPECT_TRUE(d.feed("\xE4\xB8").empty());
    EXPECT_EQ(names(d.feed("\xAD")), std::vector<std::string>{"中"});
    // A CSI sequence that never ends does not grow without bound.
    InputDecoder d3;
    // A hundred parameter digits with no final byte. pending() is false afterwards, so the decoder
    // has given up on the sequence without a flush.
    d3.feed("\x1b[" + std::string(100, '1'));
    EXPECT_FALSE(d3.pending());
}

// A key's name and the text it types are separate fields. Space is named "space" but types " ",
// and an arrow key has a name but empty text, so it inserts nothing.
TEST(InputDecoder, KeyTextIsWhatTheKeyTypes) {
    InputDecoder d;
    auto ev = d.feed("中 ");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<KeyEvent>(ev[0]).text, "中");
    EXPECT_EQ(std::get<KeyEvent>(ev[1]).text, " ");
    auto up = d.feed("\x1b[A");
    EXPECT_EQ(std::get<KeyEvent>(up[0]).text, "");
}

}  // namespace
}  // namespace mrn::tui
