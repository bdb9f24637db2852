#pragma once

#include <optional>
#include <span>
#include <string>

namespace mrn::cli {

struct Args {
    bool init = false;
    bool agent = false;
    bool llm_config = false;
    bool logs = false;
    std::optional<std::string> log_level;
};

// What parsing decided: either switches to act on, or text to print and an
// exit status (help and version: standard output and 0; usage error:
// standard error and 2).
struct ParseResult {
    std::optional<Args> args;
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Parses argv (argv[0] is the program name) without side effects. Accepts
// "--switch value", "--switch=value" and unambiguous prefixes of long switches.
ParseResult parse_command_line(std::span<const char* const> argv);

std::string usage_text();
std::string help_text();
// "mrn 0.1.0": the program's name and the project's version.
std::string version_text();

}  // namespace mrn::cli
