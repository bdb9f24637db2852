#pragma once

// `mrn --llm-config`: edit the LLM and embedding settings of the framework
// installed on this machine in the shared model form, save both files and
// restart the two services.

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_set.h"
#include "deploy/llm_system_config.h"
#include "tui/tree/app.h"
#include "tui/tree/screen.h"

namespace mrn::tui {
class Button;
}

namespace mrn::app {
class ModelSettingsForm;
}

namespace mrn::app::llm_config {

// Closes with true after a save, false after "取消" or a failed load.
class LLMConfigScreen : public tui::ModalScreen {
public:
    static constexpr std::chrono::seconds CLOSE_AFTER_LOAD_FAILURE{3};

    LLMConfigScreen();
    ~LLMConfigScreen() override;

    void compose() override;
    void on_mount() override;
    void on_unmount() override;
    bool on_key(const tui::KeyEvent& k) override;

    // Fills the eight inputs from `config`; filling counts as editing.
    void _update_form_values();
    // "保存配置": collect, save, then restart the services and close.
    void _collect_and_save_config();

    [[nodiscard]] ModelSettingsForm& form() { return *form_; }

    deploy::LLMSystemConfig config;

private:
    void load();
    void close_later();
    void set_buttons_enabled(bool enabled);
    static asio::awaitable<void> restart_and_close(std::shared_ptr<LLMConfigScreen> self);

    std::shared_ptr<ModelSettingsForm> form_;
    tui::Button* save_button_ = nullptr;
    std::unique_ptr<core::TaskSet> _background_tasks;
    bool saving_ = false;
};

class LLMConfigApp : public tui::App {
public:
    static constexpr std::string_view TITLE = "Mirrane LLM 配置工具";

    explicit LLMConfigApp(asio::io_context* io = nullptr);
    void on_mount() override;

    std::optional<bool> config_result;
    // ctrl+c ended the run.
    bool interrupted = false;
    // What went wrong restarting the services after the save (the window
    // closes at once, so these are written out after it).
    std::vector<std::string> restart_errors;
};

// The lines after the window: the result line on `out`, restart failures on
// `err`; returns the exit status (1 when a restart failed).
int report_result(const LLMConfigApp& app, std::ostream& out, std::ostream& err);

// The whole tool: prerequisites, the window, the result line; returns the
// exit status.
int llm_config(const std::filesystem::path& stylesheet);

}  // namespace mrn::app::llm_config
