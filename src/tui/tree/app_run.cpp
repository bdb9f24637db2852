// The terminal runner of App: input, signals and resize on the asio loop.
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include <unistd.h>

#include <array>
#include <csignal>

#include "tui/tree/app.h"
#include "tui/tree/app_impl.h"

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
        : app(a), d(a.impl()), term(t), input(*d.io, ::dup(t.input_fd())),
          signals(*d.io, SIGWINCH, SIGTERM, SIGHUP) {
        signals.add(SIGINT);
        signals.add(SIGTSTP);
        signals.add(SIGCONT);
        signals.add(SIGQUIT);
        // Every other signal whose default would end the program without
        // restoring the terminal or stopping the running command.
        for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF}) {
            signals.add(sig);
        }
    }

    void read() {
        input.async_read_some(asio::buffer(buf), [this](const std::error_code& ec, size_t n) {
            if (ec) {
                if (ec != asio::error::operation_aborted) app.exit(1);
                return;
            }
            for (auto& e : d.decoder.feed(std::string_view(buf.data(), n))) app.feed(e);
            if (d.decoder.pending()) arm_escape();
            app.process();
            read();
        });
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
            switch (sig) {
            case SIGWINCH:
                app.resize(term.size());
                break;
            case SIGTSTP:
                term.leave();
                ::kill(::getpid(), SIGSTOP);
                // Running again.
                resume();
                break;
            case SIGCONT:
                resume();
                break;
            default:  // SIGTERM, SIGHUP, SIGINT, SIGQUIT and the rest above
                app.exit(128 + sig);
                break;
            }
            wait_signal();
        });
    }

    void resume() {
        if (!term.active()) term.enter();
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
            d.running = false;
            t.leave();
        }
    } restore{*impl_, term};
    impl_->exit_requested = false;
    start(term.size(), false);
    Runner runner(*this, term);
    runner.read();
    runner.wait_signal();
    process(true);
    while (!impl_->exit_requested) {
        if (impl_->io->stopped()) impl_->io->restart();
        impl_->io->run_one();
    }
    runner.input.cancel();
    runner.signals.cancel();
    if (impl_->escape_timer) impl_->escape_timer->cancel();
    if (impl_->wake) impl_->wake->cancel();
    // Let the cancelled handlers finish before the runner goes away.
    impl_->io->poll();
    return impl_->exit_code;
}

}  // namespace mrn::tui
