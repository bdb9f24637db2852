#pragma once

// Lending the terminal to another program: the application steps aside
// (stops reading input and painting, puts the terminal back in the modes it
// found) and comes back afterwards as it was. Implemented with the terminal
// runner (app_run.cpp).

#include <optional>

namespace mrn::tui {

class App;

// Steps aside while the application runs on a terminal: the input reader
// stops (so that it takes no key meant for the program), nothing is painted
// or resized any more, and the terminal leaves full-screen mode. Gives a
// descriptor of the terminal of the caller's own, which the caller closes:
// the application's may be closed before the program is done with (when a
// signal ends the application meanwhile). Nothing when there is no terminal
// (headless) or the application has stepped aside already.
std::optional<int> step_aside(App& app);

// Comes back after step_aside(): full-screen mode again, the size read anew,
// the whole frame painted, input read again. Does nothing when not stepped
// aside, or (beyond forgetting the terminal) once the application has ended.
void come_back(App& app);

}  // namespace mrn::tui
