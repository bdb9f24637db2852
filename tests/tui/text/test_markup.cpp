/*
 * Checks parse_markup, which turns bracketed style tags into lines of styled spans, and
 * escape_markup, which prepares text so that the parser shows it literally. Good markup is
 * compared span by span and bad markup by a fragment of the MarkupError. The other tests follow a
 * style over line feeds, a link target, and text that is escaped and parsed again.
 */
#include <gtest/gtest.h>

#include "tui/text/markup.h"

namespace mrn::tui {
namespace {

Style fg(uint8_t i) {
    Style s;
    s.fg = Color::indexed(i);
    return s;
}

TEST(Markup, ParsesTagsIntoStyledSpans) {
    struct Case {
        const char* text;
        // Nested tags add up and closing one restores the style outside it: in
        // "[bold][red]x[/red]y[/bold]" x is bold red and y only bold. Brackets such as [1] or
        // [已中断] stay as text, and a tag left open runs to the end.
        std::vector<Span> spans;
    };
    Style bold;
    bold.attrs = kBold;
    Style white_on_green;
    white_on_green.fg = Color::indexed(7);
    white_on_green.bg = Color::indexed(2);
    Style bold_red = fg(1);
    bold_red.attrs = kBold;
    const Case cases[] = {
        {"plain", {{"plain", {}}}},
        {"[bold]x[/]y", {{"x", bold}, {"y", {}}}},
        {"[bold red]x[/bold red]", {{"x", bold_red}}},
        {"[white on green]x[/white on green]", {{"x", white_on_green}}},
        {"[bold][red]x[/red]y[/bold]", {{"x", bold_red}, {"y", bold}}},
        {"[已中断]", {{"[已中断]", {}}}},
        {"a [1] b", {{"a [1] b", {}}}},
        {"\\[bold]x", {{"[bold]x", {}}}},
        {"[bold]open to the end", {{"open to the end", bold}}},
        {"[#ff0000]r", {{"r", Style{Color::rgb(255, 0, 0), {}, 0, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto lines = parse_markup(c.text);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].spans, c.spans);
    }
}

TEST(Markup, StyleCarriesAcrossLineFeeds) {
    auto lines = parse_markup("[bold]a\nb[/]\nc");
    // The tag opened on the first line still holds on the second, where [/] ends it, so the third
    // is plain.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].spans.at(0).style.attrs, kBold);
    EXPECT_EQ(lines[2].spans.at(0).style.attrs, 0);
}

TEST(Markup, LinkTagSetsTheLinkTarget) {
    auto lines = parse_markup("[link=https://example.org/a]site[/link]");
    ASSERT_EQ(lines[0].spans.size(), 1u);
    // The span's style holds a link value that link_url turns back into the address.
    EXPECT_EQ(link_url(lines[0].spans[0].style.link), "https://example.org/a");
}

TEST(Markup, BadMarkupGivesAClearError) {
    struct Case {
        const char* text;
        const char* fragment;
    } cases[] = {
        {"[/]", "nothing to close"},
        {"[bold]x[/red]", "doesn't match"},
        {"[blod]x", "unknown style word 'blod'"},
        {"[red on]x", "'on' without a colour"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_markup(c.text);
            ADD_FAILURE() << "no error";
        } catch (const MarkupError& e) {
            // Comparing a fragment leaves the rest of the message free to change.
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

TEST(Markup, EscapeRoundTrips) {
    // Escaped text shows exactly as written, backslashes before brackets too.
    for (const std::string raw : {"[bold]x[/] [已中断] a[b]", "grep '\\[error' log", "C:\\[x", "\\[bold]x[/]",
                                  "\\\\[red]", "a\\[", "\\[x\\[y]"}) {
        // The hard cases have backslashes before a bracket, which is where escaping itself adds
        // meaning: the raw text \[x must come back with its backslash. No sample contains a line
        // feed, so exactly one line is expected.
        auto lines = parse_markup(escape_markup(raw));
        ASSERT_EQ(lines.size(), 1u) << raw;
        EXPECT_EQ(lines[0].plain(), raw);
    }
}

}  // namespace
}  // namespace mrn::tui
