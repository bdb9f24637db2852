// SPDX-License-Identifier: Apache-2.0
// Figures for the toolkit: start-up, idle repaints, Markdown streaming and
// scrolling a huge log. They print numbers; nothing here fails on a time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tui/markdown/renderer.h"
#include "tui/render/renderer.h"
#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/footer.h"
#include "tui/widgets/header.h"
#include "tui/widgets/input.h"
#include "tui/widgets/label.h"
#include "tui/widgets/log_view.h"
#include "tui/widgets/markdown_view.h"
#include "tui/widgets/static.h"

namespace {

using namespace mrn::tui;

// Measures the toolkit by running small apps under a HeadlessDriver and feeding Markdown text to
// the renderer and to a MarkdownView. The app benchmarks build the app first, then the driver, and
// read widgets only after that, since compose() is what creates them. The streaming benchmarks cut
// a fixture into small chunks and lay the text out again after each one, either from scratch or
// through one growing view. CPU figures are differences between two readings of the user plus
// system time of the whole process, so work on other threads counts too. Results go into benchmark
// counters, and the streaming runs print them as well.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This thread's CPU time in microseconds: what one chunk costs, without the
// time the thread waits for a processor on a busy machine.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The path is built from MRN_SOURCE_DIR, so the working directory does not matter. A file that
// cannot be opened gives an empty string, not an error.
std::string fixture(const char* name) {
    std::ifstream in(std::string(MRN_SOURCE_DIR) + "/bench/fixtures/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Chunks of at most `max` bytes, never cutting a UTF-8 sequence.
std::vector<std::string> chunks(const std::string& text, size_t max) {
    // Joined in order, the pieces give the text back byte for byte, and an empty text gives no
    // pieces.
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        // The cut moves back while the byte after it is a continuation byte. With max 25 and a
        // three-byte character starting at offset 24, byte 25 is a continuation, so n drops to 24
        // and the character opens the next piece. The floor of one byte keeps p moving, so the
        // loop ends on malformed input too.
        size_t n = std::min(max, text.size() - p);
        while (n > 1 && p + n < text.size() && (static_cast<unsigned char>(text[p + n]) & 0xC0) == 0x80) --n;
        out.push_back(text.substr(p, n));
        p += n;
    }
    return out;
}

// A small chat-like screen shared by the start-up and idle benchmarks: header, scrolling body with
// plain and Markdown content, input and footer. Set clock before the driver is built, because
// compose() passes it to the Header once.
struct TypicalApp : App {
    std::shared_ptr<ScrollView> out;
    std::shared_ptr<Header> header;
    bool clock = true;
    void compose() override {
        set_title("Mirrane");
        header = default_screen().mount(std::make_shared<Header>(clock));
        // The clock follows the loop's clock, so that the headless run sees
        // it tick.
        header->clock_text = [this] {
            // Seconds since the clock's epoch, wrapped to a day: 90061 s is 25 h, 1 min and 1 s,
            // and shows as 01:01:01. It is not the local time of day unless the loop's clock
            // happens to start at midnight.
            auto s = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
            char buf[16];
            std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600 % 24),
                          static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
            return std::string(buf);
        };
        out = default_screen().mount(std::make_shared<ScrollView>());
        for (int i = 0; i < 20; ++i) out->mount(std::make_shared<Static>("line " + std::to_string(i)));
        out->mount(std::make_shared<MarkdownView>("# 标题\n\n正文 **粗体** `code`\n\n```python\nprint(1)\n```\n"));
        default_screen().mount(std::make_shared<Input>("", "输入命令或问题..."));
        default_screen().mount(std::make_shared<Footer>());
        bind("ctrl+q", "退出", [] {});
    }
};

void BM_StartToFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        // The clock covers building the app, the driver and the renderer and encoding the first
        // frame. It stops before these objects are destroyed, whereas the time the benchmark
        // library reports for the iteration includes their destruction.
        auto t0 = std::chrono::steady_clock::now();
        TypicalApp app;
        HeadlessDriver d(app, {120, 40});
        Renderer r({ColorMode::TrueColor, true});
        // A null previous buffer means there is nothing to compare with, so the whole screen has
        // to be encoded.
        std::string bytes = r.frame(nullptr, app.frame_buffer());
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(bytes);
        // Plain assignment, so the counter reports the last of the 20 iterations and not their
        // mean.
        state.counters["first_frame_ms"] = ms;
    }
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_IdleRepaints(benchmark::State& state) {
    for (auto _ : state) {
        TypicalApp app;
        // Must come before the driver, or the header would already have been composed with the
        // default.
        app.clock = state.range(0) != 0;
        HeadlessDriver d(app, {120, 40});
        Renderer r({ColorMode::TrueColor, true});
        // A copy, not a reference: the app goes on painting into its own buffer, and the
        // comparison needs the frame before. Taking it and the paint count here leaves the first
        // paint out of the idle figures.
        CellBuffer prev = app.frame_buffer();
        uint64_t p0 = app.paint_count();
        size_t bytes = 0;
        int changed_cells = 0;
        for (int s = 0; s < 60; ++s) {
            // Moves the app's time on by a second without waiting for it, so the 60 steps stand
            // for one idle minute and the totals below are figures per minute.
            d.advance(std::chrono::seconds(1));
            const CellBuffer& now = app.frame_buffer();
            bytes += r.frame(&prev, now).size();
            for (int y = 0; y < now.height(); ++y)
                for (int x = 0; x < now.width(); ++x)
                    if (!(now.at(x, y) == prev.at(x, y))) ++changed_cells;
            // Only after both the encoder and the cell count have used the old frame; done
            // earlier, each frame would be compared with itself and show no change.
            prev = now;
        }
        state.counters["paints_per_min"] = static_cast<double>(app.paint_count() - p0);
        state.counters["bytes_per_min"] = static_cast<double>(bytes);
        state.counters["changed_cells_per_min"] = changed_cells;
        state.SetLabel(app.clock ? "with clock, 60 s idle" : "no clock, 60 s idle");
    }
}
BENCHMARK(BM_IdleRepaints)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// The baseline for the incremental benchmark below: the same fixture, chunk size and width, but
// with no state kept between chunks.
void BM_MarkdownStreamFullRender(benchmark::State& state) {
    std::string text = fixture("answer-100k.md");
    auto parts = chunks(text, 25);
    for (auto _ : state) {
        double c0 = cpu_seconds();
        std::string so_far;
        size_t lines = 0;
        for (const auto& c : parts) {
            so_far += c;
            // Renders everything received so far, so the first chunk is rendered again for each
            // later one and the total work grows much faster than the text. The line count kept at
            // the end is that of the complete answer.
            lines = render_markdown_piece(so_far, 120, MarkdownTheme::for_dark(true)).size();
        }
        double cpu = cpu_seconds() - c0;
        state.counters["chunks"] = static_cast<double>(parts.size());
        state.counters["cpu_total_s"] = cpu;
        state.counters["lines"] = static_cast<double>(lines);
        std::printf("markdown full re-render per chunk: %zu chunks, total CPU %.3f s\n", parts.size(), cpu);
    }
}
BENCHMARK(BM_MarkdownStreamFullRender)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MarkdownStreamIncremental(benchmark::State& state) {
    std::string text = fixture("answer-100k.md");
    auto parts = chunks(text, 25);
    for (auto _ : state) {
        MarkdownView view;
        double c0 = cpu_seconds();
        size_t quarter = parts.size() / 4;
        std::vector<double> q(4, 0);
        for (size_t i = 0; i < parts.size(); ++i) {
            auto t0 = std::chrono::steady_clock::now();
            view.append(parts[i]);
            benchmark::DoNotOptimize(view.lines(120).size());
            q[std::min<size_t>(3, i / std::max<size_t>(1, quarter))] +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        }
        double cpu = cpu_seconds() - c0;
        bool same = view.lines(120) == render_markdown(text, 120, MarkdownTheme::for_dark(true));
        state.counters["cpu_total_s"] = cpu;
        state.counters["us_per_chunk_q1"] = q[0] / static_cast<double>(quarter);
        state.counters["us_per_chunk_q4"] = q[3] / static_cast<double>(parts.size() - 3 * quarter);
        std::printf(
            "markdown incremental: %zu chunks, total CPU %.3f s, per chunk %.1f us (first quarter) "
            "%.1f us (last quarter), identical to full render: %s\n",
            parts.size(), cpu, q[0] / static_cast<double>(quarter),
            q[3] / static_cast<double>(parts.size() - 3 * quarter), same ? "yes" : "NO");
    }
}
BENCHMARK(BM_MarkdownStreamIncremental)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same streaming for answers of one shape each (made by
// bench/fixtures/make_shapes.py): total CPU and its ratio to the mixed
// answer's (the first), and the cost of one chunk in the first and in the
// last tenth of the stream (the thread's CPU time). A flat cost per chunk
// shows as two close figures.
const char* const kShapes[] = {"answer-100k.md",
                               "shape-code.md",
                               "shape-table.md",
                               "shape-paragraph.md",
                               "shape-list.md",
                               "shape-table-strong.md",
                               "shape-zh-paragraph.md",
                               "shape-zh-list.md",
                               "shape-zh-table.md",
                               "shape-mixed-prose.md",
                               "shape-mixed-indent-list.md",
                               "shape-quote.md"};
constexpr int kShapeCount = static_cast<int>(sizeof kShapes / sizeof kShapes[0]);

double mixed_answer_cpu = 0;  // set by the first shape, the mixed answer

void BM_MarkdownStreamShape(benchmark::State& state) {
    const char* name = kShapes[state.range(0)];
    std::string text = fixture(name);
    auto parts = chunks(text, 25);
    for (auto _ : state) {
        MarkdownView view;
        const size_t tenth = std::max<size_t>(1, parts.size() / 10);
        double first_us = 0;
        double last_us = 0;
        const double c0 = cpu_seconds();
        for (size_t i = 0; i < parts.size(); ++i) {
            const double t0 = thread_cpu_us();
            view.append(parts[i]);
            benchmark::DoNotOptimize(view.lines(120).size());
            const double us = thread_cpu_us() - t0;
            if (i < tenth) first_us += us;
            if (i >= parts.size() - tenth) last_us += us;
        }
        const double cpu = cpu_seconds() - c0;
        if (state.range(0) == 0) mixed_answer_cpu = cpu;
        const double ratio = mixed_answer_cpu > 0 ? cpu / mixed_answer_cpu : 0;
        const bool same = view.lines(120) == render_markdown(text, 120, MarkdownTheme::for_dark(true));
        const double first = first_us / static_cast<double>(tenth);
        const double last = last_us / static_cast<double>(tenth);
        state.counters["cpu_total_s"] = cpu;
        state.counters["vs_mixed"] = ratio;
        state.counters["us_per_chunk_first_tenth"] = first;
        state.counters["us_per_chunk_last_tenth"] = last;
        std::printf(
            "markdown stream %-27s %zu chunks, total CPU %.3f s (%.1fx the mixed answer), per chunk %.1f us "
            "(first tenth) %.1f us (last tenth, %.2fx), identical to full render: %s\n",
            name, parts.size(), cpu, ratio, first, last, first > 0 ? last / first : 0, same ? "yes" : "NO");
    }
}
BENCHMARK(BM_MarkdownStreamShape)->DenseRange(0, kShapeCount - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

// A single LogView filled with n numbered lines during compose(), before any scrolling is timed.
struct LogApp : App {
    std::shared_ptr<LogView> log;
    size_t n;
    explicit LogApp(size_t lines) : n(lines) {}
    void compose() override {
        log = default_screen().mount(std::make_shared<LogView>());
        for (size_t i = 0; i < n; ++i) {
            Line l;
            l.append("line " + std::to_string(i));
            log->write_line(std::move(l));
        }
    }
};

void BM_ScrollHugeLog(benchmark::State& state) {
    // Building and filling the log happens outside the timed loop, so the two sizes differ only in
    // what a key press costs.
    LogApp app(static_cast<size_t>(state.range(0)));
    HeadlessDriver d(app, {120, 40});
    app.log->focus();
    d.press("home");
    int k = 0;
    for (auto _ : state) {
        // 25 pages down, then 25 up, so the view keeps moving however many iterations the library
        // chooses, instead of resting at the end of the log.
        d.press((k++ % 50) < 25 ? "page_down" : "page_up");  // one scroll and one paint
    }
    state.SetLabel(std::to_string(state.range(0)) + " lines");
}
BENCHMARK(BM_ScrollHugeLog)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Command output: a million short lines arriving in 4 KiB pieces into one
// growing text, with a frame after every piece.
void BM_PlainOutputMillionLines(benchmark::State& state) {
    std::string all;
    for (int i = 1; i <= 1000000; ++i) all += std::to_string(i) + "\n";
    for (auto _ : state) {
        struct Out : App {
            std::shared_ptr<ScrollView> view;
            std::shared_ptr<Static> text;
            void compose() override {
                view = default_screen().mount(std::make_shared<ScrollView>());
                text = view->mount(std::make_shared<Static>());
            }
        } app;
        HeadlessDriver d(app, {120, 40});
        double c0 = cpu_seconds();
        for (size_t p = 0; p < all.size(); p += 4096) {
            app.text->append(std::string_view(all).substr(p, 4096));
            app.view->scroll_end();
            d.run_until_idle();
        }
        double cpu = cpu_seconds() - c0;
        state.counters["cpu_total_s"] = cpu;
        state.counters["frames"] = static_cast<double>(app.paint_count());
        std::printf(
            "plain output: 1,000,000 lines (%zu bytes) in 4 KiB pieces, a frame each: CPU %.3f s, last row '%s'\n",
            all.size(), cpu, d.row(39).c_str());
    }
}
BENCHMARK(BM_PlainOutputMillionLines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
