/*
 * Builds the surroundings in which deployment code runs without touching the real machine. SetUp
 * puts the fake programs first on PATH and points them at a state directory; tests then steer them
 * by writing files there and read back what was called. Other helpers set up a fake framework's
 * HTTP answers, the MCP resource files and an installer tree whose scripts obey the same state
 * files. PATH and FAKE_STATE belong to the whole process, so TearDown has to undo them before
 * another test starts.
 */
#include "deploy_fixture.h"

#include "core/async.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mrn::deploy::testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Script path below the installer root, then the short name used in the state files, such as
// exit_check_env or sleep_check_env.
const char* kScripts[][2] = {
    {"1-check-env/check_env.sh", "check_env"},
    {"2-install-dependency/install_Mirrane.sh", "install_Mirrane"},
    {"3-install-server/init_config.sh", "init_config"},
};

}  // namespace

void serve_framework(fakes::FakeHttpServer& s, const std::vector<int>& app_codes) {
    s.route("GET", "/api/user", [](const auto&) { return fakes::FakeResponse::json(ok({{"user", "u"}})); });
    s.route("GET", "/sse", [](const auto&) { return fakes::FakeResponse::stream({{0ms, ": ping\n\n", {}}}); });
    s.route("POST", "/api/mcp", [](const auto& r) {
        return fakes::FakeResponse::json(ok({{"serviceId", "svc-" + r.json()["name"].template get<std::string>()}}));
    });
    // Registration answers "svc-" plus the service's name, so these two ids serve services called
    // fs and 文件. A service of another name would be registered but find no install or status route
    // here.
    for (const char* id : {"svc-fs", "svc-文件"}) {
        const std::string base = std::string("/api/mcp/") + id;
        s.route("POST", base + "/install", [](const auto&) { return fakes::FakeResponse::json(ok(Json::object())); });
        s.route_sequence("GET", base,
                         {fakes::FakeResponse::json(ok({{"status", "installing"}})),
                          fakes::FakeResponse::json(ok({{"status", "init"}})),
                          fakes::FakeResponse::json(ok({{"status", "ready"}}))});
        s.route("POST", base, [](const auto&) { return fakes::FakeResponse::json(ok(Json::object())); });
    }
    // The handler runs after this function has returned, so it shares ownership of the counter and
    // of a copy of the codes. A reference to app_codes could dangle by then.
    auto created = std::make_shared<int>(0);
    auto codes = std::make_shared<std::vector<int>>(app_codes);
    s.route("POST", "/api/app", [created, codes](const auto&) {
        const int n = (*created)++;
        // The counter also advances on a refused creation. With app_codes {500} the first request
        // gets code 500 and the id app-1, the second finds the list used up and gets 200 with
        // app-2.
        const int code = n < static_cast<int>(codes->size()) ? (*codes)[static_cast<size_t>(n)] : 200;
        return fakes::FakeResponse::json(
            Json{{"code", code}, {"message", "拒绝"}, {"result", {{"appId", "app-" + std::to_string(n + 1)}}}});
    });
    for (const char* id : {"app-1", "app-2"}) {
        s.route("POST", std::string("/api/app/") + id,
                [](const auto&) { return fakes::FakeResponse::json(ok(Json::object())); });
    }
}

void make_mcp_resources(const fs::path& dir, const std::string& sse_url, const std::string& apps) {
    test::write_text(dir / "run.sh", "#!/bin/bash\necho \"run.sh\" >> \"$FAKE_STATE/ran\"\n");
    test::write_text(dir / "service/mcp-fs.service", "[Unit]\n");
    test::write_text(dir / "mcp_config/fs/config.json", Json{{"name", "fs"}, {"config", {{"url", sse_url}}}}.dump());
    test::write_text(dir / "mcp_config/mcp_to_app_config.toml", apps);
}

// The returned function keeps a reference to the vector, which must outlive whatever does the
// waiting. Yielding once per wait still gives other work on the loop a turn, so a polling loop
// can't starve it.
deploy::SleepFn instant_sleep(std::vector<std::chrono::milliseconds>& waits) {
    return [&waits](std::chrono::milliseconds d) -> asio::awaitable<void> {
        waits.push_back(d);
        co_await core::yield_to_loop();
    };
}

void DeployTest::SetUp() {
    state = home.root() / "fake";
    fs::create_directories(state);
    fs::create_directories(home.system_root() / "etc/systemd/system");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(MRN_FAKES_BIN) + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_STATE", state.c_str(), 1);
    fake("python_version", "3.11.2");
    test::write_text(sys("/etc/os-release"), "NAME=\"Kestova\"\nVERSION=\"24.03 LTS\"\n");
}

// Runs while the temporary home still exists, since the members are destroyed later; that is why
// the recorded calls can still be read here.
void DeployTest::TearDown() {
    // A sudo that may ask for a password would stop for good in the
    // background of the user's terminal.
    for (const auto& call : calls()) {
        if (call.rfind("sudo ", 0) == 0) {
            EXPECT_EQ(call.rfind("sudo -n ", 0), 0u) << call;
        }
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_STATE");
}

// The name may contain a directory, as in "status/mcp-slow".
void DeployTest::fake(const std::string& name, const std::string& content) const {
    test::write_text(state / name, content);
}

// Without the config template the tree holds only the env template and the scripts, for tests of
// an installer that lacks it.
void DeployTest::make_installer(const fs::path& base, bool with_config_template) {
    const fs::path root = base / "usr/lib/mirrane/scripts";
    fs::create_directories(root / "deploy");
    fs::create_directories(root / "5-resource");
    test::write_text(root / "5-resource/env", "MODEL_NAME=old\nOPENAI_API_BASE=\nTEMPERATURE = 0.5\n");
    if (with_config_template) {
        test::write_text(root / "5-resource/config.toml",
                         "# 框架配置\n[fastapi]\ndomain = \"x\"\n\n[llm]\n# 模型\nendpoint = \"\"\nmodel = \"\"\n");
    }
    // Order matters in the generated text. The PID is written and the TERM trap set before the
    // sleep, so a test can find and signal a script that is still running. The red line is left
    // without a reset code, which gives the reader of the output an unclosed colour to deal with.
    // With no exit_<name> file, cat fails and the script exits with 0.
    for (const auto& [path, name] : kScripts) {
        const fs::path script = root / path;
        std::ostringstream text;
        text << "#!/bin/bash\n"
             << "echo \"$(basename \"$0\") in $(pwd)\" >> \"$FAKE_STATE/ran\"\n"
             << "echo $$ > \"$FAKE_STATE/pid_" << name
             << "\"\n"
             // The last script starts the framework's services.
             << (std::string(name) == "init_config"
                     ? "mkdir -p \"$FAKE_STATE/units\"; echo active > \"$FAKE_STATE/units/mrn-runtime\"\n"
                     : "")
             // A script that ignores SIGTERM (and so does what it runs).
             << "[ -e \"$FAKE_STATE/ignore_term_" << name << "\" ] && trap '' TERM\n"
             << "printf '\\033[32m" << name << " 开始\\033[0m\\n'\n"
             << "printf '\\033[31m" << name << " 警告\\n'\n"
             << "[ -e \"$FAKE_STATE/sleep_" << name << "\" ] && sleep \"$(cat \"$FAKE_STATE/sleep_" << name << "\")\"\n"
             << "exit \"$(cat \"$FAKE_STATE/exit_" << name << "\" 2>/dev/null || echo 0)\"\n";
        test::write_text(script, text.str());
    }
}

// If no fake program has run yet there is no file to open, the loop ends at once and the result is
// empty.
std::vector<std::string> DeployTest::calls() const {
    std::vector<std::string> lines;
    std::ifstream in(state / "calls");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace mrn::deploy::testing
