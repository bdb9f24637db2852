// SPDX-License-Identifier: Apache-2.0
// The agent chooser: order, visible rows, the view and the line styles.
#include <gtest/gtest.h>

#include "app/dialogs/agent.h"
#include "app/dialogs/common.h"
#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/widgets/static.h"

namespace mrn::app::dialogs {
namespace {

// The entry with the empty id. The expected lists below put it first, also when the caller's list
// is empty or repeats it.
const AgentEntry DEFAULT{"", "智能问答"};

// The reordering happens in the constructor, so the fields can be read at once, without an
// application or a screen.
TEST(AgentDialog, ReorderPutsDefaultThenCurrentThenTheRest) {
    struct Case {
        const char* name;
        std::vector<AgentEntry> agents;
        AgentEntry current;
        std::vector<AgentEntry> expected;
        int cursor;
    };
    const AgentEntry a{"a", "A"}, b{"b", "B"}, c{"c", "C"};
    const std::vector<Case> cases = {
        {"current moves up behind the default", {DEFAULT, a, b, c}, b, {DEFAULT, b, a, c}, 1},
        {"the caller's name of the current agent is kept",
         {DEFAULT, a, b},
         {"b", "旧名字"},
         {DEFAULT, {"b", "旧名字"}, a},
         1},
        {"current not listed: not shown, cursor on default",
         {DEFAULT, a, {"", "空"}, c},
         {"x", "X"},
         {DEFAULT, a, c},
         0},
        {"the default entry appears once", {DEFAULT, a, DEFAULT}, DEFAULT, {DEFAULT, a}, 0},
        {"an empty list gives the default entry", {}, a, {DEFAULT}, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AgentSelectionDialog dialog(k.agents, {}, k.current);
        EXPECT_EQ(dialog.agents, k.expected);
        // The cursor counts in the reordered list: in the first case b was given at index 2, moves
        // to 1, and the cursor is 1.
        EXPECT_EQ(dialog.selected_index, k.cursor);
    }
}

// The dialog over a bare application with the program's stylesheet, where
// "agent-dialog" is 80% of the screen's height.
struct DialogRun {
    explicit DialogRun(std::shared_ptr<AgentSelectionDialog> d, int rows) : dialog(std::move(d)) {
        app.load_stylesheet(MRN_SOURCE_DIR "/src/app/css/styles.tcss");
        driver = std::make_unique<tui::HeadlessDriver>(app, tui::Size{100, rows});
        // The callback ignores its result, so `closed` turns true for a choice and for a cancel
        // alike. It captures `this`, so a DialogRun must stay where it was built while the dialog
        // is open.
        app.push_screen(dialog, [this](std::any) { closed = true; });
        driver->run_until_idle();
    }
    // The markup source of the list, tags included, not what is drawn; tests that care about the
    // screen read driver->text() instead.
    std::string content() { return dialog->query_one<tui::Static>("agent-content")->text(); }
    // Declared before the driver, which is built on it: members are destroyed in reverse order, so
    // the driver goes first.
    tui::App app;
    std::unique_ptr<tui::HeadlessDriver> driver;
    std::shared_ptr<AgentSelectionDialog> dialog;
    bool closed = false;
};

// The default entry plus nine, so the number in a name is also its index: "助手6" is at index 6.
std::vector<AgentEntry> ten_entries() {
    std::vector<AgentEntry> list{DEFAULT};
    for (int i = 1; i < 10; ++i) list.emplace_back("id" + std::to_string(i), "助手" + std::to_string(i));
    return list;
}

// Four styles are told apart: cursor on the current agent (white on green), cursor elsewhere
// (white on blue), the current agent without the cursor (bright green) and the rest (bright
// white). Cursor and tick keep their columns when absent, so the names stay aligned at the fifth
// column.
TEST(AgentDialog, LineStylesByCursorAndCurrent) {
    // The current agent comes right after the default entry, with the cursor.
    DialogRun run(std::make_shared<AgentSelectionDialog>(std::vector<AgentEntry>{DEFAULT, {"x", "甲"}}, nullptr,
                                                         AgentEntry{"x", "甲"}),
                  40);
    EXPECT_EQ(run.content(),
              "[bright_white]    智能问答[/bright_white]\n"
              "[white on green]► ✓ 甲[/white on green]");
    run.driver->press("up");
    EXPECT_EQ(run.content(),
              "[white on blue]►   智能问答[/white on blue]\n"
              "[bright_green]  ✓ 甲[/bright_green]");
}

TEST(AgentDialog, VisibleRowsFollowTheDialogHeightAndTheViewFollowsTheCursor) {
    // 25 rows: the dialog box is 20 rows high, so 20 - 14 = 6 entries show.
    DialogRun run(std::make_shared<AgentSelectionDialog>(ten_entries(), nullptr), 25);
    ASSERT_EQ(run.dialog->query_one<tui::Widget>("agent-dialog")->region().height, 20);
    EXPECT_EQ(run.content(),
              "[white on green]► ✓ 智能问答[/white on green]\n"
              "[bright_white]    助手1[/bright_white]\n[bright_white]    助手2[/bright_white]\n"
              "[bright_white]    助手3[/bright_white]\n[bright_white]    助手4[/bright_white]\n"
              "[bright_white]    助手5[/bright_white]");
    // Five steps end on index 5, the last of the six rows in view (0 to 5), so the view has not
    // moved yet. The next step needs index 6 as the last row, which gives a start of 6 - 5 = 1.
    for (int i = 0; i < 5; ++i) run.driver->press("down");
    EXPECT_EQ(run.dialog->view_start, 0);
    run.driver->press("down");  // sixth to seventh entry
    EXPECT_EQ(run.dialog->selected_index, 6);
    EXPECT_EQ(run.dialog->view_start, 1);
    EXPECT_EQ(run.content().substr(0, run.content().find('\n')), "[bright_white]    助手1[/bright_white]");
    // Two more steps than the three left from index 6. The view then ends on index 9 and starts at
    // 9 - 5 = 4.
    for (int i = 0; i < 5; ++i) run.driver->press("down");
    EXPECT_EQ(run.dialog->selected_index, 9);  // no wrap at the end
    EXPECT_EQ(run.dialog->view_start, 4);
    for (int i = 0; i < 12; ++i) run.driver->press("up");
    EXPECT_EQ(run.dialog->selected_index, 0);  // nor at the start
    EXPECT_EQ(run.dialog->view_start, 0);

    // A low dialog still shows three; a resize redraws.
    run.driver->resize({100, 12});
    const std::string low = run.content();
    // At 12 rows the height less 14 would be below zero, so the minimum applies: three entries are
    // joined by two line breaks.
    EXPECT_EQ(std::count(low.begin(), low.end(), '\n'), 2);
}

TEST(AgentDialog, EnterChoosesEscapeCancels) {
    std::optional<AgentEntry> chosen;
    auto list = std::vector<AgentEntry>{DEFAULT, {"a", "A"}, {"b", "B"}};
    {
        DialogRun run(std::make_shared<AgentSelectionDialog>(
                          list, [&](const AgentEntry& e) { chosen = e; }, AgentEntry{"a", "A"}),
                      30);
        // The cursor starts on the current agent A at index 1 and moves to B. The tick stays with
        // A, since moving the cursor does not yet change the current agent.
        run.driver->press("down");
        EXPECT_NE(run.content().find("[white on blue]►   B[/white on blue]"), std::string::npos);
        EXPECT_NE(run.content().find("[bright_green]  ✓ A[/bright_green]"), std::string::npos);
        run.driver->press("enter");
        EXPECT_TRUE(run.closed);
        EXPECT_EQ(chosen, (AgentEntry{"b", "B"}));
    }
    // Cleared so that the choice made above cannot be taken for one made by the escape run.
    chosen.reset();
    {
        DialogRun run(std::make_shared<AgentSelectionDialog>(list, [&](const AgentEntry& e) { chosen = e; }), 30);
        run.driver->press("down");
        run.driver->press("escape");
        EXPECT_TRUE(run.closed);
        EXPECT_FALSE(chosen.has_value());
    }
}

TEST(AgentDialog, ANameWithLineBreaksIsOneRow) {
    auto list = std::vector<AgentEntry>{
        DEFAULT, {"a", "第一行\n第二行"}, {"b", "cr\r\nlf\rcr"}, {"c", "sep\u2028par\u2029nel\u0085ff\f"}, {"d", "末"}};
    DialogRun run(std::make_shared<AgentSelectionDialog>(list, nullptr), 30);
    const std::string content = run.content();
    // Breaks are counted between entries, so five rows have four. The pair "\r\n" becomes one
    // mark, and a break at the very end of a name still gets its own.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4) << content;  // five entries, five rows
    for (const char* shown : {"第一行⏎第二行", "cr⏎lf⏎cr", "sep⏎par⏎nel⏎ff⏎"}) {
        EXPECT_NE(content.find(shown), std::string::npos) << shown << "\n" << content;
        EXPECT_NE(run.driver->text().find(shown), std::string::npos) << run.driver->text();
    }
    // The rows follow one another on the screen.
    const auto [x1, y1] = run.driver->find_text("第一行⏎第二行");
    const auto [x2, y2] = run.driver->find_text("末");
    // The two names are at indexes 1 and 4. A name that took a second row would push the distance
    // above 3.
    EXPECT_EQ(y2 - y1, 3) << run.driver->text();
}

// A name too long for the dialog wraps inside its box, the later rows under
// the first one's text.
TEST(AgentDialog, ALongNameWrapsInsideTheDialog) {
    const std::string name = "运维助手一号，一个名字特别特别长的智能体，用来看看对话框里会不会换行而不是被截断";
    auto list = std::vector<AgentEntry>{DEFAULT, {"a", name}, {"b", "短"}};
    DialogRun run(std::make_shared<AgentSelectionDialog>(list, nullptr), 30);
    const std::string boxes = run.driver->text_in_boxes(*run.dialog);
    // Every character of the name is inside the box, on two rows.
    std::string inside;
    // Dropping blanks and line breaks joins the two halves of the wrapped name. Going byte by byte
    // cannot damage the Chinese text, because UTF-8 uses no ASCII bytes inside a longer character.
    for (char c : boxes) {
        if (c != '\n' && c != ' ') inside += c;
    }
    // The box border still stands between the halves, and "║" takes three bytes in UTF-8, hence
    // the erase of 3.
    for (size_t at = inside.find("║"); at != std::string::npos; at = inside.find("║")) inside.erase(at, 3);
    EXPECT_NE(inside.find("运维助手一号，一个名字特别特别长的智能体，用来看看对话框里会不会换行而不是被截断"),
              std::string::npos)
        << boxes;
    const auto [x1, y1] = run.driver->find_text("运维助手");
    const auto [x2, y2] = run.driver->find_text("短");
    // One row for the start of the name and one for its rest, then the next entry.
    EXPECT_EQ(y2 - y1, 2) << run.driver->text();
    // The second row starts under the first row's text, not under the marks.
    const std::string second = run.driver->row(y1 + 1);
    const size_t first_text = run.driver->row(y1).find("运维");
    // Both offsets are in bytes. They can be compared because this entry has neither cursor nor
    // tick, so blanks alone lie between border and name; a tick would add three bytes for one
    // column.
    EXPECT_EQ(second.find_first_not_of(' ', second.find("║") + 3), first_text) << second;
}

// The list is a markup text, and an unfinished tag such as "[/" would make its update throw. The
// name has to be escaped on the way in, so the test looks at the screen, where the escapes are
// gone.
TEST(AgentDialog, NamesWithMarkupAreShownAsTyped) {
    auto list = std::vector<AgentEntry>{DEFAULT, {"a", "[bold]坏名字[/"}};
    DialogRun run(std::make_shared<AgentSelectionDialog>(list, nullptr), 30);
    EXPECT_NE(run.driver->text().find("[bold]坏名字[/"), std::string::npos);
}

TEST(Dialogs, EachDialogHidesTheOutputBelowItsBox) {
    // Factories, not finished dialogs, so each one is made after the application it is pushed on
    // and none is shared between two rounds.
    const std::vector<std::function<std::shared_ptr<tui::Screen>()>> dialogs = {
        [] { return std::make_shared<ExitDialog>(); },
        [] { return std::make_shared<BackendRequiredDialog>(); },
        [] {
            return std::make_shared<AgentSelectionDialog>(std::vector<AgentEntry>{DEFAULT, {"a", "短"}}, nullptr);
        },
    };
    for (const auto& make : dialogs) {
        tui::App app;
        app.load_stylesheet(MRN_SOURCE_DIR "/src/app/css/styles.tcss");
        tui::HeadlessDriver driver(app, {120, 36});
        std::string full;
        // 36 lines of 120 letters fill the whole 120 by 36 screen, so a gap anywhere in a box
        // would let an 'x' through.
        for (int i = 0; i < 36; ++i) full += std::string(120, 'x') + "\n";
        app.default_screen().mount(std::make_shared<tui::Static>(full));
        auto dialog = make();
        app.push_screen(dialog);
        const std::string boxes = driver.text_in_boxes(*dialog);
        ASSERT_FALSE(boxes.empty()) << dialog->type_names().back();
        EXPECT_EQ(boxes.find('x'), std::string::npos) << dialog->type_names().back() << "\n" << boxes;
        // Guards the check above, which would also pass if the output had not been drawn at all.
        EXPECT_NE(driver.text().find('x'), std::string::npos);  // the output still shows around it
    }
}

}  // namespace
}  // namespace mrn::app::dialogs
