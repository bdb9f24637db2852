#include <array>

#include "tool/line_kind.h"
#include "tool/line_kinds.h"

namespace mrn::tool {

asio::awaitable<void> LineContext::show(std::string text, bool is_llm_output) const {
    StreamChunk chunk{std::move(text), is_llm_output};
    co_await sink(std::move(chunk));
}

std::span<const LineKind* const> line_kinds() {
    // To add a kind of line: a file kind_NAME.cpp and a row here.
    static const std::array<const LineKind*, 4> table{
        &kinds::forced_terminal(),
        &kinds::blank(),
        &kinds::program(),
        &kinds::question(),
    };
    return table;
}

const LineKind& kind_of(std::string_view line) {
    const auto table = line_kinds();
    for (const LineKind* kind : table) {
        if (kind->matches(line)) {
            return *kind;
        }
    }
    return *table.back();
}

}  // namespace mrn::tool
