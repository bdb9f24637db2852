/*
 * Turns the entries of a session into Markdown, masks secrets in a text and writes a text to a new
 * file. Rendering picks one form per kind of entry and sizes each code fence or span so that the
 * entry's text cannot end it early. The three steps do not call each other: neither rendering nor
 * saving masks anything, so the caller has to run redact_secrets before save_transcript. Saving
 * goes through the directories in order and returns the path of the first file it could create.
 */
#include "app/terminal/transcript.h"

#include <cerrno>
#include <ctime>
#include <system_error>

#include "core/fs.h"
#include "core/text.h"

namespace mrn::app {

namespace {

// Local time zone. localtime_r fills the caller's struct, where localtime would use a buffer
// shared by the whole process.
std::tm local(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// The formats are literals so that the compiler checks them.
std::string date_and_time(std::chrono::system_clock::time_point at) {
    const std::tm tm = local(at);
    char buf[32];
    // strftime returns the number of characters written, without the final null, which serves as
    // the length. The text takes 19 of the 32 bytes.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

std::string time_of_day(std::chrono::system_clock::time_point at) {
    const std::tm tm = local(at);
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%H:%M:%S", &tm));
}

// Digits and one hyphen, without the colons and spaces that are awkward in file names. Largest
// unit first, so names sort by time.
std::string file_stamp(std::chrono::system_clock::time_point at) {
    const std::tm tm = local(at);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm));
}

size_t longest_run(std::string_view text, char c) {
    size_t longest = 0;
    size_t run = 0;
    for (char ch : text) {
        run = ch == c ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

std::string ensure_final_newline(std::string_view text) {
    std::string out(text);
    if (out.empty() || out.back() != '\n') {
        out += '\n';
    }
    return out;
}

// A fence that no backtick run of `text` can close.
std::string fenced(std::string_view text, std::string_view info) {
    // One backtick more than the longest run, and at least the three that Markdown asks for: a
    // text containing ``` gets a fence of four.
    const std::string fence(std::max<size_t>(3, longest_run(text, '`') + 1), '`');
    // The final newline puts the closing fence on a line of its own, without which it would not
    // count as one.
    return fence + std::string(info) + "\n" + ensure_final_newline(text) + fence + "\n";
}

// An inline code span holding `text` literally.
std::string code_span(std::string_view text) {
    const std::string ticks(longest_run(text, '`') + 1, '`');
    // A backtick at either edge would merge with the delimiter. The text `x` becomes `` `x` ``,
    // and Markdown drops the one space on each side when rendering.
    const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
    const std::string space = pad ? " " : "";
    return ticks + space + std::string(text) + space + ticks;
}

// The answer's Markdown, with a code fence it left open closed again.
std::string closed_markdown(std::string_view markdown) {
    std::string out = ensure_final_newline(markdown);
    char fence_char = 0;
    size_t fence_len = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) {
            end = out.size();
        }
        std::string_view line(out.data() + pos, end - pos);
        pos = end + 1;
        size_t indent = 0;
        while (indent < line.size() && indent < 4 && line[indent] == ' ') {
            ++indent;
        }
        // Up to three spaces may precede a fence. With four the line is indented code, so its
        // backticks open or close nothing.
        if (indent > 3 || indent >= line.size() || (line[indent] != '`' && line[indent] != '~')) {
            continue;
        }
        const char c = line[indent];
        size_t run = 0;
        while (indent + run < line.size() && line[indent + run] == c) {
            ++run;
        }
        if (run < 3) {
            continue;
        }
        const std::string_view rest = line.substr(indent + run);
        if (fence_char == 0) {
            // A backtick fence's info string holds no backtick.
            if (c == '`' && rest.find('`') != std::string_view::npos) {
                continue;
            }
            fence_char = c;
            fence_len = run;
        } else if (c == fence_char && run >= fence_len && core::strip(rest).empty()) {
            fence_char = 0;
        }
    }
    if (fence_char != 0) {
        // Repeats the opening run, so ~~~~ is closed by ~~~~. Left open, the fence would turn all
        // later entries into code.
        out += std::string(fence_len, fence_char) + "\n";
    }
    return out;
}

std::string blockquote(std::string_view text) {
    std::string out;
    size_t pos = 0;
    const std::string body = ensure_final_newline(text);
    while (pos < body.size()) {
        // Always finds a newline, as body ends with one. "a\nb" gives "> a" and "> b", and blank
        // lines are marked too, so the quote stays in one piece.
        const size_t end = body.find('\n', pos);
        out += "> ";
        out.append(body, pos, end - pos);
        out += '\n';
        pos = end + 1;
    }
    return out;
}

}  // namespace

std::string render_transcript(const std::vector<TranscriptEntry>& entries,
                              std::chrono::system_clock::time_point saved) {
    std::string out = "# Mirrane 会话记录\n\n保存于 " + date_and_time(saved) + "\n";
    for (const auto& entry : entries) {
        const std::string time = time_of_day(entry.time);
        // As the screen shows it: an escape sequence of an answer or a tool
        // text would retitle the window or set the clipboard of whoever
        // prints the file.
        const std::string text = core::drop_controls(entry.text);
        // Each form ends with a newline, so this makes a blank line between entries. Without it,
        // an answer's paragraph after a tool entry would be read as part of the quote.
        out += '\n';
        switch (entry.kind) {
            case TranscriptEntry::Kind::input:
                out += "## " + time + " " + code_span(text) + "\n";
                break;
            case TranscriptEntry::Kind::output:
                out += fenced(text, "text");
                break;
            case TranscriptEntry::Kind::error:
                out += fenced(text, "stderr");
                break;
            case TranscriptEntry::Kind::answer:
                out += closed_markdown(text);
                break;
            case TranscriptEntry::Kind::tool:
                out += blockquote(time + " " + text);
                break;
        }
    }
    return out;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        // A very short secret would also match ordinary text and blank out harmless parts of the
        // record.
        if (secret.size() < MIN_SECRET_LENGTH) {
            continue;
        }
        // Resumes behind the inserted "***": a match at 10 continues at 13. The mask itself is not
        // searched, so the loop ends even for a secret made of asterisks.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return core::mask_url_credentials(text);
}

std::string transcript_file_name(std::chrono::system_clock::time_point at) {
    return "mirrane-" + file_stamp(at) + ".md";
}

std::filesystem::path save_transcript(std::string_view content, const std::vector<std::filesystem::path>& directories,
                                      std::chrono::system_clock::time_point at) {
    const std::string name = transcript_file_name(at);
    // Cuts off the three characters of ".md", so that a number goes before the extension.
    const std::string stem = name.substr(0, name.size() - 3);
    // What is thrown when the list of directories is empty; each failed attempt replaces it, so
    // otherwise the last failure is reported.
    std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
    std::string last_what = "没有可写入的目录";
    for (const auto& dir : directories) {
        // The plain name first, then -2 up to -100. Only a name already taken leads to the next
        // number; after 100 taken names the next directory is tried.
        for (int n = 1; n <= 100; ++n) {
            auto path = dir / (n == 1 ? name : stem + "-" + std::to_string(n) + ".md");
            try {
                core::create_private_file(path, content);
                return path;
            } catch (const std::system_error& e) {
                last = e.code();
                last_what = "无法写入 " + path.string();
                if (e.code() != std::errc::file_exists) {
                    break;  // this directory does not take it: the next one
                }
            }
        }
    }
    throw std::system_error(last, last_what);
}

}  // namespace mrn::app
