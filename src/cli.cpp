#include "cli.h"

#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace mrn::cli {

namespace {

constexpr std::string_view kProg = "mrn";
// Compared with the given value as they stand, so "debug" is refused. The message for an invalid
// value spells these names out itself and has to change along with this list.
constexpr std::array<std::string_view, 4> kLevels{"DEBUG", "INFO", "WARNING", "ERROR"};

struct Option {
    std::string_view name;
    bool takes_value;
    std::string_view help;
};

constexpr std::array<Option, 7> kOptions{{
    {"--help", false, "显示帮助信息并退出"},
    {"--version", false, "显示程序名称和版本并退出"},
    {"--init", false, "初始化 Mirrane 后端\n * 初始化操作需要管理员权限和网络连接"},
    {"--agent", false, "选择默认智能体"},
    {"--llm-config", false, "更改 Mirrane 大模型设置（需要有效的本地后端服务）\n * 配置编辑操作需要管理员权限"},
    {"--logs", false, "显示最新的日志内容（最多1000行）"},
    {"--log-level", true, "设置日志级别"},
}};

std::string choices() {
    std::string out = "{";
    for (size_t i = 0; i < kLevels.size(); ++i) {
        out += (i ? "," : "");
        out += kLevels[i];
    }
    return out + "}";
}

std::string invocation(const Option& opt) {
    if (opt.name == "--help") {
        return "-h, --help";
    }
    return opt.takes_value ? std::string(opt.name) + " " + choices() : std::string(opt.name);
}

ParseResult usage_error(const std::string& message) {
    ParseResult r;
    r.exit_code = 2;
    r.err = usage_text() + std::string(kProg) + ": 错误: " + message + "\n";
    return r;
}

}  // namespace

std::string usage_text() {
    const std::string head = "用法: " + std::string(kProg) + " ";
    return head + "[-h] [--version] [--init] [--agent] [--llm-config] [--logs]\n" + std::string(head.size() - 3, ' ') +
           "[--log-level " + choices() + "]\n";
}

std::string version_text() { return std::string(kProg) + " " + MRN_VERSION + "\n"; }

std::string help_text() {
    constexpr size_t kHelpColumn = 24;
    std::string out = usage_text() + "\nMirrane\n\n选项:\n";
    for (const auto& opt : kOptions) {
        std::string line = "  " + invocation(opt);
        // At least two spaces must separate the switch from its help. "  --llm-config" is 14 bytes
        // and gets 10 spaces of padding; "  --log-level {DEBUG,INFO,WARNING,ERROR}" is 40, so its
        // help starts on the next line at column 24.
        if (line.size() + 2 > kHelpColumn) {
            out += line + "\n" + std::string(kHelpColumn, ' ');
        } else {
            out += line + std::string(kHelpColumn - line.size(), ' ');
        }
        // Help texts keep their own line breaks; continuation lines align
        // with the first.
        for (char c : opt.help) {
            out += c;
            if (c == '\n') {
                out += std::string(kHelpColumn, ' ');
            }
        }
        out += "\n";
    }
    return out;
}

ParseResult parse_command_line(std::span<const char* const> argv) {
    Args args;
    std::vector<std::string> unrecognized;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string_view word = argv[i] ? argv[i] : "";
        if (word == "-h") {
            return ParseResult{std::nullopt, 0, help_text(), {}};
        }
        if (!word.starts_with("--") || word == "--") {
            unrecognized.emplace_back(word);
            continue;
        }
        const size_t eq = word.find('=');
        const std::string_view key = word.substr(0, eq);
        std::optional<std::string_view> inline_value;
        if (eq != std::string_view::npos) {
            inline_value = word.substr(eq + 1);
        }

        const Option* match = nullptr;
        std::vector<const Option*> candidates;
        for (const auto& opt : kOptions) {
            if (opt.name == key) {
                match = &opt;
                break;
            }
            if (opt.name.starts_with(key)) {
                candidates.push_back(&opt);
            }
        }
        if (match == nullptr && candidates.size() == 1) {
            match = candidates.front();
        }
        if (match == nullptr && candidates.size() > 1) {
            std::string names;
            for (const auto* c : candidates) {
                names += (names.empty() ? "" : ", ") + std::string(c->name);
            }
            return usage_error("参数 " + std::string(key) + " 有歧义，可能是: " + names);
        }
        if (match == nullptr) {
            unrecognized.emplace_back(word);
            continue;
        }

        if (!match->takes_value) {
            if (inline_value) {
                return usage_error("参数 " + std::string(match->name) + ": 不接受值 '" + std::string(*inline_value) +
                                   "'");
            }
            if (match->name == "--help") {
                return ParseResult{std::nullopt, 0, help_text(), {}};
            }
            if (match->name == "--version") {
                return ParseResult{std::nullopt, 0, version_text(), {}};
            }
            if (match->name == "--init") args.init = true;
            if (match->name == "--agent") args.agent = true;
            if (match->name == "--llm-config") args.llm_config = true;
            if (match->name == "--logs") args.logs = true;
            continue;
        }

        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < argv.size() && argv[i + 1] && !std::string_view(argv[i + 1]).starts_with("-")) {
            value = argv[++i];
        } else {
            return usage_error("参数 " + std::string(match->name) + ": 需要一个值");
        }
        // The level's name in any case ("info" is INFO).
        std::string upper(value);
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        bool valid = false;
        for (auto level : kLevels) {
            valid = valid || level == upper;
        }
        if (!valid) {
            return usage_error("参数 " + std::string(match->name) + ": 无效的选项: '" + std::string(value) +
                               "' (可选: DEBUG, INFO, WARNING, ERROR)");
        }
        args.log_level = upper;
    }
    if (!unrecognized.empty()) {
        std::string words;
        for (const auto& w : unrecognized) {
            words += (words.empty() ? "" : " ") + w;
        }
        return usage_error("无法识别的参数: " + words);
    }
    return ParseResult{args, 0, {}, {}};
}

}  // namespace mrn::cli
