#include "terminal_fixture.h"

#include <nlohmann/json.hpp>

#include "backend/varnel/mcp_helpers.h"
#include "core/async.h"

namespace mrn::app::testing {

// Tries the specific line types before OutputLine, so that a line which also derives from it is
// still reported under its own kind.
std::vector<Shown> shown_lines(IntelligentTerminal& app) {
    std::vector<Shown> out;
    for (const auto& child : app.output_container()->children()) {
        if (auto* p = dynamic_cast<ProgressOutputLine*>(child.get())) {
            out.emplace_back("progress", p->get_content());
        } else if (auto* m = dynamic_cast<MarkdownOutputLine*>(child.get())) {
            out.emplace_back("md", m->get_content());
        } else if (auto* o = dynamic_cast<OutputLine*>(child.get())) {
            out.emplace_back("plain", o->get_content());
        } else {
            out.emplace_back("other", "");
        }
    }
    return out;
}

asio::awaitable<void> ScriptedClient::get_llm_response(std::string, backend::TextSink sink) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (before_chunk) {
            before_chunk(i);
        }
        const bool status = backend::varnel::is_mcp_message(chunks[i]);
        backend::StreamChunk chunk{chunks[i], !status, false, status};
        co_await sink(std::move(chunk));
    }
    if (hang) {
        co_await core::sleep_for(std::chrono::hours(1));
    }
}

asio::awaitable<void> ScriptedClient::interrupt() {
    ++interrupts;
    co_return;
}

asio::awaitable<std::vector<std::string>> ScriptedClient::get_available_models() {
    co_return std::vector<std::string>{};
}

asio::awaitable<void> ScriptedClient::close() {
    ++closes;
    co_return;
}

asio::awaitable<void> failing_task(std::string what) {
    // Gives up control once, so the exception comes from a later turn of the loop and not while
    // the task is being started.
    co_await core::yield_to_loop();
    throw std::runtime_error(what);
}

IntelligentTerminal::Options test_options(std::shared_ptr<std::shared_ptr<backend::LLMClientBase>> client) {
    IntelligentTerminal::Options options;
    options.stylesheet = MRN_SOURCE_DIR "/src/app/css/styles.tcss";
    if (client) {
        options.client_factory = [client](const asio::any_io_executor& executor, const config::ConfigManager& cm) {
            // Looks into the cell at call time. A null client inside it falls back to the
            // configured one.
            return *client ? *client : default_client_factory()(executor, cm);
        };
    }
    return options;
}

void TerminalFixture::start(const TerminalConfig& config) {
    nlohmann::ordered_json j = {
        {"backend", config.backend},
        {"openai", {{"base_url", config.openai_url}, {"model", "test-model"}, {"api_key", config.openai_key}}},
        {"mirrane",
         {{"base_url", config.mirrane_url}, {"api_key", config.mirrane_key}, {"default_app", config.default_app}}},
        {"log_level", "DEBUG"},
    };
    test::write_text(home.user_config(), j.dump(4));
    store = std::make_unique<config::ConfigManager>();
    app = std::make_unique<IntelligentTerminal>(*store, test_options(client_override));
    driver = std::make_unique<tui::HeadlessDriver>(*app, tui::Size{100, 30});
    wait_idle();
}

void TerminalFixture::start_with_varnel(const std::string& default_app) {
    TerminalConfig config;
    config.mirrane_url = varnel.base_url();
    config.default_app = default_app;
    start(config);
}

bool TerminalFixture::wait_idle(std::chrono::milliseconds limit) {
    return driver->run_until([this] { return app->idle(); }, limit);
}

void TerminalFixture::submit(const std::string& line) {
    auto* input = app->command_input();
    input->set_value(line);
    app->set_focus(input);
    driver->press("enter");
}

void TerminalFixture::use_client(std::shared_ptr<backend::LLMClientBase> client) {
    *client_override = std::move(client);
    // Makes the app call the factory again, which finds the client assigned above.
    app->refresh_llm_client();
    wait_idle();
}

}  // namespace mrn::app::testing
