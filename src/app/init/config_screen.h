#pragma once

// The deployment form (basic settings, then the LLM and embedding sections
// with their live checks) and the list of a rejected form's errors.

#include <memory>
#include <string>
#include <vector>

#include "app/init/deployment_app.h"
#include "deploy/models.h"
#include "tui/tree/screen.h"

namespace mrn::app {
class ModelSettingsForm;
}

namespace mrn::tui {
class Button;
}

namespace mrn::app::init {

class DeploymentConfigScreen : public tui::ModalScreen {
public:
    explicit DeploymentConfigScreen(InitContextPtr context);
    ~DeploymentConfigScreen() override;

    void compose() override;
    void on_mount() override;
    bool on_key(const tui::KeyEvent& k) override;

    // Shows the record's deployment mode on its button and description.
    void _update_deployment_mode_display();
    // Switches between light and full deployment.
    void toggle_deployment_mode();
    // Collects the whole form into `config`; false (after the notification
    // "配置输入错误: ...") when a number does not parse.
    bool _collect_config();
    // "开始部署": collect, validate, then the error list or the progress
    // screen.
    void start_deployment();

    [[nodiscard]] ModelSettingsForm& form() { return *form_; }

    deploy::DeploymentConfig config;

private:
    [[nodiscard]] std::string field(const std::string& id);
    [[nodiscard]] std::shared_ptr<tui::Widget> basic_page();

    InitContextPtr context_;
    std::shared_ptr<ModelSettingsForm> form_;
    tui::Button* deploy_button_ = nullptr;
};

class ErrorMessageScreen : public tui::ModalScreen {
public:
    ErrorMessageScreen(std::string title, std::vector<std::string> messages);

    void compose() override;
    void on_mount() override;

    std::string title;
    std::vector<std::string> messages;
};

}  // namespace mrn::app::init
