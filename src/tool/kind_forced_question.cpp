// SPDX-License-Identifier: Apache-2.0
// "?" before a line: a question for the model whatever follows (the "?"
// and the blanks after it are not sent).
#include "core/text.h"
#include "tool/line_kinds.h"

namespace mrn::tool::kinds {

namespace {

// What follows a leading "?" and the blanks after it; nothing for any other
// line.
std::optional<std::string_view> forced_question_text(std::string_view line) {
    const std::string_view text = core::strip(line);
    if (text.empty() || text.front() != '?') {
        return std::nullopt;
    }
    return core::strip(text.substr(1));
}

class ForcedQuestion final : public LineKind {
public:
    std::string_view name() const override { return "forced-question"; }
    bool matches(const Line& line) const override { return forced_question_text(line.text()).has_value(); }
    asio::awaitable<void> run(LineContext& context) const override {
        const std::string question(forced_question_text(context.line).value_or(""));
        if (question.empty()) {
            co_await context.show("请输入有效命令或问题。", true);
            co_return;
        }
        co_await ask_question(context, question);
    }
};

}  // namespace

const LineKind& forced_question() {
    static const ForcedQuestion kind;
    return kind;
}

}  // namespace mrn::tool::kinds
