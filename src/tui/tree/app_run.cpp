// SPDX-License-Identifier: Apache-2.0
// The terminal runner of App: input, signals and resize on the asio loop.
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "tui/tree/app.h"
#include "tui/tree/app_impl.h"
#include "tui/tree/terminal_handoff.h"

namespace mrn::tui {

namespace {

constexpr auto kEscapeDelay = std::chrono::milliseconds(30);

struct Runner {
    App& app;
    App::Impl& d;
    Terminal& term;
    asio::posix::stream_descriptor input;
    asio::signal_set signals;
    std::array<char, 4096> buf{};

    Runner(App& a, Terminal& t)
        : app(a),
          d(a.impl()),
          term(t),
          input(*d.io, ::fcntl(t.input_fd(), F_DUPFD_CLOEXEC, 0)),
          signals(*d.io, SIGWINCH, SIGTERM, SIGHUP) {
        signals.add(SIGINT);
        signals.add(SIGTSTP);
        signals.add(SIGCONT);
        signals.add(SIGQUIT);
        // Every other signal whose default would end the program without
        // restoring the terminal or stopping the running command (those of a
        // fault have handlers of their own: tui/terminal/terminal.cpp).
        for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT, SIGIO}) {
            signals.add(sig);
        }
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
            signals.add(sig);
        }
    }

    bool reading = false;  // a read waits
    bool paused = false;   // no read wanted (stepped aside, or ending)

    void read() {
        reading = true;
        input.async_read_some(asio::buffer(buf), [this](const std::error_code& ec, size_t n) {
            reading = false;
            if (ec) {
                if (ec != asio::error::operation_aborted) {
                    app.exit(1);
                } else if (!paused) {
                    read();  // stopped and started again before this ran
                }
                return;
            }
            for (auto& e : d.decoder.feed(std::string_view(buf.data(), n))) app.feed(e);
            if (d.decoder.pending()) arm_escape();
            app.process();
            if (!paused) read();
        });
    }

    void pause() {
        paused = true;
        input.cancel();
        if (d.escape_timer) d.escape_timer->cancel();
        // Half an escape sequence typed before is dropped, not completed
        // by the program's keys.
        (void)d.decoder.flush();
    }

    void unpause() {
        paused = false;
        if (!reading) read();
    }

    void arm_escape() {
        if (!d.escape_timer) d.escape_timer.emplace(*d.io);
        d.escape_timer->expires_after(kEscapeDelay);
        d.escape_timer->async_wait([this](const std::error_code& ec) {
            if (ec) return;
            for (auto& e : d.decoder.flush()) app.feed(e);
            app.process();
        });
    }

    void wait_signal() {
        signals.async_wait([this](const std::error_code& ec, int sig) {
            if (ec) return;
            // While a program has the terminal, it is that program's: a
            // resize is read when the window comes back, and stopping is
            // left to the program's own group.
            const bool aside = d.aside != nullptr;
            switch (sig) {
                case SIGWINCH:
                    if (!aside) app.resize(term.size());
                    break;
                case SIGTSTP:
                    if (aside) break;
                    term.leave();
                    ::kill(::getpid(), SIGSTOP);
                    // Running again.
                    resume();
                    break;
                case SIGCONT:
                    if (!aside) resume();
                    break;
                default:  // SIGTERM, SIGHUP, SIGINT, SIGQUIT and the rest above
                    app.exit(128 + sig);
                    break;
            }
            wait_signal();
        });
    }

    void resume() {
        try {
            term.reassert();
        } catch (const std::exception&) {
            app.exit(1);  // the terminal is gone (hung up while stopped)
            return;
        }
        app.resize(term.size());
    }
};

}  // namespace

int App::run() {
    Terminal term;
    term.enter();
    impl_->terminal = &term;
    struct Restore {
        App::Impl& d;
        Terminal& t;
        ~Restore() {
            d.terminal = nullptr;
            d.aside = nullptr;
            d.stop_input = nullptr;
            d.start_input = nullptr;
            d.running = false;
            t.leave();
        }
    } restore{*impl_, term};
    impl_->exit_requested = false;
    start(term.size(), false);
    Runner runner(*this, term);
    impl_->stop_input = [&runner] { runner.pause(); };
    impl_->start_input = [&runner] { runner.unpause(); };
    runner.read();
    runner.wait_signal();
    process(true);
    while (!impl_->exit_requested) {
        if (impl_->io->stopped()) impl_->io->restart();
        impl_->io->run_one();
    }
    impl_->stop_input = nullptr;
    impl_->start_input = nullptr;
    runner.pause();
    runner.signals.cancel();
    if (impl_->escape_timer) impl_->escape_timer->cancel();
    if (impl_->wake) impl_->wake->cancel();
    // Let the cancelled handlers finish before the runner goes away.
    impl_->io->poll();
    return impl_->exit_code;
}

std::optional<int> step_aside(App& app) {
    auto& d = app.impl();
    if (d.headless || !d.terminal || d.aside || !d.running) return std::nullopt;
    Terminal* term = d.terminal;
    const int lent = ::fcntl(term->input_fd(), F_DUPFD_CLOEXEC, 0);
    if (lent < 0) return std::nullopt;
    if (d.stop_input) d.stop_input();
    d.aside = term;
    d.terminal = nullptr;  // frames are still made, but not written
    term->leave();
    // The program starts on a clear screen. The main screen may even show
    // a copy of our frame: tmux leaves one there when the window was
    // resized while the alternate screen was up.
    term->write("\x1b[H\x1b[2J");
    return lent;
}

void come_back(App& app) {
    auto& d = app.impl();
    Terminal* term = d.aside;
    if (!term) return;
    d.aside = nullptr;
    if (!d.running || d.exit_requested) return;  // the runner restores the terminal
    try {
        term->enter();
    } catch (const std::exception&) {
        app.exit(1);  // the terminal is gone (hung up)
        return;
    }
    d.terminal = term;
    // The terminal may have been resized meanwhile, and shows the program's
    // last screen: everything is painted again.
    app.resize(term->size());
    if (d.start_input) d.start_input();
}

}  // namespace mrn::tui
