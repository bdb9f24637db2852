/*
 * Checks how lines of a streamed answer become events and how events become the status lines shown
 * for tool runs. from_line() has three outcomes: an event, nothing for a line to skip, or
 * VarnelStreamFormatError for JSON that is no object. The processor then decides whether an event
 * ends the answer and turns step events into text. It keeps a table of running tools, so the same
 * event gives different output depending on what came before, and the tests reset that table
 * between scenarios. Log checks read the log file from disk, which is why a temporary home goes
 * with each processor.
 */
#include "backend/varnel/mcp_helpers.h"
#include "backend/varnel/stream.h"
#include "backend/varnel/wire/exceptions.h"
#include "log/manager.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mrn::backend::varnel {
namespace {

using Json = nlohmann::ordered_json;
using T = MCPMessageTemplates;

// Reads the file anew at each call, so lines written since the last check are seen. A current log
// file must exist, as the result is dereferenced at once.
std::string current_log() { return test::read_text(*log::log_manager().current_log_file()); }

// Finds the text anywhere in the log, even inside a line. Expected texts that end in "\n"
// therefore also pin where the line ends.
bool log_has(const std::string& line) { return current_log().find(line) != std::string::npos; }

// The type goes into the data as well as the constructor, so the event looks like one parsed from
// a line. With the default content the templates fall back to their standard wording.
VarnelStreamEvent step_event(const std::string& type, const std::string& name, const std::string& id,
                             Json content = Json::object()) {
    Json data = {{"event", type}, {"flow", {{"stepName", name}, {"stepId", id}}}, {"content", std::move(content)}};
    return VarnelStreamEvent(type, std::move(data));
}

// Names come in the order of the table, and callers compare that order too.
std::vector<std::string> tracked(const VarnelStreamProcessor& processor) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : processor.current_tool_progress()) {
        names.push_back(name);
    }
    return names;
}

// ---------------------------------------------------------------- from_line

TEST(VarnelStreamEvent, LineSyntaxAndSpecialPayloads) {
    // data defaults to "{}", which is what an event made from a special text such as [DONE]
    // carries, as there was no JSON to keep.
    struct Case {
        std::string line;
        std::optional<std::string> type;  // nothing: the line gives no event
        std::string data = "{}";
    };
    // Special texts are compared exactly before any JSON is parsed. The heartbeat text with a
    // blank after the colon gives empty data, while the same object without that blank is parsed
    // and keeps its content. A type that is missing or null becomes "unknown", and a number
    // becomes its text, as 5 becomes "5". Broken JSON gives no event, so one damaged line does not
    // end the stream.
    const std::vector<Case> cases = {
        {"data: [DONE]", "done"},
        {"data:[DONE]", std::nullopt},    // the blank after the colon is required
        {"  data: [DONE] \r\n", "done"},  // the line is trimmed first
        {"\u3000data: [DONE]", "done"},
        {"data:  [DONE]", std::nullopt},  // payload " [DONE]" is no special text and no JSON
        {R"(data:  {"event":"done"})", "done", R"({"event":"done"})"},  // JSON allows the extra blank
        {"DATA: [DONE]", std::nullopt},
        {"data: [ERROR]", "error", R"({"error":"Backend error occurred"})"},
        {"data: [SENSITIVE]", "sensitive", R"({"message":"Content contains sensitive information"})"},
        {R"(data: {"event": "heartbeat"})", "heartbeat"},
        // Variants of the heartbeat text are ordinary JSON events of that type.
        {R"(data: {"event":"heartbeat"})", "heartbeat", R"({"event":"heartbeat"})"},
        {R"(data: {"event": "heartbeat", "n": 1})", "heartbeat", R"({"event":"heartbeat","n":1})"},
        {R"(data: {"event":"text.add","content":{"text":"hi"}})", "text.add",
         R"({"event":"text.add","content":{"text":"hi"}})"},
        // Key order of the server survives.
        {R"(data: {"z":1,"event":"done","a":2})", "done", R"({"z":1,"event":"done","a":2})"},
        {R"(data: {"taskId":"t1"})", "unknown", R"({"taskId":"t1"})"},
        {R"(data: {"event":null})", "unknown", R"({"event":null})"},
        {R"(data: {"event":5})", "5", R"({"event":5})"},
        {"data: {\"event\":\"text.add\",\"content\":{\"text\":\"\xFF\"}}", std::nullopt},  // invalid UTF-8
        {"data: {bad json", std::nullopt},
        {R"(data: {"event":"done"} x)", std::nullopt},
        {"data: ", std::nullopt},
        {"data:", std::nullopt},
        {"", std::nullopt},
        {"event: message", std::nullopt},
        {"id: 7", std::nullopt},
        {": keep-alive", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto event = VarnelStreamEvent::from_line(c.line);
        // Has to be an assertion that stops the test, because the lines below dereference both
        // optionals.
        ASSERT_EQ(event.has_value(), c.type.has_value()) << c.line;
        if (event) {
            EXPECT_EQ(event->event_type, *c.type) << c.line;
            // dump() writes without blanks but in the order received, so this compares content and
            // key order and ignores the spacing of the line.
            EXPECT_EQ(event->data.dump(), c.data) << c.line;
        }
    }
}

// Differs from broken JSON on purpose of outcome: text that parses but is no object throws, while
// text that does not parse is skipped.
TEST(VarnelStreamEvent, JsonThatIsNoObjectIsAFormatError) {
    // Valid JSON nested 100000 levels deep. Parsing it, reporting it and freeing it must all work
    // without exhausting the stack, and the result is the same error as for "[]".
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string payload : {"[]", "5", "\"text\"", "null", "true", "[{\"event\":\"done\"}]"}) {
        EXPECT_THROW(VarnelStreamEvent::from_line("data: " + payload), VarnelStreamFormatError) << payload;
    }
    try {
        // Caught by hand because the message is checked as well, which EXPECT_THROW cannot do.
        VarnelStreamEvent::from_line("data: " + deep);
        ADD_FAILURE() << "deeply nested array accepted";
    } catch (const VarnelStreamFormatError& e) {
        EXPECT_NE(std::string(e.what()).find("不是 JSON 对象"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------- accessors

TEST(VarnelStreamEvent, AccessorsGiveDefaultsForMissingKeys) {
    // Missing keys are normal in a stream, so the accessors answer with an empty string or object
    // instead of throwing.
    const VarnelStreamEvent bare("text.add", Json::object());
    EXPECT_EQ(bare.get_text_content(), std::optional<std::string>(""));
    EXPECT_EQ(bare.get_flow_info(), Json::object());
    EXPECT_EQ(bare.get_content(), Json::object());
    EXPECT_EQ(bare.get_step_name(), "");
    EXPECT_EQ(bare.get_step_id(), "");
    EXPECT_EQ(bare.get_task_id(), "");
    EXPECT_EQ(bare.get_conversation_id(), "");

    // The raw string is split over two literals that the compiler joins, so from_line() gets a
    // single line.
    const auto full =
        VarnelStreamEvent::from_line(R"(data: {"event":"text.add","taskId":"t-1","conversationId":"c-1",)"
                                     R"("flow":{"stepName":"ls","stepId":"s-1"},"content":{"text":"答案"}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->get_text_content(), std::optional<std::string>("答案"));
    EXPECT_EQ(full->get_step_name(), "ls");
    EXPECT_EQ(full->get_step_id(), "s-1");
    EXPECT_EQ(full->get_task_id(), "t-1");
    EXPECT_EQ(full->get_conversation_id(), "c-1");
    EXPECT_EQ(full->get_flow_info().dump(), R"({"stepName":"ls","stepId":"s-1"})");

    // Text only for "text.add".
    const VarnelStreamEvent step("step.init", Json{{"content", {{"text", "x"}}}});
    // No value means "this is no text event", while an empty string means a text event without
    // text. Callers can tell the two apart.
    EXPECT_EQ(step.get_text_content(), std::nullopt);
}

// Single values are read leniently: null counts as missing, and other types are given as their
// JSON text, so 42 becomes "42" and [1] becomes "[1]".
TEST(VarnelStreamEvent, TextValuesOfOtherTypesAreReadLeniently) {
    const VarnelStreamEvent event(
        "text.add",
        Json::parse(
            R"({"taskId":42,"conversationId":null,"flow":{"stepName":true,"stepId":[1]},"content":{"text":null}})"));
    EXPECT_EQ(event.get_task_id(), "42");
    EXPECT_EQ(event.get_conversation_id(), "");
    EXPECT_EQ(event.get_step_name(), "true");
    EXPECT_EQ(event.get_step_id(), "[1]");
    EXPECT_EQ(event.get_text_content(), std::optional<std::string>(""));
}

TEST(VarnelStreamEvent, ContentOrFlowThatIsNoObjectIsAFormatErrorWhereRead) {
    // The leniency ends at the containers. A missing content is an empty object, but one that is
    // present with another type is an error.
    const VarnelStreamEvent text_with_bad_content("text.add", Json::parse(R"({"content":"x"})"));
    EXPECT_THROW((void)text_with_bad_content.get_text_content(), VarnelStreamFormatError);
    EXPECT_THROW((void)text_with_bad_content.get_content(), VarnelStreamFormatError);
    // null is such a wrong type here. That differs from a null inside content or flow, which reads
    // as an empty string.
    const VarnelStreamEvent null_content("text.add", Json::parse(R"({"content":null})"));
    EXPECT_THROW((void)null_content.get_text_content(), VarnelStreamFormatError);
    const VarnelStreamEvent bad_flow("step.init", Json::parse(R"({"flow":[]})"));
    EXPECT_THROW((void)bad_flow.get_step_name(), VarnelStreamFormatError);
    EXPECT_THROW((void)bad_flow.get_step_id(), VarnelStreamFormatError);

    // Only where it is read: other accessors and other types are unaffected.
    const VarnelStreamEvent unread("flow.start", Json::parse(R"({"content":"x","flow":5,"taskId":"t"})"));
    // The type is checked before the content is touched, so the bad content of a flow event goes
    // unnoticed.
    EXPECT_EQ(unread.get_text_content(), std::nullopt);
    EXPECT_EQ(unread.get_task_id(), "t");

    test::TempHome home;
    VarnelStreamProcessor processor;
    // Likewise, an event that is no step leaves the processor before its flow is read; otherwise
    // the value 5 would throw.
    EXPECT_EQ(processor.format_mcp_status(unread), std::nullopt);
    EXPECT_THROW((void)processor.format_mcp_status(bad_flow), VarnelStreamFormatError);
    // The flow is well formed here, so the error can come only from the content, which shows that
    // a step event has its content read too.
    const VarnelStreamEvent step_bad_content("step.output",
                                             Json::parse(R"({"flow":{"stepName":"a","stepId":"1"},"content":[]})"));
    EXPECT_THROW((void)processor.format_mcp_status(step_bad_content), VarnelStreamFormatError);
}

TEST(VarnelStreamEvent, Classification) {
    struct Case {
        std::string type;
        bool step;
        bool flow;
    };
    // The flow types are a fixed set, not a prefix: "flow.pause" starts like the others and still
    // is no flow event.
    const std::vector<Case> cases = {
        {"step.init", true, false},   {"step.waiting_for_param", true, false},
        {"step.error", true, false},  {"flow.start", false, true},
        {"flow.stop", false, true},   {"flow.cancel", false, true},
        {"flow.failed", false, true}, {"flow.success", false, true},
        {"flow.pause", false, false}, {"text.add", false, false},
        {"unknown", false, false},    {"heartbeat", false, false},
    };
    for (const auto& c : cases) {
        const VarnelStreamEvent event(c.type, Json::object());
        EXPECT_EQ(event.is_mcp_step_event(), c.step) << c.type;
        EXPECT_EQ(event.is_flow_event(), c.flow) << c.type;
    }
}

// ---------------------------------------------------------------- processor

class StreamProcessorTest : public ::testing::Test {
protected:
    // Declared before the processor, so it is built first and destroyed last. The processor writes
    // to the log, and the temporary home has to be there for as long as it lives.
    test::TempHome home;
    VarnelStreamProcessor processor;
};

// Tells which events end the answer, what the user then reads and what goes into the log. The user
// gets a fixed sentence; the server's own detail appears only in the log.
TEST_F(StreamProcessorTest, SpecialEventsStopTheAnswer) {
    struct Case {
        std::string line;
        bool stop;
        std::optional<std::string> message;
        std::string log_line;  // empty: nothing to check
    };
    // An error event without detail is logged as "Unknown error", and a detail that is an object
    // is logged as its JSON text. "flow.failed" does not stop the answer here in spite of its
    // name.
    const std::vector<Case> cases = {
        {"data: [DONE]", true, std::nullopt, "DEBUG - 收到完成事件，结束流式响应"},
        {"data: [ERROR]", true, "后端服务出现错误，请稍后重试。", "ERROR - 收到后端错误事件: Backend error occurred"},
        {"data: [SENSITIVE]", true, "响应内容包含敏感信息，已被系统屏蔽。",
         "WARNING - 收到敏感内容事件: Content contains sensitive information"},
        // A JSON object of a special type acts like the special line.
        {R"(data: {"event":"error"})", true, "后端服务出现错误，请稍后重试。", "收到后端错误事件: Unknown error"},
        {R"(data: {"event":"error","error":{"code":3}})", true, "后端服务出现错误，请稍后重试。",
         R"(收到后端错误事件: {"code":3})"},
        {R"(data: {"event":"sensitive"})", true, "响应内容包含敏感信息，已被系统屏蔽。",
         "收到敏感内容事件: Sensitive content detected"},
        {R"(data: {"event":"done","taskId":"t"})", true, std::nullopt, ""},
        {R"(data: {"event": "heartbeat"})", false, std::nullopt, ""},
        {R"(data: {"event":"text.add","content":{"text":"x"}})", false, std::nullopt, ""},
        {R"(data: {"event":"flow.failed"})", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto event = VarnelStreamEvent::from_line(c.line);
        ASSERT_TRUE(event) << c.line;
        // The first value tells whether to stop, the second what to show. "done" stops without a
        // message, so a caller must not take a missing message for "go on".
        const auto [stop, message] = processor.handle_special_events(*event);
        EXPECT_EQ(stop, c.stop) << c.line;
        EXPECT_EQ(message, c.message) << c.line;
        if (!c.log_line.empty()) {
            EXPECT_TRUE(log_has(c.log_line)) << c.log_line;
        }
    }
}

TEST_F(StreamProcessorTest, NonStepEventsGiveNoStatus) {
    // The bare "step" is included because a step event needs the dot after it.
    for (const auto* type : {"text.add", "flow.start", "flow.success", "done", "heartbeat", "unknown", "step"}) {
        EXPECT_EQ(processor.format_mcp_status(step_event(type, "ls", "1")), std::nullopt) << type;
    }
    // These events carry a tool name and a step id, so one handled as a step would have left an
    // entry here.
    EXPECT_TRUE(processor.current_tool_progress().empty());
}

// One line per tool: the first status is tagged [MCP:, later ones [REPLACE:,
// and the final one drops the tool from the table.
TEST_F(StreamProcessorTest, TaggingOfToolRuns) {
    // One event with the line it must give and the tools still in the table afterwards. Both
    // depend on the steps before it, so the order within a scenario matters.
    struct Step {
        std::string type;
        std::string name;
        std::string id;
        std::string expected;
        std::vector<std::string> tracked_after;
    };
    struct Scenario {
        const char* title;
        std::vector<Step> steps;
    };
    // The events below carry no risk, so the waiting message shows the text for an unknown one.
    const auto risk_unknown = std::string(get_risk_display("unknown"));
    // The table is keyed by tool name. In "same step initialised twice" the ids 1 and 2 differ,
    // yet the second line replaces the first. The id matters only by being there: without one, a
    // step other than the waiting ones is neither tagged nor entered, and a final event does not
    // remove the entry.
    const std::vector<Scenario> scenarios = {
        {"typical run",
         {{"step.init", "ls", "s1", "[MCP:ls]" + T::init_message("ls"), {"ls"}},
          {"step.input", "ls", "s1", "[REPLACE:ls]" + T::input_message("ls"), {"ls"}},
          {"step.output", "ls", "s1", "[REPLACE:ls]" + T::output_message("ls"), {}}}},
        {"confirmation in between",
         {{"step.init", "rm", "s1", "[MCP:rm]" + T::init_message("rm"), {"rm"}},
          {"step.waiting_for_start",
           "rm",
           "s1",
           "[REPLACE:rm]" + T::waiting_start_message("rm", risk_unknown, "需要用户确认是否执行此工具"),
           {"rm"}},
          {"step.input", "rm", "s1", "[REPLACE:rm]" + T::input_message("rm"), {"rm"}},
          {"step.cancel", "rm", "s1", "[REPLACE:rm]" + T::cancel_message("rm"), {}}}},
        {"two tools tracked apart",
         {{"step.init", "a", "1", "[MCP:a]" + T::init_message("a"), {"a"}},
          {"step.init", "b", "2", "[MCP:b]" + T::init_message("b"), {"a", "b"}},
          {"step.input", "a", "1", "[REPLACE:a]" + T::input_message("a"), {"a", "b"}},
          {"step.error", "b", "2", "[REPLACE:b]" + T::error_message("b"), {"a"}},
          {"step.output", "a", "1", "[REPLACE:a]" + T::output_message("a"), {}}}},
        {"final event of an unseen step",
         {{"step.output", "x", "9", "[MCP:x]" + T::output_message("x"), {}},
          {"step.output", "x", "9", "[MCP:x]" + T::output_message("x"), {}}}},
        {"same step initialised twice",
         {{"step.init", "ls", "1", "[MCP:ls]" + T::init_message("ls"), {"ls"}},
          {"step.init", "ls", "2", "[REPLACE:ls]" + T::init_message("ls"), {"ls"}}}},
        {"empty step id: untagged, table untouched",
         {{"step.init", "ls", "", T::init_message("ls"), {}},
          {"step.input", "ls", "1", "[MCP:ls]" + T::input_message("ls"), {"ls"}},
          {"step.output", "ls", "", T::output_message("ls"), {"ls"}},
          {"step.output", "ls", "1", "[REPLACE:ls]" + T::output_message("ls"), {}}}},
        {"waiting events are tagged even without a step id",
         {{"step.waiting_for_param",
           "scp",
           "",
           "[MCP:scp]" + T::waiting_param_message("scp", "需要补充参数"),
           {"scp"}}}},
        {"empty step name",
         {{"step.init", "", "1", "[MCP:]" + T::init_message(""), {""}},
          {"step.output", "", "1", "[REPLACE:]" + T::output_message(""), {}}}},
    };
    for (const auto& scenario : scenarios) {
        // Needed because the processor is shared by all scenarios. "same step initialised twice"
        // leaves ls in the table, and the next scenario expects its first tagged line to be
        // [MCP:ls], not [REPLACE:ls].
        processor.reset_status_tracking();
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& s = scenario.steps[i];
            // Formatting changes the table, so it has to run before tracked() is compared.
            EXPECT_EQ(processor.format_mcp_status(step_event(s.type, s.name, s.id)), s.expected)
                << scenario.title << ", step " << i;
            EXPECT_EQ(tracked(processor), s.tracked_after) << scenario.title << ", step " << i;
        }
    }
}

// A failed step's line says why, when the server said it.
TEST_F(StreamProcessorTest, AFailedStepShowsTheReasonTheServerGave) {
    using T = MCPMessageTemplates;
    // The part common to all reasons. A reason is joined to it with "：" and a line break, so the
    // line differs from the template without a reason.
    const std::string failed = "\n⚠️ 工具 `rm` 执行失败";
    // Reasons come from message, error (text or an object's message) or reason, and blank ones are
    // passed over. Line breaks become blanks and control characters go, so the status stays on one
    // line; of "\x1b[31m" the visible "[31m" remains. The bracket of a tag becomes "(", since the
    // text could otherwise be read as a status tag. 300 characters are cut to 200 plus "…". A
    // number is not taken as a reason.
    const struct {
        const char* what;
        Json content;
        std::string line;
    } cases[] = {
        {"no reason", Json::object(), T::error_message("rm")},
        {"message", {{"message", "磁盘只读"}}, failed + "：磁盘只读\n"},
        {"error text", {{"error", "EROFS"}}, failed + "：EROFS\n"},
        {"error object", {{"error", {{"message", "权限不足"}, {"code", 13}}}}, failed + "：权限不足\n"},
        {"blank message, then reason", {{"message", "  "}, {"reason", "超时"}}, failed + "：超时\n"},
        {"one line, no controls", {{"message", "第一行\n第二\x1b[31m行\x07"}}, failed + "：第一行 第二[31m行\n"},
        {"no tag inside", {{"message", "见 [REPLACE:ls] 和 [MCP:x]"}}, failed + "：见 (REPLACE:ls] 和 (MCP:x]\n"},
        {"long", {{"message", std::string(300, 'a')}}, failed + "：" + std::string(200, 'a') + "…\n"},
        {"number only", {{"message", 5}}, T::error_message("rm")},
    };
    for (const auto& c : cases) {
        // Together with the missing step id this keeps the lines untagged, so they can be compared
        // without a prefix.
        processor.reset_status_tracking();
        EXPECT_EQ(processor.format_mcp_status(step_event("step.error", "rm", "", c.content)), c.line) << c.what;
    }
    // Tagged as every final line, and still a final line.
    processor.reset_status_tracking();
    (void)processor.format_mcp_status(step_event("step.init", "rm", "1"));
    // The init event before it put rm into the table, so this line is tagged as a replacement.
    const auto line = processor.format_mcp_status(step_event("step.error", "rm", "1", {{"message", "磁盘只读"}}));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[REPLACE:rm]" + failed + "：磁盘只读\n");
    // The appended reason must not keep the line from being recognised as final, or the tool would
    // still seem to be running.
    EXPECT_TRUE(is_final_mcp_message(*line));
    EXPECT_TRUE(tracked(processor).empty());
}

// The table stores the text as the template gave it, without the tag; the tag is added only to the
// line handed out.
TEST_F(StreamProcessorTest, TableKeepsTheLastNonFinalTextAndStepId) {
    (void)processor.format_mcp_status(step_event("step.init", "ls", "s1"));
    (void)processor.format_mcp_status(step_event("step.input", "ls", "s2"));
    const auto& table = processor.current_tool_progress();
    ASSERT_EQ(table.count("ls"), 1u);
    // Both fields come from the second event: its text and "s2" have replaced those of the init
    // event, so one entry per tool is enough.
    EXPECT_EQ(table.at("ls"), (VarnelStreamProcessor::ToolProgress{T::input_message("ls"), "s2"}));
}

// The tag depends on the table alone, not on the kind of event. After a reset even an input event,
// normally a follow-up, counts as the first line of its tool.
TEST_F(StreamProcessorTest, ResetForgetsProgressSoTheNextStatusIsFirstAgain) {
    (void)processor.format_mcp_status(step_event("step.init", "ls", "1"));
    processor.reset_status_tracking();
    EXPECT_TRUE(processor.current_tool_progress().empty());
    EXPECT_TRUE(log_has("DEBUG - 状态跟踪已重置"));
    EXPECT_EQ(processor.format_mcp_status(step_event("step.input", "ls", "1")), "[MCP:ls]" + T::input_message("ls"));
}

TEST_F(StreamProcessorTest, EmptyStepNameTagIsNotReadAsATag) {
    const auto status = processor.format_mcp_status(step_event("step.init", "", "1"));
    ASSERT_TRUE(status);
    // "[MCP:]" has no name to extract, so the text comes back whole, tag included. It still counts
    // as a tool message, and a caller cannot conclude from a missing name that it is ordinary
    // text.
    const auto [name, cleaned] = extract_mcp_tag(*status);
    EXPECT_EQ(name, std::nullopt);
    EXPECT_EQ(cleaned, *status);
    EXPECT_TRUE(is_mcp_message(*status));
}

TEST_F(StreamProcessorTest, WaitingForStartRiskAndReason) {
    struct Case {
        Json content;
        std::string risk_display;
        std::string reason;
    };
    // Risk words must match exactly: "HIGH", null and 3 all show as unknown. The standard reason
    // stands in for one that is missing or null, but an empty one is kept, and a number is shown
    // as text, as 7 becomes "7".
    const std::vector<Case> cases = {
        {Json{{"risk", "high"}, {"reason", "删除文件"}}, "🔴 高风险", "删除文件"},
        {Json{{"risk", "low"}}, "🟢 低风险", "需要用户确认是否执行此工具"},
        {Json{{"risk", "medium"}, {"reason", ""}}, "🟡 中等风险", ""},
        {Json::object(), "⚪ 风险等级未知", "需要用户确认是否执行此工具"},
        {Json{{"risk", "HIGH"}}, "⚪ 风险等级未知", "需要用户确认是否执行此工具"},
        {Json{{"risk", nullptr}, {"reason", nullptr}}, "⚪ 风险等级未知", "需要用户确认是否执行此工具"},
        {Json{{"risk", 3}, {"reason", 7}}, "⚪ 风险等级未知", "7"},
    };
    for (const auto& c : cases) {
        processor.reset_status_tracking();
        // Written out in full instead of being taken from the template class, so a change of the
        // wording or its line breaks fails here.
        EXPECT_EQ(processor.format_mcp_status(step_event("step.waiting_for_start", "rm", "1", c.content)),
                  "[MCP:rm]\n⏸️ **等待用户确认执行工具**\n\n🔧 工具名称: `rm` " + c.risk_display +
                      "\n\n💭 说明: " + c.reason + "\n")
            << c.content.dump();
    }
}

TEST_F(StreamProcessorTest, WaitingForParamMessage) {
    // Only the message is shown; params in the content have no effect on the line. As with the
    // reason above, the standard text is used when the key is missing and not when it is empty.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"message", "请提供目标主机"}, {"params", {{"host", nullptr}}}}, "请提供目标主机"},
        {Json::object(), "需要补充参数"},
        {Json{{"message", ""}}, ""},
    };
    for (const auto& [content, message] : cases) {
        // Without this the second case would find scp in the table and be tagged [REPLACE:scp].
        processor.reset_status_tracking();
        EXPECT_EQ(processor.format_mcp_status(step_event("step.waiting_for_param", "scp", "1", content)),
                  "[MCP:scp]\n📝 **等待用户输入参数**\n\n🔧 工具名称: `scp`\n\n💭 说明: " + message + "\n");
    }
}

TEST_F(StreamProcessorTest, LogsTaggingAndReplacementWithTextCutByCharacters) {
    // 60 characters are more than the 50 shown in the log. Each takes three bytes in UTF-8, so
    // cutting by bytes would give a shorter text and might split a character.
    std::string long_name;
    for (int i = 0; i < 60; ++i) {
        long_name += "名";
    }
    (void)processor.format_mcp_status(step_event("step.init", long_name, "1"));
    (void)processor.format_mcp_status(step_event("step.input", long_name, "1"));
    (void)processor.format_mcp_status(step_event("step.output", long_name, "1"));

    // The previous text, trimmed: "🔧 正在初始化工具: `" (12 characters) + the name.
    std::string previous_head = "🔧 正在初始化工具: `";
    // The head fills 12 of the 50 places, which leaves 38 of the 60 name characters.
    for (int i = 0; i < 50 - 12; ++i) {
        previous_head += "名";
    }
    // The cut applies to the previous text only; the tool name is logged in full. The end of the
    // line names the type of the event that replaces it.
    EXPECT_TRUE(log_has("DEBUG - 工具 " + long_name + " 的进度消息将被替换: " + previous_head + " -> step.input\n"));
    EXPECT_TRUE(log_has("添加MCP标记给首次进度消息，工具 " + long_name + ": [MCP:" + long_name + "]"));
    EXPECT_TRUE(log_has("添加替换标记给工具 " + long_name + ": [REPLACE:" + long_name + "]"));
    // The final event has its own wording in the log, so it can be told apart from a replacement
    // in the middle of a run.
    EXPECT_TRUE(log_has("添加替换标记给最终状态消息，工具 " + long_name + ": [REPLACE:" + long_name + "]"));
}

// The limit of 100 counts characters, and the dots appear only if something was cut off.
TEST_F(StreamProcessorTest, LogTextContentShowsTheFirstHundredCharacters) {
    struct Case {
        std::string text;
        std::string logged;
    };
    // 100 characters but 300 bytes. The text must be logged whole, which a limit in bytes would
    // not do.
    std::string hundred_wide;
    for (int i = 0; i < 100; ++i) {
        hundred_wide += "字";
    }
    const std::vector<Case> cases = {
        {std::string(100, 'a'), std::string(100, 'a')},
        {std::string(101, 'b'), std::string(100, 'b') + "..."},
        {hundred_wide, hundred_wide},
        {hundred_wide + "尾", hundred_wide + "..."},
    };
    for (const auto& c : cases) {
        processor.log_text_content(c.text);
        // The line break right after the text proves that a text of exactly 100 characters gets no
        // dots.
        EXPECT_TRUE(log_has("DEBUG - 产生文本内容: " + c.logged + "\n")) << c.logged;
    }
}

// The user reads a fixed sentence, while the number of events goes only to the log. There it tells
// a stream that brought events without text from one that brought none.
TEST_F(StreamProcessorTest, NoContentMessage) {
    EXPECT_EQ(processor.get_no_content_message(3), "服务暂时无法响应，请稍后重试。");
    EXPECT_TRUE(log_has("WARNING - 流式响应完成但未产生任何文本内容 - 事件总数: 3\n"));
}

}  // namespace
}  // namespace mrn::backend::varnel
