#include "tool/command_processor.h"

#include "log/manager.h"

namespace mrn::tool {

bool is_command_safe(std::string_view command) {
    for (auto word : BLACKLIST) {
        if (command.find(word) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink,
                                      TerminalRunner on_terminal) {
    log::get_logger("tool.command_processor").debug("开始处理命令: %s", command);
    const LineKind& kind = kind_of(command);
    LineContext context{std::move(command), llm_client, std::move(sink), std::move(on_terminal)};
    co_await kind.run(context);
}

}  // namespace mrn::tool
