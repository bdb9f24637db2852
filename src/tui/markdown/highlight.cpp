#include "tui/markdown/highlight.h"

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/highlightrule.h>
#include <srchilite/highlightstate.h>
#include <srchilite/highlighttoken.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/matchingparameters.h>
#include <srchilite/sourcehighlighter.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mrn::tui {
namespace {

// The line being highlighted: bumped per line, so that what a rule
// remembers of one line is never taken for another.
unsigned long g_line = 0;
// Where the line being highlighted begins.
const char* g_line_begin = nullptr;
bool g_remember = true;

// The characters that every match of a rule's expression holds one of, set
// by set: a search in text that lacks every character of one set finds
// nothing, and the rule need not run its expression. Letters are taken in
// both cases (a language may ignore case) and every byte beyond ASCII is in
// every class of letters, words, blanks and punctuation (whatever the
// locale counts there). An expression with a construct this reading does
// not follow gives no sets: its searches all run.
using CharSet = std::bitset<256>;

class RequiredChars {
public:
    static std::vector<CharSet> of(std::string_view re) {
        RequiredChars r(re);
        std::vector<CharSet> sets;
        if (!r.alternatives(sets) || r.at_ != re.size()) return {};
        return sets;
    }

private:
    explicit RequiredChars(std::string_view re) : re_(re) {}

    static CharSet high() {
        CharSet s;
        for (int c = 0x80; c < 0x100; ++c) s.set(static_cast<size_t>(c));
        return s;
    }
    static void add_char(CharSet& s, unsigned char c) {
        s.set(c);
        if (std::isalpha(c) != 0) {
            s.set(static_cast<unsigned char>(std::tolower(c)));
            s.set(static_cast<unsigned char>(std::toupper(c)));
        }
    }
    static void add_range(CharSet& s, unsigned char a, unsigned char b) {
        for (int c = a; c <= b; ++c) add_char(s, static_cast<unsigned char>(c));
    }
    // A POSIX class by name; false for one not known.
    static bool add_class(CharSet& s, std::string_view name) {
        if (name == "digit") {
            add_range(s, '0', '9');
            return true;
        }
        if (name == "xdigit") {
            add_range(s, '0', '9');
            add_range(s, 'a', 'f');
            return true;
        }
        if (name == "alpha" || name == "upper" || name == "lower") {
            add_range(s, 'a', 'z');
        } else if (name == "alnum") {
            add_range(s, 'a', 'z');
            add_range(s, '0', '9');
        } else if (name == "word") {
            add_range(s, 'a', 'z');
            add_range(s, '0', '9');
            s.set('_');
        } else if (name == "blank") {
            s.set(' ');
            s.set('\t');
        } else if (name == "space") {
            for (const char c : std::string_view(" \t\n\r\f\v")) s.set(static_cast<unsigned char>(c));
        } else if (name == "punct") {
            for (int c = 0x21; c < 0x7F; ++c)
                if (std::ispunct(c) != 0) s.set(static_cast<size_t>(c));
        } else {
            return false;
        }
        s |= high();
        return true;
    }

    [[nodiscard]] bool done() const { return at_ >= re_.size(); }
    [[nodiscard]] char peek() const { return re_[at_]; }

    // Alternatives up to the ')' that closes them (or the end): the sets all
    // of them require, or one set that each requires a member of.
    bool alternatives(std::vector<CharSet>& out) {
        std::vector<std::vector<CharSet>> alts(1);
        while (!done() && peek() != ')') {
            if (peek() == '|') {
                ++at_;
                alts.emplace_back();
                continue;
            }
            if (!sequence_item(alts.back())) return false;
        }
        if (alts.size() == 1) {
            out.insert(out.end(), alts[0].begin(), alts[0].end());
            return true;
        }
        CharSet any;
        for (const auto& a : alts) {
            if (a.empty()) return true;  // an alternative that requires nothing
            any |= *std::min_element(a.begin(), a.end(),
                                     [](const CharSet& x, const CharSet& y) { return x.count() < y.count(); });
        }
        out.push_back(any);
        return true;
    }

    // One atom and its quantifier.
    bool sequence_item(std::vector<CharSet>& out) {
        std::vector<CharSet> sets;
        if (!atom(sets)) return false;
        bool optional = false;
        if (!done() && (peek() == '*' || peek() == '?')) {
            optional = true;
            ++at_;
        } else if (!done() && peek() == '+') {
            ++at_;
        } else if (!done() && peek() == '{') {
            const size_t close = re_.find('}', at_);
            if (close == std::string_view::npos) return false;
            const std::string_view inside = re_.substr(at_ + 1, close - at_ - 1);
            if (inside.empty() || inside.find_first_not_of("0123456789,") != std::string_view::npos ||
                !std::isdigit(static_cast<unsigned char>(inside[0])))
                return false;
            optional = std::stoul(std::string(inside)) == 0;
            at_ = close + 1;
        }
        // Lazy or possessive.
        if (!done() && (peek() == '?' || peek() == '+')) ++at_;
        if (!done() && (peek() == '*' || peek() == '?' || peek() == '+' || peek() == '{')) return false;
        if (!optional) out.insert(out.end(), sets.begin(), sets.end());
        return true;
    }

    bool atom(std::vector<CharSet>& out) {
        const char c = peek();
        ++at_;
        switch (c) {
            case '(':
                return group(out);
            case '[': {
                CharSet s;
                bool any = false;
                if (!bracket(s, any)) return false;
                if (!any) out.push_back(s);
                return true;
            }
            case '\\':
                return escape(out);
            case '.':
            case '^':
            case '$':
                return true;
            case '*':
            case '+':
            case '?':
            case '{':
            case ')':
            case '|':
                return false;
            default: {
                CharSet s;
                add_char(s, static_cast<unsigned char>(c));
                out.push_back(s);
                return true;
            }
        }
    }

    // After '(': a group, a look-ahead (what it requires is in the text
    // searched too), or a construct whose characters are not required.
    bool group(std::vector<CharSet>& out) {
        bool keep = true;
        if (!done() && peek() == '?') {
            ++at_;
            if (done()) return false;
            const char k = peek();
            ++at_;
            if (k == ':' || k == '=' || k == '>') {
                keep = true;
            } else if (k == '!') {
                keep = false;
            } else if (k == '<' && !done() && (peek() == '=' || peek() == '!')) {
                ++at_;
                keep = false;
            } else {
                return false;  // flags, names, comments, conditions
            }
        }
        std::vector<CharSet> inner;
        if (!alternatives(inner) || done() || peek() != ')') return false;
        ++at_;
        if (keep) out.insert(out.end(), inner.begin(), inner.end());
        return true;
    }

    bool escape(std::vector<CharSet>& out) {
        if (done()) return false;
        const char e = peek();
        ++at_;
        CharSet s;
        switch (e) {
            case '<':
            case '>':
            case 'b':
            case 'B':
            case 'A':
            case 'z':
            case 'Z':
            case '`':
            case '\'':
                return true;  // zero-width
            case 'd':
                add_class(s, "digit");
                break;
            case 'w':
                add_class(s, "word");
                break;
            case 's':
                add_class(s, "space");
                break;
            case 'D':
            case 'W':
            case 'S':
                return true;  // too many to be of use
            case 'n':
                s.set('\n');
                break;
            case 't':
                s.set('\t');
                break;
            case 'r':
                s.set('\r');
                break;
            default:
                if (std::isalnum(static_cast<unsigned char>(e)) != 0) return false;  // references, classes, codes
                add_char(s, static_cast<unsigned char>(e));
        }
        out.push_back(s);
        return true;
    }

    // After '[': the class; `any` for a negated one (no use as a set).
    bool bracket(CharSet& s, bool& any) {
        if (!done() && peek() == '^') {
            any = true;
            ++at_;
        }
        bool first = true;
        while (!done()) {
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == ']' && !first) {
                ++at_;
                return true;
            }
            first = false;
            if (c == '[' && at_ + 1 < re_.size() && re_[at_ + 1] == ':') {
                const size_t close = re_.find(":]", at_ + 2);
                if (close == std::string_view::npos || !add_class(s, re_.substr(at_ + 2, close - at_ - 2)))
                    return false;
                at_ = close + 2;
                continue;
            }
            if (c == '[' && at_ + 1 < re_.size() && (re_[at_ + 1] == '=' || re_[at_ + 1] == '.')) return false;
            ++at_;
            if (c == '\\') {
                if (done()) return false;
                const char e = peek();
                ++at_;
                if (e == 'd') {
                    add_class(s, "digit");
                    continue;
                }
                if (e == 'w') {
                    add_class(s, "word");
                    continue;
                }
                if (e == 's') {
                    add_class(s, "space");
                    continue;
                }
                if (e == 't') {
                    c = '\t';
                } else if (e == 'n') {
                    c = '\n';
                } else if (std::isalnum(static_cast<unsigned char>(e)) != 0) {
                    return false;
                } else {
                    c = static_cast<unsigned char>(e);
                }
            }
            if (at_ + 1 < re_.size() && peek() == '-' && re_[at_ + 1] != ']') {
                const auto to = static_cast<unsigned char>(re_[at_ + 1]);
                if (to == '\\' || to == '[' || to < c) return false;
                add_range(s, c, to);
                at_ += 2;
                continue;
            }
            add_char(s, c);
        }
        return false;
    }

    std::string_view re_;
    size_t at_ = 0;
};

// The bytes the highlighter's regexes take for word characters and for
// blanks (read from the regex library itself, in the locale its rules were
// made in).
struct ByteClasses {
    std::array<bool, 256> word{};
    std::array<bool, 256> blank{};
};

const ByteClasses& byte_classes() {
    static const ByteClasses classes = [] {
        ByteClasses c;
        const boost::regex word("\\w");
        const boost::regex blank("[[:blank:]]");
        for (int b = 0; b < 256; ++b) {
            const std::string one(1, static_cast<char>(b));
            c.word[static_cast<size_t>(b)] = boost::regex_match(one, word);
            c.blank[static_cast<size_t>(b)] = boost::regex_match(one, blank);
        }
        return c;
    }();
    return classes;
}

// A rule whose regex is a list of literal alternatives, maybe between word
// boundaries ("\<(?:alias|bg|...)\>", as the keyword lists are made, or
// "(?:~|!|%|...)"): searched without the regex engine, with its semantics
// (the leftmost position where an alternative matches, the first that does
// in their order; a search's start counts as a word's start, as the
// highlighter searches without the characters before it), and the token
// filled as the highlighter's own rule fills it. None for any other regex.
class LiteralAlternatives {
public:
    static std::unique_ptr<LiteralAlternatives> of(std::string_view re) {
        auto made = std::unique_ptr<LiteralAlternatives>(new LiteralAlternatives());
        if (re.substr(0, 2) == "\\<") {
            made->word_start_ = true;
            re.remove_prefix(2);
        }
        if (re.size() >= 2 && re.substr(re.size() - 2) == "\\>" && (re.size() < 3 || re[re.size() - 3] != '\\')) {
            made->word_end_ = true;
            re.remove_suffix(2);
        }
        // One non-capturing group around the whole, or none.
        if (re.substr(0, 3) == "(?:" && re.back() == ')') {
            re = re.substr(3, re.size() - 4);
        }
        // Or one literal repeated a number of times and not followed by
        // another ("(?:##){2}(?!#)").
        if (auto repeated = repeated_literal(re)) {
            made->alternatives_.push_back(std::move(repeated->first));
            made->not_followed_by_ = std::move(repeated->second);
            made->by_first_[static_cast<unsigned char>(made->alternatives_[0][0])].push_back(0);
            return made;
        }
        std::string alt;
        for (size_t i = 0; i <= re.size(); ++i) {
            if (i == re.size() || re[i] == '|') {
                if (alt.empty()) return nullptr;
                made->alternatives_.push_back(std::move(alt));
                alt.clear();
                continue;
            }
            char c = re[i];
            if (c == '\\') {
                if (++i == re.size() || std::isalnum(static_cast<unsigned char>(re[i])) != 0) return nullptr;
                c = re[i];
            } else if (std::string_view("^$.?*+()[]{}").find(c) != std::string_view::npos) {
                return nullptr;
            }
            alt += c;
        }
        if (made->alternatives_.empty()) return nullptr;
        for (size_t k = 0; k < made->alternatives_.size(); ++k)
            made->by_first_[static_cast<unsigned char>(made->alternatives_[k][0])].push_back(k);
        return made;
    }

    // "(?:X){n}(?!Y)" with X and Y plain characters: X n times, and Y.
    static std::optional<std::pair<std::string, std::string>> repeated_literal(std::string_view re) {
        const auto plain = [](std::string_view t) {
            return !t.empty() && t.find_first_of("\\^$.|?*+()[]{}") == std::string_view::npos;
        };
        if (re.substr(0, 3) != "(?:") return std::nullopt;
        const size_t close = re.find(')');
        if (close == std::string_view::npos || !plain(re.substr(3, close - 3))) return std::nullopt;
        const std::string_view unit = re.substr(3, close - 3);
        std::string_view rest = re.substr(close + 1);
        if (rest.empty() || rest[0] != '{') return std::nullopt;
        const size_t brace = rest.find('}');
        if (brace == std::string_view::npos || brace == 1 ||
            rest.substr(1, brace - 1).find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const size_t times = std::stoul(std::string(rest.substr(1, brace - 1)));
        rest.remove_prefix(brace + 1);
        if (times == 0 || times > 16 || rest.substr(0, 3) != "(?!" || rest.back() != ')' ||
            !plain(rest.substr(3, rest.size() - 4)))
            return std::nullopt;
        std::string all;
        for (size_t k = 0; k < times; ++k) all.append(unit);
        return std::make_pair(std::move(all), std::string(rest.substr(3, rest.size() - 4)));
    }

    bool search(std::string::const_iterator start, std::string::const_iterator end, srchilite::HighlightToken& token,
                const std::string& elem) const {
        const ByteClasses& classes = byte_classes();
        const auto word = [&](std::string::const_iterator at) { return classes.word[static_cast<unsigned char>(*at)]; };
        for (auto p = start; p != end; ++p) {
            const auto& candidates = by_first_[static_cast<unsigned char>(*p)];
            if (candidates.empty()) continue;
            if (word_start_ && (!word(p) || (p != start && word(p - 1)))) continue;
            for (const size_t k : candidates) {
                const std::string& a = alternatives_[k];
                if (static_cast<size_t>(end - p) < a.size() || !std::equal(a.begin(), a.end(), p)) continue;
                const auto q = p + static_cast<long>(a.size());
                if (word_end_ && (!word(q - 1) || (q != end && word(q)))) continue;
                if (!not_followed_by_.empty() && static_cast<size_t>(end - q) >= not_followed_by_.size() &&
                    std::equal(not_followed_by_.begin(), not_followed_by_.end(), q))
                    continue;
                token.prefix.assign(start, p);
                token.suffix.clear();
                token.prefixOnlySpaces =
                    std::all_of(start, p, [&](char c) { return classes.blank[static_cast<unsigned char>(c)]; });
                token.addMatched(elem, std::string(p, q));
                return true;
            }
        }
        return false;
    }

private:
    LiteralAlternatives() = default;
    bool word_start_ = false;
    bool word_end_ = false;
    std::vector<std::string> alternatives_;
    std::string not_followed_by_;  // what may not follow a match
    std::array<std::vector<size_t>, 256> by_first_;
};

// Where each byte occurs last in the line searched now, from the first
// search of the line on: one pass over the line serves every rule.
struct LastBytes {
    unsigned long line = 0;
    const char* from = nullptr;
    const char* end = nullptr;
    std::array<const char*, 256> last{};

    // Whether [start, end) holds a byte of each set of `members`; true when
    // that cannot be told from what was scanned.
    bool holds(const char* start, const char* stop, const std::vector<std::vector<unsigned char>>& members) {
        if (line != g_line || end != stop || start < from) {
            line = g_line;
            from = start;
            end = stop;
            last.fill(nullptr);
            for (const char* p = start; p < stop; ++p) last[static_cast<unsigned char>(*p)] = p;
        }
        for (const auto& set : members) {
            bool found = false;
            for (const unsigned char c : set) {
                if (last[c] != nullptr && last[c] >= start) {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
        return true;
    }
};
LastBytes g_last_bytes;

// A rule that remembers its last search in the line. The highlighter looks
// for every rule of the state again after each token, from where the token
// ends; a rule whose match found before still lies ahead (or that found
// none) finds the same again, as the leftmost match from a later start is
// the same one once the characters before the start are visible to the
// search (not at the line's beginning). That saves most of the searches.
class RememberingRule : public srchilite::HighlightRule {
public:
    explicit RememberingRule(srchilite::HighlightRulePtr inner) : inner_(std::move(inner)) {
        // (Only the sets of few characters are worth looking for.)
        for (const CharSet& set : RequiredChars::of(inner_->toString())) {
            if (set.count() > 40) continue;
            std::vector<unsigned char> members;
            for (size_t c = 0; c < set.size(); ++c)
                if (set.test(c)) members.push_back(static_cast<unsigned char>(c));
            required_.push_back(std::move(members));
        }
        {
            const std::string re = inner_->toString();
            for (const char* assertion : {"\\<", "\\>", "\\b", "\\B", "\\A"})
                if (re.find(assertion) != std::string::npos) at_boundary_ = true;
        }
        if (inner_->getElemList().size() == 1 && !inner_->getHasSubexpressions())
            literal_ = LiteralAlternatives::of(inner_->toString());
        for (const auto& e : inner_->getElemList()) addElem(e);
        setNextState(inner_->getNextState());
        setAdditionalInfo(inner_->getAdditionalInfo());
        setExitLevel(inner_->getExitLevel());
        setNested(inner_->isNested());
        setNeedsReferenceReplacement(inner_->getNeedsReferenceReplacement());
        setHasSubexpressions(inner_->getHasSubexpressions());
    }

    // Whether `rule` may be wrapped: no look-behind (it could look before a
    // later start) and no references filled in while highlighting.
    static bool fits(const srchilite::HighlightRule& rule) {
        if (rule.getNeedsReferenceReplacement()) return false;
        const std::string re = rule.toString();
        return re.find("(?<") == std::string::npos && re.find("\\G") == std::string::npos &&
               re.find("\\`") == std::string::npos;
    }

    bool tryToMatch(std::string::const_iterator start, std::string::const_iterator end,
                    srchilite::HighlightToken& token, const srchilite::MatchingParameters& params) override {
        const size_t left = static_cast<size_t>(end - start);
        // (A search from a later start that follows a word character may
        // find a word's start or end at that start, which the search
        // remembered, made with the character before in sight, did not:
        // the highlighter searches without the text before the start.)
        const bool later = left < left0_;
        const bool sees_more = later && at_boundary_ && std::to_address(start) > g_line_begin &&
                               byte_classes().word[static_cast<unsigned char>(start[-1])];
        if (g_remember && known_ && line_ == g_line && end_ == std::to_address(end) && !params.beginningOfLine &&
            !sees_more && (later || (left == left0_ && !bol0_))) {
            if (!matched_) return false;
            if (left >= match_left_ && replay(start, left - match_left_, token)) return true;
        }
        // A search in text that lacks what every match holds finds nothing.
        const bool m = (!g_remember || required_.empty() ||
                        g_last_bytes.holds(std::to_address(start), std::to_address(end), required_)) &&
                       (g_remember && literal_ ? literal_->search(start, end, token, inner_->getElemList()[0])
                                               : inner_->tryToMatch(start, end, token, params));
        known_ = true;
        line_ = g_line;
        end_ = std::to_address(end);
        left0_ = left;
        bol0_ = params.beginningOfLine;
        matched_ = m;
        if (m) {
            // The text after the match is of no use to the highlighter (it
            // advances by the prefix and the match), and copied with the
            // token for every rule that matches: not kept.
            if (g_remember) token.suffix.clear();
            last_ = token;
            match_left_ = left - token.prefix.size();
        }
        return m;
    }

    const std::string toString() const override { return inner_->toString(); }
    void replaceReferences(const srchilite::ReplacementList& rep) override {
        inner_->replaceReferences(rep);
        known_ = false;
        literal_.reset();
    }
    srchilite::HighlightRule* clone() override {
        return new RememberingRule(srchilite::HighlightRulePtr(inner_->clone()));
    }

private:
    // The remembered match, `skip` characters after `start`.
    bool replay(std::string::const_iterator start, size_t skip, srchilite::HighlightToken& token) const {
        bool spaces = true;
        for (size_t i = 0; i < skip; ++i) {
            const char c = start[static_cast<long>(i)];
            if (c == ' ') continue;
            // Other blanks: left to the rule, whatever it counts as a space.
            if (std::isspace(static_cast<unsigned char>(c))) return false;
            spaces = false;
        }
        token = last_;
        token.prefix.assign(start, start + static_cast<long>(skip));
        token.prefixOnlySpaces = spaces;
        return true;
    }

    srchilite::HighlightRulePtr inner_;
    std::vector<std::vector<unsigned char>> required_;  // bytes of which a match holds one, set by set
    std::unique_ptr<LiteralAlternatives> literal_;      // the regex searched without the engine
    bool at_boundary_ = false;                          // the regex asserts a word's start or end (or the text's)
    bool known_ = false;
    unsigned long line_ = 0;
    const char* end_ = nullptr;
    size_t left0_ = 0;  // characters from the remembered search's start to the end
    bool bol0_ = false;
    bool matched_ = false;
    size_t match_left_ = 0;  // characters from the remembered match's start to the end
    srchilite::HighlightToken last_;
};

// Every rule of `state` and the states it leads to made a remembering one.
void remember_rules(const srchilite::HighlightStatePtr& state, std::set<const void*>& seen) {
    if (!state || !seen.insert(state.get()).second) return;
    const auto& rules = state->getRuleList();
    for (size_t i = 0; i < rules.size(); ++i) {
        srchilite::HighlightRulePtr rule = rules[i];
        if (!dynamic_cast<RememberingRule*>(rule.get()) && RememberingRule::fits(*rule))
            state->replaceRule(i, srchilite::HighlightRulePtr(new RememberingRule(rule)));
        remember_rules(rule->getNextState(), seen);
    }
}

// Where tokens go while one line is highlighted.
struct Sink {
    Line* line = nullptr;
    const CodeTheme* theme = nullptr;
};

class TokenFormatter : public srchilite::Formatter {
public:
    TokenFormatter(Sink& sink, std::string kind) : sink_(sink), kind_(std::move(kind)) {}
    void format(const std::string& s, const srchilite::FormatterParams*) override {
        if (!sink_.line || s.empty()) return;
        // (The style of the kind, read once per theme.)
        if (styled_for_ != sink_.theme || theme_name_ != sink_.theme->name ||
            !(foreground_ == sink_.theme->foreground)) {
            style_ = sink_.theme->token(kind_);
            styled_for_ = sink_.theme;
            theme_name_ = sink_.theme->name;
            foreground_ = sink_.theme->foreground;
        }
        sink_.line->append(s, style_);
    }

private:
    Sink& sink_;
    std::string kind_;
    const CodeTheme* styled_for_ = nullptr;
    std::string theme_name_;
    Color foreground_;
    Style style_;
};

struct Language {
    std::unique_ptr<srchilite::SourceHighlighter> highlighter;
    std::unique_ptr<srchilite::FormatterManager> formatters;
    srchilite::FormatterParams params;
    // The last block highlighted, up to its last complete line, with the
    // highlighter's state there: a code block that grows while it streams
    // is highlighted only from where it was before.
    std::string memo_theme;
    std::string memo_code;
    Lines memo_lines;
    srchilite::HighlightStatePtr memo_state;
    srchilite::HighlightStateStackPtr memo_stack;
};

struct Highlighters {
    Sink sink;
    std::map<std::string, std::unique_ptr<Language>> by_lang;  // null: not available

    Language* get(const std::string& lang) {
        auto it = by_lang.find(lang);
        if (it != by_lang.end()) return it->second.get();
        std::unique_ptr<Language> made;
        try {
            std::string file = srchilite::Instances::getLangMap()->getMappedFileName(lang);
            if (!file.empty()) {
                auto state = srchilite::Instances::getLangDefManager()->getHighlightState(file);
                std::set<const void*> seen;
                remember_rules(state, seen);
                made = std::make_unique<Language>();
                made->highlighter = std::make_unique<srchilite::SourceHighlighter>(state);
                made->formatters = std::make_unique<srchilite::FormatterManager>(
                    srchilite::FormatterPtr(new TokenFormatter(sink, "normal")));
                for (const char* k :
                     {"keyword", "type", "classname", "usertype", "string", "regexp", "specialchar", "comment", "todo",
                      "number", "function", "preproc", "symbol", "cbracket", "variable", "label"})
                    made->formatters->addFormatter(k, srchilite::FormatterPtr(new TokenFormatter(sink, k)));
                made->highlighter->setFormatterManager(made->formatters.get());
                made->highlighter->setFormatterParams(&made->params);
                made->highlighter->setOptimize(false);
            }
        } catch (...) {
            made.reset();  // a missing or broken language file: plain text
        }
        auto* raw = made.get();
        by_lang[lang] = std::move(made);
        return raw;
    }
};

Highlighters& highlighters() {
    static Highlighters h;
    return h;
}

std::string lang_alias(std::string_view lang) {
    std::string l;
    for (char c : lang) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "c++" || l == "cc" || l == "hpp") return "cpp";
    if (l == "bash" || l == "shell" || l == "zsh" || l == "console") return "sh";
    if (l == "py" || l == "python3") return "python";
    if (l == "js" || l == "node") return "javascript";
    if (l == "yml") return "yaml";
    if (l == "rs") return "rust";
    return l;
}

std::string expand_tabs(std::string_view line) {
    std::string out;
    for (char c : line) {
        if (c == '\t')
            out.append(4 - out.size() % 4, ' ');
        else if (c != '\r')
            out += c;
    }
    return out;
}

}  // namespace

namespace {

// The source lines of `code`, tabs expanded; a last empty line (after the
// final line feed) is none.
std::vector<std::string> source_lines(std::string_view code) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p <= code.size()) {
        size_t e = code.find('\n', p);
        if (e == std::string_view::npos) e = code.size();
        lines.push_back(expand_tabs(code.substr(p, e - p)));
        p = e + 1;
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

Style plain_style(const CodeTheme& theme) {
    Style plain;
    plain.fg = theme.foreground;
    return plain;
}

Line plain_line(const std::string& text, const CodeTheme& theme) {
    Line line;
    line.append(text, plain_style(theme));
    return line;
}

// One line through the highlighter in the state it is in.
Line highlight_line(Language& lang, const std::string& text, const CodeTheme& theme) {
    auto& sink = highlighters().sink;
    sink.theme = &theme;
    Line line;
    sink.line = &line;
    ++g_line;
    g_line_begin = text.data();
    try {
        lang.highlighter->highlightParagraph(text);
    } catch (...) {
        line = plain_line(text, theme);
    }
    sink.line = nullptr;
    return line;
}

}  // namespace

void remember_highlight_searches(bool on) { g_remember = on; }

Lines highlight_code(std::string_view code, std::string_view language, const CodeTheme& theme) {
    Lines out;
    const std::vector<std::string> lines = source_lines(code);
    Language* lang = language.empty() ? nullptr : highlighters().get(lang_alias(language));
    if (!lang) {
        for (auto& l : lines) out.push_back(plain_line(l, theme));
        return out;
    }
    auto& hl = *lang->highlighter;
    size_t first = 0;  // first line to highlight
    size_t done_bytes = code.rfind('\n');
    done_bytes = done_bytes == std::string_view::npos ? 0 : done_bytes + 1;
    size_t complete = static_cast<size_t>(std::count(code.begin(), code.begin() + static_cast<long>(done_bytes), '\n'));
    complete = std::min(complete, lines.size());
    if (lang->memo_theme == theme.name && lang->memo_state &&
        code.substr(0, lang->memo_code.size()) == lang->memo_code && lang->memo_code.size() <= done_bytes) {
        out = lang->memo_lines;
        first = out.size();
        hl.setCurrentState(lang->memo_state);
        hl.setStateStack(srchilite::HighlightStateStackPtr(new srchilite::HighlightStateStack(*lang->memo_stack)));
    } else {
        hl.clearStateStack();
        hl.setCurrentState(hl.getMainState());
    }
    for (size_t i = first; i < lines.size(); ++i) {
        out.push_back(highlight_line(*lang, lines[i], theme));
        if (i + 1 == complete) {
            lang->memo_theme = theme.name;
            lang->memo_code.assign(code.substr(0, done_bytes));
            lang->memo_lines = out;
            lang->memo_state = hl.getCurrentState();
            lang->memo_stack.reset(new srchilite::HighlightStateStack(*hl.getStateStack()));
        }
    }
    return out;
}

struct CodeHighlighter::State {
    Language* lang = nullptr;  // none: plain lines
    const CodeTheme* theme = nullptr;
    srchilite::HighlightStatePtr current;
    srchilite::HighlightStateStackPtr stack;

    // `code` coloured from the kept state; with `keep`, the state after it is kept.
    Lines colour(std::string_view code, bool keep) {
        Lines out;
        const std::vector<std::string> lines = source_lines(code);
        if (!lang) {
            for (auto& l : lines) out.push_back(plain_line(l, *theme));
            return out;
        }
        auto& hl = *lang->highlighter;
        hl.setCurrentState(current);
        hl.setStateStack(srchilite::HighlightStateStackPtr(new srchilite::HighlightStateStack(*stack)));
        for (const auto& l : lines) out.push_back(highlight_line(*lang, l, *theme));
        if (keep) {
            current = hl.getCurrentState();
            stack.reset(new srchilite::HighlightStateStack(*hl.getStateStack()));
        }
        return out;
    }
};

CodeHighlighter::CodeHighlighter(std::string_view language, const CodeTheme& theme)
    : state_(std::make_unique<State>()) {
    state_->theme = &theme;
    state_->lang = language.empty() ? nullptr : highlighters().get(lang_alias(language));
    if (state_->lang) {
        state_->current = state_->lang->highlighter->getMainState();
        state_->stack.reset(new srchilite::HighlightStateStack());
    }
}

CodeHighlighter::~CodeHighlighter() = default;

Lines CodeHighlighter::next(std::string_view code) { return state_->colour(code, true); }

Lines CodeHighlighter::peek(std::string_view code) { return state_->colour(code, false); }

}  // namespace mrn::tui
