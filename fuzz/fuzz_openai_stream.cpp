// SPDX-License-Identifier: Apache-2.0
// A streamed chat completion as the OpenAI-compatible client reads it: the
// body (server-sent events, cut into pieces where the fuzzer says) goes
// through ChatCompletionStream::next_chunk and the client's chunk reading
// to the sink. Whatever the body, the answer either arrives or fails with
// the client's own error; the text the sink got is what the history keeps.
#include <asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/openai/api.h"
#include "backend/openai/client.h"
#include "support/fields.h"
#include "support/fuzz_env.h"
#include "support/loopback_server.h"
#include "support/run_loop.h"

namespace {

using mrn::backend::StreamChunk;

std::string g_shown;

asio::awaitable<void> show(StreamChunk chunk) {
    g_shown += chunk.content;
    co_return;
}

using mrn::backend::openai::OpenAIApiError;
using mrn::backend::openai::OpenAIClient;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mrn::fuzz::private_home();
    mrn::fuzz::LoopbackServer::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static asio::io_context io;
    auto& server = mrn::fuzz::LoopbackServer::instance();
    static OpenAIClient client(io.get_executor(), server.url() + "/v1", "fuzz-model", "sk-fuzz", false);
    auto fields = mrn::fuzz::split_fields(data, size, 2);
    const std::string& body = fields[0];
    server.respond_with(body, mrn::fuzz::cuts_from(fields[1], body.size()));

    client.reset_conversation();
    g_shown.clear();
    bool failed = false;
    try {
        mrn::fuzz::run_to_end(io, client.get_llm_response("问题", &show));
    } catch (const OpenAIApiError&) {
        failed = true;
    }
    const auto& history = client.history();
    const std::string kept = !failed && history.size() == 2 ? history[1].content : "";
    if (!failed && g_shown != kept) {
        std::fprintf(stderr, "the sink got %zu bytes, the history keeps %zu\n", g_shown.size(), kept.size());
        std::abort();
    }
    return 0;
}
