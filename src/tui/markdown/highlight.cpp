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

#include <algorithm>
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
bool g_remember = true;

// A rule that remembers its last search in the line. The highlighter looks
// for every rule of the state again after each token, from where the token
// ends; a rule whose match found before still lies ahead (or that found
// none) finds the same again, as the leftmost match from a later start is
// the same one once the characters before the start are visible to the
// search (not at the line's beginning). That saves most of the searches.
class RememberingRule : public srchilite::HighlightRule {
public:
    explicit RememberingRule(srchilite::HighlightRulePtr inner) : inner_(std::move(inner)) {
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
        if (g_remember && known_ && line_ == g_line && end_ == std::to_address(end) && !params.beginningOfLine &&
            (left < left0_ || (left == left0_ && !bol0_))) {
            if (!matched_) return false;
            if (left >= match_left_ && replay(start, left - match_left_, token)) return true;
        }
        const bool m = inner_->tryToMatch(start, end, token, params);
        known_ = true;
        line_ = g_line;
        end_ = std::to_address(end);
        left0_ = left;
        bol0_ = params.beginningOfLine;
        matched_ = m;
        if (m) {
            last_ = token;
            match_left_ = left - token.prefix.size();
        }
        return m;
    }

    const std::string toString() const override { return inner_->toString(); }
    void replaceReferences(const srchilite::ReplacementList& rep) override {
        inner_->replaceReferences(rep);
        known_ = false;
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
        if (sink_.line && !s.empty()) sink_.line->append(s, sink_.theme->token(kind_));
    }

private:
    Sink& sink_;
    std::string kind_;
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
