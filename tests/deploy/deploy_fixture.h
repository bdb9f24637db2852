#pragma once

// A deployment test bed: a temporary home and system root, the fake sudo,
// systemctl, dnf and python3 first on PATH, and their state directory.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "deploy/commands.h"
#include "fakes/fake_http_server.h"
#include "support/async_run.h"
#include "support/temp_home.h"

namespace mrn::deploy::testing {

namespace fs = std::filesystem;

// A framework answer: code 200 with `result`.
inline nlohmann::ordered_json ok(const nlohmann::ordered_json& result) {
    return {{"code", 200}, {"message", "ok"}, {"result", result}};
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A framework that is ready and knows the MCP and application calls: one
// service "fs" (installing twice, then ready) and the agents it creates as
// app-1, app-2 ... (`app_codes` answers the creations in turn, 200 after).
void serve_framework(fakes::FakeHttpServer& s, const std::vector<int>& app_codes = {});

// The MCP resources of a light deployment in `dir`: one service "fs" at
// `sse_url` and the agents of `apps` (TOML).
void make_mcp_resources(const fs::path& dir, const std::string& sse_url, const std::string& apps);

// One agent "运维助手" with the service "fs".
inline constexpr const char* kOneApp =
    "[[applications]]\nname = \"运维助手\"\ndescription = \"d\"\nmcpPath = [\"fs\"]\n";

// Waits that return at once, each noted in `waits`.
deploy::SleepFn instant_sleep(std::vector<std::chrono::milliseconds>& waits);

class DeployTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the installer tree (scripts that print coloured lines and exit
    // with the status in FAKE_STATE/exit_<script>, after sleeping for
    // FAKE_STATE/sleep_<script> seconds and ignoring SIGTERM when
    // FAKE_STATE/ignore_term_<script> exists; both templates) below `base`
    // (the system root by default).
    void make_installer(const fs::path& base, bool with_config_template = true);
    // Every call the fake programs recorded, oldest first.
    [[nodiscard]] std::vector<std::string> calls() const;
    void fake(const std::string& name, const std::string& content) const;
    [[nodiscard]] fs::path sys(const std::string& absolute) const { return home.system_root() / absolute.substr(1); }

    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_until_done(io, std::move(task));
    }

    test::TempHome home;
    fs::path state;
    asio::io_context io;

private:
    std::string old_path_;
};

}  // namespace mrn::deploy::testing
