// SPDX-License-Identifier: Apache-2.0
// A tiny full-screen program for the terminal-restore tests: ctrl+q quits,
// ctrl+x throws out of the event loop.
#include <cstdio>
#include <stdexcept>

#include "tui/tree/app.h"
#include "tui/widgets/header.h"
#include "tui/widgets/input.h"

namespace {

struct Probe : mrn::tui::App {
    void compose() override {
        default_screen().mount(std::make_shared<mrn::tui::Header>());
        default_screen().mount(std::make_shared<mrn::tui::Input>("", "probe"));
        bind("ctrl+q", "quit", [this] { exit(0); });
        bind("ctrl+x", "throw", [] { throw std::runtime_error("probe failure"); });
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
