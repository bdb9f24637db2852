#pragma once

// What the settings screen tells the application that opened it. Both are
// posted to the application itself: the first one after the screen has
// closed.

#include "tui/tree/message.h"

namespace mrn::app {

// The settings were saved: the application makes a new client from the
// stored configuration.
struct ClientSettingsChanged : tui::Message {};

// ctrl+q on the settings screen: the application asks whether to quit.
struct QuitRequested : tui::Message {};

}  // namespace mrn::app
