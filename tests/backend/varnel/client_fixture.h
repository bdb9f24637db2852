/*
 * Lets a test drive the coroutine client like a blocking call: ask and answer_tool run one
 * streamed answer to its end on the fixture's io_context, against a fake server, and hand back an
 * Answer. The exception is caught inside the coroutine and stored next to the chunks, so a test
 * can check what arrived before a failure as well as the failure itself. Clients are made by the
 * tests, while home, io and server belong to the fixture and outlive a client held in a test's
 * local variable.
 */
#pragma once

#include "backend/varnel/client.h"
#include "backend/varnel/wire/exceptions.h"
#include "core/async.h"
#include "fakes/varnel_fake.h"
#include "log/manager.h"
#include "support/async_run.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mrn::backend::varnel::testing {

using Json = nlohmann::ordered_json;
using fakes::FakeResponse;
using fakes::VarnelSse;

// What one streamed answer gave: its texts in order and how it ended.
struct Answer {
    std::vector<std::string> chunks;
    // Per chunk: marked as Markdown (answer text) rather than plain (status).
    std::vector<bool> markdown;

    // A sink that records every chunk here.
    TextSink sink() {
        // The sink keeps a pointer to this Answer, so the object must stay where it is until the
        // stream has ended. It records the flag and the text together, which keeps both vectors
        // the same length.
        return [this](StreamChunk chunk) -> asio::awaitable<void> {
            markdown.push_back(chunk.is_llm_output);
            chunks.push_back(std::move(chunk.content));
            co_return;
        };
    }
    std::exception_ptr error;

    // (status, message) when the answer failed with VarnelAPIError.
    [[nodiscard]] std::optional<std::pair<int, std::string>> api_error() const {
        // Empty for no error and also for an exception of another type, so comparing the result
        // with a pair checks the type too.
        if (!error) {
            return std::nullopt;
        }
        try {
            std::rethrow_exception(error);
        } catch (const VarnelAPIError& e) {
            return std::make_pair(e.status_code(), e.message());
        } catch (...) {}
        return std::nullopt;
    }
    [[nodiscard]] std::string error_text() const {
        if (!error) {
            return {};
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {}
        // Something not derived from std::exception was thrown: there is an error, but no text.
        return "?";
    }
};

class VarnelClientTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_until_done(io, std::move(task));
    }

    std::unique_ptr<VarnelChatClient> make_client(const std::string& token = "", std::string base_url = "") {
        // An empty address stands for the fixture's own server.
        return std::make_unique<VarnelChatClient>(io.get_executor(),
                                                  base_url.empty() ? server.base_url() : std::move(base_url), token);
    }

    // Streams one question (or, with a task id, one tool answer) to the end.
    Answer ask(VarnelChatClient& client, std::string prompt) {
        Answer answer;
        TextSink sink = answer.sink();
        auto task = [&]() -> asio::awaitable<void> {
            try {
                co_await client.get_llm_response(std::move(prompt), sink);
            } catch (...) {
                answer.error = std::current_exception();
            }
        };
        run(task());
        return answer;
    }

    Answer answer_tool(VarnelChatClient& client, std::string task_id, Json params) {
        Answer answer;
        TextSink sink = answer.sink();
        auto task = [&]() -> asio::awaitable<void> {
            try {
                co_await client.send_mcp_response(std::move(task_id), std::move(params), sink);
            } catch (...) {
                answer.error = std::current_exception();
            }
        };
        run(task());
        return answer;
    }

    static std::string log_text() { return test::read_text(*log::log_manager().current_log_file()); }

    // Paths (with query) of the recorded requests, from index `from` on.
    std::vector<std::string> requests_since(size_t from) const {
        auto log = server.request_log();
        // Clamped, so an index past the end gives an empty list instead of an invalid iterator.
        return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
    }

    test::TempHome home;
    asio::io_context io;
    fakes::FakeVarnelServer server;
};

}  // namespace mrn::backend::varnel::testing
