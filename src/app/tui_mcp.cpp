// The terminal's side of the tool-request flow: what the flow asks of it
// (input widget, output lines, reply-stream rendering), built on the same
// stream state and rendering as every other stream.

#include "app/tui.h"

namespace mrn::app {

namespace {

// One reply stream rendered into the terminal's output area.
class TerminalReplyStream final : public McpReplyStream {
public:
    explicit TerminalReplyStream(IntelligentTerminal& terminal)
        : terminal_(terminal), state_(terminal._init_stream_state()) {}

    void note_content() override {
        state_.received_any_content = true;
        state_.last_content_time = terminal_.monotonic_clock();
    }

    bool check_timeouts() override {
        auto* out = terminal_.output_container();
        return out != nullptr && terminal_._check_timeouts(terminal_.monotonic_clock(), state_, *out);
    }

    void process_content(std::string_view text, bool is_llm_output) override {
        if (auto* out = terminal_.output_container()) {
            terminal_._process_stream_content(text, state_, *out, is_llm_output);
        }
    }

private:
    IntelligentTerminal& terminal_;
    StreamState state_;
};

}  // namespace

std::shared_ptr<tui::Widget> IntelligentTerminal::make_command_input() { return std::make_shared<CommandInput>(); }

bool IntelligentTerminal::add_output_text(std::string text) {
    if (output_container() == nullptr) {
        return false;
    }
    add_output_line(std::make_shared<OutputLine>(std::move(text)));
    return true;
}

std::unique_ptr<McpReplyStream> IntelligentTerminal::make_reply_stream() {
    return std::make_unique<TerminalReplyStream>(*this);
}

}  // namespace mrn::app
