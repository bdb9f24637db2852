#pragma once

// The audit trail: what the assistant ran, refused and handed the terminal
// to, which tools the user confirmed and which settings changed, as records
// of the system journal (SYSLOG_IDENTIFIER=mrn, fields MRN_EVENT, MRN_LINE,
// MRN_CWD, MRN_EXIT, MRN_DURATION_MS, MRN_REASON, MRN_TOOL, MRN_RISK,
// MRN_CONFIRMED, MRN_PARAMETERS, MRN_FIELD), or of syslog(3) where there is
// no journal. A line is recorded with its secrets masked (core/secrets.h);
// parameter values and key values are never recorded.
//
// On by default; only the system-wide file /etc/Mirrane/audit.conf (owned by
// root, writable by no one else) can turn it off, with a line `enabled =
// false`: an administrator may rely on it, no user can opt out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mrn::log::audit {

struct Record {
    // MRN_EVENT: command, refused, terminal, tool-confirm, tool-parameters,
    // setting.
    std::string event;
    // MESSAGE: one line for journalctl's plain view.
    std::string message;
    // The MRN_* fields, in order.
    std::vector<std::pair<std::string, std::string>> fields;
};

// Where records go; the default is the journal (syslog without one).
using Writer = std::function<void(const Record&)>;

// Replaces the writer (the tests' recorder); an empty one restores the
// journal. Gives the previous one.
Writer set_writer(Writer writer);

// The journal's fields of `record` as sent: MESSAGE, PRIORITY,
// SYSLOG_IDENTIFIER, then MRN_EVENT and the record's fields.
std::vector<std::string> journal_fields(const Record& record);

// Whether the file at `path` (the system-wide setting) leaves the audit on.
bool enabled_by(const std::filesystem::path& path);
// Whether the audit is on (the system-wide setting, read once).
bool enabled();

// A line ran: its working directory, exit status and duration.
void command(std::string_view line, std::string_view cwd, int exit_code, std::chrono::milliseconds duration);
// A line was refused, and why.
void refused(std::string_view line, std::string_view reason);
// A line was handed the terminal; its exit status when it is back.
void terminal(std::string_view line, std::string_view cwd, int exit_code, std::chrono::milliseconds duration);
// A tool confirmation was answered.
void tool_confirmation(std::string_view tool, std::string_view risk, bool confirmed);
// A parameter form was answered: the names of its parameters, never values.
void tool_parameters(std::string_view tool, const std::vector<std::string>& names, bool submitted);
// A setting was changed: the field's name, never its value.
void setting(std::string_view field);

}  // namespace mrn::log::audit
