#pragma once

// The walk over tree-sitter's syntax tree of a line (walker.cpp) and the
// unwrapping of the commands that run other commands (wrappers.cpp).

#include "tool/shell/analysis.h"
#include "tool/shell/words.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace mrn::tool::shell::detail {

// The node types the walk tells apart (named nodes of the bash grammar).
enum class Kind : uint8_t {
    other,
    error,
    program,
    comment,
    command,
    command_name,
    word,
    number,
    string,
    string_content,
    raw_string,
    ansi_c_string,
    translated_string,
    concatenation,
    simple_expansion,
    expansion,
    variable_name,
    special_variable_name,
    command_substitution,
    process_substitution,
    arithmetic_expansion,
    brace_expression,
    extglob_pattern,
    test_operator,
    regex,
    variable_assignment,
    variable_assignments,
    declaration_command,
    unset_command,
    test_command,
    negated_command,
    pipeline,
    list,
    subshell,
    compound_statement,
    redirected_statement,
    function_definition,
    file_redirect,
    heredoc_redirect,
    herestring_redirect,
    heredoc_start,
    heredoc_body,
    heredoc_end,
    heredoc_content,
    file_descriptor,
    if_statement,
    while_statement,
    for_statement,
    c_style_for_statement,
    case_statement,
    do_group,
};

// What the grammar's symbols are, made once for the language.
class Grammar {
public:
    explicit Grammar(const TSLanguage* language);
    const TSLanguage* language() const { return language_; }
    Kind kind(TSNode node) const {
        const TSSymbol symbol = ts_node_symbol(node);
        return symbol < kinds_.size() ? kinds_[symbol] : Kind::other;
    }

private:
    const TSLanguage* language_;
    std::vector<Kind> kinds_;
};

// Where a command's standard input comes from.
enum class Input : uint8_t { terminal, pipe, file, heredoc, herestring, process, fd, none };

// One word of a simple command.
struct Word {
    Unquoted value;  // after quote removal (meaningful when `is_static`)
    std::string_view written;
    bool is_static = true;                // no expansion or substitution
    bool pattern = false;                 // a glob or a brace expansion
    bool undecodable = false;             // an ANSI-C string that cannot be decoded
    bool process_substitution = false;    // exactly `<(…)` or `>(…)`
    std::optional<std::string> variable;  // exactly one plain `$NAME` or `${NAME}`
    size_t begin = 0;
    size_t end = 0;

    // The value is one word known before the line runs.
    bool known() const { return is_static && !pattern && !undecodable; }
    const std::string& text() const { return value.text; }
    std::string arg() const { return known() ? value.text : std::string(written); }
};

using Words = std::span<const Word>;

struct Range {
    size_t begin = 0;
    size_t end = 0;
};

// What holds for the commands below a point of the walk.
struct Context {
    int depth = 0;     // texts parsed again above this one
    bool main = true;  // in the main shell of the line
    Input input = Input::terminal;
    std::shared_ptr<const std::string> input_text;  // a literal here-document or here-string
    std::vector<std::string> wrappers;
    bool has_outer = false;  // in a text parsed again: every command gets `outer`
    Range outer;
    std::string placeholder;  // replaced by the input of xargs -I / by find's file names
    bool appended = false;    // xargs appends words from its input
};

// A text being walked: the line, or a text parsed again.
struct Source {
    std::string_view text;
    std::string_view of(TSNode node) const {
        const uint32_t b = ts_node_start_byte(node);
        const uint32_t e = ts_node_end_byte(node);
        return b <= e && e <= text.size() ? text.substr(b, e - b) : std::string_view{};
    }
};

class Session {
public:
    Session(const Grammar& grammar, Analysis& out) : grammar_(grammar), out_(out) {}
    void run(std::string_view line);

    // Limits of the work for one line.
    static constexpr int kMaxDepth = 8;      // texts parsed again inside each other
    static constexpr int kMaxNesting = 200;  // syntax tree levels walked
    static constexpr int kMaxChain = 32;     // wrappers around one command
    static constexpr size_t kMaxCommands = Analyzer::kMaxCommands;
    static constexpr size_t kMaxParsedBytes = 4 * Analyzer::kMaxLineBytes;

private:
    // walker.cpp
    struct Tree;
    Tree parse(std::string_view text);
    void walk(TSNode node, const Context& ctx, const Source& src, int nest);
    void walk_children(TSNode node, const Context& ctx, const Source& src, int nest);
    void walk_words(TSNode node, const Context& ctx, const Source& src, int nest);
    void command(TSNode node, const Context& ctx, const Source& src, int nest, const std::vector<TSNode>& extra,
                 const Range* whole = nullptr);
    void redirected(TSNode node, const Context& ctx, const Source& src, int nest);
    void pipeline(TSNode node, const Context& ctx, const Source& src, int nest);
    void declaration(TSNode node, const Context& ctx, const Source& src, int nest);
    void assignments_only(TSNode node, const Context& ctx, const Source& src, int nest);
    void test(TSNode node, const Context& ctx, const Source& src, int nest);
    void function(TSNode node, const Context& ctx, const Source& src, int nest);
    void heredoc_tail(TSNode node, const Context& ctx, const Source& src, int nest);
    void apply_stdin(TSNode redirect, Context& ctx, const Source& src);
    void flatten_test(TSNode node, const Source& src, std::vector<Word>& words, int nest);
    Word word(TSNode node, const Source& src);
    void collect(TSNode node, const Source& src, Word& w, int nest);
    void nested(TSNode node, const Context& ctx, const Source& src, int nest);
    std::vector<TSNode> children(TSNode node);
    std::string first_form(TSNode node, const Source& src, int nest);
    Range range_of(TSNode node, const Context& ctx) const;

    // The simple command `words` (its name first), then what it runs.
    void simple(Words words, std::vector<std::string> assignments, const Context& ctx, Range range, int chain);
    // Parses `text` again as a shell line run by `label`.
    void reparse(const std::string& text, const Context& ctx, const std::string& label, bool keeps_main, Range range);
    void unknown(std::string reason);

    // wrappers.cpp
    void unwrap(const std::string& name, Words words, const Context& ctx, Range range, int chain);
    void inner(Words words, std::vector<std::string> assignments, const Context& ctx, const std::string& label,
               bool keeps_main, Range range, int chain);
    void shell(const std::string& name, Words words, const Context& ctx, Range range);
    void shell_stdin(const std::string& name, const Context& ctx, Range range);
    void env(Words words, const Context& ctx, Range range, int chain);
    void sudo(Words words, const Context& ctx, Range range, int chain);
    void su(Words words, const Context& ctx, Range range);
    void xargs(Words words, const Context& ctx, Range range, int chain);
    void find(Words words, const Context& ctx, Range range, int chain);
    void flock(Words words, const Context& ctx, Range range, int chain);
    void watch(Words words, const Context& ctx, Range range, int chain);
    void eval(Words words, const Context& ctx, Range range);
    void alias(Words words, const Context& ctx, Range range);
    void trap(Words words, const Context& ctx, Range range);

    const Grammar& grammar_;
    Analysis& out_;
    size_t parsed_bytes_ = 0;
    TSTreeCursor cursor_{};
    bool has_cursor_ = false;

public:
    ~Session();
};

}  // namespace mrn::tool::shell::detail
