#pragma once

#include "log/level.h"

#include <fmt/printf.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace mrn::log {

// A named logger. Messages use printf-style placeholders (%s, %d, %.3f ...)
// and are formatted only when their level passes the threshold. Loggers live
// for the whole process and always write through the one log manager.
class Logger {
public:
    explicit Logger(std::string name);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] bool is_enabled_for(LogLevel level) const;

    template <class... Args>
    void debug(std::string_view format, const Args&... args) {
        log(LogLevel::DEBUG, format, args...);
    }
    template <class... Args>
    void info(std::string_view format, const Args&... args) {
        log(LogLevel::INFO, format, args...);
    }
    template <class... Args>
    void warning(std::string_view format, const Args&... args) {
        log(LogLevel::WARNING, format, args...);
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) {
        log(LogLevel::ERROR, format, args...);
    }

    template <class... Args>
    void log(LogLevel level, std::string_view format, const Args&... args) {
        if (!is_enabled_for(level)) {
            return;
        }
        if constexpr (sizeof...(Args) == 0) {
            write(level, format);
        } else {
            std::string text;
            try {
                text = fmt::sprintf(fmt::string_view(format.data(), format.size()), args...);
            } catch (const std::exception&) {
                // A placeholder that does not fit its argument must not cost the
                // program; keep the template so the line still says something.
                text = std::string(format) + " [日志格式错误]";
            }
            write(level, text);
        }
    }

    // Writes a preformatted message (no placeholders are interpreted).
    // Control characters are written escaped ("\x1b"), line feeds too.
    void write(LogLevel level, std::string_view message);
    // One record of several lines, each escaped as by write().
    void write_lines(LogLevel level, const std::vector<std::string>& lines);

private:
    std::string name_;
};

// Where the log files are: $XDG_CACHE_HOME/Mirrane/logs, by default
// ~/.cache/Mirrane/logs.
std::filesystem::path default_log_dir();

// The newest non-empty log file in `dir`, its last `max_lines` lines (each
// cut to LogManager::MAX_SHOWN_LINE_BYTES), or one line that says why there
// are none. Reads only: creates nothing, neither the directory nor a file.
std::vector<std::string> read_latest_logs(const std::filesystem::path& dir, size_t max_lines = 1000);

// The process-wide log manager: one file per run in default_log_dir(),
// seven days of retention, optional echo on standard error.
class LogManager {
public:
    explicit LogManager(std::optional<LogLevel> level = std::nullopt);
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    void enable_console_output();
    void disable_console_output();
    Logger& get_logger(std::string_view name);
    // A longer line of a log is shown up to this many bytes, then "…".
    static constexpr size_t MAX_SHOWN_LINE_BYTES = 16 * 1024;
    [[nodiscard]] std::vector<std::string> get_latest_logs(size_t max_lines = 1000) const;
    void reconfigure_logging(std::optional<LogLevel> level = std::nullopt);
    void cleanup_empty_logs() const;

    [[nodiscard]] LogLevel level() const { return level_; }
    [[nodiscard]] const std::filesystem::path& log_dir() const { return _log_dir; }
    [[nodiscard]] const std::optional<std::filesystem::path>& current_log_file() const { return _current_log_file; }
    [[nodiscard]] bool console_output_enabled() const { return console_sink_ != nullptr; }

    // The date in a log file's name, as 00:00 UTC of that day, or nothing when
    // the eight characters after "tolvane-" are no YYYYMMDD date.
    static std::optional<std::chrono::sys_seconds> _parse_log_file_date(const std::filesystem::path& path);

    // One log file of a run holds at most this much; then one last line
    // says so and the rest of the run is not logged to the file.
    static constexpr std::uintmax_t kMaxLogFileSize = std::uintmax_t{64} << 20;

    void emit(const std::string& logger_name, LogLevel level, std::string_view message);

    // Why this run's log is missing or incomplete (the first reason only),
    // or "" while it is whole. `report` hears it once, when it happens.
    [[nodiscard]] const std::string& problem() const { return problem_; }
    std::function<void(const std::string&)> report;

private:
    void note_problem(const std::string& message);
    void write_record(const std::string& logger_name, LogLevel level, std::string_view message);
    void flush_repeats();
    // Writes the counts of the kinds whose second is over (all with `all`).
    void flush_kinds(std::chrono::steady_clock::time_point now, bool all);

    void _setup_logging();
    void _cleanup_old_logs();

    std::filesystem::path _log_dir;
    std::optional<std::filesystem::path> _current_log_file;
    // The level last given to the constructor or to reconfigure_logging.
    std::optional<LogLevel> configured_level_;
    LogLevel level_ = LogLevel::DEBUG;
    std::shared_ptr<spdlog::sinks::sink> root_;
    std::shared_ptr<spdlog::sinks::sink> file_sink_;
    std::shared_ptr<spdlog::sinks::sink> console_sink_;
    // Identical warnings in a row: the first is written, then a count once a
    // second and when another line comes.
    std::string last_logger_;
    LogLevel last_level_ = LogLevel::DEBUG;
    std::string last_message_;
    size_t repeats_ = 0;
    std::chrono::steady_clock::time_point repeats_since_{};
    // The same line again with others between (a debug line and a warning
    // for each line of a broken stream): per kind of line (its logger, level
    // and text, by a hash: nothing is copied) the first of each second is
    // written, the others are counted and the count follows once the
    // second is over. The newest kinds only.
    struct Kind {
        size_t hash = 0;
        std::string logger;
        LogLevel level = LogLevel::DEBUG;
        std::string sample;  // the start of the text, for the count's line
        std::chrono::steady_clock::time_point since{};
        size_t repeats = 0;
    };
    static constexpr size_t kKinds = 64;
    std::vector<Kind> kinds_;
    std::uintmax_t written_ = 0;
    bool capped_ = false;
    std::string problem_;
};

// Free functions reaching the one manager; each creates it (at level DEBUG)
// when it does not exist yet. setup_logging(level) applies `level` when it
// differs from the level it applied last; without a level it only makes
// sure the manager exists.
void setup_logging(std::optional<LogLevel> level = std::nullopt);
Logger& get_logger(std::string_view name);
std::vector<std::string> get_latest_logs(size_t max_lines = 1000);
void cleanup_empty_logs();
void enable_console_output();
void disable_console_output();
LogManager& log_manager();

// One INFO line: "API请求 - METHOD URL - HTTP STATUS (1.234s) name=value ...".
void log_api_request(Logger& logger, std::string_view method, std::string_view url, int status_code,
                     std::optional<double> duration = std::nullopt,
                     const std::vector<std::pair<std::string, std::string>>& extras = {});

// Seconds from `start` until now: the elapsed time a log line gives
// ("(1.234s)" of log_api_request, "耗时: %.3fs").
double seconds_since(std::chrono::steady_clock::time_point start);

// A boolean as log lines write it: "True" or "False".
const char* bool_text(bool value);

// One ERROR line "message: failure text" followed by the failure's kind and text.
void log_exception(Logger& logger, std::string_view message, const std::exception& exc);
void log_exception(Logger& logger, std::string_view message, const std::exception_ptr& exc);

namespace testing {
// Drops the process-wide manager so that a test can start from scratch.
void reset_log_manager();
}  // namespace testing

}  // namespace mrn::log
