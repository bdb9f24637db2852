#pragma once

// The records of a deployment: what the user filled in on the deployment
// form (DeploymentConfig with its LLM and embedding sections) and the
// progress of one run (DeploymentState).

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace mrn::deploy {

inline constexpr double MIN_TEMPERATURE = 0.0;
inline constexpr double MAX_TEMPERATURE = 10.0;

enum class AgentInitStatus { SUCCESS, SKIPPED, FAILED };

// "success", "skipped" or "failed".
std::string_view to_string(AgentInitStatus status);

struct LLMConfig {
    std::string endpoint;
    std::string api_key;
    std::string model;
    int max_tokens = 8192;
    double temperature = 0.7;
    // Seconds; also the time-out of the embedding probe.
    int request_timeout = 300;
};

struct EmbeddingConfig {
    // "openai" or "sorvat" once a probe has detected it.
    std::string type;
    std::string endpoint;
    std::string api_key;
    std::string model;
};

// The deployment mode. The form stores it as text, "light" or "full"
// (DeploymentConfig::deployment_mode); any other text is `unknown`, which
// runs the full mode's steps and asks for the embedding section like it,
// but, as the comparisons with "full" always did, needs no Python 3.10 and
// leaves the backend on the framework's port.
enum class DeploymentMode { light, full, unknown };

// Exactly "light" or "full" (case and spaces count); unknown otherwise.
DeploymentMode parse_deployment_mode(std::string_view text);

// A probe's verdict: success, message and the validator's details.
using ProbeVerdict = std::tuple<bool, std::string, nlohmann::ordered_json>;

struct DeploymentConfig {
    std::string server_ip;
    // As the form stores it, "light" or "full"; read it with mode().
    std::string deployment_mode = "light";
    LLMConfig llm;
    EmbeddingConfig embedding;
    bool enable_web = false;
    bool enable_rag = false;
    // The tool-calling style the LLM probe detected; written to the
    // framework's configuration.
    std::string detected_backend_type = "function_call";

    [[nodiscard]] DeploymentMode mode() const { return parse_deployment_mode(deployment_mode); }
    // Every message of the four groups of checks (basic, LLM, embedding,
    // numbers), in that order; the flag is true when there is none.
    [[nodiscard]] std::pair<bool, std::vector<std::string>> validate() const;
    // Probes the LLM endpoint; on success records the detected tool-calling
    // style in detected_backend_type.
    asio::awaitable<ProbeVerdict> validate_llm_connectivity();
    // Probes the embedding endpoint; on success records the detected type.
    asio::awaitable<ProbeVerdict> validate_embedding_connectivity();
};

// Probes an LLM endpoint (empty: refused without a request), sending
// `max_tokens` and `temperature` with every probe when given; a success with
// tool calling sets `detected_type` to the style found.
asio::awaitable<ProbeVerdict> probe_llm(const LLMConfig& llm, std::chrono::seconds timeout,
                                        std::optional<int> max_tokens, std::optional<double> temperature,
                                        std::string& detected_type);
// Probes an embedding endpoint; a success records the detected type
// ("openai" or "sorvat") in `embedding`.
asio::awaitable<ProbeVerdict> probe_embedding(EmbeddingConfig& embedding, std::chrono::seconds timeout);

// The progress of one deployment run. The log holds lines in the toolkit's
// inline markup, oldest first: the newest max_log_lines within
// max_log_bytes (a chatty installer runs for long); past either the oldest
// go, down to nine tenths of it, and the first line says how many went.
struct DeploymentState {
    static constexpr size_t MAX_LOG_LINES = 10'000;
    static constexpr size_t MAX_LOG_BYTES = size_t{16} << 20;
    // The limits of this state (tests make them small).
    size_t max_log_lines = MAX_LOG_LINES;
    size_t max_log_bytes = MAX_LOG_BYTES;

    int current_step = 0;
    int total_steps = 0;
    std::string current_step_name;
    bool is_running = false;
    bool is_completed = false;
    bool is_failed = false;
    std::string error_message;
    std::vector<std::string> output_log;
    // Lines dropped from the front of output_log so far.
    size_t omitted_lines = 0;
    // Bytes of the lines in output_log (the line that counts the dropped
    // ones not included).
    size_t log_bytes = 0;

    // Every line added so far, dropped ones included: a reader that has
    // shown n of them finds the newer ones at the end of output_log.
    [[nodiscard]] size_t total_lines() const { return omitted_lines + output_log.size() - (omitted_lines > 0 ? 1 : 0); }

    // Converts `message`, text from anywhere (a script, a server, a file),
    // with convert_terminal_colors() and appends it unless it equals the
    // last line.
    void add_log(std::string_view message);
    // The same for a line of the engine's own markup ("[cyan]...[/cyan]"):
    // its tags stay, its colour tags balanced.
    void add_markup(std::string_view markup);
    void clear_log() {
        output_log.clear();
        omitted_lines = 0;
        log_bytes = 0;
    }
    // Back to the start of a run; total_steps stays.
    void reset();

private:
    // Appends `line` unless it equals the last one, within the limits.
    void append_line(std::string line);
};

// The installer scripts' ANSI colours as markup tags, balanced on their own:
// a closer without an open colour is dropped, a colour left open is closed
// at the end. [blue], [green], [red] and [yellow] written out open their
// colour too, and [/blue], [/green], [/red] and [/yellow] close it like [/].
// These are the only tags: every other bracketed text (a "[link=...]", a
// "[bold]") is escaped and shows as it stands.
std::string convert_terminal_colors(std::string_view text);

// `text` as it stands inside markup: every bracket escaped.
std::string markup_text(std::string_view text);

// The blank-or-not test of the form: empty after trimming white space.
bool is_blank(std::string_view text);

}  // namespace mrn::deploy
