/*
 * Holds the total and the amount done; each setter stores its value and calls refresh().
 */
#pragma once

#include "tui/tree/widget.h"

namespace mrn::tui {

// A bar with the share done and a percentage.
class ProgressBar : public Widget {
public:
    explicit ProgressBar(double total = 100) : total_(total) { add_type("ProgressBar"); }
    void set_total(double total) {
        total_ = total;
        refresh();
    }
    // Stored unclamped, so progress() can exceed total(); render_lines() limits the share it draws
    // to 0 through 1.
    void set_progress(double done) {
        done_ = done;
        refresh();
    }
    [[nodiscard]] double progress() const { return done_; }
    [[nodiscard]] double total() const { return total_; }
    Lines render_lines(int width) override;

private:
    double total_;
    double done_ = 0;
};

}  // namespace mrn::tui
