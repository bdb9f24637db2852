#pragma once

// The cause of a failed remote call as one line under the user text that
// names the failure: the HTTP status and the server's own message, or the
// network error in words, with a hint where the cause is known.

#include <exception>
#include <string>
#include <string_view>

namespace mrn::core {

// `text` as one line: control characters (line breaks too) dropped or made
// blanks, runs of blanks as one, cut to `max_chars` characters with "…".
std::string one_line(std::string_view text, size_t max_chars = 160);

// The server's own words in an error body: the "message" of a JSON error
// object ({"error": {"message": …}}, {"message": …}, {"detail": …},
// {"msg": …}, {"error": "…"}), the title of an HTML page, else the text.
// One line.
std::string server_message(std::string_view body);

// Which hint a 404 gets: an OpenAI-compatible API lives below a path that
// ends in /v1 on most servers.
enum class PathHint { plain, api_version };

// "HTTP {status} - {server message}", with a hint for the statuses whose
// cause is known: 401 and 403 the key, 404 the path.
std::string status_cause(int status, std::string_view body, PathHint hint = PathHint::plain);

// The cause a failure carries (core::Failure::cause()), empty for anything
// else. The configured keys are masked in it (core/known_secrets.h).
std::string cause_of(const std::exception& error);
std::string cause_of(const std::exception_ptr& error);

// "原因: {cause}", the second line under a failure's user text; empty
// without a cause.
std::string cause_line(const std::exception_ptr& error);
std::string cause_line(std::string_view cause);

}  // namespace mrn::core
