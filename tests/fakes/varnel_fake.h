#pragma once

#include "fakes/fake_http_server.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mrn::fakes {

// Builds an answer stream of the agent framework: one "data: ..." line per
// event, each followed by a blank line. Events carry the current task id
// (and conversation id, when one is set) unless the payload names its own.
class VarnelSse {
public:
    explicit VarnelSse(std::string task_id = "task-1", std::string conversation_id = "");

    // Task id carried by the following events ("" for none).
    VarnelSse& task(std::string task_id);
    // Wait before the next piece is sent.
    VarnelSse& pause(std::chrono::milliseconds delay);
    // Called (and may block) before the next piece is sent.
    VarnelSse& gate(std::function<void()> gate);

    // "data: " + payload, with "taskId"/"conversationId" added when missing.
    VarnelSse& event(Json payload);
    VarnelSse& text(const std::string& text);
    VarnelSse& step(const std::string& type, const std::string& step_name, const std::string& step_id,
                    Json content = Json::object());
    // step.init, step.input and step.output of one tool.
    VarnelSse& tool_run(const std::string& step_name, const std::string& step_id);
    VarnelSse& waiting_for_start(const std::string& step_name, const std::string& step_id,
                                 const std::string& risk = "low", const std::string& reason = "需要确认");
    VarnelSse& waiting_for_param(const std::string& step_name, const std::string& step_id,
                                 const std::string& message = "请补充参数", Json params = Json::object());
    // "flow.start", "flow.stop", "flow.success" ...
    VarnelSse& flow(const std::string& type);
    VarnelSse& done();       // data: [DONE]
    VarnelSse& error();      // data: [ERROR]
    VarnelSse& sensitive();  // data: [SENSITIVE]
    VarnelSse& heartbeat();  // data: {"event": "heartbeat"}
    // Any line as it is (comments, "event:" lines, malformed data).
    VarnelSse& line(const std::string& raw);

    // The stream, ended normally after the last piece.
    [[nodiscard]] FakeResponse response() const;
    // The stream, with the connection dropped after the last piece.
    [[nodiscard]] FakeResponse cut_off() const;

private:
    VarnelSse& piece(std::string data);

    std::string task_id_;
    std::string conversation_id_;
    std::vector<FakeResponse::Piece> pieces_;
    std::chrono::milliseconds next_delay_{0};
    std::function<void()> next_gate_;
};

// The framework's JSON envelope {"code", "message", "result"}.
FakeResponse varnel_envelope(const Json& result, int code = 200, const std::string& message = "success",
                             int status = 200);

// A scriptable agent-framework server on loopback. It keeps conversations
// (with record counts), agents, models and the user, answers chat questions
// and tool answers with scripted event streams, accepts stop requests, and
// records every request. Any route can be made to fail on demand.
//
//   FakeVarnelServer server;
//   server.queue_answer(VarnelSse("t1").text("好的").waiting_for_start("ls", "s1").done().response());
//   server.queue_tool_answer(VarnelSse("t1").step("step.input", "ls", "s1").pause(50ms)
//                                .step("step.output", "ls", "s1").text("完成").done().response());
//   server.fail("POST", "/api/stop", FakeResponse::text("busy", 503), 1);
//   ... point the client at server.base_url() ...
//   server.request_log();  // {"GET /api/conversation", "POST /api/conversation", "POST /api/chat", ...}
class FakeVarnelServer : public FakeHttpServer {
public:
    FakeVarnelServer();
    ~FakeVarnelServer();

    [[nodiscard]] std::string base_url() const { return url(); }

    // --- conversations
    // A conversation listed by GET /api/conversation (in the order added,
    // before the ones created through the API) with `records` records.
    void add_conversation(const std::string& id, const Json& created_time, int records = 0);
    // Every conversation the server knows, in list order.
    [[nodiscard]] std::vector<std::string> conversation_ids() const;
    [[nodiscard]] int record_count(const std::string& conversation_id) const;

    // --- chat
    // Answers the next questions (POST /api/chat with a chat request), in
    // order; after them the default answer.
    void queue_answer(FakeResponse answer);
    void set_default_answer(FakeResponse answer);
    // Answers the next tool answers (POST /api/chat with {"taskId",
    // "params"}), in order; after them the default tool answer.
    void queue_tool_answer(FakeResponse answer);
    void set_default_tool_answer(FakeResponse answer);

    // --- agents, models, user
    // Elements of the application list, served 16 per page by GET /api/app.
    void set_agents(std::vector<Json> applications);
    // The "result" of GET /api/llm.
    void set_models(Json models);
    // The "result" of GET /api/auth/user and GET /api/user; POST /api/user
    // sets its "auto_execute".
    void set_user(Json user);
    [[nodiscard]] Json user() const;

    // --- failures on demand
    // The next `times` requests to method + path (every one, when absent)
    // get `response` instead of the normal answer. Paths are exact
    // ("/api/record/c1", "/api/app" for every page). A count of 0 or less
    // removes the failure.
    void fail(const std::string& method, const std::string& path, FakeResponse response,
              std::optional<int> times = std::nullopt);
    void clear_failures();

    // --- recorded requests
    [[nodiscard]] std::vector<RecordedRequest> chat_requests() const { return requests_to("/api/chat"); }
    [[nodiscard]] std::vector<RecordedRequest> question_requests() const;
    [[nodiscard]] std::vector<RecordedRequest> tool_answer_requests() const;
    [[nodiscard]] std::vector<RecordedRequest> stop_requests() const { return requests_to("/api/stop"); }
    // "METHOD /path" of every request in order, with "?query" when it had one
    // (parameters sorted by name).
    [[nodiscard]] std::vector<std::string> request_log() const;

    struct State;

private:
    // Shared with the route handlers, which may still run while this object
    // is being destroyed (the base class stops the server last).
    std::shared_ptr<State> state_;
};

}  // namespace mrn::fakes
