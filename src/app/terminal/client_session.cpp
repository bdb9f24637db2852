/*
 * Keeps one backend client, built on demand through an injected factory, in step with the selected
 * agent. make_client() sets the agent and the tool handler on a new client before handing it out,
 * and later selections are passed on to the client that exists. Replacing the client returns the
 * old one to the caller, who can stop and close it with the coroutines at the end. Errors of
 * awaited client operations are captured and logged, while a cancellation is rethrown.
 */
#include "app/terminal/client_session.h"

#include <optional>

#include "backend/factory/factory.h"
#include "backend/varnel/agent_framework.h"
#include "backend/varnel/mcp_handler.h"
#include "config/manager.h"
#include "core/async.h"
#include "core/failure.h"
#include "log/manager.h"

namespace mrn::app {

namespace {

// Awaits one operation on a client, logging `done` after it and `failed`
// with the error if it fails; only a cancellation is passed on.
asio::awaitable<void> await_logged(log::Logger& logger, asio::awaitable<void> operation, const char* done,
                                   const char* failed) {
    // Capturing turns an exception into a value, so that a cancellation can be told from an
    // ordinary failure: the first is rethrown, the second ends in the log and the caller goes on.
    auto outcome = co_await core::capture(std::move(operation));
    outcome.rethrow_if_cancelled();
    if (outcome.ok()) {
        logger.info("%s", done);
    } else {
        log::log_exception(logger, failed, outcome.error);
    }
}

}  // namespace

ClientFactory default_client_factory() {
    return [](const asio::any_io_executor& executor, const config::ConfigManager& config) {
        return std::shared_ptr<backend::LLMClientBase>(backend::BackendFactory::create_client(executor, config));
    };
}

// current_agent_ is initialised by a method that reads config_manager_, so config_manager_ must
// stay declared before it in the class.
ClientSession::ClientSession(asio::any_io_executor executor, config::ConfigManager& config_manager,
                             ClientFactory factory, log::Logger& logger)
    : executor_(std::move(executor)),
      config_manager_(config_manager),
      factory_(std::move(factory)),
      logger_(logger),
      current_agent_(_get_initial_agent()) {}

// A null from the factory is returned as it is, without setup. The handler is made anew for each
// client because it is built for that client's own framework object.
std::shared_ptr<backend::LLMClientBase> ClientSession::make_client() {
    auto client = factory_(executor_, config_manager_);
    if (auto* framework = client ? client->agent_framework() : nullptr) {
        if (!current_agent_.first.empty()) {
            framework->set_current_agent(current_agent_.first);
        }
        if (handler_factory_) {
            framework->set_mcp_handler(handler_factory_(*framework));
        }
    }
    return client;
}

std::shared_ptr<backend::LLMClientBase> ClientSession::get_llm_client() {
    // A null client is not remembered as a result: the next call asks the factory again.
    if (!_llm_client) {
        _llm_client = make_client();
    }
    return _llm_client;
}

std::shared_ptr<backend::LLMClientBase> ClientSession::replace_client() {
    auto old = std::move(_llm_client);
    _llm_client = make_client();
    // Counted only after the new client is made, so a factory that throws leaves the generation
    // unchanged.
    ++generation_;
    return old;
}

void ClientSession::on_agent_selected(const AgentEntry& entry) {
    current_agent_ = entry;
    // Looks at the member instead of calling get_llm_client(), so that choosing an agent does not
    // create a client; one made later takes the agent from current_agent_.
    if (auto* framework = _llm_client ? _llm_client->agent_framework() : nullptr) {
        framework->set_current_agent(entry.first);
    }
}

AgentEntry ClientSession::_get_initial_agent() const {
    const std::string& id = config_manager_.get_default_app();
    if (!id.empty()) {
        return {id, id};
    }
    return dialogs::default_agent_entry();
}

asio::awaitable<void> ClientSession::_update_agent_name_from_list() {
    // This shared pointer keeps the client alive across the await below, even if replace_client()
    // runs meanwhile.
    auto client = get_llm_client();
    backend::AgentFramework* framework = client->agent_framework();
    if (!framework) {
        co_return;
    }
    // Copied before the await, since another agent may be selected while the list is loading; the
    // comparison after it then drops the outdated answer.
    const std::string id = current_agent_.first;
    auto fetched = co_await core::capture(framework->fetch_available_agents());
    fetched.rethrow_if_cancelled();
    // A fetch fails either by throwing or by returning no list; only the first has an error to
    // describe.
    if (!fetched.ok() || !*fetched.value) {
        // A list that could not be fetched says nothing about the agent.
        logger_.warning("无法更新智能体名称: %s",
                        fetched.ok() ? std::string("获取智能体列表失败") : core::describe(fetched.error));
        co_return;
    }
    if (current_agent_.first != id) {
        co_return;  // chosen anew meanwhile
    }
    for (const auto& agent : **fetched.value) {
        if (agent.app_id == id) {
            current_agent_ = {agent.app_id, agent.name};
            framework->set_current_agent(agent.app_id);
            co_return;
        }
    }
    logger_.warning("配置的默认智能体 '%s' 不存在，回退到智能问答并清理配置", id);
    current_agent_ = dialogs::default_agent_entry();
    framework->set_current_agent("");
    // The session has already fallen back at this point, so a failure to store the change is only
    // logged.
    try {
        config_manager_.set_default_app("");
    } catch (const std::exception& e) {
        logger_.warning("无法更新智能体名称: %s", e.what());
    }
}

asio::awaitable<std::vector<AgentEntry>> ClientSession::agent_entries() {
    // Added before anything can fail, so a client without a framework still gives the dialog one
    // entry.
    std::vector<AgentEntry> list{dialogs::default_agent_entry()};
    auto client = get_llm_client();
    backend::AgentFramework* framework = client->agent_framework();
    if (!framework) {
        co_return list;
    }
    auto fetched = co_await core::capture(framework->fetch_available_agents());
    fetched.rethrow_if_cancelled();
    if (fetched.ok() && *fetched.value) {
        for (const auto& agent : **fetched.value) {
            list.emplace_back(agent.app_id, agent.name);
        }
    } else {
        logger_.warning("获取智能体列表失败，使用默认选项: %s",
                        fetched.ok() ? std::string("无法获取智能体列表") : core::describe(fetched.error));
    }
    co_return list;
}

// `client` is taken by value: the coroutine frame keeps it alive until the operation ends, even
// when the session has already replaced it.
asio::awaitable<void> ClientSession::_interrupt_llm_client(std::shared_ptr<backend::LLMClientBase> client) {
    auto operation = client->interrupt();
    co_await await_logged(logger_, std::move(operation), "LLM 客户端中断完成", "中断 LLM 客户端时出错");
}

// Does not touch _llm_client: if the current client is closed here, get_llm_client() goes on
// returning it until replace_client() runs.
asio::awaitable<void> ClientSession::_cleanup_llm_client(std::shared_ptr<backend::LLMClientBase> client) {
    auto operation = client->close();
    co_await await_logged(logger_, std::move(operation), "LLM 客户端已安全关闭", "关闭 LLM 客户端时出错");
}

}  // namespace mrn::app
