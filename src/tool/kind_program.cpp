// A line whose first word names a program on the search path: checked, then
// run on the terminal when the program needs one, else through the shell
// with its output streamed.
#include "core/paths.h"
#include "core/process.h"
#include "log/manager.h"
#include "tool/interactive.h"
#include "tool/line_kinds.h"

namespace mrn::tool::kinds {

namespace {

// The word that names the program a line runs, as the shell reads it
// (program_words()), with "~/" at its start read as the home directory.
// Empty for a line of assignments only.
std::string program_word(std::string_view line) {
    const auto words = program_words(line);
    if (words.empty()) return {};
    if (words.front().starts_with("~/")) return core::home_dir().string() + std::string(words.front().substr(1));
    return std::string(words.front());
}

class Program final : public LineKind {
public:
    std::string_view name() const override { return "command"; }
    bool matches(std::string_view line) const override {
        const std::string program = program_word(line);
        return !program.empty() && core::find_program(program).has_value();
    }
    asio::awaitable<void> run(LineContext& context) const override {
        log::get_logger("tool.command_processor").info("检测到系统命令: %s", program_word(context.line));
        // (A named local: g++ 12 miscompiles co_await inside an if condition.)
        const bool refused = co_await refuse_unsafe(context, context.line);
        if (refused) {
            co_return;
        }
        if (needs_terminal(context.line)) {
            co_await run_on_terminal(context, context.line);
            co_return;
        }
        co_await run_streamed(context, context.line);
    }
};

}  // namespace

const LineKind& program() {
    static const Program kind;
    return kind;
}

}  // namespace mrn::tool::kinds
