/*
 * Checks stylesheets at two levels. Single declarations and error messages are tried on a
 * ComputedStyle or a Stylesheet alone, with no widgets involved. The cascade, theme variables and
 * restyling go through a small App under a HeadlessDriver: the CSS is added first, then the driver
 * is built, then the computed styles are read from the widgets. After a later change of class,
 * focus or theme, run_until_idle() comes before the next look at a style.
 */
#include <gtest/gtest.h>

#include "tui/stylesheet/stylesheet.h"
#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/static.h"

namespace mrn::tui {
namespace {

// apply_declaration() reports through its return value: an empty string means accepted, anything
// else is the error. The table pairs good and bad values of the same property, so "1 2" passes for
// padding while "1 2 3" fails, and "align" needs both of its words. The last row has an unknown
// property name, which must be an error too and not be skipped.
TEST(Stylesheet, DeclarationValues) {
    struct Case {
        const char* prop;
        const char* value;
        bool ok;
    } cases[] = {
        {"width", "10", true},          {"width", "50%", true},
        {"width", "2fr", true},         {"width", "auto", true},
        {"width", "-3", false},         {"width", "ten", false},
        {"padding", "1 2", true},       {"padding", "1 2 3", false},
        {"margin", "0 1 2 3", true},    {"border", "round #ff0000", true},
        {"border", "wavy", false},      {"color", "bright_red", true},
        {"color", "#12", false},        {"text-style", "bold italic", true},
        {"text-style", "shiny", false}, {"align", "center middle", true},
        {"align", "middle", false},     {"dock", "top", true},
        {"display", "none", true},      {"layout", "grid", false},
        {"colour", "red", false},
    };
    for (const auto& c : cases) {
        // A new style per case keeps an earlier declaration from influencing a later one.
        ComputedStyle s;
        EXPECT_EQ(apply_declaration(s, c.prop, c.value).empty(), c.ok) << c.prop << ": " << c.value;
    }
}

// The reported line is the one where the trouble sits, counted from 1: "height: lots" is on the
// third line of its snippet, and the unclosed "B {" on the second. The rows without "test.css:"
// pin the wording alone.
TEST(Stylesheet, ErrorsNameTheSourceAndLine) {
    struct Case {
        const char* css;
        const char* fragment;
    } cases[] = {
        {"A {\n  width: 10;\n  height: lots;\n}", "test.css:3: invalid value 'lots' for height"},
        {"A { color: $nope; }", "unknown theme variable '$nope'"},
        {"A { width: 1 }\nB {", "test.css:2: missing '}'"},
        {"A:hover { width: 1; }", "unknown pseudo-class"},
        {"A { B { } }", "nested"},
        {"$a: $b;\n$b: $a;\nA { color: $a; }", "loop"},
        {"A { width }", "expected 'property: value'"},
    };
    for (const auto& c : cases) {
        Stylesheet css;
        try {
            css.add(c.css, "test.css");
            // Reached when add() did not throw. ADD_FAILURE records the failure and lets the loop
            // go on to the remaining cases.
            ADD_FAILURE() << "no error for " << c.css;
        } catch (const StylesheetError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

// A small tree: Screen > Vertical#main.box > Static.note (and a Static#solo)
struct Tree : App {
    // These are null until compose() has run, so the tests build a HeadlessDriver before they use
    // them.
    std::shared_ptr<Static> note;
    std::shared_ptr<Static> solo;
    std::shared_ptr<Vertical> box;
    void compose() override {
        box = default_screen().mount(std::make_shared<Vertical>());
        box->set_id("main").add_class("box");
        // The note goes inside the box while solo hangs directly off the screen. That difference
        // lets "Vertical > Static" match just the note and "Screen > Static" just solo.
        note = box->mount(std::make_shared<Static>("n"));
        note->add_class("note");
        solo = default_screen().mount(std::make_shared<Static>("s"));
        solo->set_id("solo");
    }
};

// Color::unset() in the table means that no rule of the case gives the widget a colour. In the
// second row the note stays red (1) because a class outranks a type, although the blue rule comes
// later; solo matches only "Static" and turns blue (4). "#main Static" beats ".box .note" since
// one id outweighs two classes. "Static#solo.x" does not apply, as solo has no class x.
TEST(Stylesheet, CascadeBySpecificityThenOrder) {
    struct Case {
        const char* css;
        Color note;
        Color solo;
    } cases[] = {
        {"Static { color: red; }", Color::indexed(1), Color::indexed(1)},
        {".note { color: red; } Static { color: blue; }", Color::indexed(1), Color::indexed(4)},
        {"Static { color: red; } Static { color: blue; }", Color::indexed(4), Color::indexed(4)},
        {"#main Static { color: red; } .box .note { color: blue; }", Color::indexed(1), Color::unset()},
        {"Vertical > Static { color: green; }", Color::indexed(2), Color::unset()},
        {"Screen > Static { color: green; }", Color::unset(), Color::indexed(2)},
        {"#solo { color: red; } Static#solo.x { color: blue; }", Color::unset(), Color::indexed(1)},
        {"#main { color: yellow; }", Color::indexed(3), Color::unset()},  // inherited
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.css);
        Tree app;
        // This sheet gives the root a known colour to inherit, so a widget that no rule of the
        // case reaches ends up with the terminal default.
        app.add_css("Screen { color: default; }", "base");
        app.add_css(c.css, "case");
        HeadlessDriver d(app, {20, 5});
        // Translates the table's unset colour into the inherited terminal default before
        // comparing; a set colour must match exactly.
        auto expect = [](const Color& want, const Color& got) {
            if (!want.is_set())
                EXPECT_EQ(got, Color::terminal_default());
            else
                EXPECT_EQ(got, want);
        };
        expect(c.note, app.note->style().text.fg);
        expect(c.solo, app.solo->style().text.fg);
    }
}

// One rule, ".note { color: $ink; }", must give white under the dark theme that is active at the
// start, and black after set_dark(false), without the CSS being added again.
TEST(Stylesheet, ThemeVariablesFollowTheTheme) {
    Tree app;
    app.add_css("@theme dark { $ink: #ffffff; }\n@theme light { $ink: #000000; }\n.note { color: $ink; }");
    HeadlessDriver d(app, {20, 5});
    EXPECT_EQ(app.note->style().text.fg, Color::rgb(255, 255, 255));
    int calls = 0;
    // Starts as true, so the EXPECT_FALSE below can pass only if the listener ran and was told
    // that dark is off.
    bool seen = true;
    app.add_theme_listener([&](bool dark) {
        ++calls;
        seen = dark;
    });
    app.set_dark(false);
    d.run_until_idle();
    EXPECT_EQ(app.note->style().text.fg, Color::rgb(0, 0, 0));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(seen);
}

TEST(Stylesheet, ClassChangesAndFocusRestyle) {
    Tree app;
    app.add_css(".hot { background: red; } Static:focus { background: blue; }");
    HeadlessDriver d(app, {20, 5});
    EXPECT_FALSE(app.note->style().background.is_set());
    app.note->add_class("hot");
    d.run_until_idle();
    EXPECT_EQ(app.note->style().background, Color::indexed(1));
    // Taking the class away must bring the background back to unset; a restyle that merely adds
    // values would leave the red behind.
    app.note->remove_class("hot");
    d.run_until_idle();
    EXPECT_FALSE(app.note->style().background.is_set());
    // The class is gone by now, so Static:focus is the one rule left that can set a background.
    // Blue (4) therefore shows that the focus change itself led to a restyle.
    app.note->set_focusable(true);
    app.note->focus();
    d.run_until_idle();
    EXPECT_EQ(app.note->style().background, Color::indexed(4));
}

}  // namespace
}  // namespace mrn::tui
