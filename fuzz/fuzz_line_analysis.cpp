// SPDX-License-Identifier: Apache-2.0
// One shell line: the analysis never crashes or hangs, gives each command a
// range inside the line, a name or else a dynamic one, in the order of the
// text, within the limits, and the same twice.
#include <cstdlib>
#include <string_view>

#include "tool/shell/analysis.h"

namespace {

using namespace mrn::tool::shell;

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool same(const Analysis& a, const Analysis& b) {
    if (a.parsed != b.parsed || a.commands.size() != b.commands.size() || a.unknown_input != b.unknown_input ||
        a.first_form != b.first_form || a.functions != b.functions || a.aliases != b.aliases) {
        return false;
    }
    for (size_t i = 0; i < a.commands.size(); ++i) {
        const Command& x = a.commands[i];
        const Command& y = b.commands[i];
        if (x.name != y.name || x.args != y.args || x.wrappers != y.wrappers || x.begin != y.begin ||
            x.in_main_shell != y.in_main_shell || x.dynamic_name != y.dynamic_name) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A line's analysis allocates and frees many small blocks: with
// AddressSanitizer's default quarantine of 256 MiB the executions per second
// fell sixfold within a minute as it filled; 32 MiB keeps them steady.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const Analyzer& analyzer = Analyzer::instance();
    const Analysis a = analyzer.analyse(line);
    require(a.commands.size() <= Analyzer::kMaxCommands);
    size_t previous = 0;
    for (const Command& c : a.commands) {
        require(c.begin <= c.end && c.end <= line.size());
        require(c.begin >= previous);
        previous = c.begin;
        require(!c.dynamic_name || c.name.empty());
        require(!c.variable || c.dynamic_name);
        // Eight texts parsed again, each with at most 32 wrappers.
        require(c.wrappers.size() <= 8 * 33 + 32);
    }
    require(same(a, analyzer.analyse(line)));
    return 0;
}
