// SPDX-License-Identifier: Apache-2.0
// "!" before a line: whatever follows runs on the terminal, checked like any
// command.
#include "tool/interactive.h"
#include "tool/line_check.h"
#include "tool/line_kinds.h"
#include "tool/shell/analysis.h"

namespace mrn::tool::kinds {

namespace {

class ForcedTerminal final : public LineKind {
public:
    std::string_view name() const override { return "forced-terminal"; }
    bool matches(const Line& line) const override { return forced_terminal_command(line.text()).has_value(); }
    asio::awaitable<void> run(LineContext& context) const override {
        const std::string line(forced_terminal_command(context.line).value_or(""));
        if (line.empty()) {
            co_await context.show("请输入有效命令或问题。", true);
            co_return;
        }
        const shell::Analysis analysis = shell::Analyzer::instance().analyse(line);
        // (A named local: g++ 12 miscompiles co_await inside an if condition.)
        const bool refused = co_await refuse_unsafe(context, line, analysis);
        if (refused) {
            co_return;
        }
        co_await run_on_terminal(context, line, changes_shell_state(analysis));
    }
};

}  // namespace

const LineKind& forced_terminal() {
    static const ForcedTerminal kind;
    return kind;
}

}  // namespace mrn::tool::kinds
