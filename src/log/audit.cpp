// SPDX-License-Identifier: Apache-2.0
// The audit records and the writer that sends them to the journal.
#include "log/audit.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <fstream>
#include <mutex>

#include "core/paths.h"
#include "core/secrets.h"
#include "core/text.h"

namespace mrn::log::audit {

namespace {

// A line is recorded up to this many bytes.
constexpr size_t kMaxLine = 4096;

// Builds iovecs that point into the strings of `fields`, so that vector must stay alive and
// unchanged until sd_journal_sendv has returned.
void to_journal(const Record& record) {
    const std::vector<std::string> fields = journal_fields(record);
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& f : fields) {
        // iovec has no const pointer, hence the cast; the bytes are only read.
        parts.push_back({const_cast<char*>(f.data()), f.size()});
    }
    if (sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0) {
        return;
    }
    // No journal: syslog, the fields after the message.
    std::string line = record.message;
    for (const auto& [name, value] : record.fields) {
        line += " " + name + "=" + value;
    }
    openlog("mrn", LOG_PID, LOG_AUTHPRIV);
    // The fixed "%s" format keeps a percent sign in a recorded line from being read as a
    // conversion.
    syslog(LOG_INFO, "%s", line.c_str());
    closelog();
}

// Guards current_writer(); both set_writer and send take it before touching the writer.
std::mutex& writer_mutex() {
    static std::mutex m;
    return m;
}

// Starts out empty, which send reads as "use the journal". Hold writer_mutex() while using the
// reference.
Writer& current_writer() {
    static Writer writer;
    return writer;
}

// Copies the writer under the lock but calls it after the lock is released, so a writer may itself
// call set_writer without deadlock. A record already on its way can therefore still reach a writer
// that has just been replaced.
void send(Record record) {
    if (!enabled()) {
        return;
    }
    Writer writer;
    {
        std::lock_guard lock(writer_mutex());
        writer = current_writer();
    }
    if (writer) {
        writer(record);
    } else {
        to_journal(record);
    }
}

// The cut comes before the masking, so kMaxLine bounds what mask_secrets reads, not the length of
// the text it returns.
std::string masked_line(std::string_view line) {
    return core::mask_secrets(line.substr(0, std::min(line.size(), kMaxLine))).text;
}

}  // namespace

Writer set_writer(Writer writer) {
    std::lock_guard lock(writer_mutex());
    return std::exchange(current_writer(), std::move(writer));
}

// Each entry is NAME=value in one string. The journal splits at the first equals sign, so a value
// may contain more of them. Priority 6 is LOG_INFO, the level the syslog path uses too.
std::vector<std::string> journal_fields(const Record& record) {
    std::vector<std::string> out = {"MESSAGE=" + record.message, "PRIORITY=6", "SYSLOG_IDENTIFIER=mrn",
                                    "MRN_EVENT=" + record.event};
    for (const auto& [name, value] : record.fields) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// A root-owned file with mode 0644 is read; with 0664 it is ignored and the audit stays on. The
// first line that switches it off decides, and a later `enabled = true` does not undo that.
bool enabled_by(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Absent, or a file that someone other than root could have written.
        return true;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string compact;
        // Blanks are dropped and letters lowered before the comparison, so "Enabled = No" becomes
        // "enabled=no" and matches. Dropping '\r' lets files with CRLF line ends work. The whole
        // line must match: text after the value prevents it.
        for (const char c : line) {
            if (c != ' ' && c != '\t' && c != '\r') {
                compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        if (compact == "enabled=false" || compact == "enabled=no" || compact == "enabled=0") {
            return false;
        }
    }
    return true;
}

bool enabled() {
    // Evaluated at the first call and kept, so an edit of the file takes effect only in a new
    // process.
    static const bool on = enabled_by(core::system_path("/etc/Mirrane/audit.conf"));
    return on;
}

void command(std::string_view line, std::string_view cwd, int exit_code, std::chrono::milliseconds duration) {
    // Masked once and used for both the message and MRN_LINE, so neither carries the raw line.
    std::string shown = masked_line(line);
    send({"command",
          "mrn ran: " + shown + " (exit " + std::to_string(exit_code) + ")",
          {{"MRN_LINE", shown},
           {"MRN_CWD", std::string(cwd)},
           {"MRN_EXIT", std::to_string(exit_code)},
           {"MRN_DURATION_MS", std::to_string(duration.count())}}});
}

void refused(std::string_view line, std::string_view reason) {
    std::string shown = masked_line(line);
    send({"refused", "mrn refused: " + shown, {{"MRN_LINE", shown}, {"MRN_REASON", std::string(reason)}}});
}

// Carries the same fields as command; only the event name and the message tell the two apart.
void terminal(std::string_view line, std::string_view cwd, int exit_code, std::chrono::milliseconds duration) {
    std::string shown = masked_line(line);
    send({"terminal",
          "mrn handed the terminal to: " + shown + " (exit " + std::to_string(exit_code) + ")",
          {{"MRN_LINE", shown},
           {"MRN_CWD", std::string(cwd)},
           {"MRN_EXIT", std::to_string(exit_code)},
           {"MRN_DURATION_MS", std::to_string(duration.count())}}});
}

void tool_confirmation(std::string_view tool, std::string_view risk, bool confirmed) {
    send(
        {"tool-confirm",
         std::string("mrn tool ") + std::string(tool) + (confirmed ? " confirmed" : " declined"),
         {{"MRN_TOOL", std::string(tool)}, {"MRN_RISK", std::string(risk)}, {"MRN_CONFIRMED", confirmed ? "1" : "0"}}});
}

void tool_parameters(std::string_view tool, const std::vector<std::string>& names, bool submitted) {
    // The names end up comma-separated in one field: "host" and "port" give "host,port", and an
    // empty list gives an empty value.
    std::string joined;
    for (const std::string& n : names) {
        joined += (joined.empty() ? "" : ",") + n;
    }
    send({"tool-parameters",
          std::string("mrn tool ") + std::string(tool) + (submitted ? " parameters given" : " parameters declined"),
          {{"MRN_TOOL", std::string(tool)}, {"MRN_PARAMETERS", joined}, {"MRN_CONFIRMED", submitted ? "1" : "0"}}});
}

void setting(std::string_view field) {
    send({"setting", "mrn setting changed: " + std::string(field), {{"MRN_FIELD", std::string(field)}}});
}

}  // namespace mrn::log::audit
