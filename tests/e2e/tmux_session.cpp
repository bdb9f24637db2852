/*
 * Drives the mrn binary inside a tmux server of its own: keys go in through send-keys and the
 * drawn screen comes back through capture-pane. Public calls turn into short tmux client runs made
 * by the private tmux() helper, and the link between those runs is the socket name fixed in the
 * constructor. The program answers at its own pace, so callers alternate input with waits, which
 * poll the screen through eventually().
 */
#include "tmux_session.h"

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run_process.h"

namespace mrn::test {

namespace {
std::atomic<int> session_counter{0};
}

TmuxSession::TmuxSession(const TempHome& home, int width, int height, const std::string& args, const std::string& env) {
    // The process id keeps parallel test processes apart and the counter the sessions within one:
    // process 4321 gets mrn-e2e-4321-0, then mrn-e2e-4321-1.
    socket_ = "mrn-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(session_counter++);
    // After mrn ends, stty's output is split to one word a line and grep -x keeps whole-line
    // matches, so a disabled "-icanon" is dropped and a restored terminal prints "MODES: icanon
    // echo". The final sleep keeps the pane open, so that its last screen can still be captured.
    const std::string command = "env HOME=" + home.home().string() +
                                " MRN_TEST_SYSTEM_ROOT=" + home.system_root().string() + " " + env +
                                " " MRN_BINARY " " + args +
                                "; echo MRN_EXIT=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e echo"
                                " | tr '\\n' ' ' | sed 's/^/MODES: /'; echo; sleep 600";
    tmux({"new-session", "-d", "-s", "e2e", "-x", std::to_string(width), "-y", std::to_string(height), command});
}

TmuxSession::~TmuxSession() {
    try {
        tmux({"kill-server"});
    } catch (...) {}
}

std::vector<std::string> TmuxSession::tmux(std::vector<std::string> args) const {
    std::vector<std::string> argv{MRN_TMUX, "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv);
    if (result.exit_code != 0 && args.front() != "kill-server") {
        throw std::runtime_error("tmux " + args.front() + " failed: " + result.err);
    }
    return {result.out};
}

std::string TmuxSession::screen() const { return tmux({"capture-pane", "-p", "-t", "e2e"}).front(); }

std::string TmuxSession::modes() const {
    std::string out = tmux({"display-message", "-p", "-t", "e2e",
                            "alt=#{alternate_on} cursor=#{cursor_flag} "
                            "mouse=#{mouse_any_flag}/#{mouse_button_flag}/#{mouse_standard_flag}/#{mouse_sgr_flag}"})
                          .front();
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string TmuxSession::screen_modes() const {
    std::string out = tmux({"display-message", "-p", "-t", "e2e",
                            "insert=#{insert_flag} origin=#{origin_flag} "
                            "region=#{scroll_region_upper}-#{scroll_region_lower} wrap=#{wrap_flag}"})
                          .front();
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

bool TmuxSession::wait_for(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) const {
    return eventually([&] { return pred(screen()); }, limit);
}

bool TmuxSession::wait_text(const std::string& needle, std::chrono::milliseconds limit) const {
    return wait_for([&](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
}

void TmuxSession::pipe_output(const std::string& file) const {
    tmux({"pipe-pane", "-o", "-t", "e2e", "cat >> '" + file + "'"});
}

void TmuxSession::resize(int width, int height) const {
    tmux({"resize-window", "-t", "e2e", "-x", std::to_string(width), "-y", std::to_string(height)});
}

void TmuxSession::keys(const std::vector<std::string>& names) const {
    for (const auto& k : names) {
        tmux({"send-keys", "-t", "e2e", k});
        // Separate reads, so that Escape is never merged with a later key.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
}

int TmuxSession::mrn_pid() const {
    const std::string shell = tmux({"list-panes", "-t", "e2e", "-F", "#{pane_pid}"}).front();
    const int pid = std::stoi(shell);
    std::istringstream children(
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    // The first of the shell's children is taken, and an empty list leaves -1. Call this while mrn
    // runs, as later commands of the chain are children too.
    int child = -1;
    children >> child;
    return child;
}

void TmuxSession::submit_accepted(const std::string& line) const {
    type(line);
    // The text is typed once and just Enter repeats, up to ten times with three seconds each.
    // Running out of tries is not reported, so the caller checks the screen.
    for (int attempt = 0; attempt < 10; ++attempt) {
        keys({"Enter"});
        if (wait_text("> " + line, std::chrono::seconds(3))) {
            return;
        }
    }
}

void TmuxSession::type(const std::string& text) const {
    // -l sends characters instead of key names, and -- lets text such as "-v2" pass without being
    // read as an option.
    tmux({"send-keys", "-t", "e2e", "-l", "--", text});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

void TmuxSession::submit(const std::string& line) const {
    type(line);
    keys({"Enter"});
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate runs before the clock is checked, so even a zero limit tests it once.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int row_of(const std::string& screen, const std::string& needle) {
    std::istringstream in(screen);
    std::string line;
    for (int row = 0; std::getline(in, line); ++row) {
        if (line.find(needle) != std::string::npos) {
            return row;
        }
    }
    return -1;
}

}  // namespace mrn::test
