#include "tool/interactive.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "core/text.h"

namespace mrn::tool {

namespace {

using Words = std::vector<std::string_view>;

// Programs that need a terminal whatever their arguments.
constexpr std::string_view kAlwaysInteractive[] = {
    // editors
    "vi",
    "vim",
    "nvim",
    "view",
    "vimdiff",
    "gvim",
    "nano",
    "pico",
    "emacs",
    "micro",
    "mcedit",
    "joe",
    "jed",
    "ne",
    "ed",
    "ex",
    "sudoedit",
    "visudo",
    "vipw",
    "vigr",
    // pagers and manuals
    "less",
    "more",
    "most",
    "pg",
    "man",
    "info",
    // monitors
    "top",
    "htop",
    "atop",
    "btop",
    "bpytop",
    "iotop",
    "iftop",
    "nmon",
    "glances",
    "nethogs",
    "bmon",
    "nload",
    "iptraf-ng",
    "powertop",
    "ctop",
    "watch",
    "ncdu",
    "k9s",
    // remote shells and transfers that ask for passwords
    "ssh",
    "mosh",
    "telnet",
    "sftp",
    "ftp",
    "lftp",
    "scp",
    "ssh-copy-id",
    // database shells
    "mysql",
    "mariadb",
    "psql",
    "sqlite3",
    "redis-cli",
    "mongo",
    "mongosh",
    "sqlplus",
    "cqlsh",
    "clickhouse-client",
    "influx",
    // terminal multiplexers
    "tmux",
    "screen",
    "byobu",
    // file managers and other full-screen tools
    "mc",
    "ranger",
    "nnn",
    "vifm",
    "nmtui",
    "alsamixer",
    "cfdisk",
    "tig",
    "lazygit",
    "lazydocker",
    "fzf",
    "dialog",
    "whiptail",
    "mutt",
    "neomutt",
    "w3m",
    "lynx",
    "elinks",
    // debuggers
    "gdb",
    "lldb",
    // who asks for a password
    "su",
    "passwd",
    "login",
};

// Shells and interpreters: a session of their own when started without a
// script or command.
constexpr std::string_view kRepls[] = {
    "bash",   "sh",      "zsh",     "fish",    "dash",     "ksh",     "mksh",     "csh",   "tcsh",   "ash",
    "python", "python2", "python3", "ipython", "ipython3", "bpython", "ptpython", "node",  "nodejs", "deno",
    "irb",    "pry",     "lua",     "luajit",  "php",      "perl",    "R",        "julia", "ghci",   "erl",
    "iex",    "scala",   "sbcl",    "guile",   "racket",   "ocaml",   "swipl",    "bc",    "dc",
};

// Options that keep a shell or interpreter interactive.
constexpr std::string_view kReplOptions[] = {"-i", "--interactive", "-l", "--login", "-q"};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

std::string_view base_name(std::string_view word) {
    const size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool has_word(const Words& words, std::initializer_list<std::string_view> wanted) {
    return std::any_of(words.begin() + 1, words.end(),
                       [&](std::string_view w) { return std::find(wanted.begin(), wanted.end(), w) != wanted.end(); });
}

// A short option cluster ("-it", "-bn1") that holds `letter`.
bool has_short_option(const Words& words, char letter) {
    return std::any_of(words.begin() + 1, words.end(), [letter](std::string_view w) {
        return w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find(letter) != std::string_view::npos;
    });
}

// `docker exec -it ...` and its kind: a session in a container.
bool container_session(const Words& words) {
    if (words.size() < 2) {
        return false;
    }
    const std::string_view sub = words[1];
    const bool starts = sub == "exec" || sub == "run" || sub == "attach" || sub == "debug";
    return starts && (sub == "attach" || has_short_option(words, 't') || has_word(words, {"--tty"}));
}

bool interactive_words(const Words& words) {
    if (words.empty()) {
        return false;
    }
    const std::string_view program = base_name(words.front());
    if (program == "top") {
        return !has_short_option(words, 'b');  // top -b prints and ends
    }
    if (listed(kAlwaysInteractive, program)) {
        return true;
    }
    if (listed(kRepls, program)) {
        return std::all_of(words.begin() + 1, words.end(), [](std::string_view w) { return listed(kReplOptions, w); });
    }
    if (program == "crontab") {
        return has_word(words, {"-e"});
    }
    if (program == "systemctl" || program == "kubectl") {
        return has_word(words, {"edit"}) || (program == "kubectl" && container_session(words));
    }
    if (program == "docker" || program == "podman" || program == "nerdctl") {
        return container_session(words);
    }
    if (program == "git") {
        return words.size() >= 2 && ((words[1] == "rebase" && has_word(words, {"-i", "--interactive"})) ||
                                     (words[1] == "add" && has_word(words, {"-p", "-i", "--patch", "--interactive"})));
    }
    if (program == "sudo") {
        // A login shell, an editor, or a program that needs the terminal
        // itself (sudo's own options before it are passed over).
        if (has_word(words, {"-i", "-s", "--login", "--shell", "-e", "--edit"}) || words.size() == 1) {
            return true;
        }
        size_t first = 1;
        while (first < words.size() && words[first].size() > 1 && words[first][0] == '-') {
            // Options that take a value: "-u www-data".
            const std::string_view option = words[first];
            const bool takes_value =
                option.size() == 2 && std::string_view("ugpCDhrtUTR").find(option[1]) != std::string_view::npos;
            first += takes_value ? 2 : 1;
        }
        return first < words.size() && interactive_words(Words(words.begin() + static_cast<long>(first), words.end()));
    }
    return false;
}

}  // namespace

bool needs_terminal(std::string_view command) { return interactive_words(program_words(command)); }

bool needs_terminal(const std::vector<std::string_view>& words) { return interactive_words(words); }

std::vector<std::string_view> program_words(std::string_view command) {
    const auto is_assignment = [](std::string_view w) {
        const size_t eq = w.find('=');
        if (eq == 0 || eq == std::string_view::npos || std::isdigit(static_cast<unsigned char>(w[0])) != 0) {
            return false;
        }
        return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                           [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    std::vector<std::string_view> words = core::split_words(command);
    const auto program = std::find_if_not(words.begin(), words.end(), is_assignment);
    words.erase(words.begin(), program);
    return words;
}

std::optional<std::string_view> forced_terminal_command(std::string_view line) {
    const std::string_view text = core::strip(line);
    if (text.empty() || text.front() != '!') {
        return std::nullopt;
    }
    return core::strip(text.substr(1));
}

}  // namespace mrn::tool
