/*
 * Turns the raw byte stream of a terminal into key, paste, mouse and focus events. feed appends to
 * buffer_ and takes events off its front until the rest is incomplete; that rest waits for the
 * next feed, or for flush, which settles it as it stands. decode_one handles one key or sequence
 * and passes those starting with ESC [ to decode_csi. Both return the number of bytes used, with 0
 * meaning that more are needed, and leave the erasing to the caller. in_paste_ and skip_csi_ carry
 * a paste or an overlong sequence from one read to the next.
 */
#include "tui/terminal/input_decoder.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "tui/text/width.h"

namespace mrn::tui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyEvent key(std::string name, std::string text = {}) { return {std::move(name), std::move(text)}; }

// Names a control byte, or returns an empty string for ESC and for bytes that are no control
// bytes.
std::string control_name(unsigned char b) {
    switch (b) {
        case 0x00:
            return "ctrl+@";
        case 0x08:
            return "backspace";
        case 0x09:
            return "tab";
        case 0x0a:
            return "ctrl+j";
        case 0x0d:
            return "enter";
        case 0x1c:
            return "ctrl+\\";
        case 0x1d:
            return "ctrl+]";
        case 0x1e:
            return "ctrl+^";
        case 0x1f:
            return "ctrl+_";
        case 0x7f:
            return "backspace";
        default:
            break;
    }
    // The remaining bytes map to letters: 0x03 gives 'a' + 3 - 1, "ctrl+c". Tab, enter, backspace
    // and ctrl+j share this range and were answered by the switch.
    if (b >= 1 && b <= 26) return std::string("ctrl+") + static_cast<char>('a' + b - 1);
    return {};
}

// Number in "ESC [ n ~" to key name. Home and end each have two numbers, since terminals differ;
// the gaps, such as 16 and 22, give an empty name and hence no event.
std::string tilde_name(int n) {
    switch (n) {
        case 1:
        case 7:
            return "home";
        case 2:
            return "insert";
        case 3:
            return "delete";
        case 4:
        case 8:
            return "end";
        case 5:
            return "page_up";
        case 6:
            return "page_down";
        case 11:
            return "f1";
        case 12:
            return "f2";
        case 13:
            return "f3";
        case 14:
            return "f4";
        case 15:
            return "f5";
        case 17:
            return "f6";
        case 18:
            return "f7";
        case 19:
            return "f8";
        case 20:
            return "f9";
        case 21:
            return "f10";
        case 23:
            return "f11";
        case 24:
            return "f12";
        case 25:
            return "f13";
        case 26:
            return "f14";
        case 28:
            return "f15";
        case 29:
            return "f16";
        case 31:
            return "f17";
        case 32:
            return "f18";
        case 33:
            return "f19";
        case 34:
            return "f20";
        default:
            return {};
    }
}

// Final letter of "ESC O x" and "ESC [ ... x" to key name. Both forms share the table, but
// decode_csi refuses "M", which means enter in the first form only.
std::string letter_name(char f) {
    switch (f) {
        case 'A':
            return "up";
        case 'B':
            return "down";
        case 'C':
            return "right";
        case 'D':
            return "left";
        case 'H':
            return "home";
        case 'F':
            return "end";
        case 'E':
            return "center";
        case 'P':
            return "f1";
        case 'Q':
            return "f2";
        case 'R':
            return "f3";
        case 'S':
            return "f4";
        case 'Z':
            return "shift+tab";
        case 'M':
            return "enter";  // keypad enter in application mode (SS3 M)
        default:
            return {};
    }
}

// Splits "1;5" into {1, 5}. An empty or unreadable field counts as 0, and empty input gives {0},
// so callers may read the first element without a check.
std::vector<int> split_params(std::string_view p) {
    std::vector<int> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t e = p.find_first_of(";:", i);
        if (e == std::string_view::npos) e = p.size();
        int v = 0;
        std::from_chars(p.data() + i, p.data() + e, v);
        out.push_back(v);
        i = e + 1;
    }
    return out;
}

// Bytes of the UTF-8 sequence that `lead` starts (1 for any other byte).
KeyEvent printable(std::string_view text) {
    if (text == " ") return key("space", " ");
    return key(std::string(text), std::string(text));
}

}  // namespace

// `m` is the terminal's modifier parameter, one more than a bit mask: 6 gives bits 5, ctrl (4)
// plus shift (1), so "up" becomes "ctrl+shift+up". 0 and 1 mean no modifier.
std::string with_modifiers(int m, const std::string& name) {
    if (m <= 1) return name;
    int bits = m - 1;
    std::string out;
    if (bits & 4) out += "ctrl+";
    if (bits & 2) out += "alt+";
    if (bits & 1) out += "shift+";
    return out + name;
}

// Reads may cut the stream at any byte, so the state of an open paste or a skip is looked at
// before anything is decoded as a key.
std::vector<InputEvent> InputDecoder::feed(std::string_view bytes) {
    buffer_.append(bytes);
    std::vector<InputEvent> out;
    while (!buffer_.empty()) {
        if (in_paste_) {
            auto e = buffer_.find(kPasteEnd);
            if (e == std::string::npos) {
                // Keep a tail that may be the start of the end marker.
                size_t keep = std::min(buffer_.size(), kPasteEnd.size() - 1);
                // The end marker has six bytes, so up to five stay behind: of 20 bytes without a
                // marker, 15 move to paste_ and 5 wait. Otherwise a marker split between two reads
                // would be missed.
                paste_.append(buffer_, 0, buffer_.size() - keep);
                buffer_.erase(0, buffer_.size() - keep);
                break;
            }
            paste_.append(buffer_, 0, e);
            buffer_.erase(0, e + kPasteEnd.size());
            in_paste_ = false;
            // The text is sanitized once it is complete, because a read may have cut a UTF-8
            // sequence in two.
            out.push_back(PasteEvent{sanitize_utf8(paste_)});
            paste_.clear();
            continue;
        }
        // Drops the rest of an overlong sequence. Once an intermediate byte was seen, parameter
        // bytes are no longer part of it. If the buffer runs out first, the state stays set for
        // the next read.
        if (skip_csi_ != Skip::none) {
            size_t n = 0;
            for (; n < buffer_.size(); ++n) {
                auto c = static_cast<unsigned char>(buffer_[n]);
                if (c >= 0x20 && c <= 0x2f) {
                    skip_csi_ = Skip::intermediates;
                } else if (!(c >= 0x30 && c <= 0x3f && skip_csi_ == Skip::params)) {
                    skip_csi_ = Skip::none;
                    // A proper final byte goes with the sequence; another byte, such as the ESC of
                    // a new sequence, stays in the buffer to be decoded.
                    if (c >= 0x40 && c <= 0x7e) ++n;  // its final byte
                    break;
                }
            }
            buffer_.erase(0, n);
            continue;
        }
        size_t used = decode_one(out, false);
        if (used == 0) break;
        buffer_.erase(0, used);
    }
    return out;
}

// Decodes what is left without waiting, which is how a lone ESC becomes the Escape key. An
// unfinished paste is left alone, as its end may still come.
std::vector<InputEvent> InputDecoder::flush() {
    std::vector<InputEvent> out;
    while (!buffer_.empty() && !in_paste_) {
        size_t used = decode_one(out, true);
        // Dropping the rest when nothing was used guarantees that the loop ends.
        if (used == 0) used = buffer_.size();
        buffer_.erase(0, used);
    }
    return out;
}

// Expects a non-empty buffer_. With `final` set, incomplete input is settled at once instead of
// returning 0.
size_t InputDecoder::decode_one(std::vector<InputEvent>& out, bool final) {
    const std::string& b = buffer_;
    auto c = static_cast<unsigned char>(b[0]);
    if (c == 0x1b) {
        if (b.size() == 1) {
            // A single ESC is either the Escape key or the start of a sequence; only later bytes
            // or a flush can tell.
            if (!final) return 0;
            out.push_back(key("escape"));
            return 1;
        }
        auto n = static_cast<unsigned char>(b[1]);
        if (n == '[') {
            size_t used = decode_csi(out, final);
            if (used == 0 && final) {
                out.push_back(key("alt+["));
                return 2;
            }
            return used;
        }
        if (n == 'O') {
            // ESC O starts a three-byte sequence, but with nothing after it at a flush it is Alt
            // with O.
            if (b.size() < 3) {
                if (!final) return 0;
                out.push_back(key("alt+O", ""));
                return 2;
            }
            std::string name = letter_name(b[2]);
            if (!name.empty()) out.push_back(key(name));
            return 3;
        }
        if (n == 0x1b) {
            if (b.size() < 3 && !final) return 0;
            // Escape followed by a sequence: alt + that key; a double Escape
            // is two presses.
            if (b.size() >= 3 && (b[2] == '[' || b[2] == 'O')) {
                std::vector<InputEvent> inner;
                // The recursion reads from the front of buffer_, so the first ESC is removed for
                // the call and the buffer restored afterwards. ESC ESC [ A uses 3 bytes for "up"
                // inside, and 4 are reported here with "alt+up".
                std::string saved = buffer_;
                buffer_.erase(0, 1);
                size_t used = decode_one(inner, final);
                buffer_ = saved;
                if (used == 0) return 0;
                for (auto& ev : inner) {
                    if (auto* k = std::get_if<KeyEvent>(&ev)) k->key = "alt+" + k->key;
                    out.push_back(ev);
                }
                return used + 1;
            }
            // The second ESC stays in the buffer and may begin something itself: ESC ESC x gives
            // "escape", then "alt+x".
            out.push_back(key("escape"));
            return 1;
        }
        if (n < 0x20 || n == 0x7f) {
            std::string name = control_name(n);
            out.push_back(key(name.empty() ? "escape" : "alt+" + name));
            return 2;
        }
        // alt + a printable character (possibly multi-byte): one code point,
        // as when typed without alt, so that a combining mark that follows
        // is its own event whether or not it came in the same read.
        auto cl = next_cluster(b, 1);
        // A lead byte with fewer than four bytes behind the ESC may just be cut off, four being
        // the longest UTF-8 sequence, so wait unless this is a flush.
        if (cl.end > b.size() ||
            (cl.invalid && b.size() - 1 < 4 && !final && static_cast<unsigned char>(b[1]) >= 0xC0)) {
            return 0;
        }
        // Offsets count the ESC at 0. For ESC, "e" and a combining accent `end` is 2, and the
        // accent is left for the next round.
        const size_t end = cl.invalid ? cl.end : std::min(cl.end, 1 + core::utf8_sequence_length(b[1]));
        std::string t = b.substr(1, end - 1);
        out.push_back(key("alt+" + (t == " " ? std::string("space") : t)));
        return end;
    }
    if (c < 0x20 || c == 0x7f) {
        std::string name = control_name(c);
        if (c == 0x09)
            out.push_back(key("tab", ""));
        else if (!name.empty())
            out.push_back(key(name));
        return 1;
    }
    if (c < 0x80) {
        out.push_back(printable(b.substr(0, 1)));
        return 1;
    }
    // UTF-8: wait for the rest of a code point.
    size_t need = core::utf8_sequence_length(b[0]);
    if (b.size() < need && !final) {
        // Waiting makes sense only if the bytes so far can still become a code point: E4 B8 waits
        // for its third byte, E4 41 doesn't. No valid sequence starts with a byte from 0x80 to
        // 0xC1 or above 0xF4.
        const bool plausible = std::all_of(b.begin() + 1, b.end(), core::is_utf8_continuation);
        if (plausible && c >= 0xC2 && c <= 0xF4) return 0;
    }
    auto cl = next_cluster(b, 0);
    if (cl.invalid) return 1;  // a stray byte: dropped
    // One code point per event: combining marks that follow arrive as their
    // own text and join their base where they are inserted.
    size_t len = std::min(need, b.size());
    out.push_back(printable(b.substr(0, len)));
    return len;
}

// Expects "ESC [" at the front of buffer_. Two older forms that break the usual grammar are tried
// first; the rest is read as parameters (0x30-0x3f), intermediates (0x20-0x2f) and a final byte
// (0x40-0x7e). Returning a length without adding an event drops the sequence.
size_t InputDecoder::decode_csi(std::vector<InputEvent>& out, bool final) {
    const std::string& b = buffer_;
    // Linux console function keys: ESC [ [ A .. E
    if (b.size() >= 3 && b[2] == '[') {
        if (b.size() < 4) return final ? 3 : 0;
        char f = b[3];
        // The letter counts up from f1: "B" gives '1' + 1, "f2".
        if (f >= 'A' && f <= 'E') out.push_back(key(std::string("f") + static_cast<char>('1' + (f - 'A'))));
        return 4;
    }
    // X10 mouse: ESC [ M cb cx cy
    if (b.size() >= 3 && b[2] == 'M') {
        if (b.size() < 6) return final ? b.size() : 0;
        // The values are sent with 32 added, and the coordinates also count from 1, hence 33: a
        // byte of 33 is column 0.
        int cb = static_cast<unsigned char>(b[3]) - 32;
        MouseEvent m;
        m.x = static_cast<unsigned char>(b[4]) - 33;
        m.y = static_cast<unsigned char>(b[5]) - 33;
        m.shift = (cb & 4) != 0;
        m.ctrl = (cb & 16) != 0;
        if (cb & 64) {
            m.kind = (cb & 1) ? MouseEvent::Kind::WheelDown : MouseEvent::Kind::WheelUp;
        } else if ((cb & 3) == 3) {
            m.kind = MouseEvent::Kind::Release;
        } else {
            m.kind = MouseEvent::Kind::Press;
            m.button = cb & 3;
        }
        // Bit 32 marks motion, which produces no event, though its six bytes are still consumed.
        if ((cb & 32) == 0) out.push_back(m);
        return 6;
    }
    size_t i = 2;
    while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x30 && static_cast<unsigned char>(b[i]) <= 0x3f) ++i;
    size_t params_end = i;
    while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x20 && static_cast<unsigned char>(b[i]) <= 0x2f) ++i;
    // A sequence longer than this is no key: it is dropped whole, however
    // its bytes are split into reads, and the buffer never holds more.
    constexpr size_t kLongest = 64;
    if (i >= b.size()) {
        if (final) return b.size();
        if (b.size() <= kLongest) return 0;
        // The whole buffer is dropped and feed skips what follows. If the scan stopped among the
        // parameters, more of them may come; after an intermediate byte they may not.
        skip_csi_ = params_end == i ? Skip::params : Skip::intermediates;
        return b.size();
    }
    auto fin = static_cast<unsigned char>(b[i]);
    size_t used = i + 1;
    // Complete but too long: the final byte goes too, while a byte that can't end a sequence is
    // left in the buffer, just as in feed's skipping.
    if (i > kLongest) return fin >= 0x40 && fin <= 0x7e ? used : i;
    // The offending byte isn't consumed: in ESC [ 1 ESC three bytes go, and the second ESC starts
    // afresh.
    if (fin < 0x40 || fin > 0x7e) return used - 1 > 2 ? used - 1 : 2;  // malformed: drop the prefix
    std::string_view params(b.data() + 2, params_end - 2);
    // Mouse report in decimal, "ESC [ < cb ; x ; y" and "M" or "m", with coordinates from 1:
    // "<0;5;3M" is a left press at x 4, y 2.
    if (!params.empty() && params[0] == '<') {
        if (fin != 'M' && fin != 'm') return used;
        auto v = split_params(params.substr(1));
        if (v.size() < 3) return used;
        MouseEvent m;
        int cb = v[0];
        m.x = v[1] - 1;
        m.y = v[2] - 1;
        m.shift = (cb & 4) != 0;
        m.ctrl = (cb & 16) != 0;
        if (cb & 32) return used;  // motion
        if (cb & 64) {
            m.kind = (cb & 1) ? MouseEvent::Kind::WheelDown : MouseEvent::Kind::WheelUp;
        } else {
            // The case of the final letter tells press from release, so here a release still names
            // its button.
            m.kind = fin == 'M' ? MouseEvent::Kind::Press : MouseEvent::Kind::Release;
            m.button = cb & 3;
        }
        out.push_back(m);
        return used;
    }
    if (params_end != i) return used;  // intermediates: nothing we use
    if (fin == '~') {
        auto v = split_params(params);
        // From here feed collects bytes into paste_ up to the end marker, so pasted escape
        // sequences aren't taken for keys.
        if (v[0] == 200) {
            in_paste_ = true;
            paste_.clear();
            return used;
        }
        // An end marker without an open paste is dropped.
        if (v[0] == 201) return used;
        std::string name = tilde_name(v[0]);
        // The second parameter holds the modifiers: "3;5~" is "ctrl+delete".
        if (!name.empty()) out.push_back(key(with_modifiers(v.size() > 1 ? v[1] : 1, name)));
        return used;
    }
    // These prefixes mark private sequences, which must not reach the letter table, where their
    // final byte could pass for a key.
    if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '=')) return used;
    // Focus reports (DEC private mode 1004).
    if (params.empty() && (fin == 'I' || fin == 'O')) {
        out.push_back(FocusEvent{fin == 'I'});
        return used;
    }
    std::string name = letter_name(static_cast<char>(fin));
    if (name.empty() || fin == 'M') return used;
    int mod = 1;
    if (!params.empty()) {
        auto v = split_params(params);
        // In "1;5A" the second parameter, 5, gives "ctrl+up"; the first is ignored.
        if (v.size() > 1) mod = v[1];
    }
    if (name == "shift+tab") {
        // The name already contains shift, so modifiers are applied to plain "tab": "1;6Z" becomes
        // "ctrl+shift+tab" without a second shift.
        out.push_back(key(mod > 1 ? with_modifiers(mod, "tab") : name));
    } else {
        out.push_back(key(with_modifiers(mod, name)));
    }
    return used;
}

}  // namespace mrn::tui
