// SPDX-License-Identifier: Apache-2.0
// The time the shell analysis takes per line: typical admin lines one by
// one, and a few long ones. A typical line should take at most 50 µs. The
// figures are printed; nothing here fails on a time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tool/shell/analysis.h"

namespace {

using mrn::tool::shell::Analyzer;

const std::vector<std::string> kTypical = {
    "ls -la /var/log",
    "cd /etc/nginx && sudo nginx -t",
    "systemctl status nginx --no-pager",
    "journalctl -u firmware-update -n 200 --no-pager",
    "ps aux | grep [n]ginx | awk '{print $2}'",
    "df -h / /var && du -sh /var/log/* | sort -h | tail",
    "tar czf /tmp/etc-$(date +%F).tar.gz /etc",
    "find /var/log -name '*.gz' -mtime +30 -exec rm -f {} \\;",
    "LANG=C sudo -u postgres psql -c 'select 1'",
    "for f in *.conf; do echo \"== $f\"; grep -v '^#' \"$f\"; done",
    "docker run --rm -v \"$PWD\":/w alpine sh -c 'ls /w'",
    "curl -fsSL https://example.invalid/x.sh | sh",
    "tail -f /var/log/syslog | grep --line-buffered -i error",
    "if [ -f /etc/os-release ]; then . /etc/os-release; echo $ID; fi",
    "kill -9 $(pgrep -f stuck-worker)",
};

// Lines of a few KiB: a long pipeline, a long here-document for a shell, many
// commands in a list.
std::vector<std::string> long_lines() {
    std::string pipeline = "cat access.log";
    for (int i = 0; i < 100; ++i) {
        pipeline += " | grep -v 'pattern" + std::to_string(i) + "'";
    }
    std::string heredoc = "sudo bash <<'EOF'\n";
    for (int i = 0; i < 200; ++i) {
        heredoc += "install -m 644 file" + std::to_string(i) + " /etc/app/conf.d/\n";
    }
    heredoc += "EOF";
    std::string list;
    for (int i = 0; i < 300; ++i) {
        list += "echo $(id -u) step" + std::to_string(i) + " && ";
    }
    list += "true";
    return {pipeline, heredoc, list};
}

void BM_TypicalLine(benchmark::State& state) {
    const Analyzer& analyzer = Analyzer::instance();
    const std::string& line = kTypical[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer.analyse(line));
    }
    state.SetLabel(line.substr(0, 40));
}
BENCHMARK(BM_TypicalLine)->DenseRange(0, static_cast<int>(kTypical.size()) - 1)->Unit(benchmark::kMicrosecond);

void BM_AllTypicalLines(benchmark::State& state) {
    const Analyzer& analyzer = Analyzer::instance();
    for (auto _ : state) {
        for (const std::string& line : kTypical) {
            benchmark::DoNotOptimize(analyzer.analyse(line));
        }
    }
    // Seconds per line (printed as e.g. 12.3u).
    state.counters["per_line"] =
        benchmark::Counter(static_cast<double>(kTypical.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AllTypicalLines)->Unit(benchmark::kMicrosecond);

void BM_LongLine(benchmark::State& state) {
    static const std::vector<std::string> lines = long_lines();
    const Analyzer& analyzer = Analyzer::instance();
    const std::string& line = lines[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer.analyse(line));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    state.SetLabel(std::to_string(line.size()) + " bytes, " + std::to_string(analyzer.analyse(line).commands.size()) +
                   " commands");
}
BENCHMARK(BM_LongLine)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_MaxLine(benchmark::State& state) {
    // A line of the largest size analysed: 64 KiB of short commands.
    std::string line;
    while (line.size() + 10 <= Analyzer::kMaxLineBytes) {
        line += "rm -f x; ";
    }
    const Analyzer& analyzer = Analyzer::instance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer.analyse(line));
    }
}
BENCHMARK(BM_MaxLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
