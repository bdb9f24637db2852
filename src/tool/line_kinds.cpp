/*
 * Picks the kind that runs a line by asking the table's rows in order, and reads the line with the
 * shell parser on first need. Line keeps that reading, so the kinds that ask for it share one
 * parse.
 */
#include "tool/line_kind.h"

#include <array>

#include "tool/line_kinds.h"
#include "tool/shell/analysis.h"

namespace mrn::tool {

Line::Line(std::string_view text, const ShellSession& shell) : text_(text), shell_(shell) {}

// unique_ptr needs shell::Analysis complete to delete it, hence a destructor here.
Line::~Line() = default;

const shell::Analysis& Line::analysis() const {
    if (!analysis_) {
        analysis_ = std::make_unique<shell::Analysis>(shell::Analyzer::instance().analyse(text_));
    }
    return *analysis_;
}

asio::awaitable<void> LineContext::show(std::string text, bool is_llm_output) const {
    StreamChunk chunk{std::move(text), is_llm_output};
    co_await sink(std::move(chunk));
}

std::span<const LineKind* const> line_kinds() {
    // To add a kind of line: a file kind_NAME.cpp and a row here.
    static const std::array<const LineKind*, 6> table{
        &kinds::forced_question(), &kinds::forced_terminal(), &kinds::blank(),
        &kinds::fleet(),           &kinds::command(),         &kinds::question(),
    };
    return table;
}

const LineKind& kind_of(const Line& line) {
    const auto table = line_kinds();
    for (const LineKind* kind : table) {
        if (kind->matches(line)) {
            return *kind;
        }
    }
    // Without a match the last row, the question, takes the line.
    return *table.back();
}

}  // namespace mrn::tool
