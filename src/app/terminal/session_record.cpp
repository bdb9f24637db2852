// SPDX-License-Identifier: Apache-2.0
// The terminal's clipboard key and its session record: what ctrl+y copies
// and what ctrl+o saves.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/terminal/terminal.h"
#include "app/tool_requests/messages.h"
#include "app/tool_requests/widget_support.h"
#include "config/manager.h"
#include "core/paths.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/markdown/code_blocks.h"
#include "tui/terminal/clipboard.h"

namespace mrn::app {

namespace {

// The record of one widget of the output area, if it has one (a tool's
// progress line has one per status, see transcript_entries()).
std::optional<TranscriptEntry> entry_of(const tui::Widget& widget) {
    using Kind = TranscriptEntry::Kind;
    // transcript_entries() handles progress lines before it calls this, so none of them is
    // recorded as an answer here.
    if (const auto* md = dynamic_cast<const MarkdownOutputLine*>(&widget)) {
        return TranscriptEntry{md->created_at, Kind::answer, md->get_content()};
    }
    if (const auto* line = dynamic_cast<const OutputLine*>(&widget)) {
        if (line->has_class("command-line")) {
            std::string_view typed = line->get_content();
            // A typed "> ls" is recorded as "ls". Only one leading prompt is taken off, and a text
            // shorter than two characters is left as it is.
            if (typed.substr(0, 2) == "> ") {
                typed.remove_prefix(2);
            }
            return TranscriptEntry{line->created_at, Kind::input, std::string(typed)};
        }
        const Kind kind = line->has_class(STDERR_CLASS) ? Kind::error : Kind::output;
        return TranscriptEntry{line->created_at, kind, line->get_content()};
    }
    return std::nullopt;
}

void add_unique(std::vector<std::string>& secrets, const std::string& secret) {
    // An empty string occurs at every position of a text, so it must not become something to
    // redact. Duplicates would only repeat the search.
    if (!secret.empty() && std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
        secrets.push_back(secret);
    }
}

}  // namespace

// Keys are added and none is dropped here, so a key that was replaced between two calls is still
// redacted from the record.
void IntelligentTerminal::_remember_secrets() {
    add_unique(secrets_, config_manager_.get_api_key());
    add_unique(secrets_, config_manager_.get_mirrane_key());
}

void IntelligentTerminal::_note_tool_request(const SwitchToMCPConfirm& m) {
    const auto content = mcp_event_content(m.event);
    const auto [icon, risk] = mcp_risk_icon_and_text(mcp_content_text(content, "risk", "unknown"));
    _note_tool_event("工具确认请求：🔧 " + m.event.get_step_name() + " " + std::string(icon) + " " + std::string(risk) +
                     "\n💭 " + mcp_content_text(content, "reason", ""));
}

void IntelligentTerminal::_note_tool_request(const SwitchToMCPParameter& m) {
    const auto content = mcp_event_content(m.event);
    _note_tool_event("参数输入请求：🔧 " + m.event.get_step_name() + "\n💭 " + mcp_content_text(content, "message", ""));
}

void IntelligentTerminal::_note_tool_answer(const MCPConfirmResult& m) {
    // Recorded only while an answer for this task is expected, so a late or repeated result leaves
    // no entry. The call has to come before the request is settled.
    if (tool_requests_.answer_expected(m.task_id)) {
        _note_tool_event(m.confirmed ? "用户已确认执行" : "用户已拒绝执行");
    }
}

void IntelligentTerminal::_note_tool_answer(const MCPParameterResult& m) {
    if (!tool_requests_.answer_expected(m.task_id)) {
        return;
    }
    // No `params` means the input was cancelled. The JSON is written on one line, and invalid
    // UTF-8 is replaced, since dump() would throw on it by default.
    if (m.params) {
        _note_tool_event("用户已提交参数：" + m.params->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        _note_tool_event("用户已取消参数输入");
    }
}

// The entry gets the time of this call, and transcript_entries() sorts by it, so call this when
// the event happens.
void IntelligentTerminal::_note_tool_event(std::string text) {
    tool_events_.push_back(
        TranscriptEntry{std::chrono::system_clock::now(), TranscriptEntry::Kind::tool, std::move(text)});
}

std::vector<TranscriptEntry> IntelligentTerminal::transcript_entries() const {
    // The window's lines in their order; the events (tool requests, the
    // user's answers and each status a tool's progress line showed, which
    // it rewrites in place) in the order they happened.
    std::vector<TranscriptEntry> shown;
    // A copy, because the statuses of the progress lines are added to it below; added to the
    // member, they would appear again with every save.
    std::vector<TranscriptEntry> events = tool_events_;
    if (auto* out = output_container()) {
        // The rows of one table (a fleet line's hosts and summary) make one
        // block, as on the screen.
        bool in_table = false;
        for (const auto& child : out->children()) {
            // Lines with the group or faults class do not count as rows: each gets an entry of its
            // own and ends the block before it.
            const bool row =
                child->has_class("table-row") && !child->has_class("fleet-group") && !child->has_class("fleet-faults");
            if (const auto* progress = dynamic_cast<const ProgressOutputLine*>(child.get())) {
                for (const auto& status : progress->statuses()) {
                    events.push_back(TranscriptEntry{status.time, TranscriptEntry::Kind::tool, status.text});
                }
            } else if (auto entry = entry_of(*child)) {
                if (row && in_table && !shown.empty()) {
                    // The block keeps the time of its first row; three rows in succession give one
                    // entry of three lines or more.
                    shown.back().text += "\n" + entry->text;
                } else {
                    shown.push_back(std::move(*entry));
                }
            }
            // Set for every child, even one without an entry, so any other widget between two
            // tables keeps them apart.
            in_table = row;
        }
    }
    const auto earlier = [](const TranscriptEntry& a, const TranscriptEntry& b) { return a.time < b.time; };
    // The statuses were appended after the stored events, so the list is out of order, and
    // std::merge needs it sorted. The stable sort keeps events of the same instant in the order
    // they were added.
    std::stable_sort(events.begin(), events.end(), earlier);
    // Merged by time; a line comes before an event of the same instant.
    std::vector<TranscriptEntry> all = earlier_entries_;
    all.reserve(all.size() + shown.size() + events.size());
    std::merge(shown.begin(), shown.end(), events.begin(), events.end(), std::back_inserter(all), earlier);
    return all;
}

void IntelligentTerminal::action_copy_answer() {
    const MarkdownOutputLine* answer = nullptr;
    if (auto* out = output_container()) {
        const auto& lines = out->children();
        for (auto it = lines.rbegin(); it != lines.rend() && !answer; ++it) {
            const auto* md = dynamic_cast<const MarkdownOutputLine*>(it->get());
            // Progress lines and blank answers do not count. The search only settles whether there
            // is an answer at all; the text to copy comes from the picker below.
            if (md && !dynamic_cast<const ProgressOutputLine*>(md) && !core::strip(md->get_content()).empty()) {
                answer = md;
            }
        }
    }
    if (!answer) {
        notify("还没有可以复制的回答", "复制", tui::Severity::Warning, std::chrono::seconds(3));
        return;
    }
    // The code blocks of all answers: the newest first, and pressed again
    // soon the one before it.
    const auto blocks = answer_code_blocks(output_container()->children());
    const auto picked = copy_picker_.pick(blocks, now());
    // When the picker gives nothing, the key does nothing and shows no notice.
    if (!picked) {
        return;
    }
    const std::string& text = picked->text;
    if (!copy_to_clipboard(text)) {
        notify("内容超过 1 MiB，终端无法接收，未复制", "复制", tui::Severity::Warning, std::chrono::seconds(5));
        return;
    }
    const std::string what = copied_block_text(*picked);
    logger_.info("已通过 OSC 52 复制: %s（%s 字节）", what, std::to_string(text.size()));
    notify(what, "复制", tui::Severity::Information, std::chrono::seconds(3));
}

void IntelligentTerminal::action_save_transcript() {
    // Must run before the redaction below, so that the keys configured now are in `secrets_` even
    // if nothing else has added them.
    _remember_secrets();
    const auto now = std::chrono::system_clock::now();
    // Redaction is applied to the rendered text as a whole, so typed lines, output, answers and
    // tool events all pass through it.
    const std::string content = redact_secrets(render_transcript(transcript_entries(), now), secrets_);
    std::vector<std::filesystem::path> directories;
    std::error_code ec;
    // The error_code form does not throw when the working directory no longer exists; the home
    // directory is then the only candidate.
    if (auto cwd = std::filesystem::current_path(ec); !ec) {
        directories.push_back(cwd);
    }
    directories.push_back(core::home_dir());
    try {
        const auto path = save_transcript(content, directories, now);
        logger_.info("会话记录已保存: %s", path.string());
        notify("会话记录已保存到 " + path.string(), "会话记录", tui::Severity::Information, std::chrono::seconds(8));
    } catch (const std::system_error& e) {
        log::log_exception(logger_, "保存会话记录失败", e);
        notify("无法保存会话记录：" + std::string(e.what()), "会话记录", tui::Severity::Error,
               std::chrono::seconds(10));
    }
}

}  // namespace mrn::app
