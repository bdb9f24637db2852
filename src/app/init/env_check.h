#pragma once

// The check before a deployment: the operating system and password-less
// sudo. Only when both pass can the user go on to the deployment form.

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "app/init/deployment_app.h"
#include "core/task_set.h"
#include "tui/tree/screen.h"

namespace mrn::app::init {

class EnvironmentCheckScreen : public tui::ModalScreen {
public:
    explicit EnvironmentCheckScreen(InitContextPtr context);
    ~EnvironmentCheckScreen() override;

    void compose() override;
    void on_mount() override;
    void on_unmount() override;
    bool on_key(const tui::KeyEvent& k) override;

    std::unique_ptr<deploy::DeploymentService> service;
    // "os" and "sudo".
    std::map<std::string, bool> check_results;
    // Both checks have ended (whatever their verdict).
    bool checks_done = false;

private:
    void show_result(const std::string& which, bool ok, const std::string& description);
    static asio::awaitable<void> run_checks(std::shared_ptr<EnvironmentCheckScreen> self);

    InitContextPtr context_;
    std::unique_ptr<core::TaskSet> tasks_;
};

}  // namespace mrn::app::init
