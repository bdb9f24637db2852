/*
 * Supplies the built-in stylesheet as one constant text in the syntax that Stylesheet::add parses.
 * Two theme blocks define the colours, and the widget rules after them refer to those colours by
 * `$name`, so one set of rules serves both themes.
 */
#include "tui/stylesheet/default_css.h"

namespace mrn::tui {

// The view points into a string literal, so it stays valid for the whole run. Both theme blocks
// must define the same names: Stylesheet::add resolves each declaration for dark and light and
// throws when either lacks a variable.
std::string_view default_css() {
    // The text ends at the `)CSS"` delimiter, so quotes and parentheses need no escaping. Bordered
    // one-line widgets use height 3: the border takes two rows and leaves one for the content.
    return R"CSS(
@theme dark {
    $primary: #0178d4;
    $secondary: #004578;
    $accent: #ffa62b;
    $background: #1e1e1e;
    $surface: #262626;
    $panel: #313131;
    $foreground: #e0e0e0;
    $text-muted: #8a8a8a;
    $success: #4ebf71;
    $warning: #ffa62b;
    $error: #ba3c5b;
    $text-on-color: #ffffff;
    $input-background: #2b2b2b;
    $focus-border: #0178d4;
}
@theme light {
    $primary: #0178d4;
    $secondary: #004578;
    $accent: #b85c00;
    $background: #f5f5f5;
    $surface: #ffffff;
    $panel: #e4e4e4;
    $foreground: #1e1e1e;
    $text-muted: #6e6e6e;
    $success: #2e8b57;
    $warning: #b8860b;
    $error: #b22234;
    $text-on-color: #ffffff;
    $input-background: #ffffff;
    $focus-border: #0178d4;
}
Screen { color: $foreground; }
ModalScreen { align: center middle; }
Vertical { height: 1fr; }
Horizontal { layout: horizontal; height: auto; }
Container { height: 1fr; }
ScrollView { height: 1fr; }
Header { dock: top; height: 1; background: $panel; color: $foreground; }
Screen.-short Header { display: none; }
Footer { dock: bottom; height: 1; background: $panel; color: $foreground; }
Input { height: 3; border: round $panel; background: $input-background; padding: 0 1; }
Input:focus { border: round $focus-border; }
Button { height: 3; width: auto; min-width: 10; padding: 0 2; content-align: center middle;
         border: round $panel; background: $surface; text-style: bold; }
Button:focus { border: round $focus-border; text-style: bold reverse; }
Button.-primary { background: $primary; color: $text-on-color; }
Button.-success { background: $success; color: $text-on-color; }
Button.-warning { background: $warning; color: $text-on-color; }
Button.-error { background: $error; color: $text-on-color; }
Button:disabled { color: $text-muted; text-style: dim; }
Tabs { height: 1; layout: horizontal; }
Tab { width: auto; padding: 0 1; color: $text-muted; }
Tab.-active { color: $foreground; text-style: bold underline; }
TabbedContent { height: 1fr; }
TabPane { height: 1fr; }
LogView { height: 1fr; }
ProgressBar { height: 1; }
MarkdownView { height: auto; }
Toast { width: 40; padding: 0 1; background: $panel; }
)CSS";
}

}  // namespace mrn::tui
