#include "app/terminal/stream_view.h"

#include "app/terminal/error_text.h"
#include "app/terminal/output_widgets.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/async.h"
#include "core/failure_cause.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/tree/app.h"

namespace mrn::app {

StreamView::StreamView(tui::App& app, log::Logger& logger) : app_(app), logger_(logger) {}

FocusableContainer* StreamView::output_container() const {
    return app_.default_screen().query_one<FocusableContainer>("output-container");
}

void StreamView::add_output_line(std::shared_ptr<tui::Widget> line) {
    if (auto* out = output_container()) {
        out->mount_widget(line);
    }
}

bool StreamView::add_output_text(std::string text) {
    if (output_container() == nullptr) {
        return false;
    }
    add_output_line(std::make_shared<OutputLine>(std::move(text)));
    return true;
}

void StreamView::clear() {
    if (auto* out = output_container()) {
        out->remove_children();
        out->scroll_home();
    }
    progress_lines_.clear();
}

asio::awaitable<void> StreamView::scroll_to_end() {
    // The view follows new output while it is at its end (as of the last
    // layout, before what came since); scrolled back by the user, it stays
    // where the user reads until the user goes back to the end.
    if (auto* out = output_container()) {
        out->follow_output();
    }
    // Keys (the interrupt among them) and painting get their turn between
    // chunks; the toolkit paints at most one frame per 16 ms. Giving the
    // loop a turn costs a poll of every descriptor, so a stream that
    // delivers many small chunks at once yields once a millisecond, not
    // once a chunk.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_yield_ >= std::chrono::milliseconds(1)) {
        co_await core::yield_to_loop();
        last_yield_ = std::chrono::steady_clock::now();
    }
}

void StreamView::display_error(const std::exception_ptr& error) {
    if (!app_.running()) {
        return;
    }
    try {
        const std::string cause = core::cause_line(error);
        add_output_line(std::make_shared<OutputLine>("❌ " + format_error_message(error) +
                                                     (cause.empty() ? std::string() : "\n❌ " + cause)));
        if (auto* out = output_container()) {
            out->follow_output();
        }
    } catch (const std::exception& e) {
        log::log_exception(logger_, "无法在UI中显示错误信息", e);
    }
}

void StreamView::show_progress(const std::string& content, const std::string& tool_name, bool replace,
                               FocusableContainer& output) {
    const bool final_state = backend::varnel::is_final_mcp_message(content);
    auto it = progress_lines_.find(tool_name);
    if (it != progress_lines_.end() && it->second) {
        it->second->show_status(content);
        if (replace) {
            logger_.debug("[TUI] 替换工具 %s 的进度消息: %s", tool_name, core::first_chars(core::strip(content), 50));
        } else {
            logger_.debug("[TUI] 替换已存在的工具 %s 进度消息: %s", tool_name,
                          core::first_chars(core::strip(content), 50));
        }
        if (final_state) {
            progress_lines_.erase(it);
            logger_.debug("[TUI] 工具 %s 到达最终状态，清理进度跟踪", tool_name);
        }
        return;
    }
    auto line = std::make_shared<ProgressOutputLine>(content, tool_name);
    if (!final_state) {
        progress_lines_[tool_name] = line;
    }
    output.mount(line);
    logger_.debug("[TUI] 创建工具 %s 的新进度消息: %s", tool_name, core::first_chars(core::strip(content), 50));
}

}  // namespace mrn::app
