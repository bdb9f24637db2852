/*
 * Builds scripted SSE answer streams and runs a stateful agent-framework server that plays them
 * back. The stream builder gathers pieces, each with the delay and gate set before it, and turns
 * them into a response. The server's constructor registers routes whose handlers share one
 * mutex-guarded state with the methods a test calls, so a change made by a test shows in the next
 * answer. Routes registered here first look for a scripted failure and run their normal handler
 * only when there is none. One predicate separates tool answers from questions, both when
 * answering and when filtering recorded requests.
 */
#include "fakes/varnel_fake.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace mrn::fakes {

// ------------------------------------------------------------------ VarnelSse

VarnelSse::VarnelSse(std::string task_id, std::string conversation_id)
    : task_id_(std::move(task_id)), conversation_id_(std::move(conversation_id)) {}

VarnelSse& VarnelSse::task(std::string task_id) {
    task_id_ = std::move(task_id);
    return *this;
}

VarnelSse& VarnelSse::pause(std::chrono::milliseconds delay) {
    // Delays add up until a piece takes them: pause(20ms) followed by pause(30ms) holds the next
    // piece for 50 ms.
    next_delay_ += delay;
    return *this;
}

VarnelSse& VarnelSse::gate(std::function<void()> gate) {
    // Unlike delays, gates do not add up: a second call before the next piece replaces the first
    // gate.
    next_gate_ = std::move(gate);
    return *this;
}

// The one place where pieces are added. It uses up the pending delay and gate, so they hold back a
// single piece and not the ones after it.
VarnelSse& VarnelSse::piece(std::string data) {
    pieces_.push_back({next_delay_, std::move(data), std::move(next_gate_)});
    next_delay_ = std::chrono::milliseconds(0);
    // A moved-from std::function is left in an unspecified state, so it is cleared explicitly;
    // response() tests it to decide whether a gate is still pending.
    next_gate_ = nullptr;
    return *this;
}

VarnelSse& VarnelSse::event(Json payload) {
    // Only objects can take the ids; other JSON values go out unchanged. An id already in the
    // payload wins, whatever its value, and added ids come last because ordered_json keeps
    // insertion order.
    if (payload.is_object()) {
        if (!task_id_.empty() && !payload.contains("taskId")) {
            payload["taskId"] = task_id_;
        }
        if (!conversation_id_.empty() && !payload.contains("conversationId")) {
            payload["conversationId"] = conversation_id_;
        }
    }
    return piece("data: " + payload.dump() + "\n\n");
}

VarnelSse& VarnelSse::text(const std::string& text) {
    Json payload = Json::object();
    payload["event"] = "text.add";
    payload["content"] = Json::object({{"text", text}});
    return event(std::move(payload));
}

VarnelSse& VarnelSse::step(const std::string& type, const std::string& step_name, const std::string& step_id,
                           Json content) {
    Json payload = Json::object();
    payload["event"] = type;
    payload["flow"] = Json::object({{"stepName", step_name}, {"stepId", step_id}});
    payload["content"] = std::move(content);
    return event(std::move(payload));
}

VarnelSse& VarnelSse::tool_run(const std::string& step_name, const std::string& step_id) {
    // These are three separate pieces, so a pause or gate set before the call holds back step.init
    // only. To delay the output alone, call step() for each stage.
    step("step.init", step_name, step_id);
    step("step.input", step_name, step_id, Json::object({{"command", step_name}}));
    return step("step.output", step_name, step_id, Json::object({{"result", "ok"}}));
}

VarnelSse& VarnelSse::waiting_for_start(const std::string& step_name, const std::string& step_id,
                                        const std::string& risk, const std::string& reason) {
    return step("step.waiting_for_start", step_name, step_id, Json::object({{"risk", risk}, {"reason", reason}}));
}

VarnelSse& VarnelSse::waiting_for_param(const std::string& step_name, const std::string& step_id,
                                        const std::string& message, Json params) {
    Json content = Json::object();
    content["message"] = message;
    content["params"] = std::move(params);
    return step("step.waiting_for_param", step_name, step_id, std::move(content));
}

VarnelSse& VarnelSse::flow(const std::string& type) {
    Json payload = Json::object();
    payload["event"] = type;
    return event(std::move(payload));
}

// The fixed lines from here to heartbeat() go straight to piece() and not through event(), so they
// carry no task or conversation id.
VarnelSse& VarnelSse::done() { return piece("data: [DONE]\n\n"); }
VarnelSse& VarnelSse::error() { return piece("data: [ERROR]\n\n"); }
VarnelSse& VarnelSse::sensitive() { return piece("data: [SENSITIVE]\n\n"); }
VarnelSse& VarnelSse::heartbeat() { return piece("data: {\"event\": \"heartbeat\"}\n\n"); }
// Adds a single line break, so the line does not end an SSE event by itself; line("") afterwards
// supplies the blank line.
VarnelSse& VarnelSse::line(const std::string& raw) { return piece(raw + "\n"); }

FakeResponse VarnelSse::response() const {
    // Works on a copy, so the builder can be extended and asked for another response later.
    std::vector<FakeResponse::Piece> pieces = pieces_;
    // A pause or gate with no piece after it would be lost. An empty piece carries it, so the end
    // of the stream waits too: text("a").pause(50ms) gives two pieces, the second empty with a 50
    // ms delay.
    if (next_delay_.count() > 0 || next_gate_) {
        pieces.push_back({next_delay_, "", next_gate_});
    }
    return FakeResponse::stream(std::move(pieces));
}

FakeResponse VarnelSse::cut_off() const {
    FakeResponse r = response();
    r.cut_off = true;
    return r;
}

// `code` goes into the body and `status` into the HTTP status, independently of each other:
// passing only code 500 still answers with HTTP 200.
FakeResponse varnel_envelope(const Json& result, int code, const std::string& message, int status) {
    Json body = Json::object();
    body["code"] = code;
    body["message"] = message;
    body["result"] = result;
    return FakeResponse::json(body, status);
}

// ------------------------------------------------------------------ server state

struct FakeVarnelServer::State {
    // Only the number of records is kept; the record objects are made up when the record route is
    // asked. The created time is JSON so that a test can list a value of any type.
    struct Conversation {
        std::string id;
        Json created_time;
        int records = 0;
    };
    // Without a count the failure stays until it is replaced or cleared. A count stored here is at
    // least 1, because fail() turns smaller ones into a removal.
    struct Failure {
        FakeResponse response;
        std::optional<int> remaining;
    };

    // Guards all the fields below. It is not recursive: take_failure() locks it itself and must
    // not be called with it held, while find() leaves the locking to its caller.
    mutable std::mutex mutex;
    std::vector<Conversation> conversations;
    // Only ever goes up and supplies the number in "conv-N", so generated ids do not repeat.
    // Conversations added by a test do not count here.
    int created = 0;
    std::deque<FakeResponse> answers;
    FakeResponse default_answer;
    std::deque<FakeResponse> tool_answers;
    FakeResponse default_tool_answer;
    std::vector<Json> agents;
    Json models = Json::array();
    Json user = Json::object();
    std::map<std::pair<std::string, std::string>, Failure> failures;

    // Call with the mutex held, and drop the pointer before releasing it: adding a conversation
    // may move the vector's elements. Returns null for an unknown id.
    Conversation* find(const std::string& id) {
        auto it =
            std::find_if(conversations.begin(), conversations.end(), [&](const Conversation& c) { return c.id == id; });
        return it == conversations.end() ? nullptr : &*it;
    }

    std::optional<FakeResponse> take_failure(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = failures.find({method, path});
        if (it == failures.end()) {
            return std::nullopt;
        }
        // Copied before the count is touched, since the last use erases the entry. With a count of
        // 2, the first request lowers it to 1, the second to 0 and erases it, and the third gets
        // the normal answer.
        FakeResponse response = it->second.response;
        if (it->second.remaining && --*it->second.remaining <= 0) {
            failures.erase(it);
        }
        return response;
    }
};

namespace {

// Anything that is not clearly a tool answer counts as a question, including a null body and a
// body with "taskId" and "params" that also has a "question".
bool is_tool_answer(const Json& body) {
    return body.is_object() && body.contains("taskId") && body.contains("params") && !body.contains("question");
}

using StatePtr = std::shared_ptr<FakeVarnelServer::State>;

// Routes method + path to `handler`, unless a failure is scripted for it.
void serve(FakeHttpServer& server, const StatePtr& state, const std::string& method, const std::string& path,
           FakeHttpServer::Handler handler) {
    // The handler owns a reference to the state, so the state lives as long as the route. A
    // scripted failure skips the normal handler and its effects: a failed chat request uses up no
    // queued answer, and a failed create adds no conversation. take_failure() has released the
    // mutex by the time the handler locks it.
    server.route(method, path, [state, method, path, handler = std::move(handler)](const RecordedRequest& request) {
        if (auto failure = state->take_failure(method, path)) {
            return *failure;
        }
        return handler(request);
    });
}

// Routes match exact paths only, so each conversation needs a record route of its own.
void add_record_route(FakeHttpServer& server, const StatePtr& s, const std::string& id) {
    serve(server, s, "GET", "/api/record/" + id, [s, id](const RecordedRequest&) {
        std::lock_guard lock(s->mutex);
        Json records = Json::array();
        // Looked up on each request, so the list follows the current count: 2 records give
        // "record-1" and "record-2". An unknown id gives an empty list, not an error.
        if (const auto* c = s->find(id)) {
            for (int i = 0; i < c->records; ++i) {
                records.push_back(Json::object({{"id", "record-" + std::to_string(i + 1)}}));
            }
        }
        return varnel_envelope(Json::object({{"records", records}}));
    });
}

}  // namespace

// Sets the default answers, models and user before the routes are registered, so no handler runs
// without them.
FakeVarnelServer::FakeVarnelServer() : state_(std::make_shared<State>()) {
    state_->default_answer = VarnelSse("task-default").text("收到").done().response();
    state_->default_tool_answer = VarnelSse("task-default").text("工具已处理").done().response();
    state_->models = Json::array({Json::object({{"llmId", "llm-1"}, {"modelName", "qwen-plus"}})});
    state_->user = Json::object({{"user_sub", "tester"}, {"auto_execute", false}, {"is_admin", false}});

    const StatePtr& s = state_;
    FakeHttpServer& server = *this;
    // The create handler adds routes later, while the server is running. It needs only the base
    // object, which outlives the members of this class.
    FakeHttpServer* base = this;
    serve(server, s, "GET", "/api/conversation", [s](const RecordedRequest&) {
        std::lock_guard lock(s->mutex);
        Json list = Json::array();
        for (const auto& c : s->conversations) {
            list.push_back(
                Json::object({{"conversationId", c.id}, {"createdTime", c.created_time}, {"title", "对话"}}));
        }
        return varnel_envelope(Json::object({{"conversations", list}}));
    });
    serve(server, s, "POST", "/api/conversation", [base, s](const RecordedRequest&) {
        std::string id;
        {
            // The lock covers only the state change; the record route is registered after it is
            // released.
            std::lock_guard lock(s->mutex);
            // The counter is raised first, so the first conversation is "conv-1" with created time
            // 1700000001, the second "conv-2" with 1700000002.
            id = "conv-" + std::to_string(++s->created);
            s->conversations.push_back({id, Json(1700000000 + s->created), 0});
        }
        // Done before the id is returned, so the client can ask for the records as soon as it
        // knows the conversation.
        add_record_route(*base, s, id);
        return varnel_envelope(Json::object({{"conversationId", id}}));
    });
    serve(server, s, "POST", "/api/chat", [s](const RecordedRequest& request) {
        Json body;
        try {
            body = request.json();
        } catch (const std::exception&) {
            // Returned before the queues are touched, so an unreadable body uses up no scripted
            // answer.
            return FakeResponse::json(Json::object({{"detail", "请求体不是 JSON"}}), 422);
        }
        std::lock_guard lock(s->mutex);
        // Tool answers have their own queue and return before the count below, so they add no
        // record to the conversation.
        if (is_tool_answer(body)) {
            if (s->tool_answers.empty()) {
                return s->default_tool_answer;
            }
            FakeResponse answer = std::move(s->tool_answers.front());
            s->tool_answers.pop_front();
            return answer;
        }
        if (body.is_object() && body.contains("conversationId") && body["conversationId"].is_string()) {
            // The record is counted when the question arrives, whatever answer follows, even a
            // stream that is cut off. A question for an unknown conversation is still answered but
            // counted nowhere.
            if (auto* c = s->find(body["conversationId"].get<std::string>())) {
                c->records += 1;
            }
        }
        // Each queued answer is used once; when the queue is empty the default answer is returned,
        // as often as asked.
        if (s->answers.empty()) {
            return s->default_answer;
        }
        FakeResponse answer = std::move(s->answers.front());
        s->answers.pop_front();
        return answer;
    });
    serve(server, s, "POST", "/api/stop", [](const RecordedRequest&) { return varnel_envelope(Json::object()); });
    serve(server, s, "GET", "/api/app", [s](const RecordedRequest& request) {
        int page = 1;
        try {
            // A missing or non-numeric page makes stoi throw and leaves page 1; zero and negative
            // numbers are raised to 1.
            page = std::max(1, std::stoi(request.param("page")));
        } catch (const std::exception&) {}
        std::lock_guard lock(s->mutex);
        Json applications = Json::array();
        // With 20 agents, page 2 starts at index 16 and holds the last 4. Page 3 starts at 32,
        // past the end, so the loop does not run and the list is empty, while totalApps still says
        // 20.
        const size_t first = static_cast<size_t>(page - 1) * 16;
        for (size_t i = first; i < std::min(first + 16, s->agents.size()); ++i) {
            applications.push_back(s->agents[i]);
        }
        return varnel_envelope(Json::object({{"applications", applications},
                                             {"currentPage", page},
                                             {"totalApps", static_cast<int>(s->agents.size())}}));
    });
    serve(server, s, "GET", "/api/llm", [s](const RecordedRequest&) {
        std::lock_guard lock(s->mutex);
        return varnel_envelope(s->models);
    });
    // Both paths share this handler, but failures are kept per path, so a test can fail one and
    // leave the other working.
    const Handler user_info = [s](const RecordedRequest&) {
        std::lock_guard lock(s->mutex);
        return varnel_envelope(s->user);
    };
    serve(server, s, "GET", "/api/auth/user", user_info);
    serve(server, s, "GET", "/api/user", user_info);
    serve(server, s, "POST", "/api/user", [s](const RecordedRequest& request) {
        Json body;
        try {
            body = request.json();
        } catch (const std::exception&) {
            return FakeResponse::json(Json::object({{"detail", "请求体不是 JSON"}}), 422);
        }
        // Only a real boolean is accepted; the string "true" gets 422 and leaves the user
        // unchanged.
        if (!body.is_object() || !body.contains("autoExecute") || !body["autoExecute"].is_boolean()) {
            return FakeResponse::json(Json::object({{"detail", "autoExecute 缺失或不是布尔值"}}), 422);
        }
        std::lock_guard lock(s->mutex);
        // The request spells the field "autoExecute", the stored user "auto_execute". Other fields
        // of the body are ignored.
        s->user["auto_execute"] = body["autoExecute"];
        return varnel_envelope(Json::object());
    });
}

FakeVarnelServer::~FakeVarnelServer() = default;

void FakeVarnelServer::add_conversation(const std::string& id, const Json& created_time, int records) {
    {
        std::lock_guard lock(state_->mutex);
        // Conversations added by a test come before those created over the API.
        auto at = std::find_if(state_->conversations.begin(), state_->conversations.end(),
                               [](const State::Conversation& c) { return c.id.rfind("conv-", 0) == 0; });
        // Inserted before the first id that starts with "conv-", or at the end when there is none:
        // adding "b" to "a", "conv-1" gives "a", "b", "conv-1".
        state_->conversations.insert(at, {id, created_time, records});
    }
    // Runs after the block above has released the lock, as in the create handler.
    add_record_route(*this, state_, id);
}

std::vector<std::string> FakeVarnelServer::conversation_ids() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
    for (const auto& c : state_->conversations) {
        ids.push_back(c.id);
    }
    return ids;
}

int FakeVarnelServer::record_count(const std::string& conversation_id) const {
    std::lock_guard lock(state_->mutex);
    const auto* c = state_->find(conversation_id);
    // An unknown conversation and one without records both give 0.
    return c == nullptr ? 0 : c->records;
}

void FakeVarnelServer::queue_answer(FakeResponse answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers.push_back(std::move(answer));
}

void FakeVarnelServer::set_default_answer(FakeResponse answer) {
    std::lock_guard lock(state_->mutex);
    state_->default_answer = std::move(answer);
}

void FakeVarnelServer::queue_tool_answer(FakeResponse answer) {
    std::lock_guard lock(state_->mutex);
    state_->tool_answers.push_back(std::move(answer));
}

void FakeVarnelServer::set_default_tool_answer(FakeResponse answer) {
    std::lock_guard lock(state_->mutex);
    state_->default_tool_answer = std::move(answer);
}

void FakeVarnelServer::set_agents(std::vector<Json> applications) {
    std::lock_guard lock(state_->mutex);
    state_->agents = std::move(applications);
}

void FakeVarnelServer::set_models(Json models) {
    std::lock_guard lock(state_->mutex);
    state_->models = std::move(models);
}

void FakeVarnelServer::set_user(Json user) {
    std::lock_guard lock(state_->mutex);
    state_->user = std::move(user);
}

Json FakeVarnelServer::user() const {
    // Returns a copy taken under the lock, including an "auto_execute" that a client has set
    // through POST /api/user.
    std::lock_guard lock(state_->mutex);
    return state_->user;
}

void FakeVarnelServer::fail(const std::string& method, const std::string& path, FakeResponse response,
                            std::optional<int> times) {
    std::lock_guard lock(state_->mutex);
    if (times && *times <= 0) {
        state_->failures.erase({method, path});
        return;
    }
    // Replaces an earlier failure for the same method and path, with its remaining count; failures
    // do not queue up.
    state_->failures[{method, path}] = State::Failure{std::move(response), times};
}

void FakeVarnelServer::clear_failures() {
    std::lock_guard lock(state_->mutex);
    state_->failures.clear();
}

// Includes requests that were answered with a scripted failure, since recording happens before
// answering.
std::vector<RecordedRequest> FakeVarnelServer::question_requests() const {
    std::vector<RecordedRequest> out;
    // chat_requests() returns copies, so moving elements out of them leaves the server's own
    // record intact.
    for (auto& r : chat_requests()) {
        Json body;
        try {
            // When parsing fails, the body stays null and the request is listed as a question,
            // although the normal handler answers it with 422.
            body = r.json();
        } catch (const std::exception&) {}
        if (!is_tool_answer(body)) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

// The counterpart of question_requests(): the same predicate decides, so each chat request lands
// in exactly one of the two lists. One whose body is not JSON is never listed here.
std::vector<RecordedRequest> FakeVarnelServer::tool_answer_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : chat_requests()) {
        Json body;
        try {
            body = r.json();
        } catch (const std::exception&) {}
        if (is_tool_answer(body)) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::vector<std::string> FakeVarnelServer::request_log() const {
    std::vector<std::string> log;
    for (const auto& r : requests()) {
        std::string entry = r.method + " " + r.path;
        char separator = '?';
        // The multimap iterates by name, so the entry does not depend on the order the client
        // used: b=2 and a=1 become "?a=1&b=2". Values appear decoded, without being escaped again.
        for (const auto& [name, value] : r.params) {
            entry += separator + name + "=" + value;
            separator = '&';
        }
        log.push_back(std::move(entry));
    }
    return log;
}

}  // namespace mrn::fakes
