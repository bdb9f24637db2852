#pragma once

// The lines entered in the command input, kept across runs in a file of the
// user's state directory.
//
// The file holds one line per entry, oldest first. Several programs may use
// it at once: each entry is appended with one write to a descriptor opened
// with O_APPEND while holding the file's flock; whoever cuts the file down
// to the newest entries holds the lock too and replaces the file
// atomically, and an appender that finds, once it holds the lock, that the
// path names another file than the one it opened opens it again, so no
// entry is lost or cut in two. Lines that are not valid UTF-8, hold control
// characters or are too long are skipped when the file is read.
//
// The file is used only when it is a regular file of the user (never
// through a link, never waiting on a FIFO) in a directory of the user that
// nobody else may write to.
//
// When the file cannot be read or written, or is refused, the history still
// works for the run in memory; the first problem is logged and handed to
// `report`.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::app {

class History {
public:
    // Entries kept in memory and in the file after it has been cut down.
    static constexpr size_t MAX_ENTRIES = 5000;
    // A longer line is not kept (a pasted document is no command).
    static constexpr size_t MAX_LINE_BYTES = 16 * 1024;
    // Reading looks at no more than the file's last bytes.
    static constexpr size_t MAX_READ_BYTES = 8 * 1024 * 1024;

    // $XDG_STATE_HOME/mirrane/history, or ~/.local/state/mirrane/history.
    static std::filesystem::path default_path();

    // True for a line that may be kept: not empty, no leading white space
    // (a line typed with a leading blank stays private, as in shells), valid
    // UTF-8 without control characters (C0, DEL, C1, line and paragraph
    // separators) and at most MAX_LINE_BYTES long.
    static bool recordable(std::string_view line);

    explicit History(std::filesystem::path file, size_t max_entries = MAX_ENTRIES);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Reads the newest entries of the file (a missing file is an empty
    // history) and cuts the file down when it has grown past file_limit().
    void load();

    // Records `line` when recordable() and different from the newest entry;
    // appends it to the file unless writing has failed before in this run.
    // False when the line was not recorded.
    bool add(std::string_view line);

    // Oldest first.
    [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }
    // The line being typed when ctrl+c cleared it: in memory only, offered
    // as the newest entry until the next line is recorded (or "").
    void keep_draft(std::string line) { draft_ = std::move(line); }
    [[nodiscard]] const std::string& draft() const { return draft_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] size_t max_entries() const { return max_entries_; }
    // The file is cut down to max_entries() once it holds more lines than
    // this, so that not every entry rewrites it.
    [[nodiscard]] size_t file_limit() const { return max_entries_ + std::max<size_t>(max_entries_ / 10, 1); }
    // The first problem met with the file, or "" while there was none.
    [[nodiscard]] const std::string& problem() const { return problem_; }
    // Hears the first problem, once.
    std::function<void(const std::string&)> report;

private:
    void append_to_file(std::string_view line);
    // After a short write of `written` bytes at the end of the file.
    void remove_cut_record(size_t written);
    void compact_file();
    void note_problem(std::string message);
    void close_file();

    std::filesystem::path path_;
    size_t max_entries_;
    std::vector<std::string> entries_;
    // Descriptor opened for appending, or -1.
    int fd_ = -1;
    // Lines in the file as far as this program knows (other programs may
    // have added some).
    size_t file_lines_ = 0;
    bool writable_ = true;
    std::string problem_;
    std::string draft_;
};

}  // namespace mrn::app
