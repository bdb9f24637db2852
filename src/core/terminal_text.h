#pragma once

// A program's output as a terminal shows it: its colours and attributes (SGR,
// "ESC [ ... m") and the line a carriage return rewrites, without any other
// escape sequence or control character (cursor moves, window titles, OSC 52,
// hyperlinks, bells). Two parts: OutputFilter reads a stream piece by piece
// and keeps only what the window shows (it is what leaves a child's pipe for
// the screen), and TerminalLines plays what is kept into lines, as a
// terminal's cursor would.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::core {

// The colours and attributes an SGR sequence sets.
struct TextAttrs {
    enum Flag : uint16_t {
        kBold = 1 << 0,
        kDim = 1 << 1,
        kItalic = 1 << 2,
        kUnderline = 1 << 3,
        kBlink = 1 << 4,
        kReverse = 1 << 5,
        kStrike = 1 << 6,
    };
    struct Color {
        enum class Kind : uint8_t { Default, Indexed, Rgb };
        Kind kind = Kind::Default;
        uint8_t r = 0;  // the palette index for Indexed
        uint8_t g = 0;
        uint8_t b = 0;
        bool operator==(const Color&) const = default;
    };
    Color fg;
    Color bg;
    uint16_t flags = 0;

    [[nodiscard]] bool is_default() const { return *this == TextAttrs{}; }
    bool operator==(const TextAttrs&) const = default;
};

// `attrs` changed by the parameters of one SGR sequence (what stands between
// "ESC [" and "m": numbers separated by ';', with ':' for sub-parameters).
// 16, 256 and 24-bit colours ("38;5;n", "38;2;r;g;b" and their ':' forms),
// bold, dim, italic, underline, blink, reverse, strike, their resets and 0
// (or nothing) for all; anything else is ignored.
void apply_sgr(TextAttrs& attrs, std::string_view params);

// The SGR sequence that sets exactly `attrs`, from a reset ("\x1b[0m" for
// the default).
std::string sgr_sequence(const TextAttrs& attrs);

// Reads one output stream (UTF-8 text, as decode_utf8_lossy() gives it) in
// pieces of any size. What it gives back holds printable text, line feeds,
// carriage returns, tabs, backspaces, SGR sequences in the form of
// sgr_sequence(), and the two line controls of progress displays: erase in
// the line ("ESC [ n K", n 0 to 2) and go to a column ("ESC [ n G"); every
// other escape sequence (CSI, OSC up to BEL or ST,
// DCS, APC, PM, SOS, the short ESC ones) and every other C0 or C1 control is
// removed. A sequence or a character cut by the end of a piece is completed
// by the next;
// one longer than it can be is dropped whole. Each piece given back starts
// with the colours the stream had set before it and ends with them reset,
// so that it can be shown on its own and its colours never reach past it.
class OutputFilter {
public:
    std::string feed(std::string_view text);

private:
    enum class State : uint8_t { ground, escape, intermediate, csi, csi_ignore, string, string_escape };
    State state_ = State::ground;
    std::string carry_;   // the start of a character cut by the end of a piece
    std::string params_;  // of the CSI sequence under way
    bool params_sgr_ = true;
    TextAttrs attrs_;
};

// A run of text with one set of attributes.
struct TextRun {
    std::string text;
    TextAttrs attrs;
    bool operator==(const TextRun&) const = default;
};
// One line: its runs, no control characters in them but tabs.
using TextLine = std::vector<TextRun>;

// Plays output into lines as a terminal's cursor does: a line feed ends the
// line (the cursor goes to the start of the next one), a carriage return
// takes the cursor back to the start of the line and a backspace one
// character back, and what is written at the cursor replaces what stood
// there (each character counts one place); "ESC [ n K" erases in the line
// and "ESC [ n G" moves to column n; SGR sequences set the attributes of
// what follows. Other controls and escape sequences are dropped (feed it
// what OutputFilter gives).
class TerminalLines {
public:
    // Plays `text`. The lines it ends go to finished(), in order.
    void write(std::string_view text);
    // The lines ended since the last take, oldest first.
    std::vector<TextLine> take_finished();
    // The line under way, as it stands (empty when none has begun).
    [[nodiscard]] TextLine open_line() const;
    [[nodiscard]] bool open_empty() const { return cells_.empty(); }
    // Whether the cursor is at the end of the line under way (what comes is
    // added, not written over it).
    [[nodiscard]] bool at_line_end() const { return cursor_ == cells_.size(); }
    [[nodiscard]] const TextAttrs& attrs() const { return attrs_; }
    // With styles off, SGR sequences are dropped and all text is plain.
    void set_styles(bool on) { styles_ = on; }
    // Forgets the line under way and the attributes.
    void reset();

private:
    struct Cell {
        std::string text;  // one character, with the marks that combine with it
        TextAttrs attrs;
    };
    void put(std::string_view character, bool combining);
    void end_line();
    void column(size_t at);
    // CSI K: 0 from the cursor to the end, 1 from the start to the cursor,
    // 2 the whole line (blanks before the cursor stay as blanks).
    void erase(int how);

    std::vector<Cell> cells_;
    size_t cursor_ = 0;
    TextAttrs attrs_;
    bool styles_ = true;
    std::vector<TextLine> finished_;
};

// `text` (a whole output, possibly with escape sequences and carriage
// returns) as plain text, as the screen shows it: each line as its last
// rewrite left it, without escape sequences or controls but line feeds and
// tabs. For what goes to the model and into records.
std::string terminal_plain_text(std::string_view text);

// `line` as plain text.
std::string plain_text(const TextLine& line);

}  // namespace mrn::core
