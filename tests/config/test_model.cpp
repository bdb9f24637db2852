#include "config/model.h"

#include <gtest/gtest.h>

namespace mrn::config {
namespace {

TEST(ConfigModel, FreshRecordWritesTheDefaultFileByteForByte) {
    // Key order, the four-space indent and the absence of a final line feed are part of the
    // comparison. The keys are not in alphabetical order, so a JSON type that sorts them would
    // fail here.
    const std::string expected =
        "{\n"
        "    \"backend\": \"mirrane\",\n"
        "    \"openai\": {\n"
        "        \"base_url\": \"\",\n"
        "        \"model\": \"\",\n"
        "        \"api_key\": \"\"\n"
        "    },\n"
        "    \"mirrane\": {\n"
        "        \"base_url\": \"http://127.0.0.1:8002\",\n"
        "        \"api_key\": \"\",\n"
        "        \"default_app\": \"\"\n"
        "    },\n"
        "    \"log_level\": \"DEBUG\"\n"
        "}";
    EXPECT_EQ(format_config_json(ConfigModel{}.to_dict()), expected);
}

TEST(ConfigModel, NonAsciiIsWrittenUnescaped) {
    ConfigModel m;
    m.mirrane.default_app = "智能问答";
    EXPECT_NE(format_config_json(m.to_dict()).find("\"default_app\": \"智能问答\""), std::string::npos);
}

struct ReadCase {
    const char* name;
    const char* json;
    Backend backend;
    LogLevel level;
    const char* openai_url;
    const char* mirrane_url;
};

class FromDict : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FromDict, ReadsWithDefaults) {
    const auto& c = GetParam();
    const auto m = ConfigModel::from_dict(Json::parse(c.json));
    EXPECT_EQ(m.backend, c.backend);
    EXPECT_EQ(m.log_level, c.level);
    EXPECT_EQ(m.openai.base_url, c.openai_url);
    EXPECT_EQ(m.mirrane.base_url, c.mirrane_url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromDict,
    ::testing::Values(
        ReadCase{"empty_object_reads_backend_as_openai", "{}", Backend::OPENAI, LogLevel::DEBUG, "",
                 "http://127.0.0.1:8002"},
        ReadCase{
            "full",
            R"({"backend":"mirrane","openai":{"base_url":"http://a"},"mirrane":{"base_url":"http://b"},"log_level":"ERROR"})",
            Backend::MIRRANE, LogLevel::ERROR, "http://a", "http://b"},
        ReadCase{"unknown_backend_and_level", R"({"backend":"claude","log_level":"TRACE"})", Backend::OPENAI,
                 LogLevel::DEBUG, "", "http://127.0.0.1:8002"},
        ReadCase{"lowercase_level_is_no_level", R"({"backend":"openai","log_level":"info"})", Backend::OPENAI,
                 LogLevel::DEBUG, "", "http://127.0.0.1:8002"},
        ReadCase{"wrong_types_read_as_missing",
                 R"({"backend":1,"openai":[1,2],"mirrane":{"base_url":42},"log_level":null})", Backend::OPENAI,
                 LogLevel::DEBUG, "", "http://127.0.0.1:8002"},
        ReadCase{"sections_of_wrong_type", R"({"backend":"mirrane","openai":"x","mirrane":7})", Backend::MIRRANE,
                 LogLevel::DEBUG, "", "http://127.0.0.1:8002"},
        ReadCase{"top_level_not_an_object", "[1]", Backend::OPENAI, LogLevel::DEBUG, "", "http://127.0.0.1:8002"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The notifications are on unless the file turns them off; the key is
// written only then, so that files stay as they were.
TEST(ConfigModel, NotificationsAreOnUnlessTurnedOff) {
    const struct {
        const char* json;
        bool on;
    } cases[] = {
        {"{}", true},
        {R"({"notifications":false})", false},
        {R"({"notifications":true})", true},
        {R"({"notifications":"no"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto m = ConfigModel::from_dict(Json::parse(c.json));
        EXPECT_EQ(m.notifications, c.on);
        EXPECT_EQ(m.to_dict().contains("notifications"), !c.on);
        EXPECT_EQ(ConfigModel::from_dict(m.to_dict()).notifications, c.on);
    }
}

TEST(ConfigModel, UnknownKeysAreDroppedOnWrite) {
    const auto m = ConfigModel::from_dict(Json::parse(R"({"backend":"openai","extra":1,"openai":{"x":2}})"));
    const auto out = format_config_json(m.to_dict());
    EXPECT_EQ(out.find("extra"), std::string::npos);
    // Searched with its quotes, since a bare x could match inside another word.
    EXPECT_EQ(out.find("\"x\""), std::string::npos);
}

TEST(ConfigEnums, DisplayNamesAndValues) {
    EXPECT_EQ(get_display_name(Backend::OPENAI), "OpenAI 大模型接口");
    EXPECT_EQ(get_display_name(Backend::MIRRANE), "Mirrane");
    EXPECT_EQ(to_string(Backend::MIRRANE), "mirrane");
    EXPECT_EQ(log_level_from_string("WARNING"), LogLevel::WARNING);
    EXPECT_EQ(log_level_from_string("warning"), std::nullopt);
}

}  // namespace
}  // namespace mrn::config
