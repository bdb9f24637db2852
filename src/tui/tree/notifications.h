#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tui/render/cell_buffer.h"

namespace mrn::tui {

class Stylesheet;

enum class Severity { Information, Warning, Error };

// Names one notification (App::notify), to take it down early; 0 is none.
using NotificationId = uint64_t;

// A pop-up message in the lower right corner, shown until `expires`.
struct Notification {
    std::string message;
    std::string title;
    Severity severity = Severity::Information;
    std::chrono::steady_clock::time_point expires;
    NotificationId id = 0;
};

// Draws `notes` over everything else in `buf`, newest at the bottom (on row
// `bottom`, or the row above the last one when it is negative), each a box
// with a bar in its severity's colour ("$success", "$warning", "$error") on
// the "$panel" background.
void paint_notifications(CellBuffer& buf, const std::vector<Notification>& notes, const Stylesheet& css, bool dark,
                         int bottom = -1);

}  // namespace mrn::tui
