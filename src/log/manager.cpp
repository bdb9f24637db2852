/*
 * Writes each run's log to a private file of its own, removes old ones, and reads the newest back
 * for display. A line enters through a Logger, which checks the level and masks and escapes the
 * text, then passes to LogManager::emit, which folds repeats into counts, and to write_record,
 * which enforces the size limit and hands it to a spdlog sink that fans out to the file and, when
 * enabled, standard error. Loggers hold no manager but look up the current one through g_current,
 * which the constructor sets before anything can log. Nothing here takes a lock and the sinks are
 * spdlog's single-threaded kind, so logging calls must not overlap between threads.
 */
#include "log/manager.h"

#include "core/fs.h"
#include "core/known_secrets.h"
#include "core/paths.h"
#include "core/text.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <system_error>

namespace mrn::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "tolvane-";
constexpr std::string_view kSuffix = ".log";

// The switch has no default, so a compiler can warn when a new LogLevel is not handled; the last
// return serves values outside the enumerators.
spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG:
            return spdlog::level::debug;
        case LogLevel::INFO:
            return spdlog::level::info;
        case LogLevel::WARNING:
            return spdlog::level::warn;
        case LogLevel::ERROR:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

// spdlog has more levels than LogLevel: trace is shown as DEBUG, and critical falls into the
// default as ERROR.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        default:
            return "ERROR";
    }
}

// "YYYY-MM-DD HH:MM:SS,mmm - name - LEVEL - message", local time.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since_epoch = msg.time.time_since_epoch();
        const auto secs = duration_cast<seconds>(since_epoch);
        // What remains after the whole seconds are taken off, so 0 to 999 for current times; the
        // format pads it, 7 becoming "007".
        const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
        const std::time_t t = static_cast<std::time_t>(secs.count());
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[64];
        const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        // The name and payload are spdlog views with no promised terminating zero, so they are
        // passed with their sizes.
        fmt::format_to(std::back_inserter(dest), "{},{:03d} - {} - {} - {}\n", std::string_view(stamp, n), millis,
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()), level_name(msg.level),
                       std::string_view(msg.payload.data(), msg.payload.size()));
    }
    // spdlog asks for copies through this; the formatter has no state, so a new one is equivalent.
    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// Tests the name only: at least 12 bytes, 8 for the prefix and 4 for the suffix. "tolvane-.log"
// passes, and _parse_log_file_date checks the date separately.
bool is_log_file_name(const std::string& name) {
    return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

// Regular files in `dir` whose names match "tolvane-*.log". Listing failures throw.
std::vector<fs::path> list_log_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // The file type is not looked at here; read_latest_logs makes its own check for regular
        // files.
        if (is_log_file_name(entry.path().filename().string())) {
            out.push_back(entry.path());
        }
    }
    // Directory order is unspecified. As the stamp in the name runs from year down to second,
    // sorting by name also sorts by start time.
    std::sort(out.begin(), out.end());
    return out;
}

// typeid on a reference gives the type actually thrown, not std::exception. When demangling fails,
// the mangled name is returned instead.
std::string demangled_type_name(const std::exception& exc) {
    const char* mangled = typeid(exc).name();
    int status = 0;
    // __cxa_demangle returns memory from malloc, so the deleter has to be std::free rather than
    // delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// Owns the manager, while g_current only points at it. applied_level is the level setup_logging
// last put into effect; it stays empty when log_manager() created the manager on demand.
struct Holder {
    std::unique_ptr<LogManager> manager;
    std::optional<LogLevel> applied_level;
};

Holder& holder() {
    static Holder h;
    return h;
}

// The manager loggers write through. Set as soon as a manager starts to be
// built, so that its own start-up lines (retention) reach its new file.
LogManager* g_current = nullptr;

// Loggers are never removed, so a reference from get_logger survives a change of manager.
// std::less<> allows a lookup by string_view without building a string.
std::map<std::string, std::unique_ptr<Logger>, std::less<>>& loggers() {
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> map;
    return map;
}

}  // namespace

// ---------------------------------------------------------------- Logger

Logger::Logger(std::string name) : name_(std::move(name)) {}

// Relies on the enumerators of LogLevel being declared lowest first. Asking creates the manager if
// there is none yet.
bool Logger::is_enabled_for(LogLevel level) const { return level >= log_manager().level(); }

namespace {

// What servers and commands sent is kept as text: no escape sequence
// reaches whoever reads the log in a terminal. A password in a URL and the
// configured keys (a server may echo them) are never written.
std::string loggable(std::string_view message) { return core::escape_controls(core::mask_known_secrets(message)); }

}  // namespace

void Logger::write(LogLevel level, std::string_view message) {
    // Tested before loggable runs, so a line below the level costs no masking or escaping.
    if (is_enabled_for(level)) {
        log_manager().emit(name_, level, loggable(message));
    }
}

// Joins the lines into one record, with one time stamp and one entry in the repeat counting. Each
// line is made loggable by itself and the line breaks are added afterwards, so the breaks do not
// pass through the escaping.
void Logger::write_lines(LogLevel level, const std::vector<std::string>& lines) {
    if (!is_enabled_for(level)) {
        return;
    }
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += loggable(line);
    }
    log_manager().emit(name_, level, text);
}

// ---------------------------------------------------------------- LogManager

fs::path default_log_dir() { return core::cache_home() / "Mirrane" / "logs"; }

LogManager::LogManager(std::optional<LogLevel> level) : _log_dir(default_log_dir()) {
    // Must come before any logging: _cleanup_old_logs calls get_logger, which calls log_manager(),
    // and with g_current still null that would start building a second manager.
    g_current = this;
    configured_level_ = level;
    level_ = configured_level_.value_or(LogLevel::DEBUG);
    // Created outside the try block, so root_ exists even when the file cannot be opened, and
    // console output can still be attached to it.
    root_ = std::make_shared<spdlog::sinks::dist_sink_st>();
    // A directory or file that cannot be written costs this run its log,
    // not the run itself.
    try {
        // Logs hold command output: only the user may read them.
        core::create_private_directories(_log_dir);
        ::chmod(_log_dir.c_str(), 0700);
        _setup_logging();
    } catch (const std::exception& e) {
        // The path may already be set when opening fails; clearing it records that this run has no
        // file.
        _current_log_file.reset();
        note_problem(std::string("无法写入日志目录 ") + _log_dir.string() + ": " + e.what() + "，本次运行不记录日志");
        return;
    }
    // Runs last, so that the lines about deleted files go into the file just opened. The failure
    // path above returns before it and skips retention.
    _cleanup_old_logs();
}

// Writes the counts still pending, which would otherwise be lost with the manager. Passing true
// flushes kinds younger than a second as well.
LogManager::~LogManager() {
    if (root_) {
        flush_repeats();
        flush_kinds(std::chrono::steady_clock::now(), true);
    }
    // Cleared only if it still points here, so destroying one manager does not unregister another.
    if (g_current == this) {
        g_current = nullptr;
    }
}

void LogManager::_setup_logging() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    _current_log_file = _log_dir / (std::string(kPrefix) + stamp + std::string(kSuffix));

    // Created 0600 from the first byte, whatever the umask, before the sink
    // opens it for appending (two runs within one second share the file).
    const int fd = ::open(_current_log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The exception is caught in the constructor, which turns it into a problem note and carries
    // on without a file.
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "无法创建 " + _current_log_file->filename().string());
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    // The false means "do not truncate": whatever the file already holds is kept.
    file_sink_ = std::make_shared<spdlog::sinks::basic_file_sink_st>(_current_log_file->string(), false);
    file_sink_->set_formatter(std::make_unique<LineFormatter>());
    // The cast is unchecked and relies on the constructor having made root_ a dist_sink_st.
    std::static_pointer_cast<spdlog::sinks::dist_sink_st>(root_)->add_sink(file_sink_);
}

void LogManager::note_problem(const std::string& message) {
    if (!problem_.empty()) {
        return;  // the first one is told; the rest would repeat it
    }
    // Kept even when no report callback is set, so the first problem is not lost.
    problem_ = message;
    if (report) {
        report(problem_);
    }
}

// Removes log files whose name dates them more than 168 hours (7 days) back, unless they were
// written to since. Failures are logged, not thrown, so retention cannot stop the start-up.
void LogManager::_cleanup_old_logs() {
    Logger& logger = get_logger("log.manager");
    constexpr std::chrono::hours kKept{168};
    // Seconds, not the clock's nanoseconds: a name dated centuries ahead must
    // not overflow.
    const auto cutoff = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - kKept;
    std::vector<fs::path> files;
    try {
        files = list_log_files(_log_dir);
    } catch (const std::exception& e) {
        log_exception(logger, "清理旧日志文件时出错", e);
        return;
    }
    for (const auto& file : files) {
        if (_current_log_file && file == *_current_log_file) {
            continue;
        }
        const std::string name = file.filename().string();
        const auto date = _parse_log_file_date(file);
        if (!date) {
            logger.warning("无法解析日志文件名: %s", name);
            continue;
        }
        // The date stands for midnight UTC. At noon UTC on the 10th the cut-off is noon on the
        // 3rd: a file named for the 3rd is a candidate, one for the 4th is not.
        if (*date < cutoff) {
            // A file written to since the cut-off is still in use (a window
            // open for more than a week writes the file it started with).
            std::error_code ec;
            const auto written = fs::last_write_time(file, ec);
            // When the modification time cannot be read, the name alone decides and removal is
            // still tried.
            if (!ec && written >= fs::file_time_type::clock::now() - kKept) {
                continue;
            }
            // remove returns false without an error when the file is already gone, for instance
            // because another run deleted it first; nothing is logged then.
            if (fs::remove(file, ec) && !ec) {
                logger.info("已删除旧日志文件: %s", name);
            } else if (ec) {
                logger.warning("无法删除日志文件 %s: %s", name, ec.message());
            }
        }
    }
}

// Reads only the 8 characters after the prefix; the time of day and anything else behind them are
// ignored. Returns nothing when the name is too short, has a non-digit there, or gives no real
// date.
std::optional<std::chrono::sys_seconds> LogManager::_parse_log_file_date(const fs::path& path) {
    const std::string name = path.filename().string();
    if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + 8) {
        return std::nullopt;
    }
    const std::string_view digits = std::string_view(name).substr(kPrefix.size(), 8);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // For "20240305", number(0, 4) gives 2024, number(4, 2) gives 3 and number(6, 2) gives 5. The
    // digits were checked above, and four of them cannot overflow an int.
    auto number = [&](size_t pos, size_t len) {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            v = v * 10 + (digits[i] - '0');
        }
        return v;
    };
    const std::chrono::year_month_day ymd{std::chrono::year{number(0, 4)},
                                          std::chrono::month{static_cast<unsigned>(number(4, 2))},
                                          std::chrono::day{static_cast<unsigned>(number(6, 2))}};
    // Rejects digits that form no calendar date, such as month 13 or 30 February.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_seconds{std::chrono::sys_days{ymd}};
}

// Decides whether a line is written or only counted. An unbroken run of one warning or error is
// counted in repeats_; any other line seen within the last second is counted in its entry of
// kinds_. What passes both is written and becomes the line the next one is compared with.
void LogManager::emit(const std::string& logger_name, LogLevel level, std::string_view message) {
    if (level < level_ || !root_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Suppose the same warning comes at 0.0, 0.2, 0.5 and 1.3 s. The first is written, the next
    // two are counted from 0.2 s on, and the fourth makes it 3 and, being 1.1 s after the first
    // repeat, writes the count.
    if (level >= LogLevel::WARNING && level == last_level_ && logger_name == last_logger_ && message == last_message_) {
        if (repeats_++ == 0) {
            repeats_since_ = now;
        }
        if (now - repeats_since_ >= std::chrono::seconds(1)) {
            flush_repeats();
            repeats_since_ = now;
        }
        return;
    }
    // Expired kinds must go before the search below; otherwise a line whose second has passed
    // would be counted again instead of written.
    flush_kinds(now, false);
    // Each kind of line at most once a second (its repeats counted), even
    // with other lines between; a line counted so breaks no run of
    // identical warnings either.
    const size_t hash = std::hash<std::string_view>{}(message) ^
                        (std::hash<std::string>{}(logger_name)*31 + static_cast<size_t>(level));
    // The text is compared through its hash, because an entry keeps only a short sample of the
    // message.
    const auto kind = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) {
        return k.hash == hash && k.level == level && k.logger == logger_name;
    });
    if (kind != kinds_.end()) {
        ++kind->repeats;
        return;
    }
    // Has to run before last_logger_ and last_level_ change below, since the count is written
    // under those, and before the new line, so that the count follows the line it refers to.
    flush_repeats();
    // Bounds the list, and with it the linear search made for each line, when many different lines
    // come within one second.
    if (kinds_.size() >= kKinds) {
        // The oldest kind makes room, its count written first.
        const auto oldest = std::min_element(kinds_.begin(), kinds_.end(),
                                             [](const Kind& a, const Kind& b) { return a.since < b.since; });
        if (oldest->repeats > 0) {
            write_record(oldest->logger, oldest->level,
                         "以下消息又出现了 " + std::to_string(oldest->repeats) + " 次: " + oldest->sample);
        }
        kinds_.erase(oldest);
    }
    kinds_.push_back(Kind{hash, logger_name, level, std::string(core::first_chars(message, 200)), now, 0});
    // Only warnings and errors are compared with the next line: no copy of
    // every debug line (a command's output passes here).
    last_level_ = level;
    // For lower levels the old name and text may stay: last_level_ is then below WARNING, so the
    // comparison at the top cannot succeed.
    if (level >= LogLevel::WARNING) {
        last_logger_ = logger_name;
        last_message_.assign(message);
    }
    write_record(logger_name, level, message);
}

// Ends the kinds that are at least a second old, or all of them on request, writing a count for
// those that had repeats. The counts go straight to write_record, so they are not counted as lines
// themselves.
void LogManager::flush_kinds(std::chrono::steady_clock::time_point now, bool all) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        if (!all && now - it->since < std::chrono::seconds(1)) {
            ++it;
            continue;
        }
        if (it->repeats > 0) {
            write_record(it->logger, it->level,
                         "以下消息又出现了 " + std::to_string(it->repeats) + " 次: " + it->sample);
        }
        // erase returns the next entry, so the loop advances by itself only past entries it keeps.
        it = kinds_.erase(it);
    }
}

// Writes the count under the name and level of the repeated line, so call it before those are
// replaced. Does nothing when no repeat is pending.
void LogManager::flush_repeats() {
    if (repeats_ == 0) {
        return;
    }
    const std::string text = "上一条消息重复了 " + std::to_string(repeats_) + " 次";
    repeats_ = 0;
    write_record(last_logger_, last_level_, text);
}

// The last step for every record, counts included. Once the limit has been reached it drops
// everything, on the console as well as in the file.
void LogManager::write_record(const std::string& logger_name, LogLevel level, std::string_view message) {
    if (capped_) {
        return;
    }
    std::string_view text = message;
    // Declared out here because text may come to view it and must remain valid until the record
    // has been logged.
    std::string notice;
    // The line plus its time, level and name.
    written_ += message.size() + logger_name.size() + 40;
    // The record that crosses the limit is not written; the notice takes its place, as a warning,
    // and is the last record of the run. The shift by 20 turns bytes into MiB.
    if (written_ > kMaxLogFileSize) {
        capped_ = true;
        notice = "日志文件已达到 " + std::to_string(kMaxLogFileSize >> 20) + " MiB 上限，本次运行不再写入日志";
        text = notice;
        level = LogLevel::WARNING;
    }
    spdlog::details::log_msg msg(spdlog::string_view_t(logger_name.data(), logger_name.size()), to_spdlog(level),
                                 spdlog::string_view_t(text.data(), text.size()));
    try {
        root_->log(msg);
        // Flushed after each record, so a line does not sit in a buffer if the program ends
        // abruptly.
        root_->flush();
    } catch (const std::exception& e) {
        // A full disk or a closed standard error must not end the program.
        note_problem(std::string("写入日志失败: ") + e.what() + "，日志可能不完整");
    }
}

void LogManager::enable_console_output() {
    // A second sink would print each line twice, so a repeated call does nothing.
    if (console_sink_) {
        return;
    }
    console_sink_ = std::make_shared<spdlog::sinks::stderr_sink_st>();
    console_sink_->set_formatter(std::make_unique<LineFormatter>());
    std::static_pointer_cast<spdlog::sinks::dist_sink_st>(root_)->add_sink(console_sink_);
}

void LogManager::disable_console_output() {
    if (!console_sink_) {
        return;
    }
    console_sink_->flush();
    std::static_pointer_cast<spdlog::sinks::dist_sink_st>(root_)->remove_sink(console_sink_);
    // Resetting the pointer is what lets enable_console_output attach a new sink later.
    console_sink_.reset();
}

Logger& LogManager::get_logger(std::string_view name) { return log::get_logger(name); }

// A missing level keeps the one configured earlier; DEBUG applies only if none was ever given.
void LogManager::reconfigure_logging(std::optional<LogLevel> level) {
    if (level) {
        configured_level_ = level;
    }
    level_ = configured_level_.value_or(LogLevel::DEBUG);
}

// Uses error codes throughout, so it does not throw on file system errors. A listing error ends
// the loop, while an error on one file only skips that file. This run's own file is removed too if
// still empty, although the sink has it open, so it belongs at the end of the process.
void LogManager::cleanup_empty_logs() const {
    std::error_code ec;
    for (fs::directory_iterator it(_log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        std::error_code file_ec;
        if (is_log_file_name(path.filename().string()) && it->is_regular_file(file_ec) &&
            fs::file_size(path, file_ec) == 0 && !file_ec) {
            fs::remove(path, file_ec);
        }
    }
}

// Takes the newest non-empty file by modification time, not by name, so an older run that is still
// writing can win. Problems while reading come back as a single line of text, but a failure to
// list the directory throws.
std::vector<std::string> read_latest_logs(const fs::path& dir, size_t max_lines) {
    std::error_code ec;
    if (!fs::exists(dir, ec) && !ec) {
        return {"未找到日志文件"};
    }
    const auto files = list_log_files(dir);
    if (files.empty()) {
        return {"未找到日志文件"};
    }
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (const auto& file : files) {
        // Skipping empty files keeps one that was just created from hiding the last log with
        // content.
        if (!fs::is_regular_file(file) || fs::file_size(file) == 0) {
            continue;
        }
        const auto mtime = fs::last_write_time(file);
        // With equal times the first in name order is kept.
        if (!newest || mtime > newest_time) {
            newest = file;
            newest_time = mtime;
        }
    }
    if (!newest) {
        return {"未找到有效的日志文件"};
    }

    std::vector<std::string> lines;
    try {
        // From the end, each line cut to a bound: a huge log, or one huge
        // line, costs no more than the lines shown.
        lines = core::read_last_lines(*newest, max_lines, LogManager::MAX_SHOWN_LINE_BYTES);
        size_t offset = 0;
        for (const auto& line : lines) {
            // A single invalid byte replaces the whole result with one error line, as the throw is
            // caught just below.
            if (const auto bad = core::utf8_error_offset(line)) {
                throw std::runtime_error("文件不是有效的 UTF-8 文本（第 " + std::to_string(offset + *bad) + " 字节）");
            }
            offset += line.size();
        }
    } catch (const std::exception& e) {
        return {std::string("读取日志文件失败: ") + e.what()};
    }
    return lines;
}

std::vector<std::string> LogManager::get_latest_logs(size_t max_lines) const {
    return read_latest_logs(_log_dir, max_lines);
}

// ---------------------------------------------------------------- free functions

LogManager& log_manager() {
    // The constructor sets g_current itself, so the pointer is valid by the return, and calls made
    // during construction already find it.
    if (g_current == nullptr) {
        holder().manager = std::make_unique<LogManager>();
    }
    return *g_current;
}

// The first call builds the manager; later ones can only change its level. Calling it without a
// level leaves an existing manager as it is.
void setup_logging(std::optional<LogLevel> level) {
    auto& h = holder();
    if (g_current == nullptr) {
        h.manager = std::make_unique<LogManager>(level);
        h.applied_level = level;
        return;
    }
    // If log_manager() built the manager, applied_level is empty, so the first level given here
    // still takes effect.
    if (level && h.applied_level != level) {
        h.manager->reconfigure_logging(level);
        h.applied_level = level;
    }
}

Logger& get_logger(std::string_view name) {
    // Called for its effect: the manager, and with it the log file, exists before the first logger
    // is handed out.
    log_manager();
    auto& map = loggers();
    auto it = map.find(name);
    if (it == map.end()) {
        it = map.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    }
    return *it->second;
}

std::vector<std::string> get_latest_logs(size_t max_lines) { return log_manager().get_latest_logs(max_lines); }

void cleanup_empty_logs() {
    // Runs at process exit: never create a manager (and a file) just to clean up.
    if (auto& h = holder(); h.manager) {
        h.manager->cleanup_empty_logs();
    }
}

void enable_console_output() { log_manager().enable_console_output(); }

void disable_console_output() { log_manager().disable_console_output(); }

// Uses the steady clock, so a change of the system time does not distort the duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* bool_text(bool value) { return value ? "True" : "False"; }

// With a duration of 1.5 and the extras a=1 and b=2, the line ends in "HTTP 200 (1.500s) a=1 b=2".
// Without a duration the bracket is left out.
void log_api_request(Logger& logger, std::string_view method, std::string_view url, int status_code,
                     std::optional<double> duration, const std::vector<std::pair<std::string, std::string>>& extras) {
    std::string duration_part;
    if (duration) {
        duration_part = fmt::format(" ({:.3f}s)", *duration);
    }
    std::string extras_part;
    for (const auto& [name, value] : extras) {
        if (!extras_part.empty()) {
            extras_part += ' ';
        }
        extras_part += name;
        extras_part += '=';
        extras_part += value;
    }
    logger.info("API请求 - %s %s - HTTP %d%s %s", method, url, status_code, duration_part, extras_part);
}

void log_exception(Logger& logger, std::string_view message, const std::exception& exc) {
    // Spares the formatting and demangling when errors are not logged.
    if (!logger.is_enabled_for(LogLevel::ERROR)) {
        return;
    }
    logger.write_lines(LogLevel::ERROR, {fmt::format("{}: {}", message, exc.what()),
                                         fmt::format("{}: {}", demangled_type_name(exc), exc.what())});
}

// An exception_ptr can only be inspected by rethrowing it. A null one logs the message alone, a
// std::exception goes to the overload above, and anything else is logged as an unknown error.
void log_exception(Logger& logger, std::string_view message, const std::exception_ptr& exc) {
    try {
        if (exc) {
            std::rethrow_exception(exc);
        }
        logger.error("%s", message);
    } catch (const std::exception& e) {
        log_exception(logger, message, e);
    } catch (...) {
        logger.error("%s: 未知错误", message);
    }
}

namespace testing {
// Destroying the manager writes its pending counts and clears g_current, so the next use builds a
// new one. Loggers stay registered, and references to them remain valid.
void reset_log_manager() {
    holder().manager.reset();
    holder().applied_level.reset();
}
}  // namespace testing

}  // namespace mrn::log
