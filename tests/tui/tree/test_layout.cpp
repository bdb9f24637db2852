/*
 * Checks the rectangles that layout gives to the children of a vertical or horizontal container
 * under various CSS rules, and how wrapped text makes a box grow. The function regions builds a
 * Probe, adds the CSS, lets the headless driver lay everything out on a 40 by 20 screen and
 * returns the regions in mount order. A region is written as x, y, width, height.
 */
#include <gtest/gtest.h>

#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/static.h"

namespace mrn::tui {
namespace {

// Lays out children with the given CSS inside an 40x20 screen and returns
// their regions.
struct Probe : App {
    std::string css;
    int children = 3;
    // Like css and children, this must be set before the driver is built, because compose reads it
    // while creating the container.
    bool row = false;
    std::vector<std::shared_ptr<Widget>> kids;
    void compose() override {
        std::shared_ptr<Widget> parent;
        if (row)
            parent = default_screen().mount(std::make_shared<Horizontal>());
        else
            parent = default_screen().mount(std::make_shared<Vertical>());
        // The ids are what the CSS of the cases refers to: p is the container, c0, c1 and so on
        // are its children.
        parent->set_id("p");
        for (int i = 0; i < children; ++i) {
            auto s = parent->mount(std::make_shared<Static>("x"));
            s->set_id("c" + std::to_string(i));
            kids.push_back(s);
        }
    }
};

std::vector<Rect> regions(const std::string& css, bool row = false, int n = 3) {
    Probe app;
    app.row = row;
    app.children = n;
    // The rules go in before the driver exists, so the first layout already uses them.
    app.add_css("Screen { background: default; } " + css, "case");
    HeadlessDriver d(app, {40, 20});
    std::vector<Rect> out;
    for (auto& k : app.kids) out.push_back(k->region());
    return out;
}

TEST(Layout, Sizes) {
    // Some expected values worked out: 50% is taken of the full 20 rows, giving 10. With 4 rows
    // fixed, 1fr and 3fr share 16 as 4 and 12. A child capped at 3 and one fixed at 1 leave 16 for
    // the other fr child. Three rows centred in 20 start at (20 - 3) / 2 = 8.
    struct Case {
        const char* what;
        std::string css;
        bool row;
        // One entry for each child in mount order; docking changes where a child sits but not its
        // place in this list.
        std::vector<Rect> expect;
    } cases[] = {
        {"auto heights stack", "", false, {{0, 0, 40, 1}, {0, 1, 40, 1}, {0, 2, 40, 1}}},
        {"cells and percent",
         "#c0 { height: 5; } #c1 { height: 50%; } #c2 { width: 25%; }",
         false,
         {{0, 0, 40, 5}, {0, 5, 40, 10}, {0, 15, 10, 1}}},
        {"fr shares the rest",
         "#c0 { height: 4; } #c1 { height: 1fr; } #c2 { height: 3fr; }",
         false,
         {{0, 0, 40, 4}, {0, 4, 40, 4}, {0, 8, 40, 12}}},
        {"min and max",
         "#c0 { height: 1fr; max-height: 3; } #c1 { height: 1fr; min-height: 15; } #c2 { height: 1; }",
         false,
         {{0, 0, 40, 3}, {0, 3, 40, 16}, {0, 19, 40, 1}}},
        {"margin and padding",
         "#c0 { margin: 1 2; padding: 1; } ",
         false,
         {{2, 1, 36, 3}, {0, 5, 40, 1}, {0, 6, 40, 1}}},
        {"border adds to the box", "#c0 { border: solid; }", false, {{0, 0, 40, 3}, {0, 3, 40, 1}, {0, 4, 40, 1}}},
        {"display none takes no space", "#c1 { display: none; }", false, {{0, 0, 40, 1}, {0, 0, 0, 0}, {0, 1, 40, 1}}},
        {"dock bottom and top",
         "#c0 { dock: bottom; } #c2 { dock: top; }",
         false,
         {{0, 19, 40, 1}, {0, 1, 40, 1}, {0, 0, 40, 1}}},
        {"align center middle",
         "#p { align: center middle; } Static { width: 10; }",
         false,
         {{15, 8, 10, 1}, {15, 9, 10, 1}, {15, 10, 10, 1}}},
        {"row: auto widths", "", true, {{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 0, 1, 1}}},
        {"row: fr widths",
         "Static { width: 1fr; } #c0 { width: 10; }",
         true,
         {{0, 0, 10, 1}, {10, 0, 15, 1}, {25, 0, 15, 1}}},
        {"row: align right",
         "#p { align: right top; } Static { width: 5; }",
         true,
         {{25, 0, 5, 1}, {30, 0, 5, 1}, {35, 0, 5, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = regions(c.css, c.row);
        ASSERT_EQ(got.size(), c.expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            if (c.expect[i].width == 0) continue;  // hidden: not checked
            EXPECT_EQ(got[i], c.expect[i]) << "child " << i << " got " << got[i].x << "," << got[i].y << " "
                                           << got[i].width << "x" << got[i].height;
        }
    }
}

TEST(Layout, WrappedTextGrowsAutoHeightAndSurvivesTinySizes) {
    Probe app;
    // Without children from compose, the two texts mounted below are all there is in the
    // container.
    app.children = 0;
    HeadlessDriver d(app, {10, 6});
    auto* parent = app.default_screen().find("p");
    auto text = parent->mount(std::make_shared<Static>("aaaa bbbb cccc"));
    auto after = parent->mount(std::make_shared<Static>("next"));
    d.run_until_idle();
    // "aaaa bbbb" takes 9 of the 10 cells and "cccc" no longer fits, so the text needs two rows
    // and the next widget starts at row 2.
    EXPECT_EQ(text->region().height, 2);
    EXPECT_EQ(after->region().y, 2);
    EXPECT_EQ(d.row(0), "aaaa bbbb");
    // The sizes jump from a single cell to far larger than the content and back, since each resize
    // must lay out and paint without failing.
    for (Size s : {Size{1, 1}, Size{3, 2}, Size{200, 60}, Size{20, 5}}) {
        d.resize(s);
        EXPECT_EQ(app.frame_buffer().size(), s);
    }
}

}  // namespace
}  // namespace mrn::tui
