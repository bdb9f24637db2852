// SPDX-License-Identifier: Apache-2.0
// The two endpoint probes against the reference MCP server ("everything",
// pinned in tests/mcp_everything, installed by the README's test command),
// in its event-stream and its streamable-HTTP modes, the latter also with
// JSON answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/async.h"
#include "core/process.h"
#include "deploy/agent.h"
#include "fakes/fake_http_server.h"
#include "support/async_run.h"

namespace mrn::deploy {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kServer =
    MRN_SOURCE_DIR "/tests/mcp_everything/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// The same server behind the SDK's transport in its JSON response mode.
const std::filesystem::path kJsonServer = MRN_SOURCE_DIR "/tests/mcp_everything/json_response_server.mjs";

class EverythingServer {
public:
    EverythingServer(asio::io_context& io, const std::string& mode) : io_(io), port_(fakes::unused_port()) {
        core::ProcessOptions options;
        options.argv = {"env", "PORT=" + std::to_string(port_), "node", kServer.string(), mode};
        if (mode == "json") {
            options.argv = {"env", "PORT=" + std::to_string(port_), "node", kJsonServer.string()};
        }
        options.new_process_group = true;
        child_ = core::ChildProcess::spawn(io.get_executor(), std::move(options));
    }
    ~EverythingServer() {
        child_->kill();
        test::run_until_done(io_,
                             [](core::ChildProcess& c) -> asio::awaitable<void> { co_await c.wait_for(5s); }(*child_));
    }
    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    asio::io_context& io_;
    int port_;
    std::unique_ptr<core::ChildProcess> child_;
};

// The probe's verdict once the server listens (it takes a moment to start).
int probe_when_up(asio::io_context& io, const std::string& url) {
    return test::run_until_done(io, [](std::string target) -> asio::awaitable<int> {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int passed = co_await probe_sse_endpoint(target);
            if (passed != 0) {
                co_return passed;
            }
            co_await core::sleep_for(200ms);
        }
        co_return 0;
    }(url));
}

TEST(ReferenceMcpServer, BothModesPassTheEndpointProbes) {
    ASSERT_TRUE(std::filesystem::exists(kServer)) << "run scripts/test.sh, which installs " << kServer;
    asio::io_context io;
    {
        // Event-stream mode: GET /sse answers 200 with a stream.
        EverythingServer server(io, "sse");
        EXPECT_EQ(probe_when_up(io, server.url("/sse")), 1);
    }
    {
        // Streamable HTTP: GET /mcp without a session is refused, the MCP
        // initialize POST answers with an event.
        EverythingServer server(io, "streamableHttp");
        EXPECT_EQ(probe_when_up(io, server.url("/mcp")), 2);
    }
    {
        // Streamable HTTP answering with JSON (enableJsonResponse): the
        // initialize POST gets application/json and the bare result, which
        // was taken for a failing server.
        EverythingServer server(io, "json");
        EXPECT_EQ(probe_when_up(io, server.url("/mcp")), 2);
    }
}

}  // namespace
}  // namespace mrn::deploy
