/*
 * Runs one parsing session per line over a grammar that is loaded once and then shared. The
 * constructor checks the grammar's ABI before it builds the grammar table, so a mismatch shows as
 * a clear error and not as a failed parse.
 */
#include "tool/shell/analysis.h"

#include "tool/shell/walker.h"

#include <stdexcept>

namespace mrn::tool::shell {

void check_language_version(uint32_t grammar, uint32_t min_supported, uint32_t max_supported) {
    if (grammar < min_supported || grammar > max_supported) {
        throw std::runtime_error("bash 语法的 ABI 版本 " + std::to_string(grammar) + " 不受支持（tree-sitter 可读 " +
                                 std::to_string(min_supported) + "–" + std::to_string(max_supported) + "）");
    }
}

struct Analyzer::Impl {
    explicit Impl(const TSLanguage* language) : grammar(language) {}
    detail::Grammar grammar;
};

Analyzer::Analyzer() {
    const TSLanguage* language = tree_sitter_bash();
    check_language_version(ts_language_version(language), TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                           TREE_SITTER_LANGUAGE_VERSION);
    impl_ = std::make_unique<Impl>(language);
}

Analyzer::~Analyzer() = default;

std::unique_ptr<Analyzer> Analyzer::make() { return std::unique_ptr<Analyzer>(new Analyzer()); }

const Analyzer& Analyzer::instance() {
    // When make() throws, the static stays uninitialised and the next call tries again.
    static const std::unique_ptr<Analyzer> one = make();
    return *one;
}

Analysis Analyzer::analyse(std::string_view line) const {
    Analysis out;
    try {
        detail::Session session(impl_->grammar, out);
        session.run(line);
    } catch (const std::exception&) {
        // Only an exhausted memory gets here: the line is not known.
        out = Analysis{};
        // The commands gathered before the failure are dropped too, so the caller sees an unparsed
        // line and not half a list.
        out.parsed = false;
    }
    return out;
}

}  // namespace mrn::tool::shell
