#include "app/terminal/output_widgets.h"

namespace mrn::app {

FocusableContainer::FocusableContainer() {
    add_type("FocusableContainer");
    set_focusable(true);
}

bool FocusableContainer::on_key(const tui::KeyEvent& k) {
    const std::string& key = k.key;
    if (key == "up") {
        scroll_lines(-1);
    } else if (key == "down") {
        scroll_lines(1);
    } else if (key == "page_up" || key == "page_down") {
        const int step = key == "page_up" ? -1 : 1;
        for (int i = 0; i < PAGE_LINES; ++i) {
            scroll_lines(step);
        }
    } else if (key == "home") {
        scroll_home();
    } else if (key == "end") {
        scroll_to(max_scroll_y());
    } else {
        return false;
    }
    refresh();
    return true;
}

OutputLine::OutputLine(std::string text, bool command) : tui::Static(std::move(text), false) {
    add_type("OutputLine");
    if (command) {
        add_class("command-line");
    }
}

void OutputLine::update(std::string content) { tui::Static::update(std::move(content)); }

void OutputLine::append(std::string_view more) { tui::Static::append(more); }

MarkdownOutputLine::MarkdownOutputLine(std::string markdown_content)
    : tui::MarkdownView(std::move(markdown_content)) {
    add_type("MarkdownOutputLine");
}

void MarkdownOutputLine::update_markdown(std::string markdown_content) { update(std::move(markdown_content)); }

void MarkdownOutputLine::append_markdown(std::string_view chunk) { append(chunk); }

ProgressOutputLine::ProgressOutputLine(std::string markdown_content, std::string id)
    : MarkdownOutputLine(std::move(markdown_content)), step_id(std::move(id)) {
    add_type("ProgressOutputLine");
    add_class("progress-line");
}

CommandInput::CommandInput() : tui::Input("", std::string(PLACEHOLDER)) {
    add_type("CommandInput");
    set_id(std::string(ID));
}

}  // namespace mrn::app
