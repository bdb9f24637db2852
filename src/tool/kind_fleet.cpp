// SPDX-License-Identifier: Apache-2.0
// "@PATTERN LINE": LINE on every host the Ansible host pattern names, after
// the same analysis and refusal as a command line and the user's yes; one
// row per host rewritten in place, then the identical outputs once each,
// the connection failures by kind and the model's advice on the rest.
// "@PATTERN" alone lists the hosts. The fleet logic is src/fleet/.
#include <asio/error.hpp>

#include <atomic>

#include "config/manager.h"
#include "config/model.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/fs.h"
#include "core/text.h"
#include "fleet/fleet.h"
#include "fleet/run.h"
#include "log/audit.h"
#include "log/manager.h"
#include "tool/line_kinds.h"
#include "tool/shell/analysis.h"
#include "tool/shell_session.h"

namespace mrn::tool::kinds {

namespace {

log::Logger& logger() { return log::get_logger("tool.fleet"); }

// A group's output is capped like one command's output in the window.
constexpr size_t kMaxGroupOutput = 64 * 1024;
// Rows are this wide at most; the window crops them to its width.
constexpr size_t kRowColumns = 160;

// The fleet section of the user's configuration, read as it is now (the
// settings screen may have changed it), without writing anything.
fleet::Settings load_settings() {
    fleet::Settings settings;
    try {
        const std::string text = core::read_regular_file(config::USER_CONFIG_PATH(), size_t{4} << 20);
        const config::ConfigModel model = config::ConfigModel::from_dict(config::Json::parse(text, nullptr, false));
        if (model.fleet) {
            const config::FleetConfig& c = *model.fleet;
            settings.inventory = c.inventory;
            settings.forks = c.forks;
            settings.connect_timeout = c.connect_timeout;
            settings.host_timeout = c.host_timeout;
        }
    } catch (const std::exception& e) {
        log::log_exception(logger(), "读取批量执行设置失败，使用默认值", e);
    }
    return settings;
}

asio::awaitable<void> show_row(const LineContext& context, std::string key, std::string text, std::string style) {
    StreamChunk chunk;
    chunk.content = std::move(text);
    chunk.row = std::move(key);
    chunk.row_class = std::move(style);
    co_await context.sink(std::move(chunk));
}

// The rows of the board: one per host, then the summary.
asio::awaitable<void> show_board(const LineContext& context, const std::string& run_id, const fleet::Board& board) {
    const auto now = std::chrono::steady_clock::now();
    for (const fleet::HostResult& host : board.hosts()) {
        co_await show_row(context, run_id + host.name, board.row(host, now, kRowColumns),
                          std::string(fleet::state_class(host.state)));
    }
    co_await show_row(context, run_id + "\n", board.summary(), "fleet-summary");
}

std::string group_text(const fleet::Group& group) {
    const fleet::HostResult& e = *group.example;
    std::string head = fleet::host_list(group.hosts, 12);
    if (group.hosts.size() <= 12 && group.hosts.size() > 1) {
        head += " 共 " + std::to_string(group.hosts.size()) + " 台";
    }
    head += "：" + (e.state == fleet::State::cancelled ? std::string(fleet::CANCELLED_TEXT)
                                                       : std::string(fleet::state_text(e.state)));
    if ((e.state == fleet::State::failed && e.rc != 0) || e.state == fleet::State::timed_out) {
        head += "（退出码 " + std::to_string(e.rc) + "）";
    }
    std::string body = e.stdout_text;
    if (!e.stderr_text.empty()) {
        if (!body.empty() && body.back() != '\n') {
            body += '\n';
        }
        body += e.stderr_text;
    }
    // An unreachable host's message is said under the connection problems
    // when its kind is known.
    if (body.empty() && e.state != fleet::State::ok && e.state != fleet::State::cancelled &&
        fleet::classify(e.state, e.message, e.stderr_text) == fleet::ConnectionFault::none) {
        body = e.message;
    }
    body = core::strip_terminal_sequences(core::decode_utf8_lossy(body));
    if (body.size() > kMaxGroupOutput) {
        body = core::clip_text(body, kMaxGroupOutput) + "\n… 输出过长，已截断";
    }
    while (!body.empty() && body.back() == '\n') {
        body.pop_back();
    }
    return head + (body.empty() ? "" : "\n" + body);
}

asio::awaitable<void> list_hosts(const LineContext& context, const fleet::Settings& settings,
                                 const std::string& pattern) {
    const std::vector<std::string> hosts = co_await fleet::resolve(settings, pattern);
    std::string text = "主机模式 " + pattern + " 匹配 " + std::to_string(hosts.size()) + " 台主机：\n";
    const std::string tree = co_await fleet::graph(settings, hosts);
    if (!tree.empty()) {
        text += tree;
    } else {
        for (const auto& h : hosts) {
            text += "  " + h + "\n";
        }
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    co_await context.show(text);
}

asio::awaitable<void> report(const LineContext& context, const std::string& run_id, const std::string& line,
                             const fleet::Board& board, const fleet::RunEnd& end) {
    const auto& hosts = board.hosts();
    // The identical outputs, once each, the largest group first (each a
    // line of its own).
    size_t n = 0;
    for (const fleet::Group& group : fleet::group_outputs(hosts)) {
        const fleet::HostResult& e = *group.example;
        // A connection problem with nothing printed is said under the
        // connection problems below.
        if ((e.state == fleet::State::unreachable || e.state == fleet::State::failed) && e.stdout_text.empty() &&
            e.stderr_text.empty() &&
            fleet::classify(e.state, e.message, e.stderr_text) != fleet::ConnectionFault::none) {
            continue;
        }
        co_await show_row(context, run_id + "group" + std::to_string(n++), group_text(group), "fleet-group");
    }
    // Connection failures, said plainly without the model.
    const auto faults = fleet::connection_faults(hosts);
    if (!faults.empty()) {
        std::string text = "连接问题：";
        for (const auto& [fault, names] : faults) {
            text += "\n- " + std::string(fleet::fault_text(fault)) + "：" + fleet::host_list(names, 12);
        }
        co_await show_row(context, run_id + "faults", text, "fleet-faults");
    }
    if (end.interrupted) {
        co_return;
    }
    const std::vector<fleet::Group> failures = fleet::failure_groups(hosts);
    if (failures.empty()) {
        co_return;
    }
    logger().info("批量执行有 %d 组失败，向 LLM 请求建议", static_cast<int>(failures.size()));
    co_await ask_about_output(context, fleet::advice_prompt(line, failures));
}

class Fleet final : public LineKind {
public:
    std::string_view name() const override { return "fleet"; }
    bool matches(const Line& line) const override { return fleet::parse_line(line.text()).has_value(); }
    asio::awaitable<void> run(LineContext& context) const override {
        const std::optional<fleet::FleetLine> parsed = fleet::parse_line(context.line);
        if (!parsed) {
            co_return;
        }
        if (!fleet::ansible_installed()) {
            logger().warning("未安装 Ansible，无法批量执行: %s", context.line);
            co_await context.show(std::string(fleet::NO_ANSIBLE_TEXT) + "  \n" + std::string(fleet::INSTALL_HINT_TEXT),
                                  true);
            co_return;
        }
        const fleet::Settings settings = load_settings();
        auto done = co_await core::capture(run_fleet(context, *parsed, settings));
        if (done.ok() || done.cancelled()) {
            done.rethrow_if_failed();
            co_return;
        }
        std::string why;
        try {
            std::rethrow_exception(done.error);
        } catch (const fleet::FleetError& e) {
            why = e.what();
        } catch (...) {}
        if (why.empty()) {
            std::rethrow_exception(done.error);
        }
        logger().warning("批量执行失败: %s", why);
        co_await context.show("[批量执行失败] " + why);
    }

private:
    static asio::awaitable<void> run_fleet(LineContext& context, const fleet::FleetLine& parsed,
                                           const fleet::Settings& settings) {
        if (parsed.line.empty()) {
            co_await list_hosts(context, settings, parsed.pattern);
            co_return;
        }
        // The same analysis and refusal as a line run here, before any
        // host is touched.
        const Line inner(parsed.line, context.shell);
        const bool refused = co_await refuse_unsafe(context, parsed.line, inner.analysis());
        if (refused) {
            co_return;
        }
        const std::vector<std::string> hosts = co_await fleet::resolve(settings, parsed.pattern);
        const std::string question = "在 " + std::to_string(hosts.size()) + " 台主机上运行 " + parsed.line + "（" +
                                     fleet::host_list(hosts, 5) + "）";
        if (!context.confirm) {
            co_await context.show("[批量执行未运行] 无法向用户确认");
            co_return;
        }
        const bool yes = co_await context.confirm(question);
        log::audit::tool_confirmation("fleet " + parsed.pattern, "fleet", yes);
        if (!yes) {
            co_await context.show("已取消：" + question);
            co_return;
        }
        static std::atomic<unsigned> runs{0};
        const std::string run_id = "fleet" + std::to_string(++runs) + ":";
        fleet::Board board(hosts);
        co_await context.show(question);
        co_await show_board(context, run_id, board);
        const auto started = std::chrono::steady_clock::now();
        const fleet::RunEnd end = co_await fleet::run(
            settings, parsed.pattern, parsed.line, board,
            [&context, &run_id, &board]() -> asio::awaitable<void> { co_await show_board(context, run_id, board); });
        log::audit::command(
            context.line, context.shell.directory(), end.exit_code,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
        co_await report(context, run_id, parsed.line, board, end);
        if (end.interrupted) {
            co_await context.show("[批量执行已中断]");
            throw asio::system_error(asio::error::operation_aborted);
        }
    }
};

}  // namespace

const LineKind& fleet() {
    static const Fleet kind;
    return kind;
}

}  // namespace mrn::tool::kinds
