#pragma once

// The assistant's first two screens: the choice between connecting to a
// running framework service and deploying a new one, and the connect form
// (URL and token, checked live, stored in the user's configuration).

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/init/deployment_app.h"
#include "core/task_set.h"
#include "tui/tree/screen.h"
#include "tui/widgets/button.h"

namespace mrn::app::init {

// An option of the mode choice: its label is never emphasised, not even
// while it has the focus.
class ModeOptionButton : public tui::Button {
public:
    explicit ModeOptionButton(std::string label);
    // The label wrapped to the width: options are narrow in small windows.
    tui::Lines render_lines(int width) override;
};

class InitializationModeScreen : public tui::ModalScreen {
public:
    explicit InitializationModeScreen(InitContextPtr context);

    void compose() override;
    void on_mount() override;
    bool on_key(const tui::KeyEvent& k) override;

private:
    InitContextPtr context_;
};

class ConnectExistingServiceScreen : public tui::ModalScreen {
public:
    static constexpr std::chrono::milliseconds DEBOUNCE_DELAY{1000};

    explicit ConnectExistingServiceScreen(InitContextPtr context);
    ~ConnectExistingServiceScreen() override;

    void compose() override;
    void on_mount() override;
    void on_unmount() override;
    bool on_key(const tui::KeyEvent& k) override;

    // A change of the URL or the token: the running check is abandoned and,
    // with a URL, a new one starts a second after the last change.
    void on_input_changed();
    void on_connect_pressed();
    // Stores URL, token and the framework backend in the user's file and, as
    // root, in the system-wide template first. Throws when the user's file
    // cannot be written.
    void _save_configuration(const std::string& url, const std::string& token);

    bool is_validated = false;

private:
    [[nodiscard]] std::string field(const std::string& id) const;
    void cancel_check();
    void set_status(const std::string& text, const std::string& style);
    static asio::awaitable<void> _validate_connection(std::shared_ptr<ConnectExistingServiceScreen> self);

    InitContextPtr context_;
    std::unique_ptr<core::TaskSet> tasks_;
    // The pending start of a check, and the running one.
    std::optional<tui::TimerId> timer_;
    std::optional<core::TaskId> task_;
};

}  // namespace mrn::app::init
