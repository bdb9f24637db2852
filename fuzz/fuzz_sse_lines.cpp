// SPDX-License-Identifier: Apache-2.0
// The body of a streamed HTTP response, delivered in pieces cut where the
// fuzzer says, read line by line by HttpStream::read_line: the lines must be
// exactly the body cut at LF, CR LF and lone CR, however the pieces fall.
#include <asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "support/fields.h"
#include "support/fuzz_env.h"
#include "support/loopback_server.h"
#include "support/run_loop.h"

namespace {

using mrn::core::HttpClient;
using mrn::core::HttpRequest;

// The expected result, built from the whole body at once so that the cuts cannot affect it. For
// "a\r\n\rb" the CR at 1 ends "a" and takes the LF with it, the CR at 3 ends an empty line, and
// "b" is left over: "a", "", "b".
std::vector<std::string> reference_lines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n' || body[i] == '\r') {
            lines.push_back(body.substr(start, i - start));
            // CR LF is one line end: without stepping over the LF, the loop would count it again
            // and add an empty line.
            if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    // Bytes after the last line end still make a line, while an empty body or one that ends in a
    // line end adds nothing here.
    if (start < body.size()) {
        lines.push_back(body.substr(start));
    }
    return lines;
}

// client and out are held by reference across the suspensions, so both must outlive the coroutine;
// the caller runs it to its end before using out.
asio::awaitable<void> read_lines(HttpClient& client, std::string url, std::vector<std::string>& out) {
    HttpRequest request;
    request.url = std::move(url);
    auto stream = co_await client.open(std::move(request));
    // Only a missing value ends the loop; an empty line is a present, empty string and is kept.
    while (std::optional<std::string> line = co_await stream->read_line()) {
        out.push_back(std::move(*line));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mrn::fuzz::private_home();
    mrn::fuzz::LoopbackServer::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // io and client are kept from one input to the next. io comes first because the client is
    // built on its executor and, as statics are destroyed in reverse order, must go before it.
    static asio::io_context io;
    static HttpClient client(io.get_executor(), [] {
        mrn::core::HttpClientOptions options;
        options.timeouts.total = std::chrono::seconds(20);
        return options;
    }());
    auto fields = mrn::fuzz::split_fields(data, size, 2);
    const std::string& body = fields[0];
    auto& server = mrn::fuzz::LoopbackServer::instance();
    // The answer has to be set before the request below asks for it.
    server.respond_with(body, mrn::fuzz::cuts_from(fields[1], body.size()));

    std::vector<std::string> lines;
    mrn::fuzz::run_to_end(io, read_lines(client, server.url() + "/events", lines));
    const std::vector<std::string> expected = reference_lines(body);
    if (lines != expected) {
        std::fprintf(stderr, "read_line gave %zu lines, the body has %zu\n", lines.size(), expected.size());
        for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
            const std::string got = i < lines.size() ? lines[i] : "<none>";
            const std::string want = i < expected.size() ? expected[i] : "<none>";
            if (got != want) {
                std::fprintf(stderr, "first difference at line %zu: got %zu bytes, want %zu bytes\n", i, got.size(),
                             want.size());
                break;
            }
        }
        std::abort();
    }
    return 0;
}
