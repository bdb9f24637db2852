#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them for a while on a copy of
# its seed corpus, as many at a time as there are cores. Exits non-zero when
# any target reports a finding; the input that caused it is kept in
# build/fuzz/runs/<target>/.
#
#   scripts/fuzz.sh                    every target, 30 seconds each
#   scripts/fuzz.sh --seconds 600      every target, ten minutes each
#   scripts/fuzz.sh markdown_stream    one target (names: fuzz/fuzz_<name>.cpp)
#   scripts/fuzz.sh --workers 4 X      four processes for each target, on one corpus
#   scripts/fuzz.sh --list             the target names
#
# Every process adds a line to fuzz/ledger.tsv (kept in the repository, so
# that the count outlives the machine): when it started, the target,
# libFuzzer's count of executions, how it ended (ok, finding, or
# interrupted for a run stopped with SIGINT) and the commit it fuzzed.
#   scripts/fuzz.sh --totals           executions per target without a finding
#
# MRN_BUILD_LOCK=FILE runs the configure and build steps under flock FILE
# (for machines where several people build in one checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
workers=1
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="${2:-}"; shift $(($# > 1 ? 2 : 1)) ;;
        --seconds=*) seconds="${1#*=}"; shift ;;
        --workers) workers="${2:-}"; shift $(($# > 1 ? 2 : 1)) ;;
        --workers=*) workers="${1#*=}"; shift ;;
        --list) ls fuzz/fuzz_*.cpp | sed 's|fuzz/fuzz_||; s|\.cpp$||'; exit 0 ;;
        --totals)
            awk -F'\t' '!/^#/ && $4 != "finding" { n[$2] += $3 }
                END { for (t in n) printf "%-16s %12.0f\n", t, n[t] }' fuzz/ledger.tsv | sort
            exit 0 ;;
        -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz.sh: unknown switch $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets < <(ls fuzz/fuzz_*.cpp | sed 's|fuzz/fuzz_||; s|\.cpp$||')
fi
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --seconds needs a number of seconds" >&2; exit 2; }
[[ "$workers" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --workers needs a number from 1 up" >&2; exit 2; }
for t in "${targets[@]}"; do
    [ -f "fuzz/fuzz_$t.cpp" ] || { echo "fuzz.sh: no target $t (see --list)" >&2; exit 2; }
done

# The libraries come from the project's own list; clang and its fuzzer
# run-time are what only the fuzz targets need.
scripts/bootstrap.sh clang libclang-rt-14-dev

lock=()
[ -n "${MRN_BUILD_LOCK:-}" ] && lock=(flock "$MRN_BUILD_LOCK")
"${lock[@]}" cmake --preset fuzz >/dev/null
"${lock[@]}" cmake --build --preset fuzz

# Dictionaries and the longest input per target.
dicts_for() {
    case "$1" in
        sse_lines) echo sse ;;
        varnel_events | openai_stream) echo sse json ;;
        config_file) echo json ;;
        markup) echo markup ;;
        stylesheet) echo css ;;
        input_decoder) echo escapes ;;
        deploy_rewrite) echo config ;;
        markdown_stream) echo markdown ;;
        line_analysis) echo shell ;;
        terminal_text) echo terminal ;;
    esac
}
max_len_for() {
    case "$1" in
        markdown_stream) echo 512 ;;
        *) echo 4096 ;;
    esac
}

runs=build/fuzz/runs
mkdir -p "$runs"

# The targets' private homes (with their logs) go below one directory that
# is removed at the end, in memory where the machine allows: libFuzzer ends
# a process without running its clean-up.
scratch=$(mktemp -d /dev/shm/mrn-fuzz.XXXXXX 2>/dev/null || mktemp -d "$PWD/$runs/scratch.XXXXXX")
# (Stopped with Ctrl+C, the workers end too and write their ledger lines
# first.)
trap 'wait; rm -rf "$scratch"' EXIT
export MRN_FUZZ_SCRATCH="$scratch"
# Leaks of the libraries we build on that are no fault of ours.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# One target: a copy of its seed corpus and of the corpus that earlier runs
# in this checkout grew (build/fuzz/grown/<target>/; what the runs find stays
# out of the committed corpus), its dictionaries, then libFuzzer in as many
# processes as --workers says, all on that one corpus (libFuzzer reloads it
# now and then, so each process picks up what the others found). Their logs
# (log, or log.1, log.2, ... for several) and any failing input stay in
# build/fuzz/runs/<target>/. A run without a finding leaves its corpus as
# the new grown one, so that longer fuzzing in several runs goes on where
# the last run stopped.
ledger=fuzz/ledger.tsv
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
[ -n "$(git status --porcelain --untracked-files=no -- . ":!$ledger" 2>/dev/null)" ] && commit="$commit+changes"

log_name() { [ "$workers" -eq 1 ] && echo log || echo "log.$1"; }

# One process of target $1, number $2; a line in the ledger when it ends.
run_worker() {
    local t="$1" i="$2" dir="$runs/$1" started status=0
    started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    # (libFuzzer refuses to start on an empty dictionary: a target without
    # one gets none.)
    local dict=()
    [ -s "$dir/all.dict" ] && dict=(-dict="$dir/all.dict")
    build/fuzz/bin/"fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -max_len="$(max_len_for "$t")" "${dict[@]}" -print_final_stats=1 \
        -artifact_prefix="$dir/" "$dir/corpus" >"$dir/$(log_name "$i")" 2>&1 || status=$?
    local executions how
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$(log_name "$i")" | tail -1)
    case "$status" in
        0) how=ok ;;
        72) how=interrupted ;;
        *) how=finding ;;
    esac
    printf '%s\t%s\t%s\t%s\t%s\n' "$started" "$t" "${executions:-0}" "$how" "$commit" >>"$ledger"
    # An interrupted run found nothing: it counts, and so does its corpus.
    [ "$how" != finding ]
}

run_target() {
    local t="$1" dir="$runs/$1" grown="build/fuzz/grown/$1"
    rm -rf "$dir"
    mkdir -p "$dir/corpus"
    cp -r "fuzz/corpus/$t/." "$dir/corpus/" 2>/dev/null || true
    cp -r "$grown/." "$dir/corpus/" 2>/dev/null || true
    : >"$dir/all.dict"
    for d in $(dicts_for "$t"); do cat "fuzz/dict/$d.dict" >>"$dir/all.dict"; done
    local pids=() failed=0
    for i in $(seq "$workers"); do
        run_worker "$t" "$i" &
        pids+=("$!")
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    [ "$failed" -eq 0 ] || return 1
    mkdir -p "${grown%/*}"
    rm -rf "$grown.new"
    cp -r "$dir/corpus" "$grown.new" && rm -rf "$grown" && mv "$grown.new" "$grown" || true
}

report() {
    local t="$1" status="$2" dir="$runs/$1" i log
    for i in $(seq "$workers"); do
        log="$dir/$(log_name "$i")"
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | sed "s/^/  $t /" >&2 || true
    done
    [ "$status" -eq 0 ] && return 0
    echo "fuzz.sh: $t FAILED; its logs are in $dir/, the input:" >&2
    ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2>/dev/null >&2 || true
    # (A target's own report of what went wrong comes just before the crash.)
    local shown=0
    for i in $(seq "$workers"); do
        log="$dir/$(log_name "$i")"
        grep -q -E '^==[0-9]+==|runtime error|^SUMMARY' "$log" || continue
        grep -E -B3 -A30 '^==[0-9]+==|runtime error|^SUMMARY' "$log" | grep -v '^#[0-9]' | head -60 >&2
        shown=1
    done
    [ "$shown" -eq 1 ] || tail -40 "$dir/$(log_name 1)" >&2
    return 1
}

# As many processes at a time as there are cores (a target's workers start
# together).
slots=$(nproc)
[ "$slots" -ge "$workers" ] || slots=$workers
echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, $workers process(es) each, $slots at a time" >&2
declare -A running=()
failed=()
wait_one() {
    local pid status=0
    wait -n -p pid "${!running[@]}" || status=$?
    report "${running[$pid]}" "$status" || failed+=("${running[$pid]}")
    unset "running[$pid]"
}
for t in "${targets[@]}"; do
    while [ $(((${#running[@]} + 1) * workers)) -gt "$slots" ]; do wait_one; done
    run_target "$t" &
    running[$!]="$t"
done
while [ ${#running[@]} -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz.sh: findings in ${failed[*]}" >&2
    exit 1
fi
echo "fuzz.sh: no findings" >&2
