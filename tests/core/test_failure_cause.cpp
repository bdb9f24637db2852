// SPDX-License-Identifier: Apache-2.0
// The cause line of a failed remote call.
#include "core/failure_cause.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "core/known_secrets.h"

namespace mrn::core {
namespace {

TEST(FailureCause, TheServersOwnWordsAsOneLine) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // Runs of whitespace collapse to one space, so "502 Bad\n Gateway" gives "502 Bad Gateway",
    // and a colour code such as \x1b[31m goes as a whole, leaving no "[31m" behind.
    const std::vector<Case> cases = {
        {"OpenAI error object", R"({"error":{"message":"Incorrect API key provided.","type":"x"}})",
         "Incorrect API key provided."},
        {"message member", R"({"code":500,"message":"数据库\n不可用"})", "数据库 不可用"},
        {"detail member", R"({"detail":"Not Found"})", "Not Found"},
        {"error as text", R"({"error":"bad model"})", "bad model"},
        {"HTML page: its title", "<html><head><title>502 Bad\n Gateway</title></head><body>x</body></html>",
         "502 Bad Gateway"},
        {"plain text with controls and colours", "boom\r\n\x1b[31mred\x1b[0m\x07 end", "boom red end"},
        {"JSON without a message: the text", R"({"code":7})", R"({"code":7})"},
        {"blank", "  \n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_message(c.body), c.expected) << c.name;
    }
    // Of 500 characters 160 stay, and the ellipsis comes on top of them instead of counting
    // towards the limit.
    const std::string long_text(500, 'a');
    EXPECT_EQ(server_message(long_text), std::string(160, 'a') + "…");
}

TEST(FailureCause, StatusesWithAKnownCauseGetTheirHint) {
    EXPECT_EQ(status_cause(401, R"({"error":{"message":"Incorrect API key provided."}})"),
              "HTTP 401 - Incorrect API key provided.（请检查 API Key）");
    // With an empty body the " - " goes too, and the hint follows the status directly.
    EXPECT_EQ(status_cause(403, ""), "HTTP 403（请检查 API Key）");
    EXPECT_EQ(status_cause(404, R"({"detail":"Not Found"})", PathHint::api_version),
              "HTTP 404 - Not Found（请检查地址的路径：是否缺少 /v1？）");
    // Without PathHint::api_version the hint for a 404 does not mention /v1.
    EXPECT_EQ(status_cause(404, "no"), "HTTP 404 - no（请检查地址的路径）");
    EXPECT_EQ(status_cause(500, "down"), "HTTP 500 - down");
}

TEST(FailureCause, TheCauseLineMasksTheConfiguredKey) {
    // The key is registered before the cause is built, so that masking can act at any later step;
    // forget_secrets() at the end keeps it from later tests in this process.
    remember_secret("sk-cause-9f8e7d6c5b");
    Failure failure(FailureKind::http_status, "x", 401);
    failure.set_cause(status_cause(401, R"({"error":{"message":"Incorrect API key provided: sk-cause-9f8e7d6c5b"}})"));
    const std::string line = cause_line(std::make_exception_ptr(failure));
    // rfind() from position 0 is a prefix test; what stands in place of the key is left open.
    EXPECT_EQ(line.rfind("原因: HTTP 401 - Incorrect API key provided: ", 0), 0u) << line;
    EXPECT_EQ(line.find("sk-cause-9f8e7d6c5b"), std::string::npos) << line;
    EXPECT_EQ(cause_line(std::make_exception_ptr(std::runtime_error("plain"))), "");
    forget_secrets();
}

}  // namespace
}  // namespace mrn::core
