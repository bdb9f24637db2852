#include "backend/varnel/wire/constants.h"
#include "backend/varnel/wire/exceptions.h"
#include "backend/varnel/wire/models.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace mrn::backend::varnel {
namespace {

TEST(VarnelChatRequest, SerialisesWithTheKeyOrderOfTheWire) {
    struct Case {
        VarnelChatRequest request;
        std::string body;
    };
    VarnelChatRequest plain;
    plain.conversation_id = "c-1";
    plain.question = "你好";
    plain.language = "zh";
    VarnelChatRequest with_agent;
    with_agent.app = VarnelApp{"app-7", "flow-2"};
    with_agent.conversation_id = "c-2";
    with_agent.question = "say \"hi\"\n";
    with_agent.features = VarnelFeatures{1024, 3};
    const std::vector<Case> cases = {
        {plain, R"({"app":{"appId":"","auth":{},"flowId":"","params":{}},"conversationId":"c-1",)"
                R"("features":{"max_tokens":8192,"context_num":10},"language":"zh","question":"你好"})"},
        {with_agent, R"({"app":{"appId":"app-7","auth":{},"flowId":"flow-2","params":{}},"conversationId":"c-2",)"
                     R"("features":{"max_tokens":1024,"context_num":3},"language":"zh_cn","question":"say \"hi\"\n"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.dump(), c.body);
    }
}

// The byte FF can never start a UTF-8 sequence, and C3 opens a two-byte sequence that the end of
// the text cuts off. Each becomes one U+FFFD, so two bad bytes give two replacement characters and
// the rest of the question survives.
TEST(VarnelChatRequest, InvalidUtf8InTheQuestionIsReplacedNotFatal) {
    VarnelChatRequest request;
    request.question = "ab\xFF\xC3";
    std::string body;
    ASSERT_NO_THROW(body = request.dump());
    EXPECT_NE(body.find("\"question\":\"ab\uFFFD\uFFFD\""), std::string::npos) << body;
}

TEST(VarnelAgent, BuiltFromOneListElement) {
    struct Case {
        const char* element;
        VarnelAgent expected;
    };
    const std::vector<Case> cases = {
        {R"({"appId":"a1","name":"运维助手","author":"root","description":"d","icon":"i.png",
             "favorited":true,"published":true})",
         {"a1", "运维助手", "root", "d", "i.png", true, true}},
        // Missing keys: empty texts, not favorited, published.
        {R"({"appId":"a2","name":"n"})", {"a2", "n", "", "", "", false, true}},
        {R"({"appId":"a3","name":"n","published":false})", {"a3", "n", "", "", "", false, false}},
        // Only the boolean true counts as true.
        {R"({"appId":"a4","name":"n","published":null,"favorited":1})", {"a4", "n", "", "", "", false, false}},
        {R"({"appId":"a5","name":"n","published":"true"})", {"a5", "n", "", "", "", false, false}},
        // Texts: null is empty, numbers and booleans give their JSON text.
        {R"({"appId":42,"name":null,"author":true,"icon":1.5})", {"42", "", "true", "", "1.5", false, true}},
        {R"({})", {"", "", "", "", "", false, true}},
    };
    // Both JSON types are tried because json sorts its keys and ordered_json keeps them as
    // written; the agent must come out the same from either.
    for (const auto& c : cases) {
        EXPECT_EQ(VarnelAgent::from_json(nlohmann::json::parse(c.element)), c.expected) << c.element;
        EXPECT_EQ(VarnelAgent::from_json(nlohmann::ordered_json::parse(c.element)), c.expected) << c.element;
    }
}

TEST(VarnelAgent, UnreadableElementsThrowInvalidArgument) {
    for (const auto* element :
         {R"([])", R"("a")", R"(null)", R"({"appId":"a","name":{"zh":"n"}})", R"({"appId":["a"],"name":"n"})"}) {
        EXPECT_THROW(VarnelAgent::from_json(nlohmann::json::parse(element)), std::invalid_argument) << element;
    }
}

TEST(VarnelAPIError, CarriesStatusAndMessage) {
    const VarnelAPIError error(502, "网关错误");
    EXPECT_EQ(error.status_code(), 502);
    EXPECT_EQ(error.message(), "网关错误");
    EXPECT_STREQ(error.what(), "HTTP 502: 网关错误");
    // Read through the base class, so a handler that knows only std::runtime_error still gets the
    // status along with the message.
    const std::runtime_error& base = error;
    EXPECT_STREQ(base.what(), "HTTP 502: 网关错误");
}

// Ids are percent-encoded byte by byte in UTF-8, so a slash becomes %2F and cannot open a new
// segment. Dots stay as they are inside a longer id, but an id that is just "." or ".." is
// encoded, because URL normalisation would otherwise drop or climb a segment.
TEST(VarnelPaths, IdsStayInsideTheirSegment) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {api_app_path("3f2a-9b_c.d~e"), "/api/app/3f2a-9b_c.d~e"},
        {api_app_path("a/b?c#d"), "/api/app/a%2Fb%3Fc%23d"},
        {api_mcp_path(".."), "/api/mcp/%2E%2E"},
        {api_mcp_path("."), "/api/mcp/%2E"},
        {api_mcp_install_path("svc 1"), "/api/mcp/svc%201/install"},
        {api_record_path("会话"), "/api/record/%E4%BC%9A%E8%AF%9D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.path, c.expected);
    }
}

}  // namespace
}  // namespace mrn::backend::varnel
