#include "app/init/deployment_app.h"

#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "app/init/mode_screens.h"
#include "app/init/progress_screen.h"
#include "config/manager.h"
#include "deploy/service.h"
#include "log/manager.h"

namespace mrn::app::init {

namespace {

log::Logger& logger() { return log::get_logger("app.init"); }

}  // namespace

std::unique_ptr<deploy::DeploymentService> InitContext::new_service() const {
    return make_service ? make_service() : std::make_unique<deploy::DeploymentService>();
}

bool InitContext::root() const { return is_root ? is_root() : ::geteuid() == 0; }

DeploymentApp::DeploymentApp(InitContextPtr context, asio::io_context* io)
    : tui::App(io), context_(context ? std::move(context) : std::make_shared<const InitContext>()) {
    set_title(std::string(TITLE));
    // ctrl+c leaves the assistant from every screen, as an interrupt would;
    // a running deployment is stopped first, as by its cancel button, so
    // that no installer script outlives the program (one that ignores
    // SIGTERM is killed after the grace).
    bind({"ctrl+c",
          "退出",
          [this] {
              logger().warning("用户中断部署");
              auto* progress = dynamic_cast<DeploymentProgressScreen*>(&screen());
              if (!progress || !progress->interrupt()) {
                  exit(130);
              }
          },
          false,
          true,
          {},
          {}});
}

DeploymentApp::~DeploymentApp() = default;

void DeploymentApp::on_mount() { push_screen(std::make_shared<InitializationModeScreen>(context_)); }

int backend_init(const std::filesystem::path& stylesheet) {
    try {
        logger().info("检查配置文件...");
        config::ConfigManager config_manager;
        if (config_manager.validate_and_update_config()) {
            logger().info("配置文件已更新");
        } else {
            logger().info("配置文件检查完成");
        }
        DeploymentApp app;
        app.load_stylesheet(stylesheet);
        const int result = app.run();
        logger().info("部署结果: %s", std::to_string(result));
        return result != 0 ? result : (app.deployment_failed() ? 1 : 0);
    } catch (const std::runtime_error& e) {
        log::log_exception(logger(), "部署过程中发生错误", e);
        // (Before the window opened, or after it closed: the user reads it here.)
        std::cerr << "mrn: 错误: 部署过程中发生错误: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        log::log_exception(logger(), "未预期的错误", e);
        throw;
    }
}

}  // namespace mrn::app::init
