/*
 * Parses a line with tree-sitter, walks the tree and records in the Analysis the simple commands
 * the line would run. Session::run() starts the walk; walk() picks a handler by node kind, and the
 * handlers gather words and pass them to simple(), which adds a Command and hands a static name to
 * unwrap(). reparse() does the same for a text held inside the line. A Context is copied wherever
 * it changes, so a pipe or a subshell affects its own subtree, while out_, parsed_bytes_ and
 * cursor_ are shared by the whole session.
 */
#include "tool/shell/walker.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mrn::tool::shell::detail {

namespace {

struct KindName {
    const char* name;
    Kind kind;
};

// The names must be spelled as the grammar spells them, since Grammar's constructor compares them
// with strcmp. A node type left out stays Kind::other: walk() then goes through to its children,
// and collect() takes it for something that is not static.
constexpr KindName kKindNames[] = {
    {"ERROR", Kind::error},
    {"program", Kind::program},
    {"comment", Kind::comment},
    {"command", Kind::command},
    {"command_name", Kind::command_name},
    {"word", Kind::word},
    {"number", Kind::number},
    {"string", Kind::string},
    {"string_content", Kind::string_content},
    {"raw_string", Kind::raw_string},
    {"ansi_c_string", Kind::ansi_c_string},
    {"translated_string", Kind::translated_string},
    {"concatenation", Kind::concatenation},
    {"simple_expansion", Kind::simple_expansion},
    {"expansion", Kind::expansion},
    {"variable_name", Kind::variable_name},
    {"special_variable_name", Kind::special_variable_name},
    {"command_substitution", Kind::command_substitution},
    {"process_substitution", Kind::process_substitution},
    {"arithmetic_expansion", Kind::arithmetic_expansion},
    {"brace_expression", Kind::brace_expression},
    {"extglob_pattern", Kind::extglob_pattern},
    {"test_operator", Kind::test_operator},
    {"regex", Kind::regex},
    {"variable_assignment", Kind::variable_assignment},
    {"variable_assignments", Kind::variable_assignments},
    {"declaration_command", Kind::declaration_command},
    {"unset_command", Kind::unset_command},
    {"test_command", Kind::test_command},
    {"negated_command", Kind::negated_command},
    {"pipeline", Kind::pipeline},
    {"list", Kind::list},
    {"subshell", Kind::subshell},
    {"compound_statement", Kind::compound_statement},
    {"redirected_statement", Kind::redirected_statement},
    {"function_definition", Kind::function_definition},
    {"file_redirect", Kind::file_redirect},
    {"heredoc_redirect", Kind::heredoc_redirect},
    {"herestring_redirect", Kind::herestring_redirect},
    {"heredoc_start", Kind::heredoc_start},
    {"heredoc_body", Kind::heredoc_body},
    {"heredoc_end", Kind::heredoc_end},
    {"heredoc_content", Kind::heredoc_content},
    {"file_descriptor", Kind::file_descriptor},
    {"if_statement", Kind::if_statement},
    {"while_statement", Kind::while_statement},
    {"for_statement", Kind::for_statement},
    {"c_style_for_statement", Kind::c_style_for_statement},
    {"case_statement", Kind::case_statement},
    {"do_group", Kind::do_group},
};

// Unnamed nodes are the grammar's punctuation and keywords. The test for them comes first so that
// a named node whose type has the same spelling is not taken for the token.
bool is_token(TSNode node, const char* text) {
    return !ts_node_is_named(node) && std::strcmp(ts_node_type(node), text) == 0;
}

bool is_redirect(Kind k) {
    return k == Kind::file_redirect || k == Kind::heredoc_redirect || k == Kind::herestring_redirect;
}

// Decides what flatten_test() takes as one whole word instead of descending into it, and which
// nodes after a here-document's start redirected() counts as arguments.
bool is_word_like(Kind k) {
    switch (k) {
        case Kind::word:
        case Kind::number:
        case Kind::string:
        case Kind::raw_string:
        case Kind::ansi_c_string:
        case Kind::translated_string:
        case Kind::concatenation:
        case Kind::simple_expansion:
        case Kind::expansion:
        case Kind::command_substitution:
        case Kind::process_substitution:
        case Kind::arithmetic_expansion:
        case Kind::brace_expression:
        case Kind::extglob_pattern:
        case Kind::test_operator:
        case Kind::regex:
        case Kind::variable_name:
            return true;
        default:
            return false;
    }
}

// The parser of this thread (tree-sitter's parsers are not shared between
// threads; the language is).
struct ParserHolder {
    TSParser* parser = nullptr;
    // The holder is thread_local, so this runs when the thread ends.
    ~ParserHolder() {
        if (parser) {
            ts_parser_delete(parser);
        }
    }
};

// The parser of this thread, ready for a new text.
TSParser* thread_parser(const TSLanguage* language) {
    thread_local ParserHolder holder;
    if (!holder.parser) {
        holder.parser = ts_parser_new();
        // Only a safety net: a line of 64 KiB parses in milliseconds.
        ts_parser_set_timeout_micros(holder.parser, 2'000'000);
    }
    // Setting the language makes the grammar's scanner anew. Its reset
    // between texts keeps every here-document it ever saw: a reused scanner
    // gets slower with each one, and after some hundred its state wraps
    // around and a line parses differently from the first time.
    ts_parser_set_language(holder.parser, language);
    return holder.parser;
}

// An unquoted one of these ends a word in the shell. Both bracket scanners below rely on it to
// tell a bracket inside a word from one that stands alone.
bool is_meta(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
           c == '>';
}

// The end of the quoted part that starts at `i` (a quote character), or
// text.size().
size_t skip_quoted(std::string_view text, size_t i) {
    const char q = text[i];
    for (size_t j = i + 1; j < text.size(); ++j) {
        // In double quotes a backslash hides the next character: `"a\"b"` scanned from 0 ends at
        // 5, not at 3. In single quotes it is an ordinary character, so the next quote closes.
        if (q != '\'' && text[j] == '\\') {
            ++j;
        } else if (text[j] == q) {
            return j;
        }
    }
    return text.size();
}

// The position of the `close` that ends the word part opened at `i`, when it
// is in the same word; npos otherwise.
size_t match_in_word(std::string_view text, size_t i, char close) {
    for (size_t j = i + 1; j < text.size(); ++j) {
        const char c = text[j];
        if (c == close) {
            return j;
        }
        // A blank or an operator ends the word, so the brace of a real group such as `{ ls; }`
        // finds no partner here and is left as syntax.
        if (is_meta(c)) {
            return std::string_view::npos;
        }
        if (c == '\\') {
            ++j;
        } else if (c == '\'' || c == '"') {
            // A closing bracket inside quotes is text: for `{a,"}"}` the match is the last brace,
            // not the quoted one.
            j = skip_quoted(text, j);
        } else if (c == '$' && j + 1 < text.size() && text[j + 1] == '{') {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// The grammar takes `{` and `[` inside a word for syntax (`{r,R}m x` and
// `r[m] x` do not parse), where bash sees ordinary characters of the word,
// and it knows no `<>` (open for reading and writing: `exec 3<> fifo`). The
// same line with those brackets replaced by a letter, and `<>` by `< `,
// parses as bash parses it; the words are read from the line itself, so
// that the patterns are still seen. Nothing when there is nothing to mask.
std::optional<std::string> mask_word_brackets(std::string_view text) {
    // Each replacement is one byte for one byte, which keeps the byte offsets of the masked tree
    // valid in the unmasked text. `{r,R}m` becomes `xr,Rxm` and `r[m]` becomes `rxmx`.
    std::string out(text);
    bool changed = false;
    bool word_start = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<' && i + 1 < text.size() && text[i + 1] == '>' && (i == 0 || text[i - 1] != '<')) {
            // `exec 3<> fifo` turns into `exec 3<  fifo`, with the same length. The operator ends
            // a word, so the next character starts one.
            out[i + 1] = ' ';
            changed = true;
            ++i;
            word_start = true;
            continue;
        }
        if (is_meta(c)) {
            word_start = true;
            continue;
        }
        // Kept before the flag is cleared, because `#` and a lone `[` have their special meaning
        // at the start of a word.
        const bool at_start = word_start;
        word_start = false;
        if (c == '\\') {
            ++i;
        } else if (c == '\'' || c == '"') {
            i = skip_quoted(text, i);
        } else if (c == '#' && at_start) {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
            // The loop stopped on the newline and the outer loop's increment steps over it, so the
            // branch for separators does not see it and the flag has to be set here.
            word_start = true;
        } else if (c == '$' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == '\'') {
                i = skip_quoted(text, i + 1);
            } else if (next == '{') {
                // The braces of `${…}` belong to the expansion and must not be masked, so it is
                // skipped as a whole. Counting the depth finds the right end when expansions nest:
                // in `${a:-${b}}` it goes 1, 2, 1, 0.
                int depth = 0;
                size_t j = i + 1;
                for (; j < text.size(); ++j) {
                    if (text[j] == '{') {
                        ++depth;
                    } else if (text[j] == '}' && --depth == 0) {
                        break;
                    } else if (text[j] == '\\') {
                        ++j;
                    }
                }
                i = j;
            } else if (next == '(') {
                // Just the parenthesis is skipped. What stands inside `$(…)` is scanned like the
                // rest of the line, since its words can hold brackets too, and its first character
                // starts a word.
                ++i;
                word_start = true;
            }
        } else if (c == '{' || (c == '[' && !(i + 1 < text.size() && text[i + 1] == '['))) {
            // `[ -f x ]` is the test command, which the grammar knows; its bracket stays.
            if (c == '[' && at_start && i + 1 < text.size() && is_meta(text[i + 1])) {
                continue;
            }
            const size_t close = match_in_word(text, i, c == '{' ? '}' : ']');
            // Empty brackets `[]` are left alone, as the match must lie beyond the next character.
            // `{}` is masked, the closing brace directly after the opening one being enough.
            if (close != std::string_view::npos && close > i + (c == '[' ? 1 : 0)) {
                out[i] = 'x';
                out[close] = 'x';
                changed = true;
            }
        } else if (c == '[') {
            ++i;  // `[[`
        }
    }
    // Parsing the same text again would give the same errors, so the caller is told to skip the
    // second try.
    if (!changed) {
        return std::nullopt;
    }
    return out;
}

// `/bin/rm` gives `rm`. A path that ends in a slash is returned whole, since cutting it would
// leave an empty name, which stands for a line of assignments elsewhere.
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return path;
    }
    return path.substr(slash + 1);
}

}  // namespace

// Builds a table indexed by symbol number, so that finding a node's kind needs no string
// comparison during the walk. When several symbols share one name, each gets the kind, because the
// loop goes over the symbols and not over the names.
Grammar::Grammar(const TSLanguage* language) : language_(language) {
    const uint32_t count = ts_language_symbol_count(language);
    kinds_.assign(count, Kind::other);
    for (uint32_t s = 0; s < count; ++s) {
        const auto symbol = static_cast<TSSymbol>(s);
        // Tokens and hidden symbols stay Kind::other, even when a token is spelled like one of the
        // names.
        if (ts_language_symbol_type(language, symbol) != TSSymbolTypeRegular) {
            continue;
        }
        const char* name = ts_language_symbol_name(language, symbol);
        for (const KindName& k : kKindNames) {
            if (std::strcmp(name, k.name) == 0) {
                kinds_[s] = k.kind;
                break;
            }
        }
    }
    // ERROR is not a regular symbol of the table.
    const TSSymbol error = ts_language_symbol_for_name(language, "ERROR", 5, true);
    // The number of ERROR can lie beyond the grammar's symbol count; the check keeps the write
    // inside the table.
    if (error < kinds_.size()) {
        kinds_[error] = Kind::error;
    }
}

// Owns the parsed tree together with the text its byte offsets refer to. Nodes point into the
// tree, so a Tree has to live until the walk over it has ended, as it does in run() and reparse().
struct Session::Tree {
    TSTree* tree = nullptr;
    // The text parsed: the text with a newline after it. (The grammar takes
    // some fifteen times as long for a pipeline of three commands at the
    // very end of the input as before a newline.) The words are read from
    // it; the parser may have been given it with masked brackets.
    std::string text;
    bool error = false;
    Tree() = default;
    // The source is left with a null tree, so ts_tree_delete runs once for each tree.
    Tree(Tree&& other) noexcept
        : tree(std::exchange(other.tree, nullptr)), text(std::move(other.text)), error(other.error) {}
    Tree& operator=(Tree&&) = delete;
    ~Tree() {
        if (tree) {
            ts_tree_delete(tree);
        }
    }
};

Session::~Session() {
    if (has_cursor_) {
        ts_tree_cursor_delete(&cursor_);
    }
}

// Parses the text as it stands and, when that gives an error, a second time with word brackets
// masked. The second tree is taken only when it is free of errors; otherwise the first one stays,
// with `error` set, and callers still read what they can from it.
Session::Tree Session::parse(std::string_view text) {
    Tree t;
    t.text.reserve(text.size() + 1);
    t.text = text;
    // (Not after a backslash, which would join the lines.)
    if (text.empty() || (text.back() != '\n' && text.back() != '\\')) {
        t.text.push_back('\n');
    }
    TSParser* parser = thread_parser(grammar_.language());
    // Adds up over the whole session, the line itself included; reparse() checks the sum against
    // kMaxParsedBytes. The masked second try is not counted.
    parsed_bytes_ += text.size();
    t.tree = ts_parser_parse_string(parser, nullptr, t.text.data(), static_cast<uint32_t>(t.text.size()));
    // tree-sitter gives no tree when the time limit is reached. The reset makes the parser forget
    // the halted parse, which it would otherwise try to resume with the next text.
    if (!t.tree) {
        ts_parser_reset(parser);
        t.error = true;
        return t;
    }
    t.error = ts_node_has_error(ts_tree_root_node(t.tree));
    if (t.error) {
        if (auto masked = mask_word_brackets(t.text)) {
            parser = thread_parser(grammar_.language());
            TSTree* second =
                ts_parser_parse_string(parser, nullptr, masked->data(), static_cast<uint32_t>(masked->size()));
            if (!second) {
                ts_parser_reset(parser);
            } else if (!ts_node_has_error(ts_tree_root_node(second))) {
                ts_tree_delete(t.tree);
                // The offsets of this tree fit t.text, which keeps the real brackets, so word()
                // still sees `r[m]` where the parser saw `rxmx`.
                t.tree = second;
                t.error = false;
            } else {
                ts_tree_delete(second);
            }
        }
    }
    return t;
}

// Gives the children, unnamed tokens included, as a list of their own. Callers recurse while they
// go through it, and the recursion resets the one shared cursor, so iterating on the cursor
// directly would lose the place.
std::vector<TSNode> Session::children(TSNode node) {
    std::vector<TSNode> out;
    // A leaf returns early and leaves the cursor untouched.
    if (ts_node_child_count(node) == 0) {
        return out;
    }
    if (!has_cursor_) {
        cursor_ = ts_tree_cursor_new(node);
        has_cursor_ = true;
    } else {
        ts_tree_cursor_reset(&cursor_, node);
    }
    if (ts_tree_cursor_goto_first_child(&cursor_)) {
        do {
            out.push_back(ts_tree_cursor_current_node(&cursor_));
        } while (ts_tree_cursor_goto_next_sibling(&cursor_));
    }
    return out;
}

// The first reason stays: what follows is often a consequence of it.
void Session::unknown(std::string reason) {
    if (out_.unknown_input.empty()) {
        out_.unknown_input = std::move(reason);
    }
}

// Offsets in a text parsed again count from the start of that text and mean nothing in the line,
// so the outermost command's range is used instead. In `sh -c 'rm x'` the inner command sits at
// 0–4 of its own text but is given as 0–12.
Range Session::range_of(TSNode node, const Context& ctx) const {
    if (ctx.has_outer) {
        return ctx.outer;
    }
    return {ts_node_start_byte(node), ts_node_end_byte(node)};
}

void Session::run(std::string_view line) {
    // Nothing is parsed in this case, so the commands stay empty and `parsed` tells the caller
    // why.
    if (line.size() > Analyzer::kMaxLineBytes || line.find('\0') != std::string_view::npos) {
        out_.parsed = false;
        return;
    }
    Tree t = parse(line);
    if (!t.tree) {
        out_.parsed = false;
        return;
    }
    // A tree with errors is walked all the same, so the commands that could be read are listed
    // beside `parsed` being false.
    out_.parsed = !t.error;
    const Source src{t.text};
    const TSNode root = ts_tree_root_node(t.tree);
    out_.first_form = first_form(root, src, 0);
    walk(root, Context{}, src, 0);
    for (Command& c : out_.commands) {
        // The parsed text may have one newline more than the line, so a node can end one byte past
        // it. The end is cut first and the beginning then held to it, which keeps begin <= end <=
        // line.size().
        c.end = std::min(c.end, line.size());
        c.begin = std::min(c.begin, c.end);
    }
    // The walk records a command before the substitutions in its words and follows here-documents
    // out of order, so the text order is restored here. The sort must be stable: commands from a
    // text parsed again share their `begin`, and a wrapper should stay before what it runs.
    std::stable_sort(out_.commands.begin(), out_.commands.end(),
                     [](const Command& a, const Command& b) { return a.begin < b.begin; });
}

// Goes down through nodes that merely hold others to the first named part: `(ls) | wc` leads from
// the program to the pipeline to the subshell and gives "(". Past the nesting limit the form is
// left empty.
std::string Session::first_form(TSNode node, const Source& src, int nest) {
    if (nest > kMaxNesting) {
        return {};
    }
    switch (grammar_.kind(node)) {
        case Kind::program:
        case Kind::error:
        case Kind::list:
        case Kind::pipeline:
        case Kind::redirected_statement:
        case Kind::negated_command:
            for (TSNode c : children(node)) {
                if (ts_node_is_named(c) && grammar_.kind(c) != Kind::comment) {
                    return first_form(c, src, nest + 1);
                }
            }
            return {};
        case Kind::command: {
            for (TSNode c : children(node)) {
                // The grammar reads `((…))` as a command whose name is an arithmetic expansion.
                // The opening text sets it apart from `$((…))` in the same place, which is a
                // command with an expanded name.
                if (grammar_.kind(c) == Kind::command_name && ts_node_named_child_count(c) > 0 &&
                    grammar_.kind(ts_node_named_child(c, 0)) == Kind::arithmetic_expansion &&
                    src.of(c).substr(0, 2) == "((") {
                    return "((";
                }
            }
            return "command";
        }
        case Kind::declaration_command:
        case Kind::unset_command:
        case Kind::variable_assignment:
        case Kind::variable_assignments:
            return "command";
        case Kind::test_command:
            // `[` is a command of that name, while `[[` is shell syntax.
            return src.of(node).substr(0, 2) == "[[" ? "[[" : "command";
        case Kind::subshell:
            return "(";
        case Kind::compound_statement:
            // One node kind covers two forms here, so the opening text decides between them;
            // `select` and `for`, and `until` and `while`, are told apart the same way below.
            return src.of(node).substr(0, 2) == "((" ? "((" : "{";
        case Kind::if_statement:
            return "if";
        case Kind::for_statement:
            return src.of(node).substr(0, 6) == "select" ? "select" : "for";
        case Kind::c_style_for_statement:
            return "for";
        case Kind::while_statement:
            return src.of(node).substr(0, 5) == "until" ? "until" : "while";
        case Kind::case_statement:
            return "case";
        case Kind::function_definition:
            return "function";
        default:
            return {};
    }
}

// Dispatches statements. Kinds without a case of their own, such as lists, groups, `if` and
// `while`, go to walk_children() with the context unchanged, which is what leaves their bodies in
// the main shell. The nesting limit bounds the recursion, and reaching it is reported as unknown
// input because commands below it go unseen.
void Session::walk(TSNode node, const Context& ctx, const Source& src, int nest) {
    if (nest > kMaxNesting) {
        unknown("嵌套过深");
        return;
    }
    switch (grammar_.kind(node)) {
        case Kind::comment:
            return;
        case Kind::command:
            command(node, ctx, src, nest, {});
            return;
        case Kind::redirected_statement:
            redirected(node, ctx, src, nest);
            return;
        case Kind::pipeline:
            pipeline(node, ctx, src, nest);
            return;
        case Kind::declaration_command:
        case Kind::unset_command:
            declaration(node, ctx, src, nest);
            return;
        case Kind::variable_assignment:
        case Kind::variable_assignments:
            assignments_only(node, ctx, src, nest);
            return;
        case Kind::test_command:
            test(node, ctx, src, nest);
            return;
        case Kind::function_definition:
            function(node, ctx, src, nest);
            return;
        case Kind::subshell:
        case Kind::command_substitution:
        case Kind::process_substitution: {
            // The copy keeps the input, so in `curl x | (sh)` the inner `sh` is still known to
            // read from the pipe.
            Context sub = ctx;
            sub.main = false;
            walk_children(node, sub, src, nest);
            return;
        }
        case Kind::c_style_for_statement:
            for (const TSNode c : children(node)) {
                if (!ts_node_is_named(c)) {
                    continue;
                }
                // The body runs where the loop runs; the arithmetic's
                // substitutions in a subshell.
                const Kind k = grammar_.kind(c);
                if (k == Kind::compound_statement || k == Kind::do_group) {
                    walk(c, ctx, src, nest + 1);
                } else {
                    walk_words(c, ctx, src, nest);
                }
            }
            return;
        default:
            walk_children(node, ctx, src, nest);
    }
}

void Session::walk_children(TSNode node, const Context& ctx, const Source& src, int nest) {
    const std::vector<TSNode> kids = children(node);
    for (size_t i = 0; i < kids.size(); ++i) {
        if (!ts_node_is_named(kids[i])) {
            continue;
        }
        // `cmd &`: a job in the background.
        if (ctx.main && i + 1 < kids.size() && is_token(kids[i + 1], "&")) {
            // Just the part directly before `&` leaves the main shell: in `cd a & cd b` the first
            // `cd` has no effect on the next line, the second does. The copy is spared when the
            // context is outside the main shell already.
            Context background = ctx;
            background.main = false;
            walk(kids[i], background, src, nest + 1);
        } else {
            walk(kids[i], ctx, src, nest + 1);
        }
    }
}

// Finds the commands hidden in a word, an assignment or a redirection. The node itself is not
// taken for a command; nested() looks below it for substitutions.
void Session::walk_words(TSNode node, const Context& ctx, const Source& src, int nest) {
    // What runs inside a word (substitutions) runs in a subshell.
    if (ts_node_child_count(node) == 0) {
        return;
    }
    Context sub = ctx;
    sub.main = false;
    nested(node, sub, src, nest + 1);
}

// Searches downwards until it meets a statement or a substitution and gives that to walk(), which
// takes over from there. For `"a $(rm x) b"` it passes through the string and stops at the
// substitution.
void Session::nested(TSNode node, const Context& ctx, const Source& src, int nest) {
    if (nest > kMaxNesting) {
        unknown("嵌套过深");
        return;
    }
    switch (grammar_.kind(node)) {
        case Kind::command_substitution:
        case Kind::process_substitution:
        case Kind::command:
        case Kind::pipeline:
        case Kind::list:
        case Kind::redirected_statement:
        case Kind::subshell:
        case Kind::compound_statement:
        case Kind::if_statement:
        case Kind::while_statement:
        case Kind::for_statement:
        case Kind::c_style_for_statement:
        case Kind::case_statement:
        case Kind::function_definition:
        case Kind::negated_command:
        case Kind::declaration_command:
        case Kind::unset_command:
            walk(node, ctx, src, nest);
            return;
        default:
            for (const TSNode c : children(node)) {
                if (ts_node_is_named(c)) {
                    nested(c, ctx, src, nest + 1);
                }
            }
    }
}

// Appends the text of a node, with its quotes removed, to the word's value and notes for the
// characters whether they were quoted. Whatever the shell would work out at run time clears
// `is_static`, and the value is then no longer the full word.
void Session::collect(TSNode node, const Source& src, Word& w, int nest) {
    const std::string_view raw = src.of(node);
    if (nest > kMaxNesting) {
        w.is_static = false;
        return;
    }
    switch (grammar_.kind(node)) {
        case Kind::word:
        case Kind::number:
        case Kind::heredoc_content:
        case Kind::test_operator:
        case Kind::regex:
        case Kind::variable_name:
            // Named children inside a plain word mean that part of it is expanded, so the text
            // alone does not tell the result.
            if (ts_node_named_child_count(node) > 0) {
                w.is_static = false;
            }
            add_unquoted_word(raw, w.value);
            return;
        case Kind::raw_string:
            if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
                // Marked as quoted, because quoting matters later: simple() takes a leading `~`
                // for a home directory when it is unquoted, and `'~'` is just a name.
                w.value.add(raw.substr(1, raw.size() - 2), true);
            } else {
                w.is_static = false;
            }
            return;
        case Kind::string: {
            // Any named part besides plain content is an expansion or a substitution, so `"r$X"`
            // is not static while `"rm"` is.
            for (const TSNode c : children(node)) {
                if (ts_node_is_named(c) && grammar_.kind(c) != Kind::string_content) {
                    w.is_static = false;
                }
            }
            if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
                add_double_quoted(raw.substr(1, raw.size() - 2), w.value);
            } else {
                w.is_static = false;
            }
            return;
        }
        case Kind::translated_string:
            if (raw.size() >= 3 && raw.substr(0, 2) == "$\"" && raw.back() == '"') {
                for (const TSNode c : children(node)) {
                    if (ts_node_is_named(c)) {
                        collect(c, src, w, nest + 1);
                    }
                }
            } else {
                w.is_static = false;
            }
            return;
        case Kind::ansi_c_string: {
            if (raw.size() >= 3 && raw.substr(0, 2) == "$'" && raw.back() == '\'') {
                // The prefix `$'` and the closing quote take three characters: `$'\x72m'` is 8
                // long, and the 5 from position 2, `\x72m`, decode to `rm`.
                if (auto decoded = decode_ansi_c(raw.substr(2, raw.size() - 3))) {
                    w.value.add(*decoded, true);
                    return;
                }
            }
            w.undecodable = true;
            return;
        }
        case Kind::concatenation:
        case Kind::variable_assignment: {
            // The parts are joined in order, so `'r'm` gives `rm`. Unnamed tokens count as text
            // too: the `=` of an assignment has to reach the value for `export A=b` to give the
            // argument `A=b`.
            for (const TSNode c : children(node)) {
                if (ts_node_is_named(c)) {
                    collect(c, src, w, nest + 1);
                } else {
                    add_unquoted_word(src.of(c), w.value);
                }
            }
            return;
        }
        case Kind::brace_expression:
        case Kind::extglob_pattern:
            // The text is kept but flagged as a pattern, since the shell may turn it into other
            // words.
            w.pattern = true;
            add_unquoted_word(raw, w.value);
            return;
        default:
            // Expansions and substitutions end up here and add nothing to the value.
            w.is_static = false;
    }
}

// Builds a Word from a node: its unquoted value, whether that is known before the line runs, and
// the variable's name when the word is one plain variable, which simple() passes on for the caller
// to resolve.
Word Session::word(TSNode node, const Source& src) {
    Word w;
    w.written = src.of(node);
    w.begin = ts_node_start_byte(node);
    w.end = ts_node_end_byte(node);
    TSNode n = node;
    // The name of a command is wrapped in a node of its own; the word is the single child inside.
    if (grammar_.kind(n) == Kind::command_name && ts_node_named_child_count(n) == 1) {
        n = ts_node_named_child(n, 0);
    }
    collect(n, src, w, 0);
    // After masking, the tree shows `r[m]` as an ordinary word, so patterns have to be found in
    // the text itself.
    if (w.is_static && (has_glob(w.value) || has_brace_expansion(w.value))) {
        w.pattern = true;
    }
    const Kind k = grammar_.kind(n);
    w.process_substitution = k == Kind::process_substitution;
    // Exactly one plain `$NAME`, `${NAME}`, "$NAME" or "${NAME}".
    TSNode e = n;
    // Quotes around a lone variable do not change which name it gives, so the test looks inside
    // them.
    if (k == Kind::string && ts_node_named_child_count(n) == 1) {
        e = ts_node_named_child(n, 0);
    }
    const Kind ek = grammar_.kind(e);
    if ((ek == Kind::simple_expansion || ek == Kind::expansion) && ts_node_named_child_count(e) == 1) {
        const TSNode name = ts_node_named_child(e, 0);
        // Counts the tokens around the name: one for `$X`, two for `${X}`. A form that changes the
        // value has more, such as the three in `${#X}`, and is not treated as a plain variable.
        const size_t tokens = ts_node_child_count(e) - 1;
        const std::string_view v = src.of(name);
        // A name, not a positional parameter (`$1`).
        if (grammar_.kind(name) == Kind::variable_name && tokens == (ek == Kind::simple_expansion ? 1U : 2U) &&
            !v.empty() && (v[0] == '_' || (v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'))) {
            w.variable = std::string(v);
        }
    }
    return w;
}

// Sorts a command's parts into assignments, words and redirections and gives the words to
// simple(). `extra` holds arguments written after a here-document's start, which the grammar
// places outside the command, and `whole` the range that includes its outer redirections; both
// come from redirected().
void Session::command(TSNode node, const Context& ctx, const Source& src, int nest, const std::vector<TSNode>& extra,
                      const Range* whole) {
    const std::vector<TSNode> kids = children(node);
    std::vector<std::string> assignments;
    std::vector<Word> words;
    bool named = false;
    // A copy, because the redirections change the input of this command alone.
    Context run_ctx = ctx;
    for (const TSNode c : kids) {
        if (!ts_node_is_named(c)) {
            continue;
        }
        const Kind k = grammar_.kind(c);
        if (k == Kind::comment) {
            continue;
        }
        if (k == Kind::command_name) {
            // `(( … ))` is arithmetic, no command.
            if (ts_node_named_child_count(c) > 0 &&
                grammar_.kind(ts_node_named_child(c, 0)) == Kind::arithmetic_expansion &&
                src.of(c).substr(0, 2) == "((") {
                // Arithmetic runs no program, but the substitutions inside it do, so those are
                // still followed.
                for (const TSNode k2 : kids) {
                    if (ts_node_is_named(k2)) {
                        walk_words(k2, ctx, src, nest);
                    }
                }
                return;
            }
            // The name the grammar puts in for a line cut short (`ls &&`).
            if (ts_node_start_byte(c) == ts_node_end_byte(c)) {
                // It has no width and no text; recording it would list a command that nobody
                // wrote.
                continue;
            }
            named = true;
            words.push_back(word(c, src));
        } else if (is_redirect(k)) {
            // Redirections are applied in the order written, wherever they stand, so the last one
            // for the standard input wins, as in the shell.
            apply_stdin(c, run_ctx, src);
        } else if (k == Kind::variable_assignment && !named) {
            // An assignment counts as one before the name. After the name the same text is an
            // argument and falls to the branch below.
            assignments.emplace_back(src.of(c));
        } else if (named) {
            words.push_back(word(c, src));
        }
    }
    for (const TSNode e : extra) {
        words.push_back(word(e, src));
    }
    // `whole` holds offsets of the text being walked, so it is of use in the line itself but not
    // in a text parsed again, where the outer range takes its place.
    const Range range = ctx.has_outer || !whole ? range_of(node, ctx) : *whole;
    if (words.empty() && assignments.empty()) {
        // Nothing but redirections, or nothing at all.
    } else if (words.empty()) {
        // `A=1` alone is recorded with an empty name and no `dynamic_name`, which sets it apart
        // from a name that cannot be known.
        Command only;
        only.assignments = std::move(assignments);
        only.wrappers = ctx.wrappers;
        only.in_main_shell = ctx.main;
        only.begin = range.begin;
        only.end = range.end;
        if (out_.commands.size() < kMaxCommands) {
            out_.commands.push_back(std::move(only));
        }
    } else {
        simple(words, std::move(assignments), run_ctx, range, 0);
    }
    // Substitutions in the words, the assignments and the redirections.
    for (const TSNode c : kids) {
        if (!ts_node_is_named(c)) {
            continue;
        }
        if (grammar_.kind(c) == Kind::heredoc_redirect) {
            heredoc_tail(c, ctx, src, nest);
        } else {
            // These take `ctx` and not `run_ctx`: in `sh <<< "$(cat)"` the here-string feeds `sh`,
            // while `cat` reads what the surrounding shell reads.
            walk_words(c, ctx, src, nest);
        }
    }
}

// Notes in `ctx` where a command's standard input comes from and, when it is literal, its text,
// which is what a shell without a script would run. Output redirections leave both as they are.
void Session::apply_stdin(TSNode redirect, Context& ctx, const Source& src) {
    const Kind k = grammar_.kind(redirect);
    const std::vector<TSNode> kids = children(redirect);
    // An explicit descriptor other than 0 leaves the standard input alone.
    for (const TSNode c : kids) {
        // `2>err` or `3< f` does not change what the command reads; without a number, an input
        // operator means descriptor 0.
        if (grammar_.kind(c) == Kind::file_descriptor && src.of(c) != "0") {
            return;
        }
    }
    if (k == Kind::file_redirect) {
        std::string_view op;
        TSNode destination{};
        bool has_destination = false;
        for (const TSNode c : kids) {
            if (!ts_node_is_named(c)) {
                if (op.empty()) {
                    op = ts_node_type(c);
                }
            } else if (grammar_.kind(c) != Kind::file_descriptor) {
                destination = c;
                has_destination = true;
            }
        }
        if (op == "<" || op == "<>") {
            // `sh < file` runs a file the line names, whereas the content of `sh < <(…)` is
            // produced while the line runs, so the two are kept apart.
            ctx.input = has_destination && grammar_.kind(destination) == Kind::process_substitution ? Input::process
                                                                                                    : Input::file;
            // An earlier redirection may have left its text: in `sh <<< ls < file` the file is
            // what `sh` reads.
            ctx.input_text.reset();
        } else if (op == "<&" || op == "<&-") {
            ctx.input = Input::fd;
            ctx.input_text.reset();
        }
        return;
    }
    if (k == Kind::herestring_redirect) {
        ctx.input = Input::herestring;
        ctx.input_text.reset();
        for (const TSNode c : kids) {
            if (ts_node_is_named(c)) {
                const Word w = word(c, src);
                if (w.known()) {
                    // The shell ends a here-string with a newline, so `<<< ls` gives "ls\n". For a
                    // word that is not known the text stays empty, and the input then has a source
                    // but no content to parse.
                    ctx.input_text = std::make_shared<const std::string>(w.text() + "\n");
                }
                break;
            }
        }
        return;
    }
    if (k == Kind::heredoc_redirect) {
        bool quoted = false;
        bool strip_tabs = false;
        bool expands = false;
        std::string_view body;
        for (const TSNode c : kids) {
            const Kind ck = grammar_.kind(c);
            if (is_token(c, "<<-")) {
                strip_tabs = true;
            } else if (ck == Kind::heredoc_start) {
                // A quote or backslash anywhere in the delimiter, as in `<<'EOF'` or `<<\EOF`,
                // makes the shell take the body literally.
                quoted = src.of(c).find_first_of("'\"\\") != std::string_view::npos;
            } else if (ck == Kind::heredoc_body) {
                body = src.of(c);
                for (uint32_t i = 0; i < ts_node_named_child_count(c); ++i) {
                    // Content nodes are plain text; another named child is an expansion.
                    if (grammar_.kind(ts_node_named_child(c, i)) != Kind::heredoc_content) {
                        expands = true;
                    }
                }
            }
        }
        ctx.input = Input::heredoc;
        ctx.input_text.reset();
        // A body without expansions is known even when the delimiter is unquoted, but the shell
        // still handles backslashes in it, hence unescape_heredoc() for that case alone. With
        // expansions no text is kept.
        if (quoted || !expands) {
            std::string text = quoted ? std::string(body) : unescape_heredoc(body);
            if (strip_tabs) {
                text = strip_leading_tabs(text);
            }
            ctx.input_text = std::make_shared<const std::string>(std::move(text));
        }
    }
}

// Walks what hangs below a here-document: the commands after an operator, the parts of a pipe, and
// the substitutions in the body. The command that reads the document is not recorded here;
// command() or redirected() has done that.
void Session::heredoc_tail(TSNode node, const Context& ctx, const Source& src, int nest) {
    // The grammar hangs what follows a here-document's start on the same
    // line below the redirection: `cat <<EOF | sh`, `sh <<EOF && ls`.
    const std::vector<TSNode> kids = children(node);
    bool after_operator = false;
    for (const TSNode c : kids) {
        if (!ts_node_is_named(c)) {
            if (is_token(c, "&&") || is_token(c, "||") || is_token(c, ";") || is_token(c, "&")) {
                after_operator = true;
            }
            continue;
        }
        const Kind k = grammar_.kind(c);
        if (k == Kind::pipeline) {
            // This pipeline node holds what follows the first `|`, so even its first part reads
            // from a pipe. In `cat <<EOF | sh` that part is `sh`; pipeline() would have let it
            // keep the outer input.
            Context piped = ctx;
            piped.main = false;
            piped.input = Input::pipe;
            piped.input_text.reset();
            for (const TSNode s : children(c)) {
                if (ts_node_is_named(s)) {
                    walk(s, piped, src, nest + 1);
                }
            }
        } else if (after_operator) {
            // After `&&`, `||`, `;` or `&` stands a statement of its own, which must be recorded
            // as a command and not searched as a word.
            walk(c, ctx, src, nest + 1);
        } else {
            walk_words(c, ctx, src, nest);
        }
    }
}

// Handles a statement with redirections around it. They are applied to a context for the body, so
// that `{ sh; } < <(…)` lets the inner `sh` see its real input. A first pass collects the input,
// the extra words and the range, because the body can be walked only once these are known.
void Session::redirected(TSNode node, const Context& ctx, const Source& src, int nest) {
    const std::vector<TSNode> kids = children(node);
    TSNode body{};
    bool has_body = false;
    Context body_ctx = ctx;
    std::vector<TSNode> extra;
    // Starts empty at the statement's first byte and grows with the body and the redirections.
    Range whole{ts_node_start_byte(node), ts_node_start_byte(node)};
    for (const TSNode c : kids) {
        if (!ts_node_is_named(c)) {
            continue;
        }
        const Kind k = grammar_.kind(c);
        if (is_redirect(k)) {
            apply_stdin(c, body_ctx, src);
            size_t end = ts_node_end_byte(c);
            if (k == Kind::heredoc_redirect) {
                // Words after the here-document's start belong to the
                // command; a pipe after it makes a pipeline of it.
                bool after_operator = false;
                // Tracks where the command's own part ends. For `sh <<EOF && ls` it moves past
                // `<<` and `EOF` to 8 and stops at the operator, so the range 0–8 leaves out `ls`.
                size_t own_end = end;
                for (const TSNode h : children(c)) {
                    if (!ts_node_is_named(h)) {
                        after_operator = after_operator || is_token(h, "&&") || is_token(h, "||");
                        if (!after_operator) {
                            own_end = ts_node_end_byte(h);
                        }
                        continue;
                    }
                    const Kind hk = grammar_.kind(h);
                    if (hk == Kind::pipeline) {
                        // The pipe makes the command before it one part of a pipeline, which does
                        // not run in the main shell.
                        body_ctx.main = false;
                        after_operator = true;
                    } else if (!after_operator && is_word_like(hk) && hk != Kind::variable_name) {
                        extra.push_back(h);
                    }
                    if (!after_operator && hk != Kind::heredoc_body && hk != Kind::heredoc_end) {
                        own_end = ts_node_end_byte(h);
                    }
                }
                // Without an operator the redirection belongs to the command entirely, the body of
                // the document included.
                if (after_operator) {
                    end = own_end;
                }
            }
            whole.end = std::max(whole.end, end);
        } else if (!has_body && k != Kind::comment) {
            body = c;
            has_body = true;
            whole.end = std::max<size_t>(whole.end, ts_node_end_byte(c));
        }
    }
    if (has_body) {
        if (grammar_.kind(body) == Kind::command) {
            // Called directly and not through walk(), which has no way to pass on the extra words
            // and the range.
            command(body, body_ctx, src, nest + 1, extra, &whole);
            extra.clear();
        } else {
            walk(body, body_ctx, src, nest + 1);
        }
    }
    for (const TSNode c : kids) {
        if (!ts_node_is_named(c) || (has_body && ts_node_eq(c, body))) {
            // The body has been walked; what is left is the substitutions in the redirections,
            // which see the outer input.
            continue;
        }
        if (grammar_.kind(c) == Kind::heredoc_redirect) {
            Context tail = ctx;
            heredoc_tail(c, tail, src, nest);
        } else {
            walk_words(c, ctx, src, nest);
        }
    }
}

// Puts the parts outside the main shell, so a `cd` in a pipeline does not carry over to the next
// line. The first part keeps the input of the whole pipeline; later ones read from the pipe unless
// a redirection of their own replaces that.
void Session::pipeline(TSNode node, const Context& ctx, const Source& src, int nest) {
    size_t index = 0;
    for (const TSNode c : children(node)) {
        if (!ts_node_is_named(c) || grammar_.kind(c) == Kind::comment) {
            continue;
        }
        Context part = ctx;
        part.main = false;
        if (index++ > 0) {
            // The text is cleared with the source, or a here-string given to the whole pipeline
            // would be taken for the input of a later part.
            part.input = Input::pipe;
            part.input_text.reset();
        }
        walk(c, part, src, nest + 1);
    }
}

// Treats `export`, `unset` and their like as simple commands, though the grammar has nodes of
// their own for them. `export A=1` becomes the words `export` and `A=1`.
void Session::declaration(TSNode node, const Context& ctx, const Source& src, int nest) {
    const std::vector<TSNode> kids = children(node);
    std::vector<Word> words;
    for (const TSNode c : kids) {
        if (!ts_node_is_named(c)) {
            // The keyword is an unnamed token, so the first such token gives the name; later ones
            // are punctuation and are passed over.
            if (words.empty()) {
                Word w;
                w.written = src.of(c);
                w.begin = ts_node_start_byte(c);
                w.end = ts_node_end_byte(c);
                w.value.add(w.written, false);
                words.push_back(std::move(w));
            }
            continue;
        }
        if (grammar_.kind(c) == Kind::comment) {
            continue;
        }
        if (is_redirect(grammar_.kind(c))) {
            continue;
        }
        words.push_back(word(c, src));
    }
    if (!words.empty()) {
        simple(words, {}, ctx, range_of(node, ctx), 0);
    }
    // Goes over the redirections too, which were left out of the words but can hold substitutions.
    for (const TSNode c : kids) {
        if (ts_node_is_named(c)) {
            walk_words(c, ctx, src, nest);
        }
    }
}

// Records a statement made up of assignments as one Command with an empty name. The values are
// searched afterwards: `A=$(rm x)` gives this command and also `rm`, the latter outside the main
// shell.
void Session::assignments_only(TSNode node, const Context& ctx, const Source& src, int nest) {
    Command only;
    if (grammar_.kind(node) == Kind::variable_assignment) {
        only.assignments.emplace_back(src.of(node));
    } else {
        for (const TSNode c : children(node)) {
            if (grammar_.kind(c) == Kind::variable_assignment) {
                only.assignments.emplace_back(src.of(c));
            }
        }
    }
    const Range range = range_of(node, ctx);
    only.wrappers = ctx.wrappers;
    only.in_main_shell = ctx.main;
    only.begin = range.begin;
    only.end = range.end;
    if (out_.commands.size() < kMaxCommands) {
        out_.commands.push_back(std::move(only));
    }
    walk_words(node, ctx, src, nest);
}

// The grammar builds a tree of expressions inside the brackets, while the command `[` receives a
// flat list. Going down in text order restores it: `[ -f x ]` gives `[`, `-f`, `x` and `]`.
void Session::flatten_test(TSNode node, const Source& src, std::vector<Word>& words, int nest) {
    if (nest > kMaxNesting) {
        return;
    }
    for (const TSNode c : children(node)) {
        const Kind k = grammar_.kind(c);
        if (!ts_node_is_named(c)) {
            Word w;
            w.written = src.of(c);
            w.begin = ts_node_start_byte(c);
            w.end = ts_node_end_byte(c);
            w.value.add(w.written, true);
            words.push_back(std::move(w));
        } else if (is_word_like(k)) {
            words.push_back(word(c, src));
        } else if (k != Kind::comment) {
            flatten_test(c, src, words, nest + 1);
        }
    }
}

void Session::test(TSNode node, const Context& ctx, const Source& src, int nest) {
    // `[ … ]` runs the command `[`; `[[ … ]]` is syntax.
    if (src.of(node).substr(0, 2) != "[[") {
        std::vector<Word> words;
        flatten_test(node, src, words, nest);
        if (!words.empty()) {
            simple(words, {}, ctx, range_of(node, ctx), 0);
        }
    }
    // Substitutions run in either form, so they are followed for `[[ … ]]` as well, which adds no
    // command of its own.
    walk_words(node, ctx, src, nest);
}

// The commands of the body are recorded at the definition, since a later call would run them. They
// are not counted as main shell, because defining a function changes no directory or environment.
void Session::function(TSNode node, const Context& ctx, const Source& src, int nest) {
    Context body = ctx;
    body.main = false;
    bool named = false;
    for (const TSNode c : children(node)) {
        if (!ts_node_is_named(c)) {
            continue;
        }
        // The first word is the name; the other named parts, the body among them, are walked.
        if (!named && grammar_.kind(c) == Kind::word) {
            Unquoted name;
            add_unquoted_word(src.of(c), name);
            out_.functions.push_back(name.text);
            named = true;
        } else {
            walk(c, body, src, nest + 1);
        }
    }
}

// Every command with a name comes through here, whether from the line, a declaration, a test or a
// wrapper. It works out the name the shell would look up, records the Command and, when that name
// is known, passes the words to unwrap() to find what a wrapper would run.
void Session::simple(Words words, std::vector<std::string> assignments, const Context& ctx, Range range, int chain) {
    if (words.empty()) {
        return;
    }
    if (out_.commands.size() >= kMaxCommands) {
        // A full list is reported as unknown input, since the commands beyond it are not recorded.
        unknown("命令过多");
        return;
    }
    const Word& first = words.front();
    Command c;
    c.written = std::string(first.written);
    c.assignments = std::move(assignments);
    c.wrappers = ctx.wrappers;
    c.in_main_shell = ctx.main;
    c.begin = range.begin;
    c.end = range.end;
    for (size_t i = 1; i < words.size(); ++i) {
        c.args.push_back(words[i].arg());
    }
    if (!first.known()) {
        c.dynamic_name = true;
        c.variable = first.variable;
    } else {
        const std::string& text = first.text();
        if (!ctx.placeholder.empty() && text.find(ctx.placeholder) != std::string::npos) {
            // The name contains the placeholder that stands for a wrapper's input, as with `xargs
            // -I`, so the program depends on that input.
            c.dynamic_name = true;
        } else if (!text.empty() && text[0] == '~' && first.value.quoted[0] == '0') {
            // `~` or `~user` alone expands to a directory that the text does not show, so the name
            // is dynamic. With a slash the last part is known whatever the home directory is:
            // `~/bin/rm` gives `rm`.
            if (text.find('/') == std::string::npos) {
                c.dynamic_name = true;
                if (text == "~") {
                    c.variable = "~";
                }
            } else {
                c.name = base_name(text);
            }
        } else {
            c.name = base_name(text);
        }
    }
    // Copied first, as `c` is moved into the list on the way to unwrap().
    const std::string name = c.name;
    const bool dynamic = c.dynamic_name;
    out_.commands.push_back(std::move(c));
    // Without a known name there is no telling whether the command is a wrapper.
    if (!dynamic) {
        unwrap(name, words, ctx, range, chain);
    }
}

// Parses a text that a wrapper would hand to a shell and walks it as part of the line. `label`
// names the wrapper in `wrappers` and in the reasons; `keeps_main` says whether the text runs in
// the same shell, as with `eval`, or in a new one, as with `sh -c`.
void Session::reparse(const std::string& text, const Context& ctx, const std::string& label, bool keeps_main,
                      Range range) {
    // Both limits are checked before parsing, so a line that nests or repeats its texts cannot
    // make the work grow without bound. Reaching one is reported, as the text then goes unread.
    if (ctx.depth >= kMaxDepth) {
        unknown(label + " 嵌套超过 " + std::to_string(kMaxDepth) + " 层");
        return;
    }
    if (text.size() > Analyzer::kMaxLineBytes || parsed_bytes_ + text.size() > kMaxParsedBytes ||
        text.find('\0') != std::string::npos) {
        unknown(label + " 的文本过长");
        return;
    }
    Context sub = ctx;
    sub.depth = ctx.depth + 1;
    sub.wrappers.push_back(label);
    sub.main = ctx.main && keeps_main;
    // Set at the first level alone: texts nested deeper keep the range of the outermost command,
    // the one that has a place in the line.
    if (!sub.has_outer) {
        sub.has_outer = true;
        sub.outer = range;
    }
    // The placeholder concerned the words of the wrapper outside; commands in the new text are
    // judged without it.
    sub.placeholder.clear();
    sub.appended = false;
    Tree t = parse(text);
    if (!t.tree) {
        unknown(label + " 的文本无法解析");
        return;
    }
    if (t.error) {
        // The walk goes on after the report, so commands that can still be read from the damaged
        // text are listed with their names.
        unknown(label + " 的文本无法解析");
    }
    const Source src{t.text};
    walk(ts_tree_root_node(t.tree), sub, src, 0);
}

}  // namespace mrn::tool::shell::detail
