/*
 * Tests the single widgets by typing, pasting, clicking and scrolling through a headless driver,
 * then comparing text, cells and styles. Most tests wrap one widget in the One template; the
 * others declare a small application of their own, whose compose mounts what they need. Sizes are
 * chosen so that borders, padding and the scroll bar leave a known number of cells, and many
 * expected values follow from that. Strings are UTF-8, so offsets and substr lengths count bytes
 * while columns count cells, and a wide character has three bytes but two cells.
 */
#include <gtest/gtest.h>

#include "tui/testing/headless.h"
#include "tui/text/markup.h"
#include "tui/text/width.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/footer.h"
#include "tui/widgets/input.h"
#include "tui/widgets/log_view.h"
#include "tui/widgets/static.h"
#include "tui/widgets/tabs.h"

namespace mrn::tui {
namespace {

// One widget on a screen.
template <class W>
struct One : App {
    // Made by the test and mounted when the driver composes the application, so a test can set it
    // up before the driver exists and go on using it afterwards.
    std::shared_ptr<W> w;
    explicit One(std::shared_ptr<W> widget) : w(std::move(widget)) {}
    void compose() override { default_screen().mount(w); }
};

TEST(InputWidget, EditsByClusterAndCellWidth) {
    std::string marks;
    // Forty combining accents of two bytes each all join the letter before them, so one backspace
    // has to remove 81 bytes at once.
    for (int i = 0; i < 40; ++i) marks += "\xCC\x81";
    struct Case {
        const char* what;
        std::vector<std::string> keys;  // "text:..." types, "paste:..." pastes
        std::string value;
        // A byte offset into the value, not a column: "中文ab" gives 3 + 3 + 1 + 1 = 8, one flag
        // gives 8, and the joined family emoji gives three times 4 plus two joiners of 3, which is
        // 18.
        size_t cursor;
    } cases[] = {
        {"typing cjk", {"text:中文ab"}, "中文ab", 8},
        {"left over wide chars", {"text:中文", "left", "text:x"}, "中x文", 4},
        {"backspace removes a whole cluster", {"text:a\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", "backspace"}, "a", 1},
        {"combining mark joins its base", {"text:e", "text:\xCC\x81", "left", "text:>"}, ">e\xCC\x81", 1},
        {"delete at cursor", {"text:中文", "home", "delete"}, "文", 0},
        {"home end", {"text:abc", "home", "text:1", "end", "text:2"}, "1abc2", 5},
        {"ctrl+u and ctrl+k", {"text:abcdef", "left", "left", "ctrl+k", "left", "ctrl+u"}, "d", 0},
        {"word moves",
         {"text:ab 中文  cd", "ctrl+left", "ctrl+left", "text:>", "ctrl+right", "text:<"},
         "ab >中文<  cd",
         11},
        {"ctrl+w deletes a word", {"text:hello 世界 x", "ctrl+w"}, "hello 世界 ", 13},
        {"paste joins lines", {"paste:a\nb\tc\x07"}, "a b c", 5},
        {"paste with invalid utf-8", {"paste:a\xFF"}, "a\xEF\xBF\xBD", 4},
        {"paste drops C1 controls",
         {"paste:a\xC2\x9C\xC2\x85"
          "b\xC2\xA0"},
         "ab\xC2\xA0",
         4},
        // Typed a code point at a time, each joining the cluster after it.
        {"a flag typed before a flag", {"text:🇯🇵", "home", "text:🇺🇸"}, "🇺🇸🇯🇵", 8},
        {"a joined emoji typed before an emoji",
         {"text:👍", "home", "text:👨‍👩‍👧"},
         "👨‍👩‍👧👍",
         18},
        {"backspace over a letter with 40 marks", {"text:a", "text:e" + marks, "backspace"}, "a", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        One<Input> app(std::make_shared<Input>());
        HeadlessDriver d(app, {30, 5});
        // The keys run in order on a fresh input for each case. For ctrl+k and ctrl+u: two lefts
        // put the cursor after "abcd", ctrl+k cuts "ef", another left stands before "d", and
        // ctrl+u cuts "abc", which leaves "d" with the cursor at 0.
        for (const auto& k : c.keys) {
            if (k.rfind("text:", 0) == 0)
                d.type(k.substr(5));
            else if (k.rfind("paste:", 0) == 0)
                d.paste(k.substr(6));
            else
                d.press(k);
        }
        EXPECT_EQ(app.w->value(), c.value);
        EXPECT_EQ(app.w->cursor(), c.cursor);
    }
}

TEST(InputWidget, ShowsPlaceholderMaskAndScrollsToCursor) {
    One<Input> app(std::make_shared<Input>("", "输入命令或问题...", false));
    HeadlessDriver d(app, {12, 3});
    // The border and the padding take one column each and the border one row, so the text starts
    // at column 2, row 1, and 8 of the 12 columns are left for it.
    EXPECT_EQ(d.find_text("输入命令"), std::make_pair(2, 1)) << d.row(1);
    d.type("中文中文中文中文");  // 16 cells in an 8-cell field
    std::string r = d.row(1);
    EXPECT_NE(r.find("中文"), std::string::npos);
    EXPECT_EQ(r.find("输入"), std::string::npos);
    // Text twice as wide as the field must not push the row past the screen's width.
    EXPECT_LE(display_width(r), 12);
    // Cursor cell is reversed and sits after the text.
    auto pos = app.w->cursor_position();
    ASSERT_TRUE(pos.has_value());
    EXPECT_TRUE(d.cell(pos->first, pos->second).style.attrs & kReverse);
    app.w->set_password(true);
    // Three clusters, since the accent joins the wide character: the mask shows one bullet for
    // each cluster, not for each byte, code point or cell.
    app.w->set_value("p中\xCC\x81x");
    d.run_until_idle();
    EXPECT_NE(d.row(1).find("•••"), std::string::npos);
    EXPECT_EQ(d.row(1).find("中"), std::string::npos);
    EXPECT_EQ(d.text().find('x'), std::string::npos);
}

// A line longer than the field shows a marker at each side where text is
// hidden, and the cursor never sits under one.
TEST(InputWidget, MarksTheSidesWhereTextIsHidden) {
    One<Input> app(std::make_shared<Input>());
    HeadlessDriver d(app, {12, 3});
    d.type("abcdefghijklmnopqrstuvwxyz");  // 26 cells in an 8-cell field
    // The field's eight cells (inside its border and padding).
    auto field = [&] {
        std::string out;
        for (int x = 2; x < 10; ++x) out += d.cell(x, 1).text;
        return out;
    };
    // The marker takes one cell and the cursor needs a blank one after "z", which leaves six of
    // the eight cells for letters.
    EXPECT_EQ(field(), "‹uvwxyz ") << "at the end: text hidden on the left only";
    for (int i = 0; i < 26; ++i) d.press("left");
    EXPECT_EQ(field(), "abcdefg›") << "at the start: hidden on the right only";
    // Twelve steps from the start put the cursor before the thirteenth letter, "m", with text
    // hidden on both sides.
    for (int i = 0; i < 12; ++i) d.press("right");
    const std::string middle = field();
    EXPECT_EQ(middle.rfind("‹", 0), 0u) << middle;
    // The marker is three bytes long in UTF-8, so the last three bytes are the last cell.
    EXPECT_EQ(middle.substr(middle.size() - 3), "›") << middle;
    // The cursor (reversed) is inside, on the letter it stands before.
    auto pos = app.w->cursor_position();
    ASSERT_TRUE(pos.has_value());
    // The markers stand in columns 2 and 9, so the cursor must be strictly between them.
    EXPECT_GT(pos->first, 2);
    EXPECT_LT(pos->first, 9);
    EXPECT_EQ(d.cell(pos->first, 1).text, "m");
    // A line that fits shows none.
    app.w->set_value("short");
    d.run_until_idle();
    EXPECT_EQ(field(), "short   ");
}

TEST(InputWidget, PostsChangedAndSubmitted) {
    One<Input> app(std::make_shared<Input>());
    std::vector<std::string> seen;
    // The handlers sit on the application, so the messages have to climb all the way up from the
    // input.
    app.on<Input::Changed>([&](Input::Changed& m) { seen.push_back("changed " + m.value); });
    app.on<Input::Submitted>([&](Input::Submitted& m) { seen.push_back("submitted " + m.value); });
    HeadlessDriver d(app, {30, 5});
    d.type("ls");
    d.press("enter");
    // Each typed character gives its own Changed with the text so far, and enter gives Submitted
    // without clearing the value, as the last check confirms.
    EXPECT_EQ(seen, (std::vector<std::string>{"changed l", "changed ls", "submitted ls"}));
    // Keys the input does not use go on: up does nothing to the text.
    d.press("up");
    EXPECT_EQ(app.w->value(), "ls");
}

TEST(ButtonWidget, VariantsDisabledAndPress) {
    struct Row : App {
        std::vector<std::shared_ptr<Button>> b;
        int pressed = 0;
        void compose() override {
            auto row = default_screen().mount(std::make_shared<Horizontal>());
            for (auto v : {ButtonVariant::Default, ButtonVariant::Primary, ButtonVariant::Success,
                           ButtonVariant::Warning, ButtonVariant::Error})
                b.push_back(row->mount(std::make_shared<Button>("B", v)));
            on<Button::Pressed>([this](Button::Pressed&) { ++pressed; });
        }
    } app;
    HeadlessDriver d(app, {80, 5});
    std::vector<Color> bgs;
    // Samples a cell inside each button's content, clear of a border, whose colours could hide
    // equal backgrounds.
    for (auto& b : app.b) bgs.push_back(d.cell(b->content_region().x, b->content_region().y).style.bg);
    // Compares each pair once, ten for five buttons.
    for (size_t i = 0; i < bgs.size(); ++i)
        for (size_t j = i + 1; j < bgs.size(); ++j) EXPECT_NE(bgs[i], bgs[j]) << i << " " << j;
    EXPECT_TRUE(app.b[1]->has_class("-primary"));
    // The first button has the focus from the start, and both enter and space press it.
    d.press("enter");
    d.press("space");
    EXPECT_EQ(app.pressed, 2);
    app.b[0]->set_disabled(true);
    d.run_until_idle();
    // A disabled button must ignore a press from code as well as a click, so the count stays at 2
    // after both.
    app.b[0]->press();
    d.run_until_idle();
    auto r = app.b[0]->region();
    d.click(r.x + 1, r.y + 1);
    EXPECT_EQ(app.pressed, 2);
    auto r2 = app.b[2]->region();
    // A click does two things: it presses the button and moves the focus to it.
    d.click(r2.x + 1, r2.y + 1);
    EXPECT_EQ(app.pressed, 3);
    EXPECT_EQ(app.focused(), app.b[2].get());
}

TEST(StaticWidget, PlainNeverInterpretsBracketsMarkupDoes) {
    struct Two : App {
        std::shared_ptr<Static> plain, marked;
        void compose() override {
            // Made without the markup flag, this text must appear exactly as written, including
            // the part that would be valid markup.
            plain = default_screen().mount(std::make_shared<Static>("[已中断] [bold]x[/]"));
            marked = default_screen().mount(
                std::make_shared<Static>("[bold]粗[/] [white on green]► ✓ 智能问答[/white on green]", true));
        }
    } app;
    HeadlessDriver d(app, {40, 5});
    EXPECT_EQ(d.row(0), "[已中断] [bold]x[/]");
    EXPECT_EQ(d.row(1), "粗 ► ✓ 智能问答");
    EXPECT_TRUE(d.cell(0, 1).style.attrs & kBold);
    // The bold character fills columns 0 and 1 and a space follows in column 2, so the green
    // background begins at column 3.
    EXPECT_EQ(d.cell(3, 1).style.bg, Color::indexed(2));
    // An unmatched closing tag makes update throw, and the widget must be left as it was before
    // the call.
    EXPECT_THROW(app.marked->update("[/oops]"), MarkupError);
    d.run_until_idle();
    EXPECT_EQ(d.row(1), "粗 ► ✓ 智能问答");  // the old text stays
    std::string keep = "a\nb\n";
    app.plain->update(app.plain->text() + keep);
    EXPECT_EQ(app.plain->text(), "[已中断] [bold]x[/]a\nb\n");
}

TEST(StaticWidget, StyleMarksStyleTheirRunsAndFollowTheTextWhenItIsCut) {
    Style red;
    red.fg = Color::indexed(1);
    // Five bytes, line feed included, so replacing from offset 5 adds text after it without
    // cutting anything.
    Static s("head\n");
    // "ab\tc" with "b" red (the tab still reaches the next stop), "de" red.
    s.replace_from(5, "ab\tc\nde\nf", {{1, red}, {2, Style{}}, {5, red}, {7, Style{}}});
    // The tab starts at column 2 and becomes two spaces, which shows that stops are four columns
    // apart and that the style change inside the line does not shift them. The empty style at 2
    // ends the red before the tab.
    auto rows = s.render_lines(80);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (Line{{{"head", {}}}}));
    EXPECT_EQ(rows[1], (Line{{{"a", {}}, {"b", red}, {"  c", {}}}}));
    EXPECT_EQ(rows[2], (Line{{{"de", red}}}));
    EXPECT_EQ(rows[3], (Line{{{"f", {}}}}));
    // The last line rewritten: the marks after the cut go with it.
    s.replace_from(13, "g", {{0, red}});
    EXPECT_EQ(s.render_lines(80).back(), (Line{{{"g", red}}}));
    // The first lines replaced: the marks move with the rest, and a style
    // open at the cut goes on after the new head.
    s.replace_front(10, "… 2\n");
    EXPECT_EQ(s.text(), "… 2\nde\ng");
    rows = s.render_lines(80);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Line{{{"… 2", {}}}}));
    EXPECT_EQ(rows[1], (Line{{{"de", red}}}));
    EXPECT_EQ(rows[2], (Line{{{"g", red}}}));
    // The new head is 6 bytes long, since "…" takes three, so cutting 7 also removes the "d". The
    // red that began on it must still apply to the "e".
    s.replace_front(7, "");
    EXPECT_EQ(s.render_lines(80), (Lines{Line{{{"e", red}}}, Line{{{"g", red}}}}));
}

// Not wrapping, a line wider than the widget is cut at its edge and ends
// with "…" (a wide character that does not fit whole goes too); markup
// keeps the style of the cut run for the ellipsis.
TEST(StaticWidget, UnwrappedLinesCutAtTheEdgeEndWithAnEllipsis) {
    // The ellipsis needs a cell of its own. For "ab中文字" in 6 cells, both wide characters would
    // fill the row, so the second goes and the result is only 5 cells wide. With "a中文字", 1 + 2 + 2
    // + 1 fits exactly. Text as wide as the widget stays whole.
    const struct {
        const char* text;
        bool markup;
        int width;
        const char* row;
    } cases[] = {
        {"abcdefghij", false, 6, "abcde…"},      {"abcdef", false, 6, "abcdef"},
        {"ab中文字", false, 6, "ab中…"},         {"a中文字", false, 6, "a中文…"},
        {"[bold]abcdefgh[/]", true, 5, "abcd…"}, {"one\nabcdefgh", false, 4, "abc…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Static s(c.text, c.markup);
        s.set_wrap(false);
        const Lines rows = s.render_lines(c.width);
        ASSERT_FALSE(rows.empty());
        // The last row is the one checked, because in the case with two lines the long one comes
        // second.
        EXPECT_EQ(rows.back().plain(), c.row);
        EXPECT_LE(rows.back().width(), c.width);
        if (c.markup) {
            // The last span holds the ellipsis, which must be bold like the text it stands for.
            EXPECT_TRUE(rows.back().spans.back().style.attrs & kBold);
        }
    }
}

TEST(StaticWidget, AppendShowsTheSameAsUpdatingTheWholeText) {
    const std::string text =
        "第一行 line one\r\nsecond\tline that is long enough to wrap twice over\n\n中文中文中文中文中文中文\nend";
    // Steps of one and two bytes split characters and the CR LF pair between two calls, and the
    // last step gives the whole text in one piece. The outcome must be the same for each.
    for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, text.size()}) {
        SCOPED_TRACE(step);
        struct Two : App {
            std::shared_ptr<Static> grown, whole;
            void compose() override {
                auto row = default_screen().mount(std::make_shared<Horizontal>());
                grown = row->mount(std::make_shared<Static>());
                whole = row->mount(std::make_shared<Static>());
                // Two widgets of 20 cells fill the 40 columns, so a cell on the left has its
                // counterpart exactly 20 columns to the right.
                grown->set_style("width", "20");
                whole->set_style("width", "20");
            }
        } app;
        HeadlessDriver d(app, {40, 12});
        for (size_t p = 0; p < text.size(); p += step) {
            app.grown->append(std::string_view(text).substr(p, step));
            // A layout in the middle makes append continue from rows that were already wrapped;
            // without one, only the final layout would be tested.
            if (p % 3 == 0) d.run_until_idle();  // lay out between some of the pieces
        }
        app.whole->update(text);
        d.run_until_idle();
        EXPECT_EQ(app.grown->text(), text);
        // Two empty halves would be equal too, so this makes sure that the text is really on the
        // screen.
        EXPECT_EQ(d.row(0).rfind("第一行 line one", 0), 0u) << d.row(0);
        for (int y = 0; y < 12; ++y) {
            // Left half (grown) equals right half (whole), cell for cell.
            for (int x = 0; x < 20; ++x) EXPECT_EQ(d.cell(x, y), d.cell(x + 20, y)) << x << "," << y;
        }
    }
}

// A text in a scroll view.
struct ScrolledText : App {
    // Holds the text widget below; tests change the text through out and the scroll position
    // through view.
    std::shared_ptr<ScrollView> view;
    std::shared_ptr<Static> out;
    void compose() override {
        view = default_screen().mount(std::make_shared<ScrollView>());
        out = view->mount(std::make_shared<Static>());
    }
};

TEST(StaticWidget, HugeLineAndManyLinesStayUsable) {
    ScrolledText app;
    HeadlessDriver d(app, {41, 10});
    std::string chunk(4096, 'x');
    for (int i = 0; i < 64; ++i) app.out->append(chunk);  // 256 KiB, no line feed
    d.run_until_idle();
    EXPECT_EQ(app.out->text().size(), 64u * 4096u);
    // Four 64 KiB pieces of 1639 rows of 40 cells (one column is the scroll bar).
    EXPECT_EQ(app.out->region().height, 4 * ((65536 + 39) / 40));
    EXPECT_EQ(d.row(0), std::string(40, 'x') + "┃");
    app.out->update("");
    for (int i = 0; i < 20000; ++i) app.out->append("row " + std::to_string(i) + "\n");
    app.view->scroll_end();
    d.run_until_idle();
    // The text ends with a line feed, so an empty line takes the last row, 9, and the final
    // numbered line is in row 8.
    EXPECT_EQ(d.row(8).substr(0, 9), "row 19999");
}

TEST(ScrollViewWidget, TheBarStandsOutsideThePaddingAndInsideTheBorder) {
    // Each expected row fills the 19 columns. With padding 0 1 that is 1 blank, 16 letters, 1
    // blank and the bar. Two blanks on the right leave 15 letters, and a solid border takes one
    // more column at each side, leaving 14.
    struct Case {
        const char* padding;
        const char* border;
        std::string row;  // the first row of the view's content
    } cases[] = {
        {"0 1", "none", " xxxxxxxxxxxxxxxx ┃"},
        {"0 2 0 1", "none", " xxxxxxxxxxxxxxx  ┃"},
        {"0 1", "solid", "│ xxxxxxxxxxxxxx ┃│"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.padding) + " " + c.border);
        ScrolledText app;
        HeadlessDriver d(app, {19, 6});
        app.view->set_style("padding", c.padding).set_style("border", c.border);
        // Twenty lines, each wider than the view, are more than its six rows can hold, so the bar
        // is needed.
        for (int i = 0; i < 20; ++i) app.out->append(std::string(40, 'x') + "\n");
        d.run_until_idle();
        // With a border, row 0 is the border itself and the content begins one row further down.
        EXPECT_EQ(d.row(std::string(c.border) == "none" ? 0 : 1), c.row);
    }
}

TEST(StaticWidget, ALineOfExactlyOnePieceGetsNoBlankLineAfterIt) {
    // Lines longer than 64 KiB are cut into pieces of that size.
    const std::string piece(65536, 'a');
    for (const bool appended : {false, true}) {
        SCOPED_TRACE(appended ? "appended" : "updated");
        One<Static> app(std::make_shared<Static>());
        HeadlessDriver d(app, {20, 5});
        // Appending brings the line feed in a separate call, when the full piece is already
        // stored. It has to end that line and not open an empty piece behind it.
        if (appended) {
            app.w->append(piece);
            app.w->append("\nb");
        } else {
            app.w->update(piece + "\nb");
        }
        d.run_until_idle();
        // The long line counts once and "b" is the other.
        EXPECT_EQ(app.w->line_count(), 2u);
    }
}

TEST(HeadlessDriver, StyledTextShowsRunsWithTheirStyles) {
    One<Static> app(std::make_shared<Static>("a[bold]b[/][#ff0000 on color(4)]c[/]", true));
    // With default colours, plain cells carry no style of their own, so the output has tags only
    // around the styled runs.
    app.add_css("Screen { color: default; } $background: default;", "t");
    HeadlessDriver d(app, {6, 1});
    // The three letters take half of the six cells; the rest appear as spaces, so this output
    // keeps trailing blanks, which row() leaves out.
    EXPECT_EQ(d.styled_text(), "a[bold]b[/][fg=#ff0000 bg=color(4)]c[/]   \n");
}

TEST(TabsWidget, SwitchesPanesByKeyAndClick) {
    struct T : App {
        std::shared_ptr<TabbedContent> tabs;
        std::vector<std::string> activated;
        void compose() override {
            tabs = default_screen().mount(std::make_shared<TabbedContent>());
            tabs->add_pane("basic", "基础配置", std::make_shared<Static>("第一页"));
            tabs->add_pane("llm", "大模型", std::make_shared<Static>("第二页"));
            // Collects pane ids in order, so that the test can tell one activation from two.
            on<TabbedContent::TabActivated>([this](TabbedContent::TabActivated& m) { activated.push_back(m.pane_id); });
        }
    } app;
    HeadlessDriver d(app, {40, 6});
    EXPECT_NE(d.text().find("第一页"), std::string::npos);
    EXPECT_EQ(d.text().find("第二页"), std::string::npos);
    // No click or Tab is needed first: the key reaches the tabs because they have the focus from
    // the start.
    d.press("right");
    EXPECT_EQ(app.tabs->active(), "llm");
    EXPECT_NE(d.text().find("第二页"), std::string::npos);
    EXPECT_EQ(d.text().find("第一页"), std::string::npos);
    // Gives the column and row where the label starts; one column further is still inside it.
    auto [x, y] = d.find_text("基础配置");
    d.click(x + 1, y);
    EXPECT_EQ(app.tabs->active(), "basic");
    // The pane shown at the start does not appear here, so only a switch is reported, not the
    // first display.
    EXPECT_EQ(app.activated, (std::vector<std::string>{"llm", "basic"}));
}

TEST(TabsWidget, TabRightAfterASwitchInTheSameReadReachesTheNewPage) {
    struct T : App {
        std::shared_ptr<TabbedContent> tabs;
        std::shared_ptr<Input> first;
        std::shared_ptr<Input> second;
        void compose() override {
            tabs = default_screen().mount(std::make_shared<TabbedContent>());
            first = std::make_shared<Input>();
            second = std::make_shared<Input>();
            tabs->add_pane("a", "一", first);
            tabs->add_pane("b", "二", second);
        }
    } app;
    HeadlessDriver d(app, {40, 8});
    // The keys must start at the tab bar, since the right arrow would only move a cursor if an
    // input had the focus.
    app.set_focus(&app.tabs->tab_bar());
    // Right and Tab arrive together (a fast typist, a paste of keys): the
    // page shown by the first must count for the second before any frame.
    d.feed_bytes("\x1b[C\t");
    EXPECT_EQ(app.tabs->active(), "b");
    EXPECT_EQ(app.focused(), app.second.get());
}

TEST(ScrollViewWidget, KeysWheelEndAndScrollToWidget) {
    struct S : App {
        std::shared_ptr<ScrollView> view;
        std::vector<std::shared_ptr<Static>> lines;
        void compose() override {
            view = default_screen().mount(std::make_shared<ScrollView>());
            // Without this the view could not take the focus, and the keys below would not reach
            // it.
            view->set_focusable(true);
            for (int i = 0; i < 50; ++i)
                lines.push_back(view->mount(std::make_shared<Static>("line " + std::to_string(i))));
        }
    } app;
    HeadlessDriver d(app, {20, 10});
    EXPECT_EQ(d.row(0).substr(0, 6), "line 0");
    d.press("down");
    EXPECT_EQ(app.view->scroll_y(), 1);
    d.press("page_down");
    // A page is one row less than the height: 1 + 9 = 10, so one line stays in sight as a guide.
    EXPECT_EQ(app.view->scroll_y(), 10);
    d.press("end");
    // Fifty lines less ten visible rows make 40 the largest offset, and another page down must
    // stay there.
    EXPECT_EQ(app.view->scroll_y(), 40);
    EXPECT_EQ(d.row(9).substr(0, 7), "line 49");
    d.press("page_down");
    EXPECT_EQ(app.view->scroll_y(), 40);
    d.press("home");
    EXPECT_EQ(app.view->scroll_y(), 0);
    d.wheel(3, 3, true);
    EXPECT_EQ(app.view->scroll_y(), 3);
    app.view->scroll_to_widget(app.lines[30].get());
    d.run_until_idle();
    // The view scrolls just far enough, to offset 21, so the line appears in the bottom row and
    // not at the top.
    EXPECT_EQ(app.lines[30]->region().y, 9);
    EXPECT_NE(d.row(9).find("line 30"), std::string::npos);
    // New content and scroll_end: the end is shown in the same frame.
    app.view->mount(std::make_shared<Static>("最后"));
    app.view->scroll_end();
    d.run_until_idle();
    EXPECT_EQ(d.row(9).substr(0, 6), "最后");
}

TEST(LogViewWidget, WrapsAndRewrapsOnResize) {
    One<LogView> app(std::make_shared<LogView>(false, true, 3));
    HeadlessDriver d(app, {11, 6});
    // Four lines with a limit of three, so the first is dropped on the way in. The limit counts
    // lines as written, not rows: the three that stay take five rows here.
    app.w->write("drop me\n0123456789abcdefghij\n中文中文中文\nlast");
    d.run_until_idle();
    EXPECT_EQ(app.w->line_count(), 3u);  // the oldest line went
    EXPECT_EQ(d.row(0), "0123456789");
    EXPECT_EQ(d.row(1), "abcdefghij");
    // Ten of the 11 columns hold text, which is five wide characters; the sixth moves to the next
    // row.
    EXPECT_EQ(d.row(2), "中文中文中");
    EXPECT_EQ(d.row(3), "文");
    EXPECT_EQ(d.row(4), "last");
    // The wider view joins the rows again, so wrapping must work from the lines as written and not
    // from the rows shown before.
    d.resize({21, 6});
    EXPECT_EQ(d.row(0), "0123456789abcdefghij");
    EXPECT_EQ(d.row(1), "中文中文中文");
}

TEST(LogViewWidget, ACapKeepsTheNewestLinesAndCountsTheOthers) {
    One<LogView> app(std::make_shared<LogView>(false, true));
    // Builds the line that stands first once something has been dropped, with the number passed
    // in.
    const auto note = [](size_t dropped) {
        Line l;
        l.append(std::to_string(dropped) + " dropped");
        return l;
    };
    app.w->set_cap(10, 100, note);
    HeadlessDriver d(app, {20, 6});
    for (int i = 1; i <= 25; ++i) app.w->write("l" + std::to_string(i));
    d.run_until_idle();
    // Dropped down to nine tenths when a limit is passed: l1 to l10 at the
    // 11th line, l11 and l12 at the 20th.
    EXPECT_LE(app.w->line_count(), 11u);
    EXPECT_EQ(app.w->line(0).plain(), std::to_string(app.w->dropped_lines()) + " dropped");
    // The note is itself a line of the view, so one is taken off: what was dropped and what was
    // kept must add up to the 25 written.
    EXPECT_EQ(app.w->dropped_lines() + app.w->line_count() - 1, 25u);
    EXPECT_EQ(app.w->line(app.w->line_count() - 1).plain(), "l25");
    EXPECT_EQ(d.row(5).substr(0, 3), "l25");  // still following the end
    // The bytes: a line of 60 drops what came before; the newest one stays
    // even when it is over the limit alone.
    app.w->write(std::string(60, 'a'));
    EXPECT_LE(app.w->text_bytes(), 100u);
    // At 150 bytes this line breaks the limit of 100 alone, so all the others go: 25 earlier ones
    // and the line of 60 make 26, and only the note and this line stay.
    app.w->write(std::string(150, 'b'));
    EXPECT_EQ(app.w->line_count(), 2u);
    EXPECT_EQ(app.w->line(1).plain(), std::string(150, 'b'));
    EXPECT_EQ(app.w->line(0).plain(), "26 dropped");
    // Clearing starts the counting again, not just the text.
    app.w->clear();
    EXPECT_EQ(app.w->dropped_lines(), 0u);
    EXPECT_EQ(app.w->text_bytes(), 0u);
}

TEST(LogViewWidget, AFollowingViewStillFollowsAfterItGotLower) {
    One<LogView> app(std::make_shared<LogView>(false));
    HeadlessDriver d(app, {20, 10});
    for (int i = 0; i < 30; ++i) app.w->write("l" + std::to_string(i));
    d.run_until_idle();
    EXPECT_EQ(d.row(9).substr(0, 3), "l29");
    // The largest offset grows from 30 - 10 = 20 to 30 - 8 = 22. A view that compared its old
    // offset with the new end would take itself for scrolled up and stop following.
    d.resize({20, 8});
    EXPECT_EQ(d.row(7).substr(0, 3), "l29");
    app.w->write("new");
    d.run_until_idle();
    EXPECT_EQ(d.row(7).substr(0, 3), "new");
}

TEST(LogViewWidget, KeepsLinesFollowsEndAndCutsMarkupSafely) {
    One<LogView> app(std::make_shared<LogView>(true));
    HeadlessDriver d(app, {20, 5});
    for (int i = 0; i < 100; ++i) app.w->write("[green]ok[/] " + std::to_string(i));
    // A closing tag that matches nothing is shown as written, where update on a Static throws; one
    // bad line must not stop the log.
    app.w->write("[/broken] 原样");
    d.run_until_idle();
    EXPECT_EQ(app.w->line_count(), 101u);
    EXPECT_EQ(d.row(4).substr(0, 16), "[/broken] 原样");
    EXPECT_EQ(d.row(3).substr(0, 5), "ok 99");
    EXPECT_EQ(d.cell(0, 3).style.fg, Color::indexed(2));
    // Scrolling up ends the following, so the line written next must not move the view.
    d.press("page_up");
    d.press("page_up");
    app.w->write("new");
    d.run_until_idle();
    EXPECT_EQ(d.row(4).find("new"), std::string::npos);  // not following when scrolled up
    app.w->clear();
    d.run_until_idle();
    // Looks over the whole screen, as the view was scrolled up when it was cleared and no old row
    // may stay behind.
    EXPECT_EQ(d.text().find("ok"), std::string::npos);
}

}  // namespace
}  // namespace mrn::tui

namespace mrn::tui {
namespace {

TEST(FooterWidget, ShowsOnlyWholeEntries) {
    One<Footer> app(std::make_shared<Footer>());
    // Bound on the application, as the footer has no keys of its own and shows what is active
    // around it.
    app.bind("ctrl+q", "退出", [] {});
    app.bind("ctrl+s", "设置", [] {});
    app.bind("ctrl+y", "复制", [] {});
    // " ^q  退出 " is 10 cells: two fit in 24, the third not even in part.
    HeadlessDriver driver(app, {24, 1});
    driver.run_until_idle();
    EXPECT_EQ(driver.row(0), " ^q  退出  ^s  设置");
}

// Narrower, the footer first shortens what the keys do, then leaves out the
// keys that matter least, keeping the order of the rest.
TEST(FooterWidget, ShortensLabelsBeforeItDropsKeys) {
    // The widths sit at the limits. Full labels take 10 + 14 + 14 = 38 cells, so 37 brings the
    // short ones at 10 each, 30 in all. At 29 one key goes, at 19 another, and at 9 not even one
    // entry fits.
    const struct {
        int width;
        const char* row;
    } cases[] = {
        {60, " ^q  退出  ^r  重置对话  ^o  会话记录"},
        {38, " ^q  退出  ^r  重置对话  ^o  会话记录"},
        {37, " ^q  退出  ^r  重置  ^o  记录"},
        {30, " ^q  退出  ^r  重置  ^o  记录"},
        {29, " ^r  重置  ^o  记录"},
        {19, " ^o  记录"},
        {9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        auto footer = std::make_shared<Footer>();
        // Each hint gives a key its short label and a number, and the highest number goes first:
        // ctrl+q with 9, then ctrl+r with 5, while ctrl+o with 2 stays longest. The empty label
        // leaves ctrl+q with its full text.
        footer->set_hints({{"ctrl+r", {"重置", 5}}, {"ctrl+o", {"记录", 2}}, {"ctrl+q", {"", 9}}});
        One<Footer> app(footer);
        app.bind("ctrl+q", "退出", [] {});
        app.bind("ctrl+r", "重置对话", [] {});
        app.bind("ctrl+o", "会话记录", [] {});
        HeadlessDriver driver(app, {c.width, 1});
        driver.run_until_idle();
        EXPECT_EQ(driver.row(0), c.row);
    }
}

}  // namespace
}  // namespace mrn::tui
