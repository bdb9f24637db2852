#include "log/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mrn::log::audit {
namespace {

namespace fs = std::filesystem;

struct Recorder {
    std::vector<Record> records;
    Writer previous;
    Recorder() {
        previous = set_writer([this](const Record& r) { records.push_back(r); });
    }
    ~Recorder() { set_writer(previous); }
};

TEST(Audit, RecordsCarryTheirFieldsAndALineIsMasked) {
    Recorder rec;
    command("PGPASSWORD=Xk9mQ2vL psql -h db", "/srv", 2, std::chrono::milliseconds(15));
    refused("rm -rf /", "rm 会删除文件");
    tool_confirmation("file_write", "high", false);
    tool_parameters("db_query", {"host", "password"}, true);
    setting("openai.api_key");
    ASSERT_EQ(rec.records.size(), 5u);
    EXPECT_EQ(
        journal_fields(rec.records[0]),
        (std::vector<std::string>{"MESSAGE=mrn ran: PGPASSWORD=*** psql -h db (exit 2)", "PRIORITY=6",
                                  "SYSLOG_IDENTIFIER=mrn", "MRN_EVENT=command", "MRN_LINE=PGPASSWORD=*** psql -h db",
                                  "MRN_CWD=/srv", "MRN_EXIT=2", "MRN_DURATION_MS=15"}));
    EXPECT_EQ(rec.records[1].event, "refused");
    EXPECT_EQ(rec.records[1].fields.at(1), (std::pair<std::string, std::string>{"MRN_REASON", "rm 会删除文件"}));
    EXPECT_EQ(rec.records[2].fields, (std::vector<std::pair<std::string, std::string>>{
                                         {"MRN_TOOL", "file_write"}, {"MRN_RISK", "high"}, {"MRN_CONFIRMED", "0"}}));
    EXPECT_EQ(rec.records[3].fields.at(1), (std::pair<std::string, std::string>{"MRN_PARAMETERS", "host,password"}));
    EXPECT_EQ(journal_fields(rec.records[4]).back(), "MRN_FIELD=openai.api_key");
}

TEST(Audit, OnlyARootOwnedSystemFileTurnsItOff) {
    const fs::path dir = fs::temp_directory_path() / ("mrn-audit-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "audit.conf";
    EXPECT_TRUE(enabled_by(file));  // absent
    std::ofstream(file) << "# audit\nenabled = false\n";
    ::chmod(file.c_str(), 0644);
    // Only root owns a file as root; anyone else's file is ignored.
    EXPECT_EQ(enabled_by(file), ::geteuid() != 0 ? true : false);
    ::chmod(file.c_str(), 0666);
    EXPECT_TRUE(enabled_by(file));  // writable by anyone: not trusted
    ::chmod(file.c_str(), 0644);
    std::ofstream(file) << "enabled = true\n";
    EXPECT_TRUE(enabled_by(file));
    fs::remove_all(dir);
}

// Whether the journal gives back, within a few seconds, a record that matches.
bool journal_shows(const std::string& match, const std::string& marker) {
    const std::string query =
        "journalctl --sync 2>/dev/null; journalctl " + match + " --since=-120s -o cat 2>/dev/null | grep -q " + marker;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (std::system(query.c_str()) == 0) return true;
        ::usleep(100 * 1000);
    }
    return false;
}

// Where journald runs and keeps what it is sent: the record is in the journal.
TEST(Audit, ARecordReachesTheJournalWhereItRuns) {
    // The journal's socket is what sd_journal_send() writes to.
    if (::access("/run/systemd/journal/socket", W_OK) != 0 || std::system("command -v journalctl >/dev/null") != 0 ||
        std::system("command -v logger >/dev/null") != 0) {
        GTEST_SKIP() << "no systemd-journald on this machine";
    }
    // A socket alone does not say that records can be read back (a container's journal may
    // keep nothing): a record sent the same way by logger(1) tells.
    const std::string probe = "mrn-audit-probe-" + std::to_string(::getpid());
    const std::string send = "printf 'MESSAGE=" + probe + "\nSYSLOG_IDENTIFIER=mrn-audit-probe\n' | logger --journald";
    if (std::system(send.c_str()) != 0 || !journal_shows("-t mrn-audit-probe", probe)) {
        GTEST_SKIP() << "this machine's journal does not give back what it is sent";
    }
    const std::string marker = "mrn-audit-test-" + std::to_string(::getpid());
    command("echo " + marker, "/", 0, std::chrono::milliseconds(1));
    EXPECT_TRUE(journal_shows("-t mrn MRN_EVENT=command", marker));
}

}  // namespace
}  // namespace mrn::log::audit
