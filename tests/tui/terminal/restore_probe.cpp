// SPDX-License-Identifier: Apache-2.0
// A tiny full-screen program for the terminal-restore tests: ctrl+q quits,
// ctrl+x throws out of the event loop, ctrl+o overflows the stack.
#include <cstdio>
#include <stdexcept>

#include "tui/tree/app.h"
#include "tui/widgets/header.h"
#include "tui/widgets/input.h"

namespace {

// Recursion that no compiler turns into a loop.
int overflow(int depth) {
    if (depth < 0) {
        return 0;  // (never: it overflows first)
    }
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}

struct Probe : mrn::tui::App {
    void compose() override {
        default_screen().mount(std::make_shared<mrn::tui::Header>());
        default_screen().mount(std::make_shared<mrn::tui::Input>("", "probe"));
        bind("ctrl+q", "quit", [this] { exit(0); });
        bind("ctrl+x", "throw", [] { throw std::runtime_error("probe failure"); });
        bind("ctrl+o", "overflow", [] { std::fprintf(stderr, "%d\n", overflow(0)); });
    }
};

}  // namespace

int main() {
    try {
        Probe app;
        return app.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "caught: %s\n", e.what());
        return 3;
    }
}
