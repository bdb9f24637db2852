#include "tool/command_processor.h"

#include "log/manager.h"

namespace mrn::tool {

asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink,
                                      TerminalRunner on_terminal, ShellSession& shell, Confirmer confirm) {
    log::get_logger("tool.command_processor").debug("开始处理命令: %s", command);
    const std::string text = command;
    const Line view(text, shell);
    const LineKind& kind = kind_of(view);
    LineContext context{std::move(command), llm_client, std::move(sink), std::move(on_terminal), shell, view,
                        std::move(confirm)};
    co_await kind.run(context);
}

asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink,
                                      TerminalRunner on_terminal) {
    ShellSession shell;
    co_await process_command(std::move(command), llm_client, std::move(sink), std::move(on_terminal), shell);
}

}  // namespace mrn::tool
