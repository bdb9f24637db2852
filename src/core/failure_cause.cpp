/*
 * Turns the answer of a failed remote call into one short line for the user, and reads such a line
 * back out of a caught exception. status_cause() builds the text from the status and
 * server_message(), which tries JSON, then an HTML title, then the raw body, and passes its pick
 * through one_line(). Known secrets are masked on the way out, in cause_of() and cause_line(), not
 * while the text is built.
 */
#include "core/failure_cause.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/failure.h"
#include "core/known_secrets.h"
#include "core/text.h"

namespace mrn::core {

namespace {

// The first of the members that servers put their error text in.
std::optional<std::string> json_message(const nlohmann::json& body) {
    if (body.is_string()) {
        return body.get<std::string>();
    }
    if (!body.is_object()) {
        return std::nullopt;
    }
    // The order is the priority. An object without usable text does not end the search: {"error":
    // {"code": 5}, "message": "x"} gives "x".
    for (const char* name : {"error", "message", "detail", "msg", "error_description"}) {
        const auto it = body.find(name);
        if (it == body.end()) {
            continue;
        }
        if (it->is_string() && !it->get<std::string>().empty()) {
            return it->get<std::string>();
        }
        if (it->is_object()) {
            if (auto inner = json_message(*it)) {
                return inner;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string one_line(std::string_view text, size_t max_chars) {
    // drop_controls() keeps line feeds and tabs (and makes bad bytes U+FFFD);
    // those become blanks here.
    // A colour sequence from a server would leave "[31m" behind its ESC.
    std::string out = collapse_blanks(drop_controls(strip_terminal_sequences(text)));
    // The mark comes on top of the limit: 161 characters with a limit of 160 become 160 plus "…".
    if (count_chars(out) > max_chars) {
        out = std::string(first_chars(out, max_chars)) + "…";
    }
    return out;
}

std::string server_message(std::string_view body) {
    const std::string_view trimmed = strip(body);
    if (trimmed.empty()) {
        return {};
    }
    if (trimmed.front() == '{' || trimmed.front() == '"') {
        // With false as third argument a syntax error yields a discarded value instead of an
        // exception, so broken JSON falls through to the text below.
        const auto parsed = nlohmann::json::parse(trimmed, nullptr, false);
        if (!parsed.is_discarded()) {
            if (auto message = json_message(parsed)) {
                return one_line(*message);
            }
        }
    }
    // Offsets found in the lowered copy index `trimmed`, so lowering must keep every byte's
    // position.
    const std::string lowered = ascii_lower(trimmed);
    if (const size_t title = lowered.find("<title"); title != std::string::npos) {
        const size_t open_end = lowered.find('>', title);
        const size_t close = lowered.find("</title", title);
        // For "<title>502 Bad</title>" open_end is 6 and close 14, which leaves 7 bytes. Without
        // open_end < close the length could wrap around.
        if (open_end != std::string::npos && close != std::string::npos && open_end < close) {
            return one_line(trimmed.substr(open_end + 1, close - open_end - 1));
        }
    }
    return one_line(trimmed);
}

std::string status_cause(int status, std::string_view body, PathHint hint) {
    std::string cause = "HTTP " + std::to_string(status);
    if (const std::string message = server_message(body); !message.empty()) {
        cause += " - " + message;
    }
    if (status == 401 || status == 403) {
        cause += "（请检查 API Key）";
    } else if (status == 404) {
        cause += hint == PathHint::api_version ? "（请检查地址的路径：是否缺少 /v1？）" : "（请检查地址的路径）";
    }
    return cause;
}

std::string cause_of(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const Failure*>(&error)) {
        return mask_known_secrets(failure->cause());
    }
    return {};
}

std::string cause_of(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return cause_of(e);
    } catch (...) {}
    return {};
}

std::string cause_line(std::string_view cause) {
    return cause.empty() ? std::string() : "原因: " + mask_known_secrets(cause);
}

std::string cause_line(const std::exception_ptr& error) { return cause_line(cause_of(error)); }

}  // namespace mrn::core
