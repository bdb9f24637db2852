// SPDX-License-Identifier: Apache-2.0
// Every other line: a question for the model.
#include "tool/line_kinds.h"

namespace mrn::tool::kinds {

namespace {

class Question final : public LineKind {
public:
    std::string_view name() const override { return "question"; }
    bool matches(const Line&) const override { return true; }
    asio::awaitable<void> run(LineContext& context) const override { co_await ask_question(context, context.line); }
};

}  // namespace

const LineKind& question() {
    static const Question kind;
    return kind;
}

}  // namespace mrn::tool::kinds
