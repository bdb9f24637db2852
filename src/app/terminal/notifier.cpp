/*
 * Tells the user through escape sequences, sent by way of the App, that work has ended or a tool
 * waits, and keeps the window title in step with the state. Variable text passes through
 * sequence_text() first, so that no control character in it can end a sequence early.
 * Notifications share the gate in send(); the title has its own, which also holds back repeats.
 */
#include "app/terminal/notifier.h"

#include "core/text.h"
#include "tui/tree/app.h"

namespace mrn::app {

namespace {

// tmux passes a sequence on to the terminal outside it when it is wrapped
// in its DCS (with every ESC doubled) and `allow-passthrough` is on.
std::string for_tmux(std::string_view sequence) {
    std::string out = "\x1bPtmux;";
    for (char c : sequence) {
        if (c == '\x1b') out += '\x1b';
        out += c;
    }
    return out + "\x1b\\";
}

}  // namespace

std::string sequence_text(std::string_view text, int cells) {
    std::string row = one_row(core::decode_utf8_lossy(text), cells);
    std::string out;
    for (char c : core::drop_controls(row)) {
        out += (c == '\n' || c == '\t') ? ' ' : c;
    }
    return out;
}

std::string notification_sequence(std::string_view title, std::string_view body, bool in_tmux) {
    const std::string t = sequence_text(title, 40);
    const std::string b = sequence_text(body);
    const std::string osc777 = "\x1b]777;notify;" + t + ";" + b + "\x07";
    const std::string osc9 = "\x1b]9;" + t + ": " + b + "\x07";
    std::string out = "\x07";
    out += in_tmux ? for_tmux(osc777) : osc777;
    out += in_tmux ? for_tmux(osc9) : osc9;
    return out;
}

std::string title_sequence(std::string_view title) { return "\x1b]2;" + sequence_text(title, 80) + "\x07"; }

std::string ended_text(const LineActivity& activity) {
    if (activity.kind == LineActivity::Kind::answer) {
        return "回答完成";
    }
    std::string text = one_row(activity.line, 40);
    if (!activity.exit_code) {
        return text + " 完成";
    }
    return text + (*activity.exit_code == 0 ? " 完成" : " 失败") + "，退出码 " + std::to_string(*activity.exit_code);
}

Notifier::Notifier(tui::App& app, std::function<bool()> enabled, bool in_tmux)
    : app_(app), enabled_(std::move(enabled)), in_tmux_(in_tmux) {}

void Notifier::send(std::string_view body) {
    // An empty `enabled_` counts as switched on.
    if (app_.terminal_focused() || (enabled_ && !enabled_())) {
        return;
    }
    app_.send_to_terminal(notification_sequence("mrn", body, in_tmux_));
}

void Notifier::work_ended(const LineActivity& activity, std::chrono::steady_clock::time_point now) {
    // Work of exactly ten seconds is reported, work of 9.9 seconds is not.
    if (activity.interrupted || now - activity.started < LONG_WORK) {
        return;
    }
    send(ended_text(activity));
}

void Notifier::tool_waits(std::string_view tool, bool parameters) {
    send("工具 " + std::string(tool) + (parameters ? " 等待输入参数" : " 等待确认"));
}

void Notifier::show_state(std::string_view state) {
    const std::string title = state.empty() ? std::string("mrn") : "mrn · " + std::string(state);
    if (title == title_ || (enabled_ && !enabled_())) {
        return;
    }
    // Recorded only when sent: a title held back by the setting goes out on a later call once the
    // setting is on.
    title_ = title;
    app_.send_to_terminal(title_sequence(title));
}

void Notifier::show_state_again(std::string_view state) {
    // A title is never empty, so the cleared one differs from the next and even an unchanged state
    // is sent, if the setting allows it.
    title_.clear();
    show_state(state);
}

}  // namespace mrn::app
