/*
 * Lets the user choose the default agent from the command line: the agent list is fetched on an
 * io_context, shown in a terminal window that runs on the same context, and the result is stored
 * and printed. select_agent drives these steps in order and turns a std::exception from them into
 * a log entry, a message on stderr and exit status 1. The window only records the choice in its
 * public fields; run_agent_selector turns them into an optional, and handle_agent_selection writes
 * the configuration.
 */
#include "app/agent_selector/agent_selector.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <iostream>
#include <stdexcept>

#include "backend/factory/factory.h"
#include "backend/varnel/agent_framework.h"
#include "config/manager.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/failure_cause.h"
#include "core/text.h"
#include "log/manager.h"
#include "tool/validators.h"
#include "tui/widgets/containers.h"

namespace mrn::app::agent_selector {

AgentSelectorApp::AgentSelectorApp(std::vector<AgentEntry> agents, AgentEntry current, asio::io_context* io)
    : tui::App(io), agent_list(std::move(agents)), current_agent(std::move(current)) {
    bind("escape", "退出", [this] { exit(); });
}

void AgentSelectorApp::compose() {
    default_screen().mount(tui::with(std::make_shared<tui::Container>(), "main-container"));
}

void AgentSelectorApp::on_mount() {
    // On Enter the dialog calls this before it dismisses itself, so selection_made is set by the
    // time the close callback below runs. Escape goes straight to the close callback and leaves it
    // false.
    auto choose = [this](const AgentEntry& entry) {
        selected_agent = entry;
        selection_made = true;
        exit();
    };
    // The dialog closes itself on Enter and on Escape; either way the run
    // is over.
    push_screen(std::make_shared<dialogs::AgentSelectionDialog>(agent_list, choose, current_agent),
                [this](const std::any&) { exit(); });
}

asio::awaitable<std::vector<AgentEntry>> get_agent_list(const config::ConfigManager& config_manager,
                                                        log::Logger& logger) {
    std::vector<AgentEntry> agents{dialogs::default_agent_entry()};
    auto client = backend::BackendFactory::create_client(co_await asio::this_coro::executor, config_manager);
    // A null client and a client without an agent framework are treated alike: a warning and a
    // list of one entry, not an error.
    backend::AgentFramework* framework = client ? client->agent_framework() : nullptr;
    if (!framework) {
        logger.warning("当前客户端不支持智能体功能，使用默认选项");
        co_return agents;
    }
    // The failure is kept as a value because the connection check below has to be awaited, and C++
    // does not allow co_await inside a catch handler.
    auto fetched = co_await core::capture(framework->fetch_available_agents());
    // A cancellation goes on to the caller; otherwise it would count as a failed fetch and start
    // the connection check.
    fetched.rethrow_if_cancelled();
    if (!fetched.ok() || !*fetched.value) {
        // A list of one entry would look like a framework without agents:
        // the run ends and says why.
        std::string why = fetched.ok() ? std::string() : core::describe(fetched.error);
        logger.warning("获取智能体列表失败: %s", why);
        const std::string url = config_manager.get_mirrane_url();
        const std::string key = config_manager.get_mirrane_key();
        const tool::ConnectionResult reached = co_await tool::validate_mrn_connection(url, key);
        // The check's own words replace the fetch error when the server cannot be reached. When it
        // can, the fetch error stands, and the fixed text serves only a fetch that ended without
        // an error but gave no list.
        if (!reached.success) {
            why = reached.message + (reached.cause.empty() ? std::string() : " - " + reached.cause);
        } else if (why.empty()) {
            why = "服务返回的智能体列表无法读取（详见 mrn --logs）";
        }
        throw std::runtime_error("无法加载智能体列表\n" +
                                 core::cause_line(core::mask_url_credentials(core::one_line(why, 300))));
    }
    // Counts the published agents that were kept, without the default entry: of three agents, one
    // of them nameless, two are added and logged while the list holds three entries.
    size_t added = 0;
    for (const auto& agent : **fetched.value) {
        if (!agent.app_id.empty() && !agent.name.empty()) {
            agents.emplace_back(agent.app_id, agent.name);
            ++added;
        }
    }
    logger.info("成功获取到 %d 个智能体", static_cast<int>(added));
    co_return agents;
}

// An empty stored id matches the default entry, whose id is empty too. A stored id that the list
// does not hold gives the same entry, and the configuration stays as it is.
AgentEntry get_current_agent(const config::ConfigManager& config_manager, const std::vector<AgentEntry>& agent_list) {
    const std::string& id = config_manager.get_default_app();
    for (const auto& entry : agent_list) {
        if (entry.first == id) {
            return entry;
        }
    }
    return dialogs::default_agent_entry();
}

std::optional<AgentEntry> run_agent_selector(std::vector<AgentEntry> agent_list, AgentEntry current_agent,
                                             const std::filesystem::path& stylesheet, asio::io_context& io) {
    AgentSelectorApp app(std::move(agent_list), std::move(current_agent), &io);
    app.load_stylesheet(stylesheet);
    app.run();
    if (app.selection_made) {
        return app.selected_agent;
    }
    return std::nullopt;
}

void handle_agent_selection(config::ConfigManager& config_manager, const std::optional<AgentEntry>& selected_agent,
                            std::ostream& out) {
    if (!selected_agent) {
        out << "已取消选择\n";
        return;
    }
    const auto& [id, name] = *selected_agent;
    // An empty id is stored like any other, since it stands for plain question answering; only a
    // cancelled run leaves the stored agent untouched.
    config_manager.set_default_app(id);
    // (The name and id come from the server: no control character of theirs
    // reaches the terminal.)
    out << "✓ 默认智能体已设置为: " << core::escape_controls(name) << "\n";
    if (!id.empty()) {
        out << "  App ID: " << core::escape_controls(id) << "\n";
    } else {
        out << "  已设置为智能问答模式（无智能体）\n";
    }
}

int select_agent(const std::filesystem::path& stylesheet) {
    config::ConfigManager config_manager;
    log::setup_logging(config_manager.get_log_level());
    auto& logger = log::get_logger("app.agent_selector");
    if (config_manager.get_backend() != config::Backend::MIRRANE) {
        std::cerr << "mrn: 错误: 智能体功能需要使用 Mirrane 后端\n"
                  << "请先运行以下命令切换后端：\n"
                  << "  mrn  # 然后按下 Ctrl+S 进入设置界面切换到 Mirrane 后端\n";
        return 1;
    }
    try {
        asio::io_context io;
        auto listed = asio::co_spawn(io, get_agent_list(config_manager, logger), asio::use_future);
        // Handlers run one at a time with the future polled in between, so the loop ends once the
        // list is there, even if the client still has work pending on the context; run() would
        // wait for that too.
        while (listed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            io.run_one();
        }
        // Rethrows what the coroutine threw, so a failed fetch ends in the handler below.
        std::vector<AgentEntry> agent_list = listed.get();
        // A context that ran out of work counts as stopped and would run nothing for the window
        // until it is restarted.
        io.restart();
        AgentEntry current = get_current_agent(config_manager, agent_list);
        auto selected = run_agent_selector(std::move(agent_list), std::move(current), stylesheet, io);
        handle_agent_selection(config_manager, selected, std::cout);
        std::cout.flush();
    } catch (const std::exception& e) {
        log::log_exception(logger, "智能体选择功能发生错误", e);
        std::cerr << "mrn: 错误: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace mrn::app::agent_selector
