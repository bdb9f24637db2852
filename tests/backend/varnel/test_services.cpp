/*
 * Runs a VarnelChatClient against a fake HTTP server and judges it by three traces: the requests
 * the server recorded, the values or errors handed back, and the log text. The coroutines are
 * driven by run(), and ask() carries one question through conversation lookup, stop and chat
 * request. A client holds its conversation id from one question to the next, so the tests compare
 * either the whole request log or its tail after a noted size. Answers must be set on the server
 * before the call that meets them. Later sections cover session headers, closing, agent paging,
 * cancellation, models and user settings by the same pattern.
 */
#include "client_fixture.h"

#include "backend/varnel/services/agent.h"
#include "backend/varnel/services/conversation.h"
#include "backend/varnel/services/http.h"
#include "backend/varnel/services/model.h"
#include "backend/varnel/services/user.h"
#include "core/task_set.h"

#include <functional>
#include <future>

namespace mrn::backend::varnel::testing {
namespace {

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- conversations

TEST_F(VarnelClientTest, ConversationIsFoundOrCreatedOnceAndThenHeld) {
    // One server state and the requests it must lead to. When error is set, the question is
    // expected to end before any chat request, so conversation has no meaning for that row.
    struct Case {
        const char* name;
        std::function<void(fakes::FakeVarnelServer&)> setup;
        Strings first_question;    // requests of the first question
        std::string conversation;  // conversationId of the chat request
        std::optional<std::pair<int, std::string>> error;
    };
    // The rows follow the lookup order: list the conversations, read the records of one candidate,
    // create a new conversation if that one cannot be used, then chat. A request missing from
    // first_question means that step was not needed.
    const Case cases[] = {
        {"no conversation yet",
         [](auto&) {},
         {"GET /api/conversation", "POST /api/conversation", "POST /api/chat"},
         "conv-1",
         std::nullopt},
        {"newest conversation empty",
         [](auto& s) {
             // The candidate is the entry with the highest second argument, here 300, whatever its
             // place in the list. c-mid is empty as well, but its 200 loses to 300, so its records
             // are not requested.
             s.add_conversation("c-old", 100, 2);
             s.add_conversation("c-new", 300, 0);
             s.add_conversation("c-mid", 200, 0);
         },
         {"GET /api/conversation", "GET /api/record/c-new", "POST /api/chat"},
         "c-new",
         std::nullopt},
        {"newest conversation has records",
         [](auto& s) {
             // Only the newest conversation is looked at. It has 4 records, so a new one is
             // created, although an older empty one is in the list.
             s.add_conversation("c-empty-but-old", 100, 0);
             s.add_conversation("c-new", 300, 4);
         },
         {"GET /api/conversation", "GET /api/record/c-new", "POST /api/conversation", "POST /api/chat"},
         "conv-1",
         std::nullopt},
        {"records answer 404",
         [](auto& s) {
             // The stored conversation is empty and could be reused, but the 404 hides that. An
             // unreadable record list must count as "not reusable" and lead to creation instead of
             // failing the question.
             s.add_conversation("c-new", 300, 0);
             s.fail("GET", "/api/record/c-new", FakeResponse::json({{"detail", "Not Found"}}, 404));
         },
         {"GET /api/conversation", "GET /api/record/c-new", "POST /api/conversation", "POST /api/chat"},
         "conv-1",
         std::nullopt},
        {"list answers without conversations",
         [](auto& s) {
             // The stored conversation shows that the list answer decides: a result object without
             // the conversations key gives no candidate, so no record request follows.
             s.add_conversation("c-new", 300, 0);
             s.fail("GET", "/api/conversation", fakes::varnel_envelope(Json::object()));
         },
         {"GET /api/conversation", "POST /api/conversation", "POST /api/chat"},
         "conv-1",
         std::nullopt},
        {"creation gives an empty id",
         [](auto& s) {
             // The HTTP exchange succeeds here, so there is no failing status to report and the
             // error carries code 0. With a real failure, as in the 503 row, the status and the
             // body text are passed on.
             s.fail("POST", "/api/conversation", fakes::varnel_envelope({{"conversationId", ""}}));
         },
         {"GET /api/conversation", "POST /api/conversation"},
         "",
         std::make_pair(0, std::string("Empty conversationId received"))},
        {"creation answers 503",
         [](auto& s) { s.fail("POST", "/api/conversation", FakeResponse::text("维护中", 503)); },
         {"GET /api/conversation", "POST /api/conversation"},
         "",
         std::make_pair(503, std::string("维护中"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and client for each row keep the request log empty at the start and let
        // created ids begin at conv-1 again.
        fakes::FakeVarnelServer fresh;
        c.setup(fresh);
        auto client = std::make_unique<VarnelChatClient>(io.get_executor(), fresh.base_url());
        const Answer first = ask(*client, "你好");
        EXPECT_EQ(fresh.request_log(), c.first_question);
        EXPECT_EQ(first.api_error(), c.error);
        // Rows with an error recorded no chat request, so at(0) below would throw for them.
        if (c.error) {
            continue;
        }
        EXPECT_EQ(fresh.question_requests().at(0).json()["conversationId"], c.conversation);
        // The second question stops the finished answer and reuses the id.
        const size_t before = fresh.request_log().size();
        const Answer second = ask(*client, "再问");
        ASSERT_FALSE(second.error) << second.error_text();
        const auto log = fresh.request_log();
        // Drops the requests of the first question. In the first row before is 3, so entries 3 and
        // 4 remain: the stop and the chat. No lookup may show up between them.
        EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
                  (Strings{"POST /api/stop", "POST /api/chat"}));
        EXPECT_EQ(fresh.question_requests().at(1).json()["conversationId"], c.conversation);
    }
}

// A reset must drop the held id for exactly one new lookup: the question after it searches again,
// and the one after that reuses what was found.
TEST_F(VarnelClientTest, ResetConversationLooksAgainOnce) {
    auto client = make_client();
    client->reset_conversation();  // before the first question: nothing to forget
    ask(*client, "一");
    client->reset_conversation();
    // Noted after the reset, because the reset is not expected to send anything itself; the
    // comparison below starts with the stop sent by the next question.
    const size_t before = server.request_log().size();
    ask(*client, "二");
    ask(*client, "三");
    // conv-1 holds a record now, so the first question after the reset creates conv-2.
    EXPECT_EQ(requests_since(before),
              (Strings{"POST /api/stop", "GET /api/conversation", "GET /api/record/conv-1", "POST /api/conversation",
                       "POST /api/chat", "POST /api/stop", "POST /api/chat"}));
    // Index 2 is the third question. It shows that the id created after the reset is held again,
    // not just used once.
    EXPECT_EQ(server.question_requests().at(2).json()["conversationId"], "conv-2");
    // One record from the question before the reset and two in conv-2 from the questions after it,
    // so no answer landed in the wrong conversation.
    EXPECT_EQ(server.record_count("conv-1"), 1);
    EXPECT_EQ(server.record_count("conv-2"), 2);
}

TEST_F(VarnelClientTest, ConversationRequestsAreLoggedWithTheirResults) {
    // Three records make the conversation unusable, so a single question passes through list,
    // records and creation, and each of the three leaves its log line.
    server.add_conversation("c-1", 10, 3);
    auto client = make_client();
    ask(*client, "你好");
    const std::string log = log_text();
    const std::string base = server.base_url();
    // Each request line is matched in two pieces, up to "(" and from "s)" on, because the text
    // between them varies from run to run.
    EXPECT_NE(log.find("API请求 - GET " + base + "/api/conversation - HTTP 200 ("), std::string::npos) << log;
    EXPECT_NE(log.find("s) conversation_count=1"), std::string::npos);
    EXPECT_NE(log.find("API请求 - GET " + base + "/api/record/c-1 - HTTP 200 ("), std::string::npos);
    EXPECT_NE(log.find("s) records_count=3 is_empty=False"), std::string::npos);
    EXPECT_NE(log.find("对话 c-1 有内容"), std::string::npos);
    EXPECT_NE(log.find("API请求 - POST " + base + "/api/conversation - HTTP 200 ("), std::string::npos);
    EXPECT_NE(log.find("s) conversation_id=conv-1"), std::string::npos);
    EXPECT_NE(log.find("Varnel 会话创建成功 - ID: conv-1"), std::string::npos);
}

// A broken conversation list must not cost the user the answer: whatever is wrong with it, the
// question goes on with a newly created conversation.
TEST_F(VarnelClientTest, ConversationAnswerFailuresAreLoggedAndFallBackToCreation) {
    struct Case {
        const char* name;
        FakeResponse list;
        const char* logged;
    };
    // Each row fails one layer deeper than the row before: HTTP status, JSON syntax, envelope,
    // missing key, wrong type. The logged texts differ, so a match tells which check rejected the
    // answer.
    const Case cases[] = {
        {"error status", FakeResponse::text("坏了", 500), "error=坏了"},
        {"no JSON", FakeResponse::text("<html>", 200), "error=Invalid JSON response"},
        {"no result", FakeResponse::json({{"code", 200}}), "error=Invalid API response format"},
        {"result without list", fakes::varnel_envelope({{"other", 1}}), "error=Missing conversations in response"},
        {"list of wrong type", fakes::varnel_envelope({{"conversations", "x"}}), "error=conversations is not a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeVarnelServer fresh;
        fresh.fail("GET", "/api/conversation", c.list);
        auto client = std::make_unique<VarnelChatClient>(io.get_executor(), fresh.base_url());
        const Answer answer = ask(*client, "你好");
        EXPECT_FALSE(answer.error) << answer.error_text();
        // No record request appears, since without a list there is no candidate to check. The
        // failed list request is not repeated either.
        EXPECT_EQ(fresh.request_log(), (Strings{"GET /api/conversation", "POST /api/conversation", "POST /api/chat"}));
        const std::string log = log_text();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("获取对话列表失败，将创建新对话"), std::string::npos);
    }
}

// A stop must never be the reason for opening a connection: with no open HTTP client there is no
// running answer to end, so the call returns without a request.
TEST_F(VarnelClientTest, StopRequestIsSkippedWithoutAnOpenClient) {
    auto client = make_client();
    VarnelConversationManager& conversations = client->conversation_manager();
    run(conversations.stop_conversation("t-1"));
    EXPECT_TRUE(server.requests().empty());
    ask(*client, "你好");
    // By now the question has opened the client, so both stops are sent. Without a task id the
    // taskId parameter is left out altogether instead of being sent without a value.
    run(conversations.stop_conversation(""));
    // The blank and the ampersand would break the query string if they were not escaped;
    // unescaped, "&x" would arrive as a second parameter. The server must read back the same text.
    run(conversations.stop_conversation("t 1&x"));
    const auto stops = server.stop_requests();
    ASSERT_EQ(stops.size(), 2u);  // the first question sends none
    EXPECT_TRUE(stops[0].params.empty());
    EXPECT_EQ(stops[1].param("taskId"), "t 1&x");
}

// ---------------------------------------------------------------- HTTP session

TEST_F(VarnelClientTest, EveryRequestCarriesTheSessionHeadersAndTheTokenOnlyWhenSet) {
    // The same checks run with and without a token, because the Authorization header must be
    // absent, not blank, when there is none.
    for (const std::string token : {"", "s3cret-token"}) {
        SCOPED_TRACE("token '" + token + "'");
        fakes::FakeVarnelServer fresh;
        auto client = std::make_unique<VarnelChatClient>(io.get_executor(), fresh.base_url(), token);
        ask(*client, "你好");
        run(client->get_available_models());
        run(client->get_auto_execute_status());
        const auto requests = fresh.requests();
        // A first question on a new server sends three requests: list, creation and chat. The
        // model list and the user status add at least one each, which gives 5.
        ASSERT_GE(requests.size(), 5u);
        for (const auto& r : requests) {
            SCOPED_TRACE(r.method + " " + r.path);
            EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(fresh.port()));
            EXPECT_EQ(r.has_header("Authorization"), !token.empty());
            if (!token.empty()) {
                EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
            }
            EXPECT_EQ(r.header("Connection"), "keep-alive");
            EXPECT_NE(r.header("Accept-Encoding").find("gzip"), std::string::npos);
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
            // Listing the conversations is the one request here that asks for JSON. The others,
            // the model list included, keep the session default of an event stream.
            const bool json_accept = r.path == "/api/conversation" && r.method == "GET";
            EXPECT_EQ(r.header("Accept"), json_accept ? "application/json, text/plain, */*" : "text/event-stream");
        }
        const std::string log = log_text();
        // Searches for the start of the token alone, so a token that was cut short in the log
        // would be noticed too. The masked form below proves that the headers were logged at all.
        EXPECT_EQ(log.find("s3cret"), std::string::npos);
        if (!token.empty()) {
            EXPECT_NE(log.find("\"Authorization\":\"Bearer ***\""), std::string::npos) << log;
        }
    }
}

// A malformed base URL must not be fatal at construction. It shows up at use: a question reports
// an error, while the side calls fall back to empty results.
TEST_F(VarnelClientTest, UnusableBaseUrlGivesErrorsAndEmptyResults) {
    auto client = make_client("", "not a url");
    const Answer answer = ask(*client, "问");
    const auto error = answer.api_error();
    ASSERT_TRUE(error.has_value()) << answer.error_text();
    // Code 0 again stands for a failure without an HTTP response, as no request could be sent.
    EXPECT_EQ(error->first, 0);
    // rfind with start position 0 can match only at the beginning, so this is a prefix check. The
    // cause is looked for separately because it follows the prefix.
    EXPECT_EQ(error->second.rfind("Failed to create conversation: ", 0), 0u) << error->second;
    EXPECT_NE(error->second.find("无效的 URL"), std::string::npos) << error->second;
    // Each call has its own way to say "nothing": an empty list, no value, false. The last two
    // calls have no result to compare; they pass by returning without an exception.
    EXPECT_TRUE(run(client->get_available_models()).empty());
    EXPECT_FALSE(run(client->fetch_available_agents()).has_value());
    EXPECT_FALSE(run(client->get_auto_execute_status()));
    run(client->enable_auto_execute());
    run(client->close());
}

TEST_F(VarnelClientTest, CompressedAnswersAreDecoded) {
    auto client = make_client();
    // Built by hand and sent through the HTTP manager, since the client's own calls give parsed
    // values and would hide the response headers.
    core::HttpRequest request{"GET", client->http_manager().url_for("/api/llm"), {}, {}, std::nullopt};
    const core::HttpResponse response = run(client->http_manager().request(std::move(request)));
    // The fake compresses JSON in an encoding the client offered.
    const std::string encoding = response.header("Content-Encoding").value_or("");
    EXPECT_TRUE(encoding == "br" || encoding == "gzip" || encoding == "deflate") << encoding;
    // The body parses as JSON while Content-Encoding still names a compression. The body has
    // therefore been decoded and the header left as received, so a caller must not decode a second
    // time.
    EXPECT_EQ(Json::parse(response.body)["result"][0]["modelName"], "qwen-plus");
    EXPECT_EQ(run(client->get_available_models()), (Strings{"qwen-plus"}));
}

// The path of the base URL is kept for display but not for requests: operation paths start at the
// root of the host.
TEST_F(VarnelClientTest, BaseUrlPathIsReplacedByTheOperationPath) {
    auto client = make_client("", server.url("/prefix/"));
    // The trailing slash is removed and "/prefix" stays, so url_for() has to replace this path and
    // not append to it; the request log below shows no "/prefix".
    EXPECT_EQ(client->http_manager().base_url(), server.url("/prefix"));
    EXPECT_EQ(client->http_manager().get_host_header(), "127.0.0.1:" + std::to_string(server.port()));
    const Answer answer = ask(*client, "你好");
    ASSERT_FALSE(answer.error) << answer.error_text();
    run(client->get_available_agents());
    EXPECT_EQ(server.request_log(),
              (Strings{"GET /api/conversation", "POST /api/conversation", "POST /api/chat", "GET /api/app?page=1"}));
    EXPECT_EQ(server.question_requests().at(0).header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

// Closing ends the HTTP client, not the chat client. Token, headers and conversation id must
// survive, so that the next question works as if nothing had been closed.
TEST_F(VarnelClientTest, CloseReleasesTheClientAndTheNextRequestOpensANewOne) {
    auto client = make_client("tok");
    ask(*client, "一");
    EXPECT_TRUE(client->http_manager().has_open_client());
    run(client->close());
    EXPECT_FALSE(client->http_manager().has_open_client());
    // The only question so far sent no stop, so this one comes from close(). It has to go out
    // before the HTTP client is released, since without an open client a stop is skipped.
    EXPECT_EQ(server.stop_requests().size(), 1u);
    EXPECT_NE(log_text().find("HTTP 客户端已关闭"), std::string::npos);

    const size_t before = server.request_log().size();
    const Answer again = ask(*client, "二");
    ASSERT_FALSE(again.error) << again.error_text();
    // No open client: the stop is skipped; the conversation id is still held.
    EXPECT_EQ(requests_since(before), (Strings{"POST /api/chat"}));
    EXPECT_TRUE(client->http_manager().has_open_client());
    // The newest chat request was sent by the reopened client, so its headers show that the
    // session settings are applied again and not just at the first opening.
    const auto chat = server.question_requests().back();
    EXPECT_EQ(chat.header("Authorization"), "Bearer tok");
    EXPECT_EQ(chat.header("Accept"), "text/event-stream");
    const core::HttpClientOptions options = client->http_manager().client_options();
    // Reading may take 1800 seconds where connecting and writing get 30, which leaves room for
    // long pauses in a streamed answer. No total limit is set, so a long answer is not cut off for
    // its overall duration.
    EXPECT_EQ(options.timeouts.connect, std::chrono::seconds(30));
    EXPECT_EQ(options.timeouts.read, std::chrono::seconds(1800));
    EXPECT_EQ(options.timeouts.write, std::chrono::seconds(30));
    EXPECT_FALSE(options.timeouts.total.has_value());
    EXPECT_TRUE(options.verify_tls);
}

// Two promises of close() at once: the failure of the stop reaches the caller, and the HTTP client
// is released all the same.
TEST_F(VarnelClientTest, CloseReleasesTheClientEvenWhenTheStopFails) {
    auto client = make_client();
    ask(*client, "一");
    server.fail("POST", "/api/stop", FakeResponse::text("stop failed", 500));
    Answer closing;
    // The coroutine reaches client and closing through the captures of this lambda object, so the
    // object has to live until run() has finished; a named variable ensures that.
    auto task = [&]() -> asio::awaitable<void> {
        try {
            co_await client->close();
        } catch (...) {
            // Stored in an Answer so that api_error() can take the exception apart in the same way
            // as for a failed question.
            closing.error = std::current_exception();
        }
    };
    run(task());
    EXPECT_EQ(closing.api_error(), std::make_pair(500, std::string("stop failed")));
    EXPECT_FALSE(client->http_manager().has_open_client());
}

// ---------------------------------------------------------------- agents

Json agent(int i, Json extra = Json::object()) {
    Json a = {{"appId", "app-" + std::to_string(i)}, {"name", "智能体" + std::to_string(i)}, {"author", "me"}};
    // Keys in extra win over the defaults above, and new keys are added.
    a.update(extra);
    return a;
}

// Numbers run from first upwards: agents(1, 35) gives app-1 to app-35.
std::vector<Json> agents(int first, int count) {
    std::vector<Json> out;
    for (int i = first; i < first + count; ++i) {
        out.push_back(agent(i));
    }
    return out;
}

// Serves GET /api/app by page number.
void serve_pages(fakes::FakeVarnelServer& server, std::function<FakeResponse(int)> page_answer) {
    // The callback is moved into the handler because the handler outlives this call. std::stoi
    // throws if the page value is not a number.
    server.route("GET", "/api/app", [page_answer = std::move(page_answer)](const fakes::RecordedRequest& r) {
        return page_answer(std::stoi(r.param("page")));
    });
}

// A page of 16, the size at which the client asks for another one. Ids start at page * 100, so
// page 2 holds app-200 to app-215 and ids of different pages cannot collide.
FakeResponse full_page(int page) {
    Json list = Json::array();
    for (const auto& a : agents(page * 100, 16)) {
        list.push_back(a);
    }
    return fakes::varnel_envelope({{"applications", list}, {"currentPage", page}, {"totalApps", 99999}});
}

// The ids of agents(first, count) in the same order; both must build "app-" plus the number alike.
std::vector<std::string> app_ids(int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) {
        out.push_back("app-" + std::to_string(i));
    }
    return out;
}

// Paging depends on the raw number of elements on a page, filtering on each element. Mixing the
// two up would end the list early whenever a page holds an element that is dropped.
TEST_F(VarnelClientTest, AgentListIsPagedAndFiltered) {
    struct Case {
        const char* name;
        std::function<void(fakes::FakeVarnelServer&)> setup;
        int requests;                  // pages asked for: 1, 2, ...
        std::vector<std::string> ids;  // app ids given, in order
        bool fetched;                  // fetch_available_agents() gives a list
    };
    // Index 3 is app-4, the element that loses its name in the row using this list. 19 ids remain.
    std::vector<std::string> without_fourth = app_ids(1, 20);
    without_fourth.erase(without_fourth.begin() + 3);
    // A page with fewer than 16 elements is the last one. 35 agents take three requests (16, 16,
    // 3); exactly 16 take two, because only the empty second page shows that there are no more.
    const Case cases[] = {
        {"16, 16 and 3", [](auto& s) { s.set_agents(agents(1, 35)); }, 3, app_ids(1, 35), true},
        {"exactly 16", [](auto& s) { s.set_agents(agents(1, 16)); }, 2, app_ids(1, 16), true},
        {"none", [](auto&) {}, 1, {}, true},
        // The first page sends 16 elements, of which 15 are agents: the
        // paging goes on, so the agents of page 2 are not lost.
        {"a nameless element on a full first page",
         [](auto& s) {
             auto list = agents(1, 20);
             list[3].erase("name");
             s.set_agents(list);
         },
         2, without_fourth, true},
        {"a full page of unreadable elements",
         [](auto& s) {
             // Page 1 yields no agent at all but has 16 elements, so page 2 must still be
             // requested. Stopping when a page gives no agents would lose app-17.
             std::vector<Json> list(16, Json::object({{"appId", "x"}}));
             list.push_back(agent(17));
             s.set_agents(list);
         },
         2,
         {"app-17"},
         true},
        {"unpublished and unreadable elements",
         [](auto& s) {
             // app-1 is dropped as unpublished, app-3 because "yes" is no boolean, app-4 because
             // its name is an array, and the plain string because it is no object. app-5 has no
             // published key and stays, so a missing key counts as published.
             auto list = agents(1, 5);
             list[0]["published"] = false;
             list[1]["published"] = true;
             list[2]["published"] = "yes";
             list[3]["name"] = Json::array({"x"});
             list.push_back(Json("not an object"));
             s.set_agents(list);
         },
         1,
         {"app-2", "app-5"},
         true},
        {"page 2 fails with 500",
         [](auto& s) {
             // An error on a later page discards the 16 agents already read: a partial list must
             // not pass for a complete one.
             serve_pages(s, [](int page) { return page == 1 ? full_page(1) : FakeResponse::text("boom", 500); });
         },
         2,
         {},
         false},
        {"page 2 without result",
         [](auto& s) {
             // Valid JSON without a result ends the paging quietly instead. The agents of page 1,
             // app-100 to app-115, are kept.
             serve_pages(s, [](int page) { return page == 1 ? full_page(1) : FakeResponse::json({{"code", 200}}); });
         },
         2, app_ids(100, 16), true},
        {"page 2 is no JSON",
         [](auto& s) {
             serve_pages(s, [](int page) { return page == 1 ? full_page(1) : FakeResponse::text("<html>", 200); });
         },
         2,
         {},
         false},
        {"first page without result",
         [](auto& s) {
             // The same answer on page 1 is a failure, because there is nothing yet that could be
             // given as a list.
             s.fail("GET", "/api/app", FakeResponse::json({{"code", 200}}));
         },
         1,
         {},
         false},
        {"never fewer than 16", [](auto& s) { serve_pages(s, full_page); }, 100, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeVarnelServer fresh;
        c.setup(fresh);
        auto client = std::make_unique<VarnelChatClient>(io.get_executor(), fresh.base_url());
        const std::vector<VarnelAgent> listed = run(client->get_available_agents());
        // Copied before the second call, so that it holds the requests of get_available_agents()
        // alone.
        const Strings requests = fresh.request_log();
        const std::optional<std::vector<VarnelAgent>> fetched = run(client->fetch_available_agents());
        Strings expected_requests;
        for (int page = 1; page <= c.requests; ++page) {
            expected_requests.push_back("GET /api/app?page=" + std::to_string(page));
        }
        EXPECT_EQ(requests, expected_requests);
        std::vector<std::string> got;
        for (const auto& a : listed) {
            got.push_back(a.app_id);
        }
        // The row that hits the page limit: 100 pages of 16 make 1600 agents. Its ids are left out
        // of the table, so the count is compared instead.
        if (c.requests == 100) {
            EXPECT_EQ(got.size(), 1600u);
        } else {
            EXPECT_EQ(got, c.ids);
        }
        // The two calls differ on failure: get_available_agents() gives an empty list,
        // fetch_available_agents() gives no value. A caller that must tell "no agents" from "could
        // not be fetched" needs the latter.
        EXPECT_EQ(fetched.has_value(), c.fetched);
        if (fetched) {
            EXPECT_EQ(*fetched, listed);
        }
    }
    EXPECT_NE(log_text().find("已达到最大页数限制(100页)，停止请求"), std::string::npos);
    EXPECT_NE(log_text().find("第 2 页 result 字段不是对象"), std::string::npos);
}

TEST_F(VarnelClientTest, CancellingTheAgentListPassesTheCancellationOn) {
    // Holds back the answer for page 2, so the cancellation is certain to meet a request under way
    // and not one already finished.
    std::promise<void> release;
    // Shared, because the handler is stored in a std::function, which needs a copyable callable; a
    // plain future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    serve_pages(server, [released](int page) {
        if (page == 2) {
            released.wait();  // held until the list has been cancelled
        }
        return full_page(page);
    });
    auto client = make_client();
    core::TaskSet tasks(io.get_executor());
    std::optional<std::vector<VarnelAgent>> fetched;
    std::optional<core::TaskOutcome> outcome;
    // Client and output are parameters, not captures: the lambda is a temporary and gone before
    // the coroutine resumes, while the parameters live in the coroutine frame. What they refer to
    // is declared above and outlives the loop.
    const core::TaskId id = tasks.spawn(
        [](VarnelChatClient& c, std::optional<std::vector<VarnelAgent>>& out) -> asio::awaitable<void> {
            out = co_await c.fetch_available_agents();
        }(*client, fetched),
        [&](core::TaskId, core::TaskOutcome o, std::exception_ptr) { outcome = o; });
    bool cancelled = false;
    // Bounds the loop, so a cancellation that gets lost fails the test after 20 seconds instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
        // A context that has run out of work stays stopped until restarted. The slices of 20 ms
        // hand control back so that the server's log can be checked in between.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
        // Two logged requests mean page 1 was answered and page 2 has arrived and is being held.
        // The flag keeps the cancel from being sent twice.
        if (!cancelled && server.request_log().size() == 2) {
            tasks.cancel(id);
            cancelled = true;
        }
    }
    // Comes before the assertion, which may leave the function; otherwise the handler would go on
    // waiting for a release that never comes.
    release.set_value();
    ASSERT_TRUE(outcome.has_value());
    // Not an empty list or "could not be fetched": the caller's cancellation.
    EXPECT_EQ(*outcome, core::TaskOutcome::cancelled);
    EXPECT_FALSE(fetched.has_value());
    // Cancelling is no request failure, so the message for those must not be logged.
    EXPECT_EQ(log_text().find("Varnel 智能体列表 API 请求异常"), std::string::npos);
}

// ---------------------------------------------------------------- models and user

TEST_F(VarnelClientTest, ModelNamesOrEmptyListOnAnyFailure) {
    // The model list has no error channel: any failure looks like "no models", and only the log
    // tells the difference.
    struct Case {
        const char* name;
        FakeResponse answer;
        Strings models;
    };
    // The first row shows the choice for each element: modelName if it has text, otherwise llmId,
    // otherwise the element is skipped. Five elements therefore give three names, in server order.
    const Case cases[] = {
        {"names, ids and junk",
         fakes::varnel_envelope(Json::array({{{"modelName", "qwen"}, {"llmId", "l1"}},
                                             {{"modelName", ""}, {"llmId", "l2"}},
                                             {{"llmId", "l3"}},
                                             {{"other", 1}},
                                             "text"})),
         {"qwen", "l2", "l3"}},
        {"error status", FakeResponse::text("x", 502), {}},
        {"no JSON", FakeResponse::text("{", 200), {}},
        {"no result", FakeResponse::json({{"code", 200}}), {}},
        {"result no list", fakes::varnel_envelope({{"a", 1}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.fail("GET", "/api/llm", c.answer);
        auto client = make_client();
        EXPECT_EQ(run(client->get_available_models()), c.models);
    }
    // Nobody listens on this port, so the connection itself fails. That path ends in an exception
    // instead of a bad answer and must give the empty list as well.
    auto client = make_client("", "http://127.0.0.1:" + std::to_string(fakes::unused_port()));
    EXPECT_TRUE(run(client->get_available_models()).empty());
    EXPECT_NE(log_text().find("Varnel 模型列表 API 请求异常，返回空列表"), std::string::npos);
}

// User info passes only if every layer is right: HTTP status, JSON, object, code, result and the
// required fields. A partly valid answer gives no value.
TEST_F(VarnelClientTest, UserInfoIsGivenOnlyForAWellFormedEnvelope) {
    struct Case {
        const char* name;
        FakeResponse answer;
        bool given;
        const char* warning;
    };
    const Json user = {{"user_sub", "u1"}, {"auto_execute", true}};
    // The code may arrive as a number or as numeric text. A missing code is treated as 400, and
    // one that is no number is shown in the log as it came.
    const Case cases[] = {
        {"code 200", FakeResponse::json({{"code", 200}, {"result", user}}), true, ""},
        {"code as text", FakeResponse::json({{"code", "200"}, {"result", user}}), true, ""},
        {"code missing", FakeResponse::json({{"result", user}}), false, "用户信息 API 返回错误代码: 400"},
        {"code 500", FakeResponse::json({{"code", 500}, {"result", user}}), false, "返回错误代码: 500"},
        {"code unreadable", FakeResponse::json({{"code", "ok"}, {"result", user}}), false, "返回错误代码: ok"},
        {"status 401", FakeResponse::text("denied", 401), false, "API 调用失败，状态码: 401"},
        {"no JSON", FakeResponse::text("<html>", 200), false, "响应 JSON 格式无效"},
        {"no object", FakeResponse::json(Json::array()), false, "用户信息响应格式无效：不是字典"},
        {"result no object", FakeResponse::json({{"code", 200}, {"result", 1}}), false, "result 字段不是对象"},
        {"auto_execute missing", FakeResponse::json({{"code", 200}, {"result", {{"user_sub", "u"}}}}), false,
         "用户信息缺少必要字段: auto_execute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.fail("GET", "/api/auth/user", c.answer);
        auto client = make_client();
        const auto info = run(client->user_manager().get_user_info());
        EXPECT_EQ(info.has_value(), c.given);
        // The status is derived from the same answer. The user above has auto_execute true, so the
        // result is true exactly when the info was accepted; every failure reads as off.
        EXPECT_EQ(run(client->get_auto_execute_status()), c.given);
        if (info) {
            EXPECT_EQ((*info)["user_sub"], "u1");
        }
        EXPECT_NE(log_text().find(c.warning), std::string::npos);
    }
}

// Writing and reading use different endpoints, so the value read back shows that the server took
// the change and the client did not just remember it.
TEST_F(VarnelClientTest, AutoExecuteIsWrittenAndReadBack) {
    auto client = make_client();
    EXPECT_FALSE(run(client->get_auto_execute_status()));
    run(client->enable_auto_execute());
    EXPECT_TRUE(run(client->get_auto_execute_status()));
    run(client->disable_auto_execute());
    EXPECT_FALSE(run(client->get_auto_execute_status()));
    // Only the two writes are counted, since the status is read from the other path. The order of
    // the bodies follows the calls: on, then off.
    const auto posts = server.requests_to("/api/user");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].json(), Json({{"autoExecute", true}}));
    EXPECT_EQ(posts[1].json(), Json({{"autoExecute", false}}));
    // This request replaces the session's Content-Type, which has a charset suffix, with the plain
    // type.
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");

    // With the write refused, the server keeps the value of the last disable call, so the status
    // stays false. The log is the only place where the failure shows.
    server.fail("POST", "/api/user", FakeResponse::text("no", 500));
    run(client->enable_auto_execute());  // logged, nothing thrown
    EXPECT_FALSE(run(client->get_auto_execute_status()));
    EXPECT_NE(log_text().find("更新用户设置失败: API 调用失败，状态码: 500"), std::string::npos);
}

}  // namespace
}  // namespace mrn::backend::varnel::testing
