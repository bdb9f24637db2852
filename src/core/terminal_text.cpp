/*
 * Reduces a program's terminal output to text, line controls and colours, and lays it out as
 * lines. OutputFilter::feed() is a state machine over the raw bytes that drops other sequences and
 * rewrites SGR, erase and column sequences in one plain form; its state survives between pieces,
 * so a sequence may be cut anywhere. TerminalLines::write() takes such filtered text and plays it
 * onto a row of cells, where CR, backspace and column moves overwrite what was there. Both share
 * apply_sgr() and line_control_number(), so they read parameters alike. terminal_plain_text()
 * chains the two.
 */
#include "core/terminal_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.h"

namespace mrn::core {

namespace {

using Color = TextAttrs::Color;

// Parameters past these are ignored: no SGR sequence needs more.
constexpr size_t kMaxParams = 32;
// Six is what the longest colour form needs: "38:2::r:g:b" has six fields, the empty one included.
constexpr size_t kMaxSubs = 6;
// Longest parameter text of a CSI sequence that is kept; a longer sequence
// is dropped whole.
constexpr size_t kMaxParamText = 128;

// One parameter with its sub-parameters; only the first `count` slots of `sub` mean anything. An
// empty field stays distinct from 0 in `sub`, while first() reads it as 0, the default of SGR.
struct Param {
    std::array<int, kMaxSubs> sub{};  // -1: left empty
    size_t count = 0;
    [[nodiscard]] int first() const { return sub[0] < 0 ? 0 : sub[0]; }
};

// The parameters of `text`: ';' between parameters, ':' between the
// sub-parameters of one; a number past 65535 counts as 65535.
size_t parse_params(std::string_view text, std::array<Param, kMaxParams>& out) {
    // There is at least one parameter in the result: empty text gives a single empty one, so
    // "ESC[m" acts as "ESC[0m". "1;;4" gives 1, empty, 4.
    size_t n = 0;
    Param cur;
    cur.count = 1;
    cur.sub[0] = -1;
    auto finish = [&] {
        if (n < kMaxParams) out[n++] = cur;
        cur = Param{};
        cur.count = 1;
        cur.sub[0] = -1;
    };
    for (char c : text) {
        if (c == ';') {
            finish();
        } else if (c == ':') {
            if (cur.count < kMaxSubs) cur.sub[cur.count++] = -1;
        } else if (c >= '0' && c <= '9') {
            int& v = cur.sub[cur.count - 1];
            // The first digit replaces the -1 of an empty field. Capping at each digit keeps the
            // product small, at most 65535 * 10 + 9, so a long run of digits cannot overflow.
            v = v < 0 ? c - '0' : std::min(65535, v * 10 + (c - '0'));
        }
    }
    finish();
    return n;
}

// Rejects instead of clamping: with 300, or the -1 of an empty sub-parameter, the caller leaves
// its colour as it was.
bool byte_value(int v, uint8_t& out) {
    if (v < 0 || v > 255) return false;
    out = static_cast<uint8_t>(v);
    return true;
}

// An extended colour (38 or 48) at ps[i]; `i` moves past what it used.
// False when it is cut short (the rest of the sequence is then ignored, as
// terminals do).
bool extended_color(const std::array<Param, kMaxParams>& ps, size_t n, size_t& i, Color& color) {
    const Param& p = ps[i];
    Color c;
    // The colon form is complete in itself, so `i` stays put and the result is true even when the
    // colour is unusable: the parameters after it still apply.
    if (p.count > 1) {
        // "38:5:n", "38:2::r:g:b" (with a colour space) or "38:2:r:g:b".
        const int mode = p.sub[1];
        if (mode == 5 && p.count >= 3) {
            if (byte_value(p.sub[2], c.r)) {
                c.kind = Color::Kind::Indexed;
                color = c;
            }
        } else if (mode == 2 && p.count >= 5) {
            // With six fields the third is the colour space and is skipped: "38:2::10:20:30" reads
            // from index 3, "38:2:10:20:30" from index 2. Both give 10, 20, 30.
            const size_t at = p.count >= 6 ? 3 : 2;
            if (byte_value(p.sub[at], c.r) && byte_value(p.sub[at + 1], c.g) && byte_value(p.sub[at + 2], c.b)) {
                c.kind = Color::Kind::Rgb;
                color = c;
            }
        }
        return true;
    }
    // The semicolon form spreads over the following parameters: "38;5;n" takes two more,
    // "38;2;r;g;b" four. An omitted number counts as 0 here, since first() is used.
    if (i + 1 >= n) return false;
    const int mode = ps[i + 1].first();
    if (mode == 5) {
        if (i + 2 >= n) return false;
        if (byte_value(ps[i + 2].first(), c.r)) {
            c.kind = Color::Kind::Indexed;
            color = c;
        }
        // Moves on even when the number was out of range, so that it is not read as an SGR code of
        // its own; the caller's loop steps over the last one.
        i += 2;
        return true;
    }
    if (mode == 2) {
        if (i + 4 >= n) return false;
        if (byte_value(ps[i + 2].first(), c.r) && byte_value(ps[i + 3].first(), c.g) &&
            byte_value(ps[i + 4].first(), c.b)) {
            c.kind = Color::Kind::Rgb;
            color = c;
        }
        i += 4;
        return true;
    }
    // An unknown mode does not tell how many parameters belong to it, so the caller has to stop.
    return false;
}

// The palette index is kept in `r`; the other two components stay 0, so equal indices compare
// equal.
Color indexed(int i) { return Color{Color::Kind::Indexed, static_cast<uint8_t>(i), 0, 0}; }

// Appends `c` as SGR parameters, with `base` 30 for the foreground and 40 for the background.
// Index 1 gives 31 or 41, index 9 gives 91 or 101, and index 200 gives "38;5;200" or "48;5;200". A
// default colour adds nothing, which is right only after a reset.
void color_params(std::string& out, const Color& c, int base) {
    if (c.kind == Color::Kind::Indexed) {
        if (c.r < 8) {
            out += ';' + std::to_string(base + c.r);
        } else if (c.r < 16) {
            out += ';' + std::to_string(base + 60 + c.r - 8);
        } else {
            out += ';' + std::to_string(base + 8) + ";5;" + std::to_string(c.r);
        }
    } else if (c.kind == Color::Kind::Rgb) {
        out += ';' + std::to_string(base + 8) + ";2;" + std::to_string(c.r) + ';' + std::to_string(c.g) + ';' +
               std::to_string(c.b);
    }
}

// Whether the UTF-8 character `ch` joins the one before it (a combining
// mark, a variation selector, a zero-width joiner).
bool combining(std::string_view ch) {
    if (ch.size() < 2) return false;
    utf8proc_int32_t cp = 0;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ch.data()), static_cast<utf8proc_ssize_t>(ch.size()),
                         &cp) <= 0)
        return false;
    // The joiner is a format character, not a mark, so the categories below would miss it.
    // Variation selectors are nonspacing marks and need no case of their own.
    if (cp == 0x200D) return true;
    const auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_MC;
}

// Whether text[i] starts a C1 control (U+0080 to U+009F) in UTF-8.
bool c1_at(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// The one parameter of an erase (K: 0, 1 or 2) or a column (G: 1 to
// kMaxColumn); `none` when it is left out; nothing when it is no such
// number.
constexpr int kMaxColumn = 4096;
std::optional<int> line_control_number(std::string_view params, int none) {
    if (params.empty()) return none;
    // Five digits at most keep the number far from overflow. A ';' or ':' is refused too, so "1;2"
    // is no valid number here.
    if (params.size() > 5 || params.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int n = 0;
    for (char c : params) n = n * 10 + (c - '0');
    // `none` also tells the two uses apart: 0 is an erase, where only 0 to 2 exist, and 1 is a
    // column, where "0" becomes 1 and "99999" becomes 4096.
    if (none == 0) return n <= 2 ? std::optional<int>(n) : std::nullopt;
    return std::clamp(n, 1, kMaxColumn);
}

}  // namespace

// Applies the parameters from left to right on top of what `a` holds, so later ones win: "1;0;4"
// ends with underline alone. Numbers without a case are skipped.
void apply_sgr(TextAttrs& a, std::string_view params) {
    std::array<Param, kMaxParams> ps;
    const size_t n = parse_params(params, ps);
    for (size_t i = 0; i < n; ++i) {
        const int p = ps[i].first();
        switch (p) {
            case 0:
                a = TextAttrs{};
                break;
            case 1:
                a.flags |= TextAttrs::kBold;
                break;
            case 2:
                a.flags |= TextAttrs::kDim;
                break;
            case 3:
                a.flags |= TextAttrs::kItalic;
                break;
            case 4:
                // "4:0" is no underline; "4:1" to "4:5" are kinds of it.
                if (ps[i].count > 1 && ps[i].sub[1] == 0) {
                    a.flags &= ~TextAttrs::kUnderline;
                } else {
                    a.flags |= TextAttrs::kUnderline;
                }
                break;
            case 5:
            case 6:
                a.flags |= TextAttrs::kBlink;
                break;
            case 7:
                a.flags |= TextAttrs::kReverse;
                break;
            case 9:
                a.flags |= TextAttrs::kStrike;
                break;
            case 21:
                a.flags |= TextAttrs::kUnderline;
                break;
            case 22:
                // Bold and dim share one off code, so both go.
                a.flags &= ~(TextAttrs::kBold | TextAttrs::kDim);
                break;
            case 23:
                a.flags &= ~TextAttrs::kItalic;
                break;
            case 24:
                a.flags &= ~TextAttrs::kUnderline;
                break;
            case 25:
                a.flags &= ~TextAttrs::kBlink;
                break;
            case 27:
                a.flags &= ~TextAttrs::kReverse;
                break;
            case 29:
                a.flags &= ~TextAttrs::kStrike;
                break;
            case 38:
            case 48:
                // `i` is passed by reference and skips the colour's own parameters. On a cut
                // colour the rest is dropped but what came before stays: "1;38;5" still sets bold.
                if (!extended_color(ps, n, i, p == 38 ? a.fg : a.bg)) return;
                break;
            case 39:
                a.fg = Color{};
                break;
            case 49:
                a.bg = Color{};
                break;
            default:
                if (p >= 30 && p <= 37) {
                    a.fg = indexed(p - 30);
                } else if (p >= 40 && p <= 47) {
                    a.bg = indexed(p - 40);
                } else if (p >= 90 && p <= 97) {
                    // The bright colours are palette entries 8 to 15: 91 becomes index 9, which
                    // color_params() writes as 91 again.
                    a.fg = indexed(p - 90 + 8);
                } else if (p >= 100 && p <= 107) {
                    a.bg = indexed(p - 100 + 8);
                }
                break;
        }
    }
}

// The sequence starts with a reset and so describes the whole state, whatever was set before it.
// Bold with foreground 1 and background 200 gives "ESC[0;1;31;48;5;200m"; default attributes give
// "ESC[0m".
std::string sgr_sequence(const TextAttrs& a) {
    std::string out = "\x1b[0";
    static constexpr std::pair<uint16_t, const char*> kFlags[] = {
        {TextAttrs::kBold, ";1"},      {TextAttrs::kDim, ";2"},   {TextAttrs::kItalic, ";3"},
        {TextAttrs::kUnderline, ";4"}, {TextAttrs::kBlink, ";5"}, {TextAttrs::kReverse, ";7"},
        {TextAttrs::kStrike, ";9"},
    };
    for (const auto& [flag, text] : kFlags) {
        if (a.flags & flag) out += text;
    }
    color_params(out, a.fg, 30);
    color_params(out, a.bg, 40);
    out += 'm';
    return out;
}

// --- OutputFilter ---------------------------------------------------------------

std::string OutputFilter::feed(std::string_view piece) {
    std::string out;
    if (piece.empty()) return out;
    // A character cut by the end of the piece waits for its rest.
    std::string joined;
    if (!carry_.empty()) {
        // `piece` is pointed at the joined copy, which has to live until the end of the call
        // because `text` views it as well.
        joined = std::move(carry_) + std::string(piece);
        carry_.clear();
        piece = joined;
    }
    const size_t whole = utf8_complete_prefix(piece);
    carry_.assign(piece.substr(whole));
    const std::string_view text = piece.substr(0, whole);
    if (text.empty()) return out;
    out.reserve(text.size() + 16);
    // Each non-empty result stands on its own: it opens with the attributes still in force and
    // closes with a reset. After "ESC[31mab", feeding "c" returns "ESC[0;31mc" and then "ESC[0m".
    if (!attrs_.is_default()) out += sgr_sequence(attrs_);
    size_t i = 0;
    // Each turn either consumes bytes or changes the state so that the same byte is read anew. A
    // state that hands a byte back does so towards `ground` or `escape`, which go on to consume
    // it, so the loop ends.
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (state_) {
            case State::ground: {
                if (c == 0x1b) {
                    state_ = State::escape;
                    ++i;
                } else if (c < 0x20 || c == 0x7f) {
                    // Of the control characters only those that TerminalLines::write() acts on
                    // pass; a bell, for example, is dropped.
                    if (c == '\n' || c == '\r' || c == '\t' || c == '\b') out += static_cast<char>(c);
                    ++i;
                } else if (c1_at(text, i)) {
                    // A terminal may take these as controls, U+009B for instance as the start of a
                    // CSI sequence, so both bytes go.
                    i += 2;
                } else {
                    // A run of printable text at once.
                    size_t j = i + 1;
                    while (j < text.size()) {
                        const auto d = static_cast<unsigned char>(text[j]);
                        if (d < 0x20 || d == 0x7f || c1_at(text, j)) break;
                        ++j;
                    }
                    out.append(text.substr(i, j - i));
                    i = j;
                }
                continue;
            }
            case State::escape:
                if (c == '[') {
                    state_ = State::csi;
                    params_.clear();
                    params_sgr_ = true;
                } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
                    // These open OSC, DCS, APC, PM and SOS strings, whose content is dropped up to
                    // the terminator.
                    state_ = State::string;
                } else if (c == 0x1b) {
                    // ESC ESC: the first is dropped.
                } else if (c >= 0x20 && c <= 0x2F) {
                    // A sequence such as "ESC ( B" has bytes between ESC and its final byte;
                    // without this state the "B" would show up as text.
                    state_ = State::intermediate;
                } else if (c >= 0x30 && c <= 0x7E) {
                    state_ = State::ground;
                } else {
                    state_ = State::ground;  // broken: the byte is read anew
                    continue;
                }
                ++i;
                continue;
            case State::intermediate:
                if (c >= 0x20 && c <= 0x2F) {
                    ++i;
                } else if (c >= 0x30 && c <= 0x7E) {
                    state_ = State::ground;
                    ++i;
                } else {
                    state_ = State::ground;
                }
                continue;
            case State::csi:
                if ((c >= '0' && c <= '9') || c == ';' || c == ':') {
                    if (params_.size() >= kMaxParamText) {
                        // Too long to keep: the rest is still read up to the final byte, so that
                        // the remaining digits do not leak into the text.
                        state_ = State::csi_ignore;
                    } else {
                        params_ += static_cast<char>(c);
                    }
                    ++i;
                } else if (c >= 0x20 && c <= 0x3F) {
                    params_sgr_ = false;  // a private marker or an intermediate: no SGR
                    // "ESC[?25l" ends up here at the '?' and vanishes with its final byte.
                    state_ = State::csi_ignore;
                    ++i;
                } else if (c >= 0x40 && c <= 0x7E) {
                    if (c == 'm' && params_sgr_) {
                        const TextAttrs before = attrs_;
                        apply_sgr(attrs_, params_);
                        // Written anew from the full attributes instead of copied, and only on a
                        // change: a second "ESC[1m" in a row adds nothing.
                        if (attrs_ != before) out += sgr_sequence(attrs_);
                    } else if ((c == 'K' || c == 'G') && params_sgr_) {
                        // Erasing in the line and going to a column: what
                        // progress displays use besides CR.
                        if (const auto n = line_control_number(params_, c == 'K' ? 0 : 1)) {
                            // The number is written out even when it was left out: "ESC[K" becomes
                            // "ESC[0K", and "ESC[9999G" becomes "ESC[4096G".
                            out += "\x1b[" + std::to_string(*n) + static_cast<char>(c);
                        }
                    }
                    state_ = State::ground;
                    ++i;
                } else {
                    // A control character or a non-ASCII byte breaks the sequence off. It is not
                    // consumed, so a line feed here still ends the line.
                    state_ = State::ground;
                }
                continue;
            case State::csi_ignore:
                if (c >= 0x20 && c <= 0x3F) {
                    ++i;
                } else if (c >= 0x40 && c <= 0x7E) {
                    state_ = State::ground;
                    ++i;
                } else {
                    state_ = State::ground;
                }
                continue;
            case State::string:
                // Up to BEL or ST; a line feed (or CAN, SUB) ends a string
                // that was never closed, so that the output after it shows.
                if (c == 0x07) {
                    state_ = State::ground;
                    ++i;
                } else if (c == 0x1b) {
                    state_ = State::string_escape;
                    ++i;
                } else if (c == '\n' || c == 0x18 || c == 0x1a) {
                    // Not consumed here: `ground` passes the line feed on and drops CAN and SUB.
                    state_ = State::ground;
                } else {
                    ++i;
                }
                continue;
            case State::string_escape:
                if (c == '\\') {
                    state_ = State::ground;
                    ++i;
                } else {
                    // The ESC is already consumed, so `escape` continues with this byte; a '['
                    // starts a new CSI sequence.
                    state_ = State::escape;  // ESC and something else: a new sequence
                }
                continue;
        }
    }
    if (!attrs_.is_default()) out += "\x1b[0m";
    return out;
}

// --- TerminalLines ----------------------------------------------------------------

void TerminalLines::reset() {
    cells_.clear();
    cursor_ = 0;
    attrs_ = TextAttrs{};
}

// Writes one character at the cursor, over an existing cell or at the end. A mark is appended to
// the cell before the cursor and does not move it; at the start of a line it has no such cell and
// gets its own. The cursor never lies past the end of the cells, which the indexing here relies on
// and the other methods keep up.
void TerminalLines::put(std::string_view ch, bool joins) {
    if (joins && cursor_ > 0) {
        cells_[cursor_ - 1].text.append(ch);
        return;
    }
    if (cursor_ < cells_.size()) {
        cells_[cursor_] = Cell{std::string(ch), attrs_};
    } else {
        cells_.push_back(Cell{std::string(ch), attrs_});
    }
    ++cursor_;
}

void TerminalLines::column(size_t at) {
    // Past the end: blanks up to it, as the terminal's cells are.
    while (cells_.size() < at) cells_.push_back(Cell{" ", TextAttrs{}});
    cursor_ = at;
}

// Erases from the cursor on (0), up to and including the cursor (1) or everything (2), without
// moving the cursor. With "abcd" and the cursor at 2 this leaves "ab", three blanks and "d", or
// two blanks.
void TerminalLines::erase(int how) {
    if (how == 0) {
        cells_.resize(std::min(cursor_, cells_.size()));
    } else {
        const size_t to = how == 1 ? std::min(cursor_ + 1, cells_.size()) : cells_.size();
        for (size_t k = 0; k < to; ++k) cells_[k] = Cell{" ", TextAttrs{}};
        // The blanks before the cursor stay, so that it does not end up past the end of the cells.
        if (how == 2) cells_.resize(std::min(cursor_, cells_.size()));
    }
}

void TerminalLines::end_line() {
    // All cells count, not only those before the cursor, so the usual CR LF keeps its line and
    // "abc", CR, "X", LF gives "Xbc". The attributes carry over to the next line.
    finished_.push_back(open_line());
    cells_.clear();
    cursor_ = 0;
}

// No state for a half-read sequence is kept between calls, so a sequence or character has to be
// whole within `text`, as it is in what feed() returns. The cells, cursor and attributes do carry
// over.
void TerminalLines::write(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            // "ESC [ params m" sets the attributes; any other sequence is
            // skipped up to its final byte.
            size_t j = i + 1;
            if (j < text.size() && text[j] == '[') {
                ++j;
                const size_t from = j;
                while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
                       static_cast<unsigned char>(text[j]) <= 0x3F)
                    ++j;
                // Without a final byte here, `j` stays on the byte that broke the sequence, and
                // that byte is then read as ordinary input.
                if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x40 &&
                    static_cast<unsigned char>(text[j]) <= 0x7E) {
                    const std::string_view params = text.substr(from, j - from);
                    // With styles off the attributes stay as they are, but erases and column moves
                    // still act, since they change the text itself.
                    if (text[j] == 'm' && styles_ &&
                        params.find_first_not_of("0123456789;:") == std::string_view::npos) {
                        apply_sgr(attrs_, params);
                    } else if (text[j] == 'K' || text[j] == 'G') {
                        if (const auto n = line_control_number(params, text[j] == 'K' ? 0 : 1)) {
                            if (text[j] == 'G') {
                                // Columns count from 1 on the wire and from 0 in the cells. The
                                // number is at least 1, so the subtraction cannot wrap around.
                                column(static_cast<size_t>(*n - 1));
                            } else {
                                erase(*n);
                            }
                        }
                    }
                    ++j;
                }
            } else if (j < text.size()) {
                ++j;
            }
            i = j;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            if (c == '\n') {
                end_line();
            } else if (c == '\r') {
                // Only the cursor moves; the old cells stay until they are overwritten, so "100%",
                // CR, "5%" reads "5%0%" unless an erase follows.
                cursor_ = 0;
            } else if (c == '\b') {
                if (cursor_ > 0) --cursor_;
            } else if (c == '\t') {
                put("\t", false);
            }
            ++i;
            continue;
        }
        const size_t len = utf8_char_length(text, i);
        if (c1_at(text, i)) {
            i += len;
            continue;
        }
        const std::string_view ch = text.substr(i, len);
        put(ch, combining(ch));
        i += len;
    }
}

std::vector<TextLine> TerminalLines::take_finished() {
    std::vector<TextLine> out;
    // The swap leaves finished_ empty, so each line is handed out once; the line still open is not
    // among them.
    out.swap(finished_);
    return out;
}

// Joins neighbouring cells with equal attributes into one run. Nothing is changed, so the
// unfinished line can be looked at again and again while it grows.
TextLine TerminalLines::open_line() const {
    TextLine line;
    for (const auto& cell : cells_) {
        if (!line.empty() && line.back().attrs == cell.attrs) {
            line.back().text += cell.text;
        } else {
            line.push_back(TextRun{cell.text, cell.attrs});
        }
    }
    return line;
}

std::string plain_text(const TextLine& line) {
    std::string out;
    for (const auto& run : line) out += run.text;
    return out;
}

std::string terminal_plain_text(std::string_view text) {
    OutputFilter filter;
    TerminalLines lines;
    // Without styles the cells share the default attributes, so a line is not split into runs that
    // plain_text() would only join again.
    lines.set_styles(false);
    lines.write(filter.feed(text));
    std::string out;
    for (const auto& line : lines.take_finished()) {
        out += plain_text(line);
        out += '\n';
    }
    // The open line gets no line feed, so the end of the input is kept: "a\nb" stays as it is, and
    // after "a\n" the open line is empty and adds nothing.
    out += plain_text(lines.open_line());
    return out;
}

}  // namespace mrn::core
