/*
 * Checks what the deployment form holds, probes the LLM and embedding endpoints through
 * tool::APIValidator, and turns terminal output into a bounded log of markup lines. validate()
 * works on the stored values alone and sends nothing; the probes are coroutines that write what
 * they detect back into the configuration they were given. Log text passes through
 * balanced_colors(), which escapes or keeps foreign brackets depending on the caller, and then
 * through append_line(), which drops repeats and trims old lines. The line list, its byte count
 * and the count of omitted lines describe one log and have to change together.
 */
#include "deploy/models.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/known_secrets.h"
#include "core/text.h"
#include "tool/validators.h"

namespace mrn::deploy {

namespace {

constexpr char ESC = '\x1b';

struct ColorCode {
    std::string_view sequence;  // after ESC
    std::string_view colour;    // empty for the reset
};

// Matched as whole sequences after the ESC. No entry is a prefix of another, so their order does
// not matter.
constexpr std::array<ColorCode, 8> COLOR_CODES{{
    {"[34m", "blue"},
    {"[32m", "green"},
    {"[31m", "red"},
    {"[33m", "yellow"},
    {"[0;32m", "green"},
    {"[0;33m", "yellow"},
    {"[0;34m", "blue"},
    {"[0m", ""},
}};

// A name longer than six letters would need a wider search window in balanced_colors(): "/yellow]"
// already fills its 8 characters.
constexpr std::array<std::string_view, 4> COLORS{"blue", "green", "red", "yellow"};

bool is_color(std::string_view word) {
    for (auto c : COLORS) {
        if (c == word) {
            return true;
        }
    }
    return false;
}

// The colour sequence at text[i] (an ESC), or null.
const ColorCode* color_code_at(std::string_view text, size_t i) {
    for (const auto& code : COLOR_CODES) {
        // substr() clamps at the end of the text, so a sequence cut off there simply does not
        // match; i + 1 may equal the size, which substr() allows.
        if (text.substr(i + 1, code.sequence.size()) == code.sequence) {
            return &code;
        }
    }
    return nullptr;
}

// The type does not count as filled in: probe_embedding() can set it without the user typing
// anything.
bool section_filled_in(const EmbeddingConfig& e) {
    return !is_blank(e.endpoint) || !is_blank(e.api_key) || !is_blank(e.model);
}

}  // namespace

std::string_view to_string(AgentInitStatus status) {
    switch (status) {
        case AgentInitStatus::SUCCESS:
            return "success";
        case AgentInitStatus::SKIPPED:
            return "skipped";
        case AgentInitStatus::FAILED:
            // Shares the return below, which also gives the compiler a value for an enum value
            // outside the three.
            break;
    }
    return "failed";
}

bool is_blank(std::string_view text) { return core::strip_white_space(text).empty(); }

namespace {

// An address that "http://{host}:{port}" makes a URL of: an IPv4 address or
// a host name, or an IPv6 address in brackets.
bool is_host(std::string_view host) {
    const std::string_view h = core::strip_white_space(host);
    // "[]" fails the size test and falls to the host name check, which rejects the bracket.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        return std::all_of(h.begin() + 1, h.end() - 1, [](char c) {
            // The cast matters: a negative char passed to isxdigit() or isalnum() is undefined
            // behaviour.
            return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        });
    }
    return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
    });
}

}  // namespace

namespace {

// The colours of `text` as balanced markup tags; other bracketed text is
// escaped when `escape_other`, else copied as it stands.
std::string balanced_colors(std::string_view text, bool escape_other) {
    std::string out;
    out.reserve(text.size() + 8);
    // Used as a stack whose depth is what counts: each closer is written as "[/]", so the names
    // are not compared.
    std::vector<std::string_view> open;
    // A backslash just before a tag would make it read as an escaped
    // bracket; there the tag is no tag.
    const auto may_tag = [&] { return out.empty() || out.back() != '\\'; };
    const auto open_color = [&](std::string_view color) {
        open.push_back(color);
        out += '[';
        out += color;
        out += ']';
    };
    // A closer without an open colour is dropped.
    const auto close_color = [&] {
        if (!open.empty()) {
            open.pop_back();
            out += "[/]";
        }
    };
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ESC) {
            if (const ColorCode* code = color_code_at(text, i)) {
                if (may_tag()) {
                    // A reset closes only the innermost colour. Blue, green, "x", reset gives
                    // "[blue][green]x[/]", and the loop at the end adds the second "[/]".
                    code->colour.empty() ? close_color() : open_color(code->colour);
                }
                // The sequence is skipped even when no tag was written. An ESC that starts no
                // known sequence is instead copied as text, and its bracket is handled on the next
                // pass.
                i += 1 + code->sequence.size();
                continue;
            }
        }
        if (text[i] == '[' && may_tag()) {
            // The longest tag is "[/yellow]": no need to look further.
            const size_t close = text.substr(i + 1, 8).find(']');
            if (close != std::string_view::npos) {
                const std::string_view inner = text.substr(i + 1, close);
                if (is_color(inner)) {
                    open_color(inner);
                    // `close` counts from the character after '[', so both brackets are added: for
                    // "[red]" it is 3 and i moves by 5.
                    i += close + 2;
                    continue;
                }
                if (inner == "/" || (inner.size() > 1 && inner[0] == '/' && is_color(inner.substr(1)))) {
                    // A colour's own closer counts like "[/]"; written as
                    // "[/]" it closes whatever colour is open.
                    close_color();
                    i += close + 2;
                    continue;
                }
            }
        }
        // Any other bracket is text: "\\[" always reads as a bracket.
        if (text[i] == '[' && escape_other) {
            out += '\\';
        }
        out += text[i++];
    }
    // One closer for each colour still open, so a colour cannot run on into the next log line.
    for (size_t k = 0; k < open.size(); ++k) {
        out += "[/]";
    }
    return out;
}

}  // namespace

std::string convert_terminal_colors(std::string_view text) { return balanced_colors(text, true); }

// Unlike convert_terminal_colors(), this knows no tags: "[red]" becomes "\[red]" and shows
// literally.
std::string markup_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '[') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

DeploymentMode parse_deployment_mode(std::string_view text) {
    if (text == "light") {
        return DeploymentMode::light;
    }
    if (text == "full") {
        return DeploymentMode::full;
    }
    return DeploymentMode::unknown;
}

// Collects every message instead of stopping at the first, so the user can correct the form in one
// go.
std::pair<bool, std::vector<std::string>> DeploymentConfig::validate() const {
    std::vector<std::string> errors;
    if (is_blank(server_ip)) {
        errors.emplace_back("服务器 IP 地址不能为空");
    } else if (!is_host(server_ip)) {
        errors.emplace_back("服务器 IP 地址格式无效：只填 IP 地址或主机名，不带 http:// 和端口");
    }
    if (is_blank(llm.endpoint)) {
        errors.emplace_back("LLM API 端点不能为空");
    }
    // In light mode the embedding section may stay empty, but a model or key alone makes the
    // endpoint required. An unknown mode is treated like full here.
    const bool embedding_needed = mode() != DeploymentMode::light || section_filled_in(embedding);
    if (embedding_needed && is_blank(embedding.endpoint)) {
        errors.emplace_back("Embedding API 端点不能为空");
    }
    if (llm.max_tokens <= 0) {
        errors.emplace_back("LLM max_tokens 必须大于 0");
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(llm.temperature >= MIN_TEMPERATURE && llm.temperature <= MAX_TEMPERATURE)) {
        errors.emplace_back("LLM temperature 必须在 0.0 到 10.0 之间");
    }
    if (llm.request_timeout <= 0) {
        errors.emplace_back("LLM 请求超时时间必须大于 0");
    }
    // A line break in a value would add lines to the environment file and
    // so set keys nobody typed.
    const std::pair<const char*, const std::string*> fields[] = {
        {"服务器 IP 地址", &server_ip},
        {"LLM API 端点", &llm.endpoint},
        {"LLM API 密钥", &llm.api_key},
        {"LLM 模型", &llm.model},
        {"Embedding 类型", &embedding.type},
        {"Embedding API 端点", &embedding.endpoint},
        {"Embedding API 密钥", &embedding.api_key},
        {"Embedding 模型", &embedding.model},
    };
    for (const auto& [name, value] : fields) {
        if (value->find_first_of("\r\n") != std::string::npos) {
            errors.push_back(std::string(name) + " 不能包含换行符");
        }
    }
    return {errors.empty(), std::move(errors)};
}

asio::awaitable<ProbeVerdict> probe_llm(const LLMConfig& llm, std::chrono::seconds timeout,
                                        std::optional<int> max_tokens, std::optional<double> temperature,
                                        std::string& detected_type) {
    if (is_blank(llm.endpoint)) {
        co_return ProbeVerdict{false, "LLM API 端点不能为空", nlohmann::ordered_json::object()};
    }
    // The server may echo the key: it is masked wherever it is shown or
    // logged.
    core::remember_secret(llm.api_key);
    const tool::APIValidator validator;
    tool::ValidationResult result =
        co_await validator.validate_llm_config(llm.endpoint, llm.api_key, llm.model, timeout, max_tokens, temperature);
    if (result.success) {
        const auto supports = result.details.find("supports_function_call");
        // Without confirmed tool calling, detected_type keeps its earlier value; with it but
        // without a named style, it becomes "function_call".
        if (supports != result.details.end() && supports->is_boolean() && supports->get<bool>()) {
            const auto type = result.details.find("detected_function_call_type");
            detected_type = type != result.details.end() && type->is_string() ? type->get<std::string>()
                                                                              : std::string("function_call");
        }
    }
    co_return ProbeVerdict{result.success, std::move(result.message), std::move(result.details)};
}

asio::awaitable<ProbeVerdict> probe_embedding(EmbeddingConfig& embedding, std::chrono::seconds timeout) {
    if (is_blank(embedding.endpoint)) {
        co_return ProbeVerdict{false, "Embedding API 端点不能为空", nlohmann::ordered_json::object()};
    }
    core::remember_secret(embedding.api_key);
    const tool::APIValidator validator;
    tool::ValidationResult result =
        co_await validator.validate_embedding_config(embedding.endpoint, embedding.api_key, embedding.model, timeout);
    if (result.success) {
        const auto type = result.details.find("type");
        // Another type, or none, leaves embedding.type as it was, and the probe still counts as a
        // success.
        if (type != result.details.end() && type->is_string() && (*type == "openai" || *type == "sorvat")) {
            embedding.type = type->get<std::string>();
        }
    }
    co_return ProbeVerdict{result.success, std::move(result.message), std::move(result.details)};
}

asio::awaitable<ProbeVerdict> DeploymentConfig::validate_llm_connectivity() {
    // The coroutine holds references to llm and detected_backend_type, so this object must stay
    // alive and in place until the awaitable has finished. With nullopt, the stored max_tokens and
    // temperature are not sent.
    return probe_llm(llm, std::chrono::seconds(llm.request_timeout), std::nullopt, std::nullopt, detected_backend_type);
}

asio::awaitable<ProbeVerdict> DeploymentConfig::validate_embedding_connectivity() {
    return probe_embedding(embedding, std::chrono::seconds(llm.request_timeout));
}

void DeploymentState::append_line(std::string line) {
    // Compares the converted text with the last line only; a skipped repeat does not count in
    // total_lines().
    if (!output_log.empty() && output_log.back() == line) {
        return;
    }
    log_bytes += line.size();
    output_log.push_back(std::move(line));
    const size_t first = omitted_lines > 0 ? 1 : 0;  // past the line that counts
    if (output_log.size() - first <= max_log_lines && log_bytes <= max_log_bytes) {
        return;
    }
    size_t end = first;
    while (output_log.size() - end > 1 &&
           (output_log.size() - end > max_log_lines / 10 * 9 || log_bytes > max_log_bytes / 10 * 9)) {
        log_bytes -= output_log[end].size();
        ++end;
    }
    omitted_lines += end - first;
    output_log.erase(output_log.begin() + static_cast<std::ptrdiff_t>(first),
                     output_log.begin() + static_cast<std::ptrdiff_t>(end));
    std::string note = "… " + std::to_string(omitted_lines) + " 行已省略";
    // The first trim inserts the counting line; later ones overwrite it with the new running
    // total. Its bytes stay out of log_bytes.
    if (first == 0) {
        output_log.insert(output_log.begin(), std::move(note));
    } else {
        output_log.front() = std::move(note);
    }
}

void DeploymentState::add_log(std::string_view message) { append_line(convert_terminal_colors(message)); }

// Tags such as "[cyan]" pass through uncounted and need their closer by name: a bare "[/]" is
// dropped when none of the four colours is open.
void DeploymentState::add_markup(std::string_view markup) { append_line(balanced_colors(markup, false)); }

void DeploymentState::reset() {
    current_step = 0;
    current_step_name.clear();
    is_running = false;
    is_completed = false;
    is_failed = false;
    error_message.clear();
    // Also clears the omitted and byte counts, so total_lines() returns to 0 and a reader's
    // earlier position no longer applies. The two limits keep their values.
    clear_log();
}

}  // namespace mrn::deploy
