#pragma once

// The question before a line that needs the user's yes (a fleet line), in
// place of the input line: y or Enter run it, n or Escape do not. It posts
// LineConfirmResult.

#include <string>
#include <string_view>

#include "tui/tree/widget.h"

namespace mrn::app {

// The user's answer to a line's question.
struct LineConfirmResult : tui::Message {
    bool confirmed = false;
};

class LineConfirmWidget : public tui::Widget {
public:
    static constexpr std::string_view HINT = "y / Enter 运行，n / Escape 不运行";
    LineConfirmWidget(std::string question, std::string widget_id);
    void compose() override;
    bool on_key(const tui::KeyEvent& k) override;
    void answer(bool confirmed);
    [[nodiscard]] const std::string& question() const { return question_; }

private:
    std::string question_;
    bool answered_ = false;
};

}  // namespace mrn::app
