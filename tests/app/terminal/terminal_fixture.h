#pragma once

// A terminal application on the headless driver with a temporary home whose
// configuration points at a fake framework or a fake OpenAI service.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/terminal/terminal.h"
#include "backend/base.h"
#include "config/manager.h"
#include "fakes/openai_fake.h"
#include "fakes/varnel_fake.h"
#include "support/temp_home.h"
#include "tui/testing/headless.h"

namespace mrn::app::testing {

// One output line as the tests look at it: "plain", "md" or "progress", and
// its raw text.
using Shown = std::pair<std::string, std::string>;
std::vector<Shown> shown_lines(IntelligentTerminal& app);

// An LLM client that hands out scripted chunks, marked the way the framework
// client marks them (tool status texts plain, the rest Markdown); before each
// chunk it calls `before_chunk(i)`, and with `hang` it waits (cancellably)
// after the last.
class ScriptedClient : public backend::LLMClientBase {
public:
    std::vector<std::string> chunks;
    std::function<void(size_t)> before_chunk;
    bool hang = false;
    int resets = 0;
    int interrupts = 0;
    int closes = 0;

    asio::awaitable<void> get_llm_response(std::string prompt, backend::TextSink sink) override;
    asio::awaitable<void> interrupt() override;
    asio::awaitable<std::vector<std::string>> get_available_models() override;
    void reset_conversation() override { ++resets; }
    asio::awaitable<void> close() override;
};

// A background task that fails with `what`.
asio::awaitable<void> failing_task(std::string what);

struct TerminalConfig {
    std::string backend = "mirrane";
    std::string openai_url;
    std::string mirrane_url;
    std::string default_app;
    std::string openai_key = "k";
    std::string mirrane_key;
};

// The terminal's options for the tests: the program's stylesheet from the
// source tree and, when `client` is set, that client instead of the
// configured one.
IntelligentTerminal::Options test_options(std::shared_ptr<std::shared_ptr<backend::LLMClientBase>> client = {});

class TerminalFixture {
public:
    TerminalFixture() = default;
    // Writes the configuration, starts the application and waits for its
    // start-up check.
    void start(const TerminalConfig& config);
    void start_with_varnel(const std::string& default_app = "");
    // Waits (real time) until nothing runs in the background.
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void submit(const std::string& line);
    // From now on the terminal's client is `client` (the configured one
    // again when null), as after a save of the settings.
    void use_client(std::shared_ptr<backend::LLMClientBase> client);

    test::TempHome home;
    fakes::FakeVarnelServer varnel;
    std::unique_ptr<config::ConfigManager> store;
    std::shared_ptr<std::shared_ptr<backend::LLMClientBase>> client_override =
        std::make_shared<std::shared_ptr<backend::LLMClientBase>>();
    std::unique_ptr<IntelligentTerminal> app;
    std::unique_ptr<tui::HeadlessDriver> driver;
};

}  // namespace mrn::app::testing
