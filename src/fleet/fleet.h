#pragma once

// Fleet lines ("@PATTERN LINE"): one line on every host an Ansible host
// pattern names, run through `ansible PATTERN -m shell`. This part knows no
// window and no model: it reads the line, builds what Ansible is started
// with (arguments, environment, the vars file that carries the line as
// data, the remote wrapper that enforces the time limit), reads the events
// of the callback plugin (share/ansible/callback_plugins/mrn_fleet.py), and
// sorts the results: the state of each host, the groups of identical
// outputs, the connection failures by kind and the other failures by their
// normalised error. run.h starts and stops the run itself.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::fleet {

// The optional [fleet] section of the configuration.
struct Settings {
    // An inventory for -i; empty: the one Ansible itself would use
    // (ansible.cfg, ANSIBLE_INVENTORY, /etc/ansible/hosts).
    std::string inventory;
    // Hosts at once (-f).
    int forks = 10;
    // Seconds to connect (-T).
    int connect_timeout = 10;
    // Seconds a host may run the line; then the line's processes there end.
    int host_timeout = 300;
};

// "@PATTERN LINE" read: the pattern (its quotes removed: @'~db\d') and the
// line (empty for "@PATTERN" alone, which lists the hosts).
struct FleetLine {
    std::string pattern;
    std::string line;
    bool operator==(const FleetLine&) const = default;
};

// The fleet line `text` is, or nothing when it is none: it must start with
// "@" and a pattern follow at once. A pattern with an unclosed quote is none
// either.
std::optional<FleetLine> parse_line(std::string_view text);

// The exit status of the remote wrapper when the host's time limit passed,
// and the line it writes on standard error then.
inline constexpr int TIME_LIMIT_STATUS = 124;
inline constexpr std::string_view TIME_LIMIT_MARK = "mrn-fleet: time limit reached";

// The POSIX sh wrapper that runs on each host: `sh -c WRAPPER mrn-fleet
// SECONDS LINE`. It runs LINE by /bin/sh as a process group of its own and
// signals that whole group on HUP, INT and TERM (the ssh session hangs up
// on an interrupt) and when SECONDS have passed; then it exits with
// TIME_LIMIT_STATUS and TIME_LIMIT_MARK on standard error.
std::string_view wrapper_script();
// `text` in single quotes for /bin/sh (exact for any bytes but NUL).
std::string shell_quote(std::string_view text);
// The command the shell module runs on each host: the wrapper with the
// limit and the line as its arguments.
std::string remote_command(std::string_view line, int limit_seconds);
// The vars file that carries `command` as data: "mrn_cmd: !unsafe "...""
// with the text JSON-escaped, so that Ansible never templates it.
std::string vars_file_text(std::string_view command);
// The -a of the run: the command from the vars file, its output as it is.
inline constexpr std::string_view MODULE_ARGS = R"({"cmd": "{{ mrn_cmd }}", "strip_empty_ends": false})";

// The arguments of `ansible PATTERN --list-hosts`.
std::vector<std::string> list_hosts_argv(const Settings& settings, std::string_view pattern);
// The arguments of `ansible-inventory --graph`.
std::vector<std::string> graph_argv(const Settings& settings);
// The arguments of the run (`ansible` first).
std::vector<std::string> run_argv(const Settings& settings, std::string_view pattern, std::string_view vars_file);
// `base` ("NAME=value" each) with what a run needs set: the callback
// plugin from `plugin_dir` as the stdout callback writing to descriptor
// `events_fd`, the linear strategy, no colours, whatever the user's
// ansible.cfg says.
std::vector<std::string> run_environment(std::vector<std::string> base, std::string_view plugin_dir, int events_fd);

// The host names of `ansible --list-hosts` output ("  hosts (N):" then one
// name a line).
std::vector<std::string> parse_list_hosts(std::string_view output);
// The tree of `ansible-inventory --graph` cut down to `hosts`: each group
// line stays when a host of `hosts` is under it.
std::string filter_graph(std::string_view graph, const std::vector<std::string>& hosts);

// "web1, web2, web3" with at most `shown` names, then "… 共 N 台".
std::string host_list(const std::vector<std::string>& hosts, size_t shown = 8);

// --- events and results ---------------------------------------------------------

// One line of the callback plugin.
struct Event {
    enum class Kind { start, result, unreachable, stats };
    Kind kind = Kind::start;
    std::string host;
    int rc = 0;
    std::string stdout_text;
    std::string stderr_text;
    std::string message;
    bool failed = false;
    // With stats: the hosts the stats name.
    std::vector<std::string> hosts;
};
// The event in `line`, or nothing for a line that is no event of ours.
std::optional<Event> parse_event(std::string_view line);

enum class State { waiting, running, ok, failed, unreachable, timed_out, cancelled };
// "等待", "运行中", "成功", "失败", "不可达", "超时", "已取消".
std::string_view state_text(State state);
// The style class of a row in that state ("fleet-ok", ...).
std::string_view state_class(State state);

// What went wrong with a connection, read from Ansible's message (or, for
// a sudo, from the line's standard error).
enum class ConnectionFault { none, refused, timed_out, host_key_changed, host_key_unknown, auth_failed, sudo_password };
ConnectionFault classify(State state, std::string_view message, std::string_view stderr_text);
// The plain words for a fault ("连接被拒绝" ...); "" for none.
std::string_view fault_text(ConnectionFault fault);

struct HostResult {
    std::string name;
    State state = State::waiting;
    int rc = 0;
    std::string stdout_text;
    std::string stderr_text;
    // Ansible's message for an unreachable host or a failure without rc.
    std::string message;
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::duration took{};
};

// The hosts of one run and what became of each, in the order of the
// resolved list.
class Board {
public:
    explicit Board(std::vector<std::string> hosts);
    // Takes one event; false when it names no host of the board.
    bool apply(const Event& event, std::chrono::steady_clock::time_point now);
    // Every host that has no result yet becomes `state` (cancelled after an
    // interrupt, failed when Ansible ended without a word for it).
    void finish_rest(State state, std::string_view message);
    [[nodiscard]] const std::vector<HostResult>& hosts() const { return hosts_; }
    // How many hosts are in `state`.
    [[nodiscard]] size_t count(State state) const;
    [[nodiscard]] bool all_done() const;
    // One row: the name padded to `name_width` columns, the state (with
    // seconds while running, the exit code of a failure, the reason of an
    // unreachable host), the first line of the output; at most `columns`
    // wide.
    [[nodiscard]] std::string row(const HostResult& host, std::chrono::steady_clock::time_point now,
                                  size_t columns) const;
    // "共 N 台：成功 a · 失败 b · …" (states with no host left out).
    [[nodiscard]] std::string summary() const;

private:
    std::vector<HostResult> hosts_;
    std::map<std::string, size_t, std::less<>> index_;
    size_t name_width_ = 0;
};

// Hosts whose results are identical (state, exit code, stdout and stderr),
// the largest group first, then in the order of the board.
struct Group {
    std::vector<std::string> hosts;
    const HostResult* example = nullptr;
};
std::vector<Group> group_outputs(const std::vector<HostResult>& hosts);

// The connection failures by kind, in the order of the enum.
std::vector<std::pair<ConnectionFault, std::vector<std::string>>> connection_faults(
    const std::vector<HostResult>& hosts);

// `text` with what differs between hosts of one failure made alike: the
// host names of `names` become <host>, addresses <ip>, times <time>, other
// numbers <n>.
std::string normalise_error(std::string_view text, const std::vector<std::string>& names);

// The failures that are no connection fault, grouped by (state, exit code,
// normalised standard error or message), the largest first.
std::vector<Group> failure_groups(const std::vector<HostResult>& hosts);

// The question for the model about `groups` (one example each, the hosts of
// each); secrets are masked by whoever sends it.
std::string advice_prompt(std::string_view line, const std::vector<Group>& groups);

}  // namespace mrn::fleet
