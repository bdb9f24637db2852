// Every other line: a question for the model.
#include "core/async.h"
#include "log/manager.h"
#include "tool/line_kinds.h"

namespace mrn::tool::kinds {

namespace {

class Question final : public LineKind {
public:
    std::string_view name() const override { return "question"; }
    bool matches(const Line&) const override { return true; }
    asio::awaitable<void> run(LineContext& context) const override {
        auto& logger = log::get_logger("tool.command_processor");
        logger.debug("向 LLM 发送问题: %s", context.line);
        auto asked = co_await core::capture(ask_typed(context, context.line));
        if (asked.cancelled()) {
            logger.info("LLM 响应被用户中断");
        }
        asked.rethrow_if_failed();
    }
};

}  // namespace

const LineKind& question() {
    static const Question kind;
    return kind;
}

}  // namespace mrn::tool::kinds
