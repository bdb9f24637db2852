// SPDX-License-Identifier: Apache-2.0
// What masking secrets costs per MiB of program output: plain log lines,
// the same with a secret every 50 lines, and one long line without a line
// break. Target: at most 20 ms per MiB. The figures are printed ("per_MiB");
// nothing here fails on a time.
#include <benchmark/benchmark.h>

#include <string>

#include "core/secrets.h"

namespace {

constexpr size_t kMiB = 1 << 20;

std::string output(bool with_secrets) {
    const std::string lines[] = {
        "2026-01-12T10:22:31.118Z INFO  worker[4121]: processed job 8812 in 31 ms (queue=default)\n",
        "Jan 12 10:22:31 web1 nginx[822]: 10.0.0.7 - - \"GET /api/v1/items?page=2 HTTP/1.1\" 200 5123\n",
        "  File \"/srv/app/handlers.py\", line 88, in load_config: token_count=12 retries=3\n",
        "E: Unable to locate package libfoo-dev (commit 3f9c2b7e8d1a4c6b9e0f2a5d7c8b1e4f6a9d0c3b)\n",
    };
    const std::string secrets[] = {
        "DB_PASSWORD=\"p@ss word 42\"\n",
        "psql: error: connection to postgresql://app:Tr0ub4dor@db.internal:5432/app failed\n",
        "Authorization: Bearer 9f8e7d6c5b4a39281706f5e4d3c2b1a0\n",
        "remote: ghp_R2d9xKq7LmN4pV8sT1wY6zA3bC5eF0gH2jK9 denied\n",
    };
    std::string text;
    for (size_t i = 0; text.size() < kMiB; ++i) {
        text += lines[i % 4];
        if (with_secrets && i % 50 == 49) {
            text += secrets[(i / 50) % 4];
        }
    }
    return text;
}

void report(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // Seconds per MiB ("per_MiB=1.2ms").
    state.counters["per_MiB"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / kMiB,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto masked = mrn::core::mask_secrets(text);
        benchmark::DoNotOptimize(masked);
    }
    report(state, text.size());
}

void BM_PlainOutput(benchmark::State& state) { run(state, output(false)); }
void BM_OutputWithSecrets(benchmark::State& state) { run(state, output(true)); }
void BM_OneLongLine(benchmark::State& state) { run(state, std::string(kMiB, 'a') + "password=x"); }

}  // namespace

BENCHMARK(BM_PlainOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputWithSecrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLongLine)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
