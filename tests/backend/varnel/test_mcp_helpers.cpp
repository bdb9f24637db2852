#include "backend/varnel/mcp_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mrn::backend::varnel {
namespace {

// Emojis checked byte by byte, so that a missing variation selector or a
// look-alike code point cannot slip through.
TEST(MCPVocabulary, EmojisHaveTheirExactCodePoints) {
    struct Case {
        std::string_view value;
        std::string_view utf8;
    };
    const std::vector<Case> cases = {
        {MCPEmojis::INIT, "\xF0\x9F\x94\xA7"},                   // U+1F527
        {MCPEmojis::INPUT, "\xF0\x9F\x93\xA5"},                  // U+1F4E5
        {MCPEmojis::OUTPUT, "\xE2\x9C\x85"},                     // U+2705
        {MCPEmojis::CANCEL, "\xE2\x9D\x8C"},                     // U+274C
        {MCPEmojis::ERROR, "\xE2\x9A\xA0\xEF\xB8\x8F"},          // U+26A0 U+FE0F
        {MCPEmojis::WAITING_START, "\xE2\x8F\xB8\xEF\xB8\x8F"},  // U+23F8 U+FE0F
        {MCPEmojis::WAITING_PARAM, "\xF0\x9F\x93\x9D"},          // U+1F4DD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, c.utf8);
    }
}

TEST(MCPVocabulary, TemplatesAreExact) {
    using T = MCPMessageTemplates;
    EXPECT_EQ(T::init_message("ls"), "\n🔧 正在初始化工具: `ls`\n");
    EXPECT_EQ(T::input_message("ls"), "\n📥 工具 `ls` 正在执行...\n");
    EXPECT_EQ(T::output_message("ls"), "\n✅ 工具 `ls` 执行完成\n");
    EXPECT_EQ(T::cancel_message("ls"), "\n❌ 工具 `ls` 已取消\n");
    EXPECT_EQ(T::error_message("ls"), "\n⚠️ 工具 `ls` 执行失败\n");
    EXPECT_EQ(T::waiting_start_message("rm", "🔴 高风险", "删除文件"),
              "\n⏸️ **等待用户确认执行工具**\n\n🔧 工具名称: `rm` 🔴 高风险\n\n💭 说明: "
              "删除文件\n");
    EXPECT_EQ(T::waiting_param_message("scp", "请提供目标主机"),
              "\n📝 **等待用户输入参数**\n\n🔧 工具名称: `scp`\n\n💭 说明: 请提供目标主机\n");
}

TEST(MCPVocabulary, IndicatorListsInOrder) {
    const std::vector<std::string_view> all(MCPIndicators::ALL_INDICATORS.begin(), MCPIndicators::ALL_INDICATORS.end());
    const std::vector<std::string_view> expected_all = {
        "🔧 正在初始化工具",
        "📥 工具",
        "正在执行...",
        "⏸️ **等待用户确认执行工具**",
        "📝 **等待用户输入参数**",
        "✅ 工具",
        "执行完成",
        "❌ 工具",
        "已取消",
        "⚠️ 工具",
        "执行失败",
    };
    EXPECT_EQ(all, expected_all);
    const std::vector<std::string_view> final_ones(MCPIndicators::FINAL_INDICATORS.begin(),
                                                   MCPIndicators::FINAL_INDICATORS.end());
    const std::vector<std::string_view> expected_final = {"✅ 工具", "执行完成",      "❌ 工具",
                                                          "已取消", "⚠️ 工具", "执行失败"};
    EXPECT_EQ(final_ones, expected_final);
}

TEST(MCPVocabulary, EventSets) {
    for (const auto type : {"step.init", "step.input", "step.output", "step.cancel", "step.error",
                            "step.waiting_for_start", "step.waiting_for_param"}) {
        EXPECT_TRUE(MCPEventTypes::is_step_event(type)) << type;
    }
    // Types match as a whole and with their case: the bare prefix "step", a capital letter or a
    // trailing blank is enough to be refused.
    for (const auto type : {"", "step", "Step.init", "step.init ", "text.add", "flow.start"}) {
        EXPECT_FALSE(MCPEventTypes::is_step_event(type)) << type;
    }
    for (const auto type : {"step.output", "step.cancel", "step.error"}) {
        EXPECT_TRUE(MCPEventTypes::is_final_state_event(type)) << type;
    }
    // Both waiting states are not final, since the tool can still go on once the user has
    // answered.
    for (const auto type : {"step.init", "step.input", "step.waiting_for_start", "step.waiting_for_param", ""}) {
        EXPECT_FALSE(MCPEventTypes::is_final_state_event(type)) << type;
    }
    EXPECT_EQ(MCPEventTypes::PROGRESS_MESSAGE_EVENTS, MCPEventTypes::ALL_STEP_EVENTS);
}

TEST(MCPVocabulary, RiskDisplay) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"low", "🟢 低风险"},      {"medium", "🟡 中等风险"}, {"high", "🔴 高风险"},
        {"unknown", "⚪ 风险等级未知"},  {"", "⚪ 风险等级未知"},          {"HIGH", "⚪ 风险等级未知"},
        {"critical", "⚪ 风险等级未知"}, {" low", "⚪ 风险等级未知"},
    };
    for (const auto& [level, display] : cases) {
        EXPECT_EQ(get_risk_display(level), display) << "level '" << level << "'";
    }
}

TEST(MCPVocabulary, RecognisesToolMessages) {
    struct Case {
        std::string content;
        bool is_mcp;
        bool is_final;
    };
    // Indicators are searched anywhere in the text, so an ordinary sentence such as "命令执行完成了"
    // counts as a final tool message because it contains "执行完成". A tag opening such as "[MCP:"
    // makes a tool message but not a final one. Near misses fail: two dots in place of three, a
    // lower-case tag, or the word "工具" without its emoji. In the rows here, a final message is
    // also a tool message.
    const std::vector<Case> cases = {
        {"普通回答", false, false},
        {"[MCP:]", true, false},  // no tag for extract_mcp_tag, still an MCP message
        {"前文[REPLACE:ls]", true, false},
        {"[mcp:ls]", false, false},  // case-sensitive
        {"[MCP", false, false},
        {"工具", false, false},
        {"正在执行...", true, false},
        {"正在执行..", false, false},
        {"命令执行完成了", true, true},
        {"操作已取消", true, true},
        {"执行失败的原因", true, true},
        {"📥 工具", true, false},
        {"✅ 工具", true, true},
        {"⚠ 工具", false, false},  // without U+FE0F it is no indicator
        {"⏸️ **等待用户确认执行工具**", true, false},
        {"📝 **等待用户输入参数**", true, false},
        {"🔧 正在初始化工具", true, false},
        {MCPMessageTemplates::cancel_message("x"), true, true},
        {MCPMessageTemplates::error_message("x"), true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_mcp_message(c.content), c.is_mcp) << c.content;
        EXPECT_EQ(is_final_mcp_message(c.content), c.is_final) << c.content;
    }
}

TEST(MCPVocabulary, CreateTagAndErrorMessage) {
    EXPECT_EQ(create_mcp_tag("ls"), "[MCP:ls]");
    // The flag selects the replacing form; left out, the tag opens a new block.
    EXPECT_EQ(create_mcp_tag("ls", true), "[REPLACE:ls]");
    // Unlike the templates, this text has no line breaks around it.
    EXPECT_EQ(format_error_message("连接失败"), "⚠️ 连接失败");
}

TEST(MCPVocabulary, ExtractTag) {
    struct Case {
        std::string content;
        // Empty when no usable tag was found, which is different from a tag with an empty name:
        // that one is not accepted as a tag at all.
        std::optional<std::string> name;
        std::string cleaned;
    };
    // Trimming happens only when a tag was found: "  普通文本 \n" keeps its blanks, while "[MCP:a] x
    // [MCP:b] y" first becomes " x  y" and then "x  y", the inner blanks untouched. The
    // ideographic space U+3000 is trimmed like an ordinary one, and a tag with nothing behind it
    // leaves an empty text. A malformed tag remains in the text even when a later one is accepted.
    const std::vector<Case> cases = {
        {"[REPLACE:ls]" + MCPMessageTemplates::output_message("ls"), "ls", "✅ 工具 `ls` 执行完成"},
        {"[MCP:ls]" + MCPMessageTemplates::init_message("ls"), "ls", "🔧 正在初始化工具: `ls`"},
        // An empty name is no tag: nothing found, the text stays as it is.
        {"[MCP:]\n🔧 正在初始化工具: ``\n", std::nullopt, "[MCP:]\n🔧 正在初始化工具: ``\n"},
        {"  普通文本 \n", std::nullopt, "  普通文本 \n"},
        {"[REPLACE:unclosed 文本", std::nullopt, "[REPLACE:unclosed 文本"},
        // REPLACE wins and MCP tags stay.
        {"[MCP:b]\n[REPLACE:a] 文本 \n", "a", "[MCP:b]\n 文本"},
        // Every tag of the winning kind goes, the first names the tool.
        {"[MCP:a] x [MCP:b] y", "a", "x  y"},
        {"[REPLACE:a]1[REPLACE:b]2", "a", "12"},
        // An empty REPLACE tag does not count, so the MCP tag decides.
        {"[REPLACE:][MCP:t]z", "t", "[REPLACE:]z"},
        // The first well-formed tag may follow a malformed one.
        {"[MCP:]\n[MCP:tool]body", "tool", "[MCP:]\nbody"},
        // The name runs to the first "]".
        {"[REPLACE:[MCP:x]y", "[MCP:x", "y"},
        {"[MCP:查询]\u3000答案\u3000", "查询", "答案"},
        {"[MCP:a b]", "a b", ""},
    };
    for (const auto& c : cases) {
        const auto [name, cleaned] = extract_mcp_tag(c.content);
        EXPECT_EQ(name, c.name) << c.content;
        EXPECT_EQ(cleaned, c.cleaned) << c.content;
    }
}

}  // namespace
}  // namespace mrn::backend::varnel
