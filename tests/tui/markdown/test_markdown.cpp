#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "tui/markdown/highlight.h"
#include "tui/markdown/renderer.h"
#include "tui/markdown/stream.h"
#include "tui/testing/headless.h"
#include "tui/testing/markdown_stream_check.h"
#include "tui/tree/app.h"
#include "tui/widgets/markdown_view.h"

namespace mrn::tui {
namespace {

// Puts a line feed after the last line too, which is why the expected texts end in one. Styles are
// lost here, so a comparison through this function says nothing about them.
std::string plain(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l.plain() + "\n";
    return out;
}

// The default width of 30 is built into the snapshots: their padded code rows and the thematic
// break are exactly that wide.
std::string render(const std::string& md, int width = 30) {
    return plain(render_markdown(md, width, MarkdownTheme::for_dark(true)));
}

// The style of the first span whose text contains `needle`.
Style style_of(const Lines& lines, const std::string& needle) {
    // The needle has to lie within one span. Text that changes style or wraps halfway is not
    // found, so callers pick short words of a single style.
    for (const auto& l : lines)
        for (const auto& s : l.spans)
            if (s.text.find(needle) != std::string::npos) return s.style;
    // Records the failure and goes on with a default style, so an assertion on the result may fail
    // as a second symptom of the same cause.
    ADD_FAILURE() << "no span with " << needle;
    return {};
}

TEST(Markdown, Snapshots) {
    struct Case {
        const char* what;
        const char* md;
        const char* expect;
    } cases[] = {
        {"heading and paragraph", "# 标题\n\n正文 text", "标题\n\n正文 text\n"},
        {"soft break joins, hard break splits", "a\nb  \nc", "a b\nc\n"},
        {"paragraph wraps at width", "aaaa bbbb cccc dddd eeee ffff gggg", "aaaa bbbb cccc dddd eeee ffff\ngggg\n"},
        {"tight list with nesting", "- a\n- b\n  - c\n", "• a\n• b\n  ◦ c\n"},
        {"loose list keeps one blank", "- a\n\n- b\n", "• a\n\n• b\n"},
        {"ordered list keeps numbers across blank lines", "3. x\n\n4. y\n", "3. x\n\n4. y\n"},
        {"task list", "- [ ] todo\n- [x] done\n", "• ☐ todo\n• ☑ done\n"},
        {"empty items show their markers", "-\n- + \n2.\n", "• \n• ◦ \n\n2. \n"},
        {"an item that opens with a nested list keeps the blank line before the list", "> g\n>\n> - - a\n> - b\n",
         "▌ g\n▌\n▌ • ◦ a\n▌ • b\n"},
        {"block quote", "> 引用\n> more", "▌ 引用 more\n"},
        {"thematic break", "a\n\n---\n\nb", "a\n\n──────────────────────────────\n\nb\n"},
        {"image as alt text", "![示意图](x.png)", "🖼 示意图\n"},
        {"link shows its text", "see [docs](https://e.org/d) now", "see docs now\n"},
        {"fenced code padded to width", "```\nx = 1\n```", " x = 1                        \n"},
        {"indented code", "    y\n", " y                            \n"},
        {"table fitted", "| a | 中文 |\n|---|--:|\n| 1 | 2 |\n",
         "┌───┬──────┐\n│ a │ 中文 │\n├───┼──────┤\n│ 1 │    2 │\n└───┴──────┘\n"},
        {"wide table shrinks to width", "| aaaaaaaaaaaaaaaa | bbbbbbbbbbbbbbbbbbbb |\n|---|---|\n| x | y |\n",
         "┌─────────────┬──────────────┐\n│ aaaaaaaaaaa │ bbbbbbbbbbbb │\n│ aaaaa       │ bbbbbbbb     "
         "│\n├─────────────┼──────────────┤\n│ x           │ y            │\n└─────────────┴──────────────┘\n"},
        {"open code fence renders as code", "```python\nprint(1)", " print(1)                     \n"},
        {"half a table is a paragraph until its rule", "| a | b |\n|--", "| a | b | |--\n"},
        {"table with a partial row", "| a | b |\n|---|---|\n| 1 |",
         "┌───┬───┐\n│ a │ b │\n├───┼───┤\n│ 1 │   │\n└───┴───┘\n"},
        {"entities and bad bytes", "&lt;a&gt; &#20013; \xFF", "<a> 中 \xEF\xBF\xBD\n"},
        {"html block shown as its text", "<div>\n<b>x</b>\n</div>", "<div>\n<b>x</b>\n</div>\n"},
        {"unclosed emphasis stays literal", "**bold", "**bold\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(render(c.md), c.expect);
    }
}

TEST(Markdown, InlineStyles) {
    auto lines =
        render_markdown("*em* **strong** ~~del~~ `code` [lnk](https://e.org)", 80, MarkdownTheme::for_dark(true));
    EXPECT_TRUE(style_of(lines, "em").attrs & kItalic);
    EXPECT_TRUE(style_of(lines, "strong").attrs & kBold);
    EXPECT_TRUE(style_of(lines, "del").attrs & kStrike);
    EXPECT_TRUE(style_of(lines, "code").bg.is_set());
    EXPECT_EQ(link_url(style_of(lines, "lnk").link), "https://e.org");
    auto h = render_markdown("# H", 80, MarkdownTheme::for_dark(true));
    EXPECT_TRUE(style_of(h, "H").attrs & kBold);
}

// Paragraphs wrap at the line-break opportunities of UAX #14: between
// ideographs, after blanks and hyphens, never before closing punctuation or
// after opening punctuation (the character before goes along instead).
TEST(Markdown, ParagraphsWrapAtUnicodeLineBreakOpportunities) {
    struct Case {
        const char* what;
        const char* md;
        int width;
        const char* expect;
    } cases[] = {
        {"between ideographs", "中文中文中文", 4, "中文\n中文\n中文\n"},
        {"not before a closing comma", "中文中文，中文", 8, "中文中\n文，中文\n"},
        {"not before a full stop at the end", "一二三四。", 8, "一二三\n四。\n"},
        {"not after an opening bracket", "一二三（四五）", 8, "一二三\n（四五）\n"},
        {"corner brackets stay with the ideograph inside", "一二「三四」五", 8, "一二「三\n四」五\n"},
        {"after a hyphen", "well-known words", 7, "well-\nknown\nwords\n"},
        {"a run without an opportunity is cut at the width", "abcdefghij", 4, "abcd\nefgh\nij\n"},
        {"styles cross the break", "前文**粗体字**后文", 6, "前文粗\n体字后\n文\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(render(c.md, c.width), c.expect);
    }
}

// The parser opens emphasis around an autolink that swallows its closer and
// never closes it: the style ends with the block.
TEST(Markdown, ASpanTheParserLeavesOpenEndsWithItsBlock) {
    const auto theme = MarkdownTheme::for_dark(true);
    // The same unclosed span in a paragraph, a quote and a heading, with an ordinary paragraph
    // behind it that must not inherit the style.
    for (const char* md : {"*ftp://a.b*é\n\nplain", "> *ftp://a.b*é\n\nplain", "# *ftp://a.b*é\n\nplain"}) {
        const Lines lines = render_markdown(md, 80, theme);
        ASSERT_FALSE(lines.empty()) << md;
        // Whole lines are compared, so a leaked attribute, colour or link would show even though
        // the text is right.
        EXPECT_EQ(lines.back(), render_markdown("plain", 80, theme).at(0)) << md;
    }
    // Within one quote a leaked emphasis could not be seen, because quoted text is italic anyway.
    // The absent link is what proves that the span has ended.
    const Lines quoted = render_markdown("> *ftp://a.b*é\n> \n> plain", 80, theme);
    EXPECT_TRUE(style_of(quoted, "plain").attrs & kItalic);  // the quote's own style stays
    EXPECT_FALSE(style_of(quoted, "plain").link);
}

// The parser also leaves an emphasis it never entered, when its opener is in
// an autolink and its closer after it: that takes off no style of the block
// or of the quotes around it, for the rest of the text either.
TEST(Markdown, ASpanTheParserLeavesWithoutEnteringTakesNoStyleOff) {
    const auto theme = MarkdownTheme::for_dark(true);
    // Inside a quote, drawn as a piece (the inside of a quote whose last
    // line is still coming) and parsed whole (a reference definition in it).
    EXPECT_EQ(render_markdown_piece("http://a.b*x*\n\nplain", 80, theme, 1).back(),
              render_markdown_piece("plain", 80, theme, 1).back());
    const Lines whole = render_markdown("> [r]: /u\n>\n> http://a.b*x*\n>\n> plain\n", 80, theme);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back(), render_markdown("> plain\n", 80, theme).back());
    // A heading keeps its style after the link.
    EXPECT_EQ(style_of(render_markdown("# http://a.b*x* tail\n", 80, theme), " tail"),
              style_of(render_markdown("# tail\n", 80, theme), "tail"));
}

TEST(Markdown, EntitiesAreDecodedFromTheWholeHtmlList) {
    // The bar behind &nbsp; and &zwj; keeps an invisible character from being the last one of the
    // line. Numeric references that name no usable character (zero, the surrogate D800, a value
    // above 10FFFF) turn into one replacement character each; 169 and xA9 are the same number and
    // give the same sign.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&copy; &mdash; &hellip; &nbsp;|", "© — … \u00a0|"},
        {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
        {"&ngE; &Aacute; &zwj;|", "\u2267\u0338 Á \u200d|"},  // two code points; a joiner
        {"&#169; &#xA9; &#X1F600;", "© © 😀"},
        {"&#0; &#xD800; &#x110000;", "\ufffd \ufffd \ufffd"},
        {"&bogus; &copy", "&bogus; &copy"},  // unknown, and no semicolon: as written
    };
    for (const auto& [md, shown] : cases) {
        EXPECT_EQ(render(md, 80), shown + "\n") << md;
    }
}

TEST(Markdown, CodeIsHighlightedWithTheThemeColours) {
    std::string code = "def f():\n    return 'x'  # note\n";
    auto dark = highlight_code(code, "python", code_theme("material"));
    auto light = highlight_code(code, "python", code_theme("xcode"));
    // The final line feed closes the second line and does not open a third. The lines also come
    // without the left blank and the padding that a rendered code block has.
    ASSERT_EQ(dark.size(), 2u);
    EXPECT_EQ(dark[1].plain(), "    return 'x'  # note");
    Style kw_dark = style_of(dark, "def");
    Style kw_light = style_of(light, "def");
    // The themes have to give different colours, otherwise the light and the dark display could
    // not be told apart by code.
    EXPECT_NE(kw_dark.fg, kw_light.fg);
    EXPECT_NE(style_of(dark, "'x'").fg, style_of(dark, "def").fg);
    EXPECT_TRUE(style_of(dark, "# note").attrs & kItalic);
    // An unknown language is plain text, not an error.
    auto plain_lines = highlight_code("a <- 1", "no-such-language", code_theme("material"));
    ASSERT_EQ(plain_lines.size(), 1u);
    EXPECT_EQ(plain_lines[0].plain(), "a <- 1");
}

TEST(Markdown, GrowingCodeHighlightsLikeTheWholeBlock) {
    // A comment spanning lines: the highlighter's state must carry over.
    const std::string code = "int a = 1; /* start\n still comment */ int b;\n\"text\"; // end\nreturn a;\n";
    for (const char* theme : {"material", "xcode"}) {
        auto whole = highlight_code(code, "c", code_theme(theme));
        ASSERT_EQ(whole.size(), 4u);
        EXPECT_TRUE(style_of(whole, "still comment").attrs & kItalic);
        // Goes through the prefixes byte by byte, as a stream would deliver them. Prefix 19 ends
        // right before the first line feed and has no complete line to compare; prefix 20 has one.
        for (size_t n = 1; n <= code.size(); ++n) {
            std::string_view prefix = std::string_view(code).substr(0, n);
            auto part = highlight_code(prefix, "c", code_theme(theme));
            // The line still being typed is left out of the comparison, since its colours may
            // change: a lone `/` is an operator until the `*` behind it arrives.
            auto complete = static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
            ASSERT_GE(part.size(), complete);
            for (size_t i = 0; i < complete; ++i) EXPECT_EQ(part[i], whole[i]) << "prefix " << n << " line " << i;
        }
        // Interleaved with another block, and back.
        highlight_code("int x;\n", "c", code_theme(theme));
        // State left behind by the short block must not leak in: the long one has to start afresh
        // and end up as before.
        EXPECT_EQ(highlight_code(code, "c", code_theme(theme)), whole);
    }
}

TEST(Markdown, RememberedRuleSearchesColourAsTheHighlighterAlone) {
    // Each line has tokens after one another, so that the later ones are
    // found from searches remembered after the first; the Rust strings use
    // a look-behind (`(?<!r)`), the shell line an anchored comment.
    struct Case {
        const char* language;
        std::string code;
    };
    const Case cases[] = {
        {"sh",
         "if [ -f \"/etc/a b.conf\" ]; then echo 'x y' >> /var/log/z.log # done\n"
         "  for i in 1 2 3; do systemctl restart \"svc-$i\" && echo \"ok $i\"; done\nfi\n#!x\n"},
        {"python",
         "def f(a, b=2):  # note\n    return a + b * 3.5 if a else 'no' + \"x\" \\\n        + r'raw'\n"
         "s = \"\"\"one\ntwo\"\"\"; print(s)\n"},
        {"cpp",
         "int main() { int a = 1; /* c */ return a + 0x1f; } // end\n#include <vector>\n"
         "auto s = \"q\\\"t\"; char c = 'c'; /* open\n still */ template<class T> T g();\n"},
        {"javascript", "const x = 'a' + \"b\"; let re = /ab+c/g; function f(y) { return y * 2; } // c\n"},
        {"rust",
         "let s = r\"raw\"; let b = b\"bytes\"; let t = \"text\"; fn main() { println!(\"{}\", s); }\n"
         "let u = br\"x\"; let v = xr\"y\"; // c\n"},
        {"yaml", "key: value # c\nlist: [1, 2, 'three']\n  - name: \"x\"\n"},
        {"java", "public class A { private static final String S = \"s\"; int n = 42; } // c\n"},
        // Tokens whose rules need one character (=, "()", $, ####) before
        // and after the last of it in the line, and a language that ignores
        // case (its keywords in capitals and not).
        {"sh", "export LIMIT_1=$(( 1 * 1024 )) ; f() { echo ${x} $(date) $1; } ## #### x\nfi\ngzip -9 a/b.log done\n"},
        // Keywords (searched as a list of words) right after a token that
        // ends inside a word, inside words, and at the line's ends.
        {"sh", "done $1fi $2done xfi fix 9do do_x if\nfi;then%%else\\esac ##### ######## #### #\n"},
        {"pascal", "BEGIN x := 1; Writeln('a'); end; { c } (* d *) If x THEN y ELSE z;\nprogram P; var i: Integer;\n"},
    };
    const CodeTheme& theme = code_theme("material");
    for (const auto& c : cases) {
        remember_highlight_searches(false);
        const Lines alone = CodeHighlighter(c.language, theme).next(c.code);
        remember_highlight_searches(true);
        const Lines remembered = CodeHighlighter(c.language, theme).next(c.code);
        EXPECT_EQ(remembered, alone) << c.language;
        // Line by line too, and each line's every prefix (as a streamed
        // block's last line is coloured).
        CodeHighlighter by_line(c.language, theme);
        size_t p = 0;
        for (size_t i = 0; p < c.code.size(); ++i) {
            const size_t e = c.code.find('\n', p) + 1;
            const std::string_view line = std::string_view(c.code).substr(p, e - p);
            for (size_t n = 1; n < line.size(); ++n) {
                remember_highlight_searches(false);
                const Lines want = by_line.peek(line.substr(0, n));
                remember_highlight_searches(true);
                EXPECT_EQ(by_line.peek(line.substr(0, n)), want) << c.language << " line " << i << " prefix " << n;
            }
            ASSERT_LT(i, alone.size());
            EXPECT_EQ(by_line.next(line), Lines{alone[i]}) << c.language << " line " << i;
            p = e;
        }
    }
}

// A search skipped because the text lacks what every match of the rule
// holds must be one that finds nothing: the languages colour a text of many
// languages' tokens as they do without that (not C# and SML, whose language
// files the highlighter's parser leaks memory on).
TEST(Markdown, SkippedSearchesColourAsTheHighlighterAlone) {
    const std::string code =
        "#include <a.h> // c\n/* b */ int f(int x) { return x == 0x1F ? 1.5e3 : -2; }\n"
        "def g(a, b=2): return 'q' + \"r\" # n\nSELECT a, B FROM t WHERE c = 'd'; -- e\n"
        "BEGIN x := 1; END; { p } (* q *) <tag attr='v'>t</tag> &amp; $v ${w} @x %y% ^z ~a\n"
        "  if [ -f /etc/a.conf ]; then echo \"$1\" >> /var/log/b; fi ; (let ((x 1)) x) `k` \\\\ |>\n"
        "x = [1, 2]; y = {'a': 1}; z = x->y.z::w; /re+/g; r\"raw\"; ;; comment\n";
    const CodeTheme& theme = code_theme("material");
    for (const char* language :
         {"sh",      "python",   "c",       "cpp",     "java",    "javascript", "rust",       "yaml",
          "pascal",  "ada",      "fortran", "sql",     "html",    "xml",        "css",        "perl",
          "ruby",    "php",      "lua",     "go",      "haskell", "makefile",   "diff",       "ini",
          "json",    "latex",    "awk",     "bat",     "cobol",   "asm",        "tcl",        "scala",
          "erlang",  "vbscript", "m4",      "caml",    "prolog",  "lisp",       "properties", "changelog",
          "desktop", "bison",    "flex",    "texinfo", "pc",      "logtalk",    "clipper",    "d"}) {
        remember_highlight_searches(false);
        const Lines alone = CodeHighlighter(language, theme).next(code);
        remember_highlight_searches(true);
        EXPECT_EQ(CodeHighlighter(language, theme).next(code), alone) << language;
    }
}

TEST(Markdown, BlockStartsAreStableWhileTextGrows) {
    // Blank lines inside the fence and between the list items must not start a block. Neither must
    // the indented line under `next`: it continues that paragraph and is no code block.
    std::string text = "para\n\n```\ncode\n\nstill code\n```\n\n- a\n\n- b\n\nnext\n    indented\n\n> q\n";
    auto full = block_starts(text);
    // "para", the fence (with its blank line), what follows its closing
    // line (a blank line only), the list (loose), "next", "> q".
    ASSERT_EQ(full.size(), 6u);
    EXPECT_EQ(text.substr(full[1], 3), "```");
    // full[2] lies just behind the closing fence: four bytes back are the three backticks and
    // their line feed, and the fifth byte is the line feed of the blank line.
    EXPECT_EQ(text.substr(full[2] - 4, 5), "```\n\n");
    EXPECT_EQ(text.substr(full[3], 3), "- a");
    EXPECT_EQ(text.substr(full[4], 4), "next");
    // The starts found in a prefix must be the first ones of the full list, at the same offsets. A
    // start reported too early, which later text takes back, would make a caller treat a block as
    // finished while it can still change.
    for (size_t n = 0; n <= text.size(); ++n) {
        auto part = block_starts(std::string_view(text).substr(0, n));
        ASSERT_LE(part.size(), full.size());
        for (size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i], full[i]) << "prefix " << n;
    }
}

std::string fixture(const char* name) {
    // A file that cannot be opened yields an empty string and no error, so a test that depends on
    // the content has to check its size.
    std::ifstream in(std::string(MRN_SOURCE_DIR) + "/bench/fixtures/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Markdown, BlockByBlockEqualsRenderingTheWholeDocumentAtOnce) {
    // Most of the short texts put blank lines where a division into blocks could go wrong: in
    // loose and nested lists, between lines of a quote, in a fence, in an HTML comment and in a
    // pre element.
    std::vector<std::string> docs = {
        fixture("answer-10k.md"),
        fixture("answer-100k.md"),
        "- a\n\n> quote\n>\n> more\n\npara",
        "1. one\n\n   continued\n\n2. two\n   - nested\n\n     loose\n\nafter",
        "> q\n\n> r\n\n```\nx\n\ny\n```\n\n| a |\n|---|\n| 1 |\n\n---\n# h\ntext",
        "- [ ] a\n\n- [x] b\n\n    code after list\n\ntail",
        "<!-- a comment\n\nwith a blank line -->\n\nafter\n\n<pre>\nx\n\ny\n</pre>\n\nend",
    };
    for (const auto& doc : docs) {
        // At 30 columns more text wraps and tables have to shrink; at 100 the same blocks have
        // room.
        for (int width : {30, 100}) {
            EXPECT_EQ(render_markdown(doc, width, MarkdownTheme::for_dark(false)),
                      render_markdown_piece(doc, width, MarkdownTheme::for_dark(false)))
                << doc.substr(0, 60);
        }
    }
}

TEST(Markdown, IncrementalAppendShowsExactlyTheFullRender) {
    std::string text = fixture("answer-10k.md");
    // With a missing fixture the loop below would not run at all and the test would pass without
    // checking anything.
    ASSERT_GT(text.size(), 5000u);
    MarkdownView view;
    std::string so_far;
    size_t chunk = 1;
    for (size_t p = 0; p < text.size();) {
        // Chunks of 1 to 37 bytes, cut anywhere (also inside UTF-8 sequences).
        size_t n = std::min(text.size() - p, chunk);
        // The sizes run 1, 8, 15, 22, 29, 36, 43, 13, 20 and so on, so the cuts do not settle into
        // a rhythm with the text.
        chunk = chunk % 37 + 7;
        view.append(std::string_view(text).substr(p, n));
        so_far.append(text, p, n);
        p += n;
        // A full render of everything so far at each step would make the cost grow with the square
        // of the text. A part of the steps is compared, and the last one without fail.
        if ((p / n) % 13 == 0 || p == text.size()) {
            ASSERT_EQ(view.lines(100), render_markdown(so_far, 100, MarkdownTheme::for_dark(true))) << "at byte " << p;
        } else {
            // The result is dropped, but the call matters: it makes the view draw this state, so
            // that the next append has to continue from it.
            view.lines(100);
        }
    }
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Streams of every shape that costs the view most, cut where a boundary is
// most fragile: inside a UTF-8 character, inside a fence marker, inside a
// table's separator row, inside an emphasis marker, at the indentation of a
// nested item. Each cut is "the n-th byte after the first `marker`".
TEST(Markdown, StreamedPiecesShowExactlyTheFullRenderAtEveryStep) {
    struct Cut {
        const char* marker;
        size_t offset;
    };
    struct Case {
        const char* what;
        std::string text;
        std::vector<Cut> cuts;
        std::vector<int> widths;
    };
    const std::string code =
        "```python\n" + repeated("value = compute(1)  # 中文注释\n\nnext = value\n", 60) + "```\n\nafter the code\n";
    const std::string table =
        "| 列 | 数量 |\n|:---|--:|\n" + repeated("| 项目 | 12 |\n| *b* | `c` |\n", 40) + "\ntail\n";
    const std::string paragraph =
        repeated("Some *emphasis*, some **strong 强调** text and `code` with ~~strike~~ 中文字符 ", 40) + "\n";
    const std::string list =
        repeated("- 一级 item\n  - second level\n    - third 三级\n\n      loose text\n", 15) + "\nafter the list\n";
    const std::string mixed =
        "# 标题\n\nintro *x*\n\n```\ncode\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- a\n  - b\n";
    const std::string odd_table =
        "| 名称 | 状态 | 说明 |\n|---|:--:|--:|\n| nginx | **active** | 正常 *运行* |\n"
        "| a \\| b | `x` | 转义的竖线 |\n| 少 |\n| 多 | 1 | 2 | 3 | 4 |\n| last | no newline |";
    const std::string table_then_text = "| a | b |\n|---|---|\n| 1 | 2 |\n\n后面的段落 *强调* text\n";
    const std::string table_then_heading = "| a | b |\n|---|---|\n| 1 | 2 |\n# 标题\n| 3 | 4 |\n";
    const std::vector<Case> cases = {
        {"code block: a cut inside the opening fence, a CJK character and the closing fence",
         code,
         {{"```", 1}, {"```", 2}, {"中", 1}, {"注", 2}, {"\n```\n", 2}, {"\n```\n", 3}},
         {80}},
        {"code block streamed at two widths", code, {{"```", 2}, {"中", 1}, {"\n\nnext", 1}}, {40, 7}},
        {"table: cuts inside the separator row and inside a cell's character",
         table,
         {{"|:--", 2}, {"--:|", 1}, {"--:|", 3}, {"项", 1}, {"数", 2}, {"| *b*", 3}},
         {80}},
        {"table narrower than its text", table, {{"|:--", 1}, {"--:|\n", 4}}, {9, 30}},
        {"long paragraph: cuts inside emphasis and strong markers and a CJK character",
         paragraph,
         {{"*emph", 1}, {"**", 1}, {"强", 1}, {"~~", 1}, {"`code", 1}, {"字", 2}},
         {80}},
        {"nested list: cuts at the indentation of each level and inside a character",
         list,
         {{"  -", 1}, {"    -", 2}, {"三", 1}, {"\n\n      loose", 1}, {"\n\nafter", 1}},
         {80}},
        {"one piece", mixed, {}, {80}},
        {"table: cuts inside an escaped pipe, a strong marker and a code span",
         odd_table,
         {{"\\|", 1}, {"**act", 1}, {"**act", 5}, {"`x", 1}, {"转", 1}, {"| 少", 1}},
         {80}},
        {"table: a row with too few cells, one with too many, no final line feed",
         odd_table,
         {{"| 少 |", 4}, {"| 多 |", 3}, {"| 3 | 4", 2}, {"no new", 3}},
         {30}},
        {"table followed by a paragraph, cut right after the blank line",
         table_then_text,
         {{"\n\n后", 1}, {"\n\n后", 2}, {"\n\n后", 3}, {"*强", 1}},
         {80}},
        {"table ended by a heading without a blank line", table_then_heading, {{"# ", 1}, {"标题", 1}}, {80}},
        {"list item with an open code block, then a fence line not yet complete",
         "- ```\n\n```py\nx = 1\n```\n",
         {{"```py", 4}, {"```py", 5}},
         {80}},
        {"marks in a link's destination or title, paired later: a code span takes the link apart, "
         "a closer of emphasis or strike pairs with the mark in the link",
         "S [](`) c` and [x](<y `) z` then ![i](`) w` end, a [](~) e~ b [](_) f_ c [](u \"t*\") g* d [](x_y) h_ end\n",
         {{"c`", 1},
          {"c`", 2},
          {" z`", 2},
          {" z`", 3},
          {" w`", 2},
          {" w`", 3},
          {" e~", 2},
          {" e~", 3},
          {" f_", 2},
          {" f_", 3},
          {" g*", 2},
          {" g*", 3},
          {" h_", 2},
          {" h_", 3}},
         {80}},
        {"a paragraph, a blank line and a line not yet complete that may be a link reference definition",
         "p\n\n[r]: 2 t\n\nq\n\n[s]: /u \"t\"\n",
         {{"[r]", 6}, {"[r]", 7}, {"[r]", 8}, {"[s]", 6}, {"[s]", 8}},
         {30}},
        {"list items with an open code block, then lines not yet complete that start with a backtick",
         "+ ```\n\n`-\n\n+ ```\n\n`1. x\n",
         {{"`-", 1}, {"`-", 2}, {"`1", 1}, {"`1", 2}, {"`1", 3}},
         {80}},
        {"a loose list whose task item holds only its mark and a nested list, the first item or a later one",
         "- [x]\n  - w\n\n- a\n\n- [ ]\n  -  www.\n\n1. [x]\n   > q\n\n2. b\n",
         {{"  - w", 4}, {"\n\n- a", 2}, {"  -  ", 3}, {"  -  ", 5}, {"www.", 4}, {"> q", 1}, {"2. b", 2}},
         {80}},
        {"a fence line with a tab after it, which does not close the code block; one with blanks does",
         "```py\ndef f(): pass\n```\t\n;\n```  \n\nafter\n",
         {{"```\t", 2}, {"```\t", 4}, {";", 1}, {"```  ", 4}, {"after", 1}},
         {80}},
        {"table inside the mixed answer, streamed at changing widths",
         fixture("answer-10k.md"),
         {{"|---|---:", 2}, {"|---|---:", 7}, {"| `sched", 4}, {"❌", 2}},
         {120, 120, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<size_t> cuts;
        for (const auto& cut : c.cuts) {
            const size_t at = c.text.find(cut.marker);
            ASSERT_NE(at, std::string::npos) << cut.marker;
            cuts.push_back(at + cut.offset);
        }
        EXPECT_EQ(markdown_stream_mismatch(c.text, cuts, c.widths), std::nullopt);
    }
    // Every byte its own piece, and the widths changing on the way.
    std::vector<size_t> every_byte(mixed.size());
    for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
    EXPECT_EQ(markdown_stream_mismatch(mixed, every_byte, 30), std::nullopt);
    EXPECT_EQ(markdown_stream_mismatch(mixed, every_byte, std::vector<int>{30, 80, 3}), std::nullopt);
}

// Tables streamed with cut points at random (a fixed seed): every step must
// show the full render, whatever follows the table and however its columns
// grow, at widths where it fits and where it wraps.
TEST(Markdown, AStreamedTableShowsTheFullRenderAtEveryRandomCut) {
    std::string widening = "| 键 | 值 |\n|---|---|\n";
    for (int i = 1; i <= 40; ++i)
        widening += "| k" + std::to_string(i) + " | " + std::string(static_cast<size_t>(i), 'w') + " |\n";
    std::string bold = "| **名称** | 值 |\n|:--|--:|\n";
    for (int i = 0; i < 30; ++i)
        bold += "| **nginx" + std::to_string(i % 10) + "** | " + std::to_string(i * 37) + " |\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a column widening row by row, past the width", widening},
        {"the widest cells strong, wider while their marker is open", bold},
        {"CR LF and a cell that wraps",
         "| 项 | 说明 |\r\n|---|---|\r\n| 1 | 一个很长的说明，需要在窄的宽度下折行显示 |\r\n| 2 | b |\r\n"},
        {"header only, then a paragraph", "| a | b |\n|:-:|:-:|\n\npara *x*\n"},
        {"a reference defined after the table", "| [x] | y |\n|---|---|\n| [x] | 1 |\n\n[x]: https://e.org\n"},
        {"indented code after the table", "| a |\n|---|\n| 1 |\n\n    code\n| 2 |\n"},
        {"a fence after the table", "| a |\n|---|\n| 1 |\n\n```sh\necho 1\n```\n"},
        {"a paragraph line before the table", "说明：\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n"},
        {"a row that is a lazy line, a quote ends it", "| a | b |\n|---|---|\nplain\n> q\n| 1 |\n"},
        {"two tables in a row", "| a |\n|---|\n| 1 |\n\n| b | c |\n|--|--|\n| 22 | 333 |\n"},
        {"NUL and a broken character in a cell", std::string("| a |\n|---|\n| x\0y |\n| \xE4\xB8 |\n| z |\n", 32)},
    };
    std::mt19937 rng(20261215);
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::vector<size_t> every_byte(text.size());
        for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, 80), std::nullopt);
        for (int round = 0; round < 6; ++round) {
            std::vector<size_t> cuts(text.size() / 12 + 1);
            for (auto& c : cuts) c = std::uniform_int_distribution<size_t>(0, text.size())(rng);
            const std::vector<int> widths = round % 2 == 0 ? std::vector<int>{24} : std::vector<int>{80, 13, 80, 40};
            ASSERT_EQ(markdown_stream_mismatch(text, cuts, widths), std::nullopt) << "round " << round;
        }
    }
}

// A table streamed in small pieces is drawn row by row: once its delimiter
// row is complete its text is no more rendered whole, and it is laid out
// again only when a column widens. A list likewise, item by item.
TEST(Markdown, AStreamedTableOrListGrowsByItsNewRowsOnly) {
    std::string settled = "| 单元 | 状态 |\n|---|:--:|\n";
    for (int i = 0; i < 400; ++i) settled += "| unit-" + std::to_string(100 + i % 900) + " | active |\n";
    std::string widening = "| 键 | 值 |\n|---|---|\n";
    for (int i = 1; i <= 400; ++i) widening += "| k | " + std::string(static_cast<size_t>(i), 'w') + " |\n";
    std::string strong = "| **服务** | 端口 |\n|---|--:|\n";
    for (int i = 0; i < 400; ++i)
        strong += "| **svc-" + std::to_string(100 + i % 900) + "** | " + std::to_string(1000 + i) + " |\n";
    std::string tight_then_loose;
    for (int i = 0; i < 300; ++i) tight_then_loose += "- item " + std::to_string(i) + (i == 200 ? "\n\n" : "\n");
    // Items that open indented, items at the margin between them, items
    // nested under those at the indent that made siblings before.
    const std::string mixed_indents = repeated(
        "  - 缩进的项，文字\n  - 缩进的项\n- 顶格的项\n  - 嵌套的项\n    1. 第三层\n - 缩进一格\n   - 其下的项\n", 60);
    struct Case {
        const char* what;
        std::string text;
        size_t max_layouts;
    } cases[] = {
        // The first rows widen the columns; then nothing changes.
        {"widths that settle", settled, 12},
        // Wider than the view from about the 70th row: no change after it.
        {"a column that keeps widening", widening, 80},
        // Each row is wider while its strong marker is open, and narrower
        // again when it closes: the few layouts are kept, not redone.
        {"the widest cells strong", strong, 12},
        // A list is drawn again once: when it turns loose.
        {"a list, tight for a while", tight_then_loose, 3},
        // Drawn once, however its items are indented.
        {"a list nested at mixed indents", mixed_indents, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MarkdownView view;
        for (size_t p = 0; p < c.text.size(); p += 20) {
            view.append(std::string_view(c.text).substr(p, 20));
            view.lines(80);
        }
        EXPECT_EQ(view.lines(80), render_markdown(c.text, 80, MarkdownTheme::for_dark(true)));
        // Only the text before the first lines are complete is rendered whole.
        EXPECT_LT(view.work().whole_bytes, c.text.size() / 10);
        EXPECT_GE(view.work().layouts, 1u);
        EXPECT_LE(view.work().layouts, c.max_layouts);
    }
}

// Lists streamed with cut points at random (a fixed seed): numbering,
// nesting and looseness as the whole render decides them, at every step.
TEST(Markdown, AStreamedListShowsTheFullRenderAtEveryRandomCut) {
    std::string nested;
    for (int i = 1; i <= 12; ++i) {
        nested += "- 第 " + std::to_string(i) + " 项 *强调*\n";
        if (i % 3 == 0) nested += "  - 子项 `code`\n    1. 第三层\n";
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"tight and nested", nested},
        {"loose from the sixth item on", "- a\n- b\n- c\n- d\n- e\n\n- f\n- g\n"},
        {"an item of two paragraphs", "- a\n- b\n\n  more of b\n- c\n"},
        {"a blank line inside a nested list only", "- a\n  - b\n\n  - c\n- d\n"},
        {"a blank line after a nested list", "- a\n  - b\n\n- c\n- d\n"},
        {"ordered from 3 with a parenthesis", "3) three\n4) four\n9) nine\n\n10) ten\n"},
        {"ordered, every number 1", "1. one\n1. two\n1. three\n   - sub\n1. four\n"},
        {"task items", "- [ ] todo\n- [x] done\n- [ ] 中文\n"},
        {"another bullet starts another list", "- a\n- b\n* c\n* d\n"},
        {"a lazy continuation line", "- a\n- b\nlazy\n- c\n"},
        {"a code block with blank lines in an item", "- a\n- b\n\n  ```sh\n  x\n\n  y\n  ```\n- c\n"},
        {"a fence in a tight item", "- a\n  ```\n  x\n  ```\n- b\n"},
        {"then a paragraph", "- a\n- b\n\n后面的段落 **强**\n"},
        {"then a heading without a blank line", "- a\n- b\n# 标题\n- c\n"},
        {"a reference defined in an item", "- [x]\n- b\n- [x]: https://e.org\n- c\n"},
        {"CR LF", "- a\r\n- b\r\n\r\n- c\r\n"},
        {"CR alone", "- a\r- b\r\r- c\r\n```\rcode\r\r```\r| a |\r|---|\r| 1 |\rtext\r"},
        {"empty items, one holding an empty list, loose", "- +\n\n- b\n-\n\n- c\n"},
        {"empty items with a blank line between them (tight)", "-\n\n-\n-\n"},
        {"a thematic break that looks like an item", "- a\n- b\n* * *\n- c\n"},
        {"opens with indented items, items at the margin, nested items under those",
         "  - a\n  - b\n- c\n  - d\n    1. e\n - f\n   - g\n  - h\n"},
        {"ordered, opening indented by three", "   3. a\n  4. b\n5. c\n   - d\n 6. e\n"},
        {"items indented past the text of the one before nest", "- a\n  - b\n   - c\n    - d\n- e\n"},
        {"a line indented short of the item's text continues its paragraph", "- a\n b\n- c\n  - d\n e\n- f\n"},
        {"a lazy line under a nested item", "- a\n  - b\nlazy\n- c\n"},
        {"text indented after a wide marker", "10.  a\n     - b\n    - c\n11. d\n    more\n"},
        {"tabs after markers and before items", "-\ta\n\t- b\n- c\n \t- d\n- e\n"},
        {"an indented item after a blank line", "  - a\n\n  - b\n- c\n\n  - d\n"},
        {"Chinese items with punctuation and code",
         repeated("- 第一项：运行`df -h`查看“磁盘”（分区）。\n  - 子项，「配置」、**日志**！\n", 4)},
        {"sub-items indented too little once the numbers have two digits",
         "8. h\n   - s8\n9. i\n   - s9\n10. j\n   - s10\n11. k\n   - s11\n\n- x\n\n完成。\n"},
    };
    std::mt19937 rng(15122026);
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::vector<size_t> every_byte(text.size());
        for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, 80), std::nullopt);
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, std::vector<int>{12, 12, 5, 40}), std::nullopt);
        for (int round = 0; round < 4; ++round) {
            std::vector<size_t> cuts(text.size() / 8 + 1);
            for (auto& c : cuts) c = std::uniform_int_distribution<size_t>(0, text.size())(rng);
            ASSERT_EQ(markdown_stream_mismatch(text, cuts, round % 2 == 0 ? 30 : 9), std::nullopt) << "round " << round;
        }
    }
}

// Block quotes streamed byte by byte and with cut points at random (a fixed
// seed): what stands inside a quote drawn as the whole quote draws it, every
// kind of block in it, quotes in quotes, and the lines that end a quote.
TEST(Markdown, AStreamedQuoteShowsTheFullRenderAtEveryRandomCut) {
    const std::string lists = repeated(
        "> - 第一项：运行`df -h`查看“磁盘”。\n>   - 子项，「配置」、**日志**！\n>     1. 第三层 `code`\n"
        "> - 第二项 *强调*\n>   继续说明：文字。\n>\n> 段落文字，**粗体**和`代码`。\n>\n",
        3);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"paragraphs and lists nested in them", lists},
        {"a code block, a table, a heading and a rule inside",
         "> # 标题\n>\n> ```sh\n> echo 1\n>\n> echo 2\n> ```\n> | a | b |\n> |---|--:|\n> | 1 | *2* |\n>\n> ---\n> "
         "after\n"},
        {"quotes in quotes", "> a\n> > b\n> > > c\n> > d\n>\n> e\n> > - f\n> >   - g\n"},
        {"markers indented, without a blank after them, with two", "   > a\n  >b\n>  c\n>\n>    code\n> d\n"},
        {"a tab after a marker", "> a\n>\tb\n> c\n"},
        {"a lazy continuation line", "> a\n> b\nlazy line\n> c\n"},
        {"then a blank line and another quote", "> a\n> b\n\n> c\n> d\n"},
        {"then a blank line and a paragraph", "> a\n>\n> b\n\nafter **it**\n"},
        {"then a blank line and the last line", "> a\n> - b\n\n后面的 **最后** 一行"},
        {"then an indented line after the blank", "> a\n\n    code\n"},
        {"a reference defined inside", "> [a]\n>\n> [a]: https://e.org\n> b\n"},
        {"an HTML block inside", "> <div>\n> x\n> </div>\n> after\n"},
        {"a list that ends in the quote", "> - a\n> - b\n>\n> c\n> - d\n"},
        {"empty quote lines only", ">\n>\n> \n>\n"},
        {"CR LF", "> a\r\n> - b\r\n>\r\n> c\r\n"},
        {"a quote that shows nothing, after a blank line", "> q\n\n> \n\n> \n```\n\n|x\n```\n"},
        {"a list that starts inside a paragraph and goes on after a blank line",
         "> 段落文字\n>   - 。\n>\n> - 第一项\n>   - 子项\n"},
        {"autolinks one after another at a line's end", "> http://a.b/c(http://d.e\n> more text\n"},
        {"a tab before the text after a marker", "> \tx\n> y\n>\n>  \t- z\n"},
        // (An emphasis closer after an autolink that holds its opener: the
        // whole quote, while its last line comes, is one piece.)
        {"a paragraph after a link that leaves an emphasis it never entered", ">http://a.b*x*\n>\n>c"},
        {"a code block after a link that leaves an emphasis it never entered",
         "> http://a.b*x*\n>\n> ```sh\n> echo 1\n"},
        {"Chinese paragraph without blanks inside",
         "> " + repeated("服务重启之后，运行`systemctl status nginx`查看“日志”（journal）与「配置」、**磁盘**；", 4) +
             "\n"},
    };
    std::mt19937 rng(17122026);
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::vector<size_t> every_byte(text.size());
        for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, 80), std::nullopt);
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, std::vector<int>{14, 14, 3, 40}), std::nullopt);
        for (int round = 0; round < 4; ++round) {
            std::vector<size_t> cuts(text.size() / 8 + 1);
            for (auto& c : cuts) c = std::uniform_int_distribution<size_t>(0, text.size())(rng);
            ASSERT_EQ(markdown_stream_mismatch(text, cuts, round % 2 == 0 ? 30 : 9), std::nullopt) << "round " << round;
        }
    }
}

// A long quote streamed in small pieces: only the block inside it that is
// still open is drawn again, never the quote whole.
TEST(Markdown, AStreamedQuoteIsDrawnBlockByBlock) {
    const std::string text = repeated(
        "> - 第一项：运行`df -h`查看“磁盘”。\n>   - 子项，「配置」、**日志**！\n>\n> 段落文字，**粗体**和`代码`。\n>\n",
        300);
    MarkdownView view;
    for (size_t p = 0; p < text.size(); p += 20) {
        view.append(std::string_view(text).substr(p, 20));
        view.lines(80);
    }
    EXPECT_EQ(view.lines(80), render_markdown(text, 80, MarkdownTheme::for_dark(true)));
    // Each block inside is rendered whole once, when it is complete, or
    // drawn as it grows.
    EXPECT_LT(view.work().whole_bytes, text.size() * 2);
    EXPECT_LT(view.work().paragraph_bytes, text.size() * 20);
}

// Paragraphs streamed byte by byte and with cut points at random (a fixed
// seed), at widths where words fit and where they do not: an inline
// construct whose closer comes later, a paragraph that turns into a heading
// or a table or ends in another block, all as the whole render shows them.
TEST(Markdown, AStreamedParagraphShowsTheFullRenderAtEveryRandomCut) {
    const std::string mixed = repeated(
        "运行 `journalctl -u svc` 查看 *延迟 负载 权限*，nginx **重启 服务** 网络 ~~旧的 配置~~ 证书 "
        "[文档 链接](https://e.org/a_b) 与 <https://e.org/x> 以及 www.e.org 和 a@e.org 还有 &amp; &#20013; "
        "snake_case_name 和 \\*转义\\* 文字 ",
        4);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"code spans, emphasis, links, autolinks, entities, escapes", mixed},
        {"strong whose closer comes many words later",
         "aa **bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp qq rr ss** tt uu vv ww xx yy zz " + repeated("w ", 30)},
        {"lone asterisks all along", repeated("a * b * c *d e ", 20)},
        {"an asterisk that a late one closes", "*" + repeated("word ", 40) + "end*" + repeated(" more", 20)},
        {"a code span with three backticks, closed late",
         "a ```b " + repeated("c ", 30) + "``` d " + repeated("e ", 20)},
        {"a link whose destination comes late",
         "see [" + repeated("text ", 20) + "](https://e.org/" + repeated("p", 30) + ") after " + repeated("x ", 20)},
        {"soft breaks and a setext heading at the end",
         repeated("line of words here\n", 8) + repeated("long ", 20) + "\n===\n"},
        {"a setext heading with dashes", repeated("abc def ghi ", 10) + "\n---\nnext words\n"},
        {"a table after its first line", "aa bb cc dd | ee ff gg\n|---|---|\n| 1 | 2 |\n"},
        {"a pipe in a code span on the first line", "aa bb `cc | dd` ee ff\n|---|---|\n| 1 | 2 |\n"},
        {"a heading and a list that end the paragraph",
         repeated("one two three ", 8) + "\n# 标题\n" + repeated("four five ", 8) + "\n- item\n"},
        {"a paragraph that starts with a reference definition",
         "[r]: https://e.org\n" + repeated("word ", 20) + "[r] end " + repeated("tail ", 10)},
        {"then blank lines and blocks of every kind",
         repeated("word ", 30) + "\n\n# 标题\n\n" + repeated("more ", 30) + "\n\n- 项\n\n" + repeated("again ", 30) +
             "\n\n[r]: https://e.org\n\n" + repeated("last ", 30) + "\n \n<!-- c -->\n"},
        {"then a blank line, indented code and a paragraph",
         repeated("word ", 30) + "\n\n    code here\n\n" + repeated("next ", 30)},
        {"CR LF line ends", repeated("alpha beta gamma delta\r\n", 8) + "end\r\n"},
        {"hard breaks: two blanks and a backslash", repeated("alpha beta gamma  \ndelta epsilon\\\nzeta eta ", 5)},
        {"a blank kept before a hard break", repeated("alpha beta gamma delta \\\nzeta&#32;  \neta theta ", 5)},
        {"words wider than the view", repeated("short " + std::string(50, 'L') + " x ", 6)},
        {"CJK without blanks and with",
         repeated("中文字符没有空格的长句子继续写下去", 6) + " " + repeated("词 语 ", 30)},
        {"Chinese without blanks: punctuation pairs, code and strong text",
         repeated("服务重启之后，运行`systemctl status nginx`查看“日志”（journal）与「配置」、**磁盘**；"
                  "如果超时！就回滚？",
                  4)},
        {"Chinese with strong text whose closer comes late",
         "前文**" + repeated("很长的粗体文字", 12) + "**后文" + repeated("继续写下去。", 8)},
        {"Chinese with a lone asterisk and a link",
         repeated("星号*不成对的文字", 5) + "[链接文字](https://e.org/路径)" + repeated("之后的文字", 8)},
        {"Chinese and English joined without blanks", repeated("中文English混排`code`文字123数字，", 8)},
        {"Chinese lines whose first character may start a block",
         "中文第一行文字\n1.中文不是列表\n-中文也不是\n>中文引用\n#中文标题吗\n" + repeated("最后一行的文字", 6)},
        {"entities and escapes at the ends of words", repeated("a&amp; b\\* c&#42; d&copy; e\\_ f ", 10)},
        {"combining marks after blanks", repeated("e\xCC\x81 \xCC\x81x a\xCC\x8A ", 15)},
        {"lines whose first word becomes a list marker with the word after it",
         "o\n1. n\nword words\n+ n two\n   1) x y\n2. not a list " + repeated("z ", 10)},
        {"trailing blanks before a line feed and at the end", repeated("a b c d ", 10) + "   \nnext   "},
        // An autolink takes in the ideographs after it, up to a blank.
        {"autolinks followed by ideographs", "www.e.orgdata中文: 看https://a.example/路径中文，邮件x@y.org中文 " +
                                                 repeated("后面的文字", 8) + " WWW.b.org中文字"},
    };
    std::mt19937 rng(16122026);
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::vector<size_t> every_byte(text.size());
        for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, 12), std::nullopt);
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, std::vector<int>{40, 40, 7, 80}), std::nullopt);
        for (int round = 0; round < 6; ++round) {
            std::vector<size_t> cuts(text.size() / 10 + 1);
            for (auto& c : cuts) c = std::uniform_int_distribution<size_t>(0, text.size())(rng);
            const int width = std::vector<int>{1, 5, 9, 17, 30, 80}[static_cast<size_t>(round)];
            ASSERT_EQ(markdown_stream_mismatch(text, cuts, width), std::nullopt) << "round " << round;
        }
    }
}

// A long paragraph streamed in small pieces, with blanks between its words
// or without, is parsed again only from its last words that can still
// change, and wrapped again from its last rows:
// never rendered whole, and its parsing costs a few times its size. (Nor
// is its one long line searched whole per piece for the line feed that
// would make it a table's head.)
TEST(Markdown, AStreamedParagraphIsNotRenderedWholePerPiece) {
    const std::string plain = repeated("权限 用户 nginx 磁盘 journal 重启。 ", 3000);
    const std::string styled = repeated("运行 `journalctl -u svc` 查看 *延迟 负载*，**重启** 网络。 ", 2000);
    // Without a blank anywhere: the segments end between ideographs.
    const std::string chinese = repeated("运行`journalctl`查看“延迟”负载，**重启**网络（服务）。", 2000);
    for (const std::string& text : {plain, styled, chinese}) {
        MarkdownView view;
        for (size_t p = 0; p < text.size(); p += 25) {
            view.append(std::string_view(text).substr(p, 25));
            view.lines(80);
        }
        EXPECT_EQ(view.lines(80), render_markdown(text, 80, MarkdownTheme::for_dark(true)));
        EXPECT_EQ(view.work().whole_bytes, 0u);
        EXPECT_GT(view.work().paragraph_bytes, text.size());
        EXPECT_LT(view.work().paragraph_bytes, text.size() * 20);
        EXPECT_LE(view.work().line_search_bytes, text.size());
    }
}

// A fence is closed by a line with the same character, at least as many of them as in the opening,
// and nothing but blanks behind. So `` ` ``, ``~~~`` and ```` ``` x ```` remain code in the block
// with the near closers, and a fence of four holds one of three. While such a line is still
// arriving it can look like a closer for a moment, and the view has to take that back.
TEST(Markdown, AnOpenCodeBlockGrowsLineByLineAsTheWholeRenderShowsIt) {
    // Code blocks grow by their new lines only; what the highlighter carries
    // from line to line, fences of every form and odd bytes must come out
    // as in the full render, cut byte by byte and at changing widths.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"comment over lines", "```c\nint a; /* one\ntwo */ int b;\nchar* s = \"x\";\n```\nafter\n"},
        {"string over lines", "text\n\n```python\ndef f():\n    '''doc\n    more'''\n    return 1\n```\n"},
        {"tilde fence, indented", "  ~~~~ sh\n  echo a\n echo b\necho c\n\tTAB\n  ~~~~~\n- x\n"},
        {"lines like closers that are none", "```\nline\n``\n`\n``` x\n~~~\n"},
        {"CR LF", "```sh\r\necho a\r\n```\r\nz\r\n"},
        {"NUL", std::string("```\na\0b\n```\n", 12)},
        {"empty blocks and blank lines", "```\n\n\n  \n```\n\n```\n```\n"},
        {"unknown language, never closed", "```nosuchlang\nfoo bar\n"},
        {"wide characters cut at the width", "```\n" + std::string(40, 'x') + "中文中文中文中文中文中文\n```\n"},
        {"a longer fence holds a shorter one", "````md\n```\ninner\n```\n````\ntail\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::vector<size_t> every_byte(text.size());
        for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
        // Changing widths force a new layout of code lines that were already drawn; the fixed
        // width in the next call lets them stay and tests pure growth.
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, std::vector<int>{24, 24, 9, 40}), std::nullopt);
        EXPECT_EQ(markdown_stream_mismatch(text, every_byte, 30), std::nullopt);
    }
}

TEST(Markdown, ViewFollowsTheThemeForCodeBlocks) {
    struct M : App {
        // Null until compose has run. The test keeps this pointer to append to the very view that
        // the screen shows.
        std::shared_ptr<MarkdownView> md;
        void compose() override {
            md = default_screen().mount(std::make_shared<MarkdownView>("```python\ndef f(): pass\n```\n"));
        }
    } app;
    // Starting the driver brings the app up and draws it, so the text can be looked up right away
    // and app.md is set from here on.
    HeadlessDriver d(app, {40, 6});
    auto [x, y] = d.find_text("def");
    // A negative x stands for text that was not found; the coordinates must not be used for a cell
    // then.
    ASSERT_GE(x, 0);
    Style dark = d.cell(x, y).style;
    app.set_dark(false);
    // The change takes effect when the app runs, so the cell is read again after the driver has
    // gone idle. The same holds for the append below. The theme moves no text, which is why x and
    // y are still right.
    d.run_until_idle();
    Style light = d.cell(x, y).style;
    EXPECT_NE(dark.fg, light.fg);
    EXPECT_NE(dark.bg, light.bg);
    // Different colours alone could come from the app's own theme; this ties the background to the
    // code theme that belongs to light mode.
    EXPECT_EQ(light.bg, code_theme("xcode").background);
    // Streaming into a mounted view shows the new text.
    app.md->append("\nmore *text*");
    d.run_until_idle();
    // The asterisks are gone from the screen, so the appended text was rendered as Markdown and
    // not just added as characters.
    EXPECT_NE(d.text().find("more text"), std::string::npos);
}

}  // namespace
}  // namespace mrn::tui

namespace mrn::tui {
namespace {

TEST(Markdown, WithoutHyperlinksALinkShowsItsAddressAfterItsText) {
    MarkdownTheme theme = MarkdownTheme::for_dark(true);
    theme.link_addresses = true;
    struct Case {
        const char* name;
        std::string md;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a link", "见 [常见问题](https://e.org/faq) 一节", "见 常见问题 (https://e.org/faq) 一节\n"},
        {"a link that opens an item", "- [docs](https://e.org/d)\n- two", "• docs (https://e.org/d)\n• two\n"},
        {"mail", "[write](mailto:a@b.cd)", "write (mailto:a@b.cd)\n"},
        // The text is the address: nothing more.
        {"an autolink", "<https://e.org/x>", "https://e.org/x\n"},
        {"a bare address", "visit https://e.org/x now", "visit https://e.org/x now\n"},
        {"a mail autolink", "<a@b.cd>", "a@b.cd\n"},
        // Only what would be a hyperlink.
        {"a relative link", "[here](/docs/x)", "here\n"},
        {"in a table", "| a | b |\n|---|---|\n| x | [t](https://e.org) |", ""},
    };
    for (const auto& c : cases) {
        const std::string got = plain(render_markdown(c.md, 60, theme));
        if (c.shown.empty()) {
            EXPECT_NE(got.find("t (https://e.org)"), std::string::npos) << c.name << "\n" << got;
        } else {
            EXPECT_EQ(got, c.shown) << c.name;
        }
        // With hyperlinks shown, the text alone.
        EXPECT_EQ(plain(render_markdown(c.md, 60, MarkdownTheme::for_dark(true))).find(" (https://e.org/faq)"),
                  std::string::npos);
    }
    const Lines lines = render_markdown("[常见问题](https://e.org/faq)", 60, theme);
    EXPECT_TRUE(style_of(lines, "(https://e.org/faq)").attrs & kDim);
    EXPECT_EQ(style_of(lines, "常见问题").link, link_id("https://e.org/faq"));
    // Wrapped like any text, streamed like the whole.
    const std::string text =
        "先看 [第一份很长的说明文档](https://e.org/a/very/long/path) 再看 [二](https://e.org/2)\n\n"
        "- [三](https://e.org/3) 和 [四](https://e.org/4)\n";
    for (const int width : {20, 40, 80}) {
        MarkdownStream stream;
        Lines out;
        for (size_t at = 0; at < text.size();) {
            const size_t n = std::min<size_t>(7, text.size() - at);
            stream.append(text.substr(at, n));
            at += n;
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
                stream.append(text.substr(at, 1));
                ++at;
            }
            stream.draw(out, 0, width, theme);
            EXPECT_EQ(plain(out), plain(render_markdown(text.substr(0, at), width, theme))) << width << " at " << at;
        }
    }
}

TEST(Markdown, AViewShowsAddressesWhereTheTerminalShowsNoHyperlinks) {
    for (const bool shown : {true, false}) {
        struct M : App {
            void compose() override {
                default_screen().mount(std::make_shared<MarkdownView>("见 [常见问题](https://e.org/faq)"));
            }
        } app;
        app.set_hyperlinks_shown(shown);
        HeadlessDriver driver(app, {60, 5});
        driver.run_until_idle();
        EXPECT_EQ(driver.find_text("(https://e.org/faq)").second >= 0, !shown) << driver.text();
    }
}

}  // namespace
}  // namespace mrn::tui
