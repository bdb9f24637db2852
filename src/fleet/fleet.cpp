#include "fleet/fleet.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include "core/text.h"

namespace mrn::fleet {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Display columns of UTF-8 `text`: two for the wide characters of CJK
// scripts, one for the rest.
size_t columns_of(std::string_view text) {
    size_t cols = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t len = std::max<size_t>(1, core::utf8_char_length(text, i));
        const auto lead = static_cast<unsigned char>(text[i]);
        cols += (len >= 3 && lead >= 0xE1) ? 2 : 1;
        i += len;
    }
    return cols;
}

// The longest prefix of `text` that fits `columns`, with "…" when cut.
std::string fit(std::string_view text, size_t columns) {
    if (columns_of(text) <= columns) {
        return std::string(text);
    }
    std::string out;
    size_t cols = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t len = std::max<size_t>(1, core::utf8_char_length(text, i));
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t w = (len >= 3 && lead >= 0xE1) ? 2 : 1;
        if (cols + w + 1 > columns) {
            break;
        }
        out.append(text.substr(i, len));
        cols += w;
        i += len;
    }
    return out + "…";
}

std::string pad(std::string_view text, size_t columns) {
    std::string out(text);
    for (size_t c = columns_of(text); c < columns; ++c) {
        out += ' ';
    }
    return out;
}

// The first line of `text` that is not blank, printable.
std::string first_line(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string line = core::drop_controls(core::strip_terminal_sequences(text.substr(pos, end - pos)));
        if (!core::strip(line).empty()) {
            return std::string(core::strip(line));
        }
        pos = end + 1;
    }
    return {};
}

}  // namespace

std::optional<FleetLine> parse_line(std::string_view text) {
    text = core::strip(text);
    if (text.size() < 2 || text.front() != '@') {
        return std::nullopt;
    }
    std::string pattern;
    size_t i = 1;
    // Quotes as the shell reads them, for a pattern such as @'~db\d'.
    while (i < text.size() && !is_blank(text[i])) {
        const char c = text[i];
        if (c == '\'' || c == '"') {
            const size_t close = text.find(c, i + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            pattern.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            pattern += c;
            ++i;
        }
    }
    if (pattern.empty()) {
        return std::nullopt;
    }
    while (i < text.size() && is_blank(text[i])) {
        ++i;
    }
    return FleetLine{std::move(pattern), std::string(text.substr(i))};
}

std::string_view wrapper_script() {
    // $1: the limit in seconds, $2: the line. The line runs as a process
    // group (a session) of its own, so that the whole of it can be
    // signalled; the wrapper stays in the group of the ssh session and so
    // gets its hang-up. Where setsid is missing, job control (set -m) gives
    // the group where the shell allows it. The timer may be ended before
    // its trap is set: the shell's word on that ("Terminated") is dropped.
    static constexpr std::string_view script = R"(lim=$1
line=$2
if command -v setsid >/dev/null 2>&1; then
    setsid /bin/sh -c "$line" </dev/null &
else
    set -m 2>/dev/null
    /bin/sh -c "$line" </dev/null &
fi
pid=$!
stop() {
    kill -TERM -"$pid" 2>/dev/null
    n=0
    while kill -0 -"$pid" 2>/dev/null && [ "$n" -lt 30 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    kill -KILL -"$pid" 2>/dev/null
}
(
    trap 'kill "$s" 2>/dev/null; exit 0' TERM
    sleep "$lim" &
    s=$!
    wait "$s"
    trap '' TERM
    stop
    exit 124
) </dev/null >/dev/null 2>&1 &
t=$!
end() {
    trap '' HUP INT TERM
    stop
    kill -TERM "$t" 2>/dev/null
    exit "$1"
}
trap 'end 129' HUP
trap 'end 130' INT
trap 'end 143' TERM
wait "$pid"
rc=$?
kill -TERM "$t" 2>/dev/null
wait "$t" 2>/dev/null
trc=$?
kill -TERM -"$pid" 2>/dev/null
if [ "$trc" -eq 124 ]; then
    echo "mrn-fleet: time limit reached" >&2
    exit 124
fi
exit "$rc"
)";
    return script;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string remote_command(std::string_view line, int limit_seconds) {
    return "/bin/sh -c " + shell_quote(wrapper_script()) + " mrn-fleet " + std::to_string(std::max(1, limit_seconds)) +
           " " + shell_quote(line);
}

std::string vars_file_text(std::string_view command) {
    // A YAML double-quoted scalar: JSON's escapes, and every character
    // outside printable ASCII as \uXXXX or \UXXXXXXXX (YAML reads no
    // surrogate pairs, and takes some characters JSON leaves as they are
    // for line breaks).
    std::string out = "mrn_cmd: !unsafe \"";
    char buf[16];
    for (size_t i = 0; i < command.size();) {
        const auto c = static_cast<unsigned char>(command[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
            ++i;
        } else {
            const size_t len = core::utf8_char_length(command, i);
            uint32_t cp = 0xFFFD;
            if (len >= 2 && len <= 4) {
                cp = c & (0xFF >> (len + 1));
                for (size_t k = 1; k < len; ++k) {
                    cp = (cp << 6) | (static_cast<unsigned char>(command[i + k]) & 0x3F);
                }
            }
            if (cp > 0xFFFF) {
                std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
            }
            out += buf;
            i += std::max<size_t>(1, len);
        }
    }
    return out + "\"\n";
}

namespace {

void add_inventory(std::vector<std::string>& argv, const Settings& settings) {
    if (!settings.inventory.empty()) {
        argv.emplace_back("-i");
        argv.push_back(settings.inventory);
    }
}

}  // namespace

std::vector<std::string> list_hosts_argv(const Settings& settings, std::string_view pattern) {
    std::vector<std::string> argv{"ansible"};
    add_inventory(argv, settings);
    argv.emplace_back("--list-hosts");
    argv.emplace_back("--");
    argv.emplace_back(pattern);
    return argv;
}

std::vector<std::string> graph_argv(const Settings& settings) {
    std::vector<std::string> argv{"ansible-inventory"};
    add_inventory(argv, settings);
    argv.emplace_back("--graph");
    return argv;
}

std::vector<std::string> run_argv(const Settings& settings, std::string_view pattern, std::string_view vars_file) {
    std::vector<std::string> argv{"ansible"};
    add_inventory(argv, settings);
    argv.insert(argv.end(), {"-m", "shell", "-f", std::to_string(std::max(1, settings.forks)), "-T",
                             std::to_string(std::max(1, settings.connect_timeout)), "-e", "@" + std::string(vars_file),
                             "-a", std::string(MODULE_ARGS), "--", std::string(pattern)});
    return argv;
}

std::vector<std::string> run_environment(std::vector<std::string> base, std::string_view plugin_dir, int events_fd) {
    const std::vector<std::pair<std::string, std::string>> set{
        {"ANSIBLE_CALLBACK_PLUGINS", std::string(plugin_dir)},
        {"ANSIBLE_STDOUT_CALLBACK", "mrn_fleet"},
        {"ANSIBLE_LOAD_CALLBACK_PLUGINS", "1"},
        {"ANSIBLE_STRATEGY", "linear"},
        {"ANSIBLE_NOCOLOR", "1"},
        {"ANSIBLE_FORCE_COLOR", "0"},
        {"ANSIBLE_RETRY_FILES_ENABLED", "0"},
        {"MRN_FLEET_EVENTS_FD", std::to_string(events_fd)},
    };
    std::erase_if(base, [&](const std::string& entry) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        return std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
    });
    for (const auto& [name, value] : set) {
        base.push_back(name + "=" + value);
    }
    return base;
}

std::vector<std::string> parse_list_hosts(std::string_view output) {
    std::vector<std::string> hosts;
    bool in_list = false;
    size_t pos = 0;
    while (pos <= output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string_view raw = output.substr(pos, end - pos);
        const std::string_view line = core::strip(raw);
        pos = end + 1;
        if (line.starts_with("hosts (") && line.ends_with("):")) {
            in_list = true;
            continue;
        }
        if (in_list && !line.empty() && (raw.starts_with("    ") || raw.starts_with("\t"))) {
            hosts.emplace_back(line);
        }
    }
    return hosts;
}

std::string filter_graph(std::string_view graph, const std::vector<std::string>& hosts) {
    const std::set<std::string, std::less<>> wanted(hosts.begin(), hosts.end());
    struct Row {
        size_t depth;
        std::string text;
        bool group;
        bool keep = false;
    };
    std::vector<Row> rows;
    size_t pos = 0;
    while (pos < graph.size()) {
        size_t end = graph.find('\n', pos);
        if (end == std::string_view::npos) {
            end = graph.size();
        }
        const std::string_view line = core::rstrip(graph.substr(pos, end - pos));
        pos = end + 1;
        const size_t name_at = line.find_first_not_of(" |-");
        if (name_at == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(name_at);
        const bool group = name.starts_with("@");
        rows.push_back({name_at, std::string(line), group, !group && wanted.contains(name)});
    }
    // A group stays when a kept row follows it deeper down before the next
    // row at its own depth or above.
    for (size_t i = rows.size(); i-- > 0;) {
        if (!rows[i].group) {
            continue;
        }
        for (size_t j = i + 1; j < rows.size() && rows[j].depth > rows[i].depth; ++j) {
            if (rows[j].keep) {
                rows[i].keep = true;
                break;
            }
        }
    }
    std::string out;
    for (const Row& row : rows) {
        if (row.keep) {
            out += row.text + "\n";
        }
    }
    return out;
}

std::string host_list(const std::vector<std::string>& hosts, size_t shown) {
    std::string out;
    for (size_t i = 0; i < hosts.size() && i < shown; ++i) {
        out += (i ? ", " : "") + hosts[i];
    }
    if (hosts.size() > shown) {
        out += ", … 共 " + std::to_string(hosts.size()) + " 台";
    }
    return out;
}

std::optional<Event> parse_event(std::string_view line) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || !json.contains("event") || !json["event"].is_string()) {
        return std::nullopt;
    }
    auto text = [&](const char* key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Event event;
    const std::string kind = json["event"].get<std::string>();
    if (kind == "start") {
        event.kind = Event::Kind::start;
    } else if (kind == "result") {
        event.kind = Event::Kind::result;
    } else if (kind == "unreachable") {
        event.kind = Event::Kind::unreachable;
    } else if (kind == "stats") {
        event.kind = Event::Kind::stats;
        if (json.contains("hosts") && json["hosts"].is_object()) {
            for (const auto& [name, value] : json["hosts"].items()) {
                event.hosts.push_back(name);
            }
        }
        return event;
    } else {
        return std::nullopt;
    }
    event.host = text("host");
    if (event.host.empty()) {
        return std::nullopt;
    }
    event.stdout_text = text("stdout");
    event.stderr_text = text("stderr");
    event.message = text("msg");
    if (const auto it = json.find("rc"); it != json.end() && it->is_number_integer()) {
        event.rc = it->get<int>();
    }
    if (const auto it = json.find("failed"); it != json.end() && it->is_boolean()) {
        event.failed = it->get<bool>();
    }
    return event;
}

std::string_view state_text(State state) {
    switch (state) {
        case State::waiting:
            return "等待";
        case State::running:
            return "运行中";
        case State::ok:
            return "成功";
        case State::failed:
            return "失败";
        case State::unreachable:
            return "不可达";
        case State::timed_out:
            return "超时";
        case State::cancelled:
            return "已取消";
    }
    return "";
}

std::string_view state_class(State state) {
    switch (state) {
        case State::waiting:
            return "fleet-waiting";
        case State::running:
            return "fleet-running";
        case State::ok:
            return "fleet-ok";
        case State::failed:
            return "fleet-failed";
        case State::unreachable:
            return "fleet-unreachable";
        case State::timed_out:
            return "fleet-timeout";
        case State::cancelled:
            return "fleet-cancelled";
    }
    return "";
}

ConnectionFault classify(State state, std::string_view message, std::string_view stderr_text) {
    auto has = [](std::string_view text, std::string_view word) {
        return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               }) != text.end();
    };
    if (state == State::unreachable || (state == State::failed && !message.empty() && stderr_text.empty())) {
        if (has(message, "REMOTE HOST IDENTIFICATION HAS CHANGED") || has(message, "host key for") ||
            has(message, "has changed and you have requested strict")) {
            return ConnectionFault::host_key_changed;
        }
        if (has(message, "No ED25519 host key is known") || has(message, "host key is known") ||
            has(message, "Host key verification failed") || has(message, "authenticity of host")) {
            return ConnectionFault::host_key_unknown;
        }
        if (has(message, "Permission denied") || has(message, "Too many authentication failures")) {
            return ConnectionFault::auth_failed;
        }
        if (has(message, "Connection refused")) {
            return ConnectionFault::refused;
        }
        if (has(message, "timed out") || has(message, "Connection timed out") || has(message, "No route to host")) {
            return ConnectionFault::timed_out;
        }
    }
    if (state == State::failed &&
        (has(stderr_text, "sudo: a password is required") || has(stderr_text, "sudo: a terminal is required") ||
         has(stderr_text, "no tty present and no askpass") || has(message, "Missing sudo password"))) {
        return ConnectionFault::sudo_password;
    }
    return ConnectionFault::none;
}

std::string_view fault_text(ConnectionFault fault) {
    switch (fault) {
        case ConnectionFault::none:
            return "";
        case ConnectionFault::refused:
            return "连接被拒绝（ssh 端口上没有服务在监听）";
        case ConnectionFault::timed_out:
            return "连接超时（主机没有应答）";
        case ConnectionFault::host_key_changed:
            return "主机密钥已改变（与 known_hosts 中记录的不同）";
        case ConnectionFault::host_key_unknown:
            return "主机密钥未知（known_hosts 中没有这台主机）";
        case ConnectionFault::auth_failed:
            return "认证失败（密钥或用户不被接受）";
        case ConnectionFault::sudo_password:
            return "sudo 需要密码";
    }
    return "";
}

namespace {

// A few words for an unreachable host's row.
std::string short_reason(const HostResult& host) {
    const ConnectionFault fault = classify(host.state, host.message, host.stderr_text);
    switch (fault) {
        case ConnectionFault::refused:
            return "连接被拒绝";
        case ConnectionFault::timed_out:
            return "连接超时";
        case ConnectionFault::host_key_changed:
            return "主机密钥已改变";
        case ConnectionFault::host_key_unknown:
            return "主机密钥未知";
        case ConnectionFault::auth_failed:
            return "认证失败";
        default:
            break;
    }
    std::string msg = first_line(host.message);
    const std::string_view prefix = "Failed to connect to the host via ssh: ";
    if (msg.starts_with(prefix)) {
        msg.erase(0, prefix.size());
    }
    return msg;
}

}  // namespace

Board::Board(std::vector<std::string> hosts) {
    for (auto& name : hosts) {
        if (index_.contains(name)) {
            continue;
        }
        name_width_ = std::max(name_width_, columns_of(name));
        index_.emplace(name, hosts_.size());
        HostResult result;
        result.name = std::move(name);
        hosts_.push_back(std::move(result));
    }
}

bool Board::apply(const Event& event, std::chrono::steady_clock::time_point now) {
    if (event.kind == Event::Kind::stats) {
        return true;
    }
    const auto it = index_.find(event.host);
    if (it == index_.end()) {
        return false;
    }
    HostResult& host = hosts_[it->second];
    switch (event.kind) {
        case Event::Kind::start:
            if (host.state == State::waiting) {
                host.state = State::running;
                host.started = now;
            }
            break;
        case Event::Kind::result:
            host.rc = event.rc;
            host.stdout_text = event.stdout_text;
            host.stderr_text = event.stderr_text;
            host.message = event.message;
            if (event.rc == TIME_LIMIT_STATUS && event.stderr_text.find(TIME_LIMIT_MARK) != std::string::npos) {
                host.state = State::timed_out;
            } else if (event.failed || event.rc != 0) {
                host.state = State::failed;
            } else {
                host.state = State::ok;
            }
            host.took = host.started == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::duration{}
                                                                                : now - host.started;
            break;
        case Event::Kind::unreachable:
            host.state = State::unreachable;
            host.message = event.message;
            host.took = now - host.started;
            break;
        case Event::Kind::stats:
            break;
    }
    return true;
}

void Board::finish_rest(State state, std::string_view message) {
    for (HostResult& host : hosts_) {
        if (host.state == State::waiting || host.state == State::running) {
            host.state = state;
            host.message = message;
        }
    }
}

size_t Board::count(State state) const {
    return static_cast<size_t>(
        std::count_if(hosts_.begin(), hosts_.end(), [state](const HostResult& h) { return h.state == state; }));
}

bool Board::all_done() const { return count(State::waiting) + count(State::running) == 0; }

std::string Board::row(const HostResult& host, std::chrono::steady_clock::time_point now, size_t columns) const {
    std::string state(state_text(host.state));
    std::string detail;
    switch (host.state) {
        case State::running: {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - host.started).count();
            state += " " + std::to_string(std::max<long long>(0, secs)) + "s";
            break;
        }
        case State::ok:
            detail = first_line(host.stdout_text);
            if (detail.empty()) {
                detail = first_line(host.stderr_text);
            }
            break;
        case State::failed:
            // (A host Ansible gave no result for has no exit code.)
            if (host.rc != 0) {
                state += "（" + std::to_string(host.rc) + "）";
            }
            detail = first_line(host.stderr_text);
            if (detail.empty()) {
                detail = first_line(host.stdout_text);
            }
            if (detail.empty()) {
                detail = first_line(host.message);
            }
            break;
        case State::unreachable:
            detail = short_reason(host);
            break;
        case State::cancelled:
            state = host.message.empty() ? state : host.message;
            break;
        default:
            break;
    }
    std::string text = pad(host.name, std::min<size_t>(name_width_, 24)) + "  ";
    text += detail.empty() ? state : pad(state, 10) + "  " + detail;
    return fit(text, std::max<size_t>(columns, 20));
}

std::string Board::summary() const {
    std::string out = "共 " + std::to_string(hosts_.size()) + " 台：";
    bool first = true;
    for (State state : {State::ok, State::failed, State::unreachable, State::timed_out, State::cancelled,
                        State::running, State::waiting}) {
        const size_t n = count(state);
        if (n == 0) {
            continue;
        }
        out += (first ? "" : " · ") + std::string(state_text(state)) + " " + std::to_string(n);
        first = false;
    }
    return out;
}

std::vector<Group> group_outputs(const std::vector<HostResult>& hosts) {
    std::vector<Group> groups;
    for (const HostResult& host : hosts) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            const HostResult& e = *g.example;
            return e.state == host.state && e.rc == host.rc && e.stdout_text == host.stdout_text &&
                   e.stderr_text == host.stderr_text && e.message == host.message;
        });
        if (it == groups.end()) {
            groups.push_back({{host.name}, &host});
        } else {
            it->hosts.push_back(host.name);
        }
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.hosts.size() > b.hosts.size(); });
    return groups;
}

std::vector<std::pair<ConnectionFault, std::vector<std::string>>> connection_faults(
    const std::vector<HostResult>& hosts) {
    std::map<ConnectionFault, std::vector<std::string>> by_kind;
    for (const HostResult& host : hosts) {
        const ConnectionFault fault = classify(host.state, host.message, host.stderr_text);
        if (fault != ConnectionFault::none) {
            by_kind[fault].push_back(host.name);
        }
    }
    return {by_kind.begin(), by_kind.end()};
}

std::string normalise_error(std::string_view text, const std::vector<std::string>& names) {
    std::string out(text);
    // The longest names first, so that web10 is not read as web1 and "0".
    std::vector<std::string> sorted(names);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& name : sorted) {
        if (name.empty()) {
            continue;
        }
        for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 6)) {
            out.replace(at, name.size(), "<host>");
        }
    }
    static const std::regex ip(R"(\b\d{1,3}(\.\d{1,3}){3}(:\d+)?\b)");
    static const std::regex time(R"(\b\d{1,4}[-/:]\d{1,2}[-/:]\d{1,4}([ T]\d{1,2}:\d{2}(:\d{2})?(\.\d+)?)?\b)");
    static const std::regex number(R"(\d+(\.\d+)?)");
    out = std::regex_replace(out, ip, "<ip>");
    out = std::regex_replace(out, time, "<time>");
    out = std::regex_replace(out, number, "<n>");
    return out;
}

std::vector<Group> failure_groups(const std::vector<HostResult>& hosts) {
    std::vector<std::string> names;
    for (const HostResult& host : hosts) {
        names.push_back(host.name);
    }
    struct Keyed {
        std::string key;
        Group group;
    };
    std::vector<Keyed> groups;
    for (const HostResult& host : hosts) {
        if (host.state != State::failed && host.state != State::timed_out && host.state != State::unreachable) {
            continue;
        }
        if (classify(host.state, host.message, host.stderr_text) != ConnectionFault::none) {
            continue;
        }
        const std::string& error = host.stderr_text.empty() ? host.message : host.stderr_text;
        const std::string key = std::to_string(static_cast<int>(host.state)) + "\n" + std::to_string(host.rc) + "\n" +
                                normalise_error(error, names);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Keyed& k) { return k.key == key; });
        if (it == groups.end()) {
            groups.push_back({key, {{host.name}, &host}});
        } else {
            it->group.hosts.push_back(host.name);
        }
    }
    std::vector<Group> out;
    for (auto& k : groups) {
        out.push_back(std::move(k.group));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Group& a, const Group& b) { return a.hosts.size() > b.hosts.size(); });
    return out;
}

std::string advice_prompt(std::string_view line, const std::vector<Group>& groups) {
    constexpr size_t kMaxExample = 4096;
    std::string prompt = "批量命令 '" + std::string(line) +
                         "' 通过 Ansible 在多台主机上运行（远程 shell 为 /bin/sh），" +
                         "以下主机失败，按错误分组，每组给出一个例子：\n";
    size_t n = 1;
    for (const Group& group : groups) {
        const HostResult& e = *group.example;
        prompt += "\n第 " + std::to_string(n++) + " 组（" + std::to_string(group.hosts.size()) + " 台）：" +
                  host_list(group.hosts, 50) + "\n状态：" + std::string(state_text(e.state));
        if (e.state == State::failed || e.state == State::timed_out) {
            prompt += "，退出码 " + std::to_string(e.rc);
        }
        prompt += "\n";
        if (!e.stderr_text.empty()) {
            prompt +=
                "标准错误输出（例子来自 " + e.name + "）：\n" + core::clip_text_tail(e.stderr_text, kMaxExample) + "\n";
        }
        if (!e.stdout_text.empty()) {
            prompt += "标准输出：\n" + core::clip_text_tail(e.stdout_text, kMaxExample / 2) + "\n";
        }
        if (e.stderr_text.empty() && !e.message.empty()) {
            prompt += "Ansible 的消息：\n" + core::clip_text_tail(e.message, kMaxExample) + "\n";
        }
    }
    prompt += "\n请按组分析原因并给出解决建议。如需只在某些主机上运行后续命令，可以写成 `@主机1,主机2 命令` 的形式。";
    return prompt;
}

}  // namespace mrn::fleet
