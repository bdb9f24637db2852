// SPDX-License-Identifier: Apache-2.0
// A line the shell reads as a command: refused when it would run one of the
// blacklisted programs (or what cannot be known), else run on the terminal
// when any of its commands needs one, or through the shell with its output
// streamed.
#include "log/manager.h"
#include "tool/line_check.h"
#include "tool/line_kinds.h"
#include "tool/shell/analysis.h"

namespace mrn::tool::kinds {

namespace {

class Command final : public LineKind {
public:
    std::string_view name() const override { return "command"; }
    bool matches(const Line& line) const override { return is_command(line.text(), line.analysis(), line.shell()); }
    asio::awaitable<void> run(LineContext& context) const override {
        const shell::Analysis& analysis = context.view.analysis();
        const std::string first = analysis.commands.empty() ? std::string() : analysis.commands.front().name;
        log::get_logger("tool.command_processor").info("检测到系统命令: %s", first);
        // (A named local: g++ 12 miscompiles co_await inside an if condition.)
        const bool refused = co_await refuse_unsafe(context, context.line, analysis);
        if (refused) {
            co_return;
        }
        const bool track = changes_shell_state(analysis);
        if (needs_terminal(analysis)) {
            co_await run_on_terminal(context, context.line, track);
            co_return;
        }
        co_await run_streamed(context, context.line, track);
    }
};

}  // namespace

const LineKind& command() {
    static const Command kind;
    return kind;
}

}  // namespace mrn::tool::kinds
