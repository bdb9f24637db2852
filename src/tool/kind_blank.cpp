// SPDX-License-Identifier: Apache-2.0
// A line with no words: nothing to run or ask.
#include "core/text.h"
#include "tool/line_kinds.h"

namespace mrn::tool::kinds {

namespace {

class Blank final : public LineKind {
public:
    std::string_view name() const override { return "blank"; }
    bool matches(const Line& line) const override { return core::split_words(line.text()).empty(); }
    asio::awaitable<void> run(LineContext& context) const override {
        co_await context.show("请输入有效命令或问题。", true);
    }
};

}  // namespace

const LineKind& blank() {
    static const Blank kind;
    return kind;
}

}  // namespace mrn::tool::kinds
