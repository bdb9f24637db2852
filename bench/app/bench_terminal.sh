#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-program figures of the terminal, measured in tmux at 120x40:
#   - `seq 1 1000000` typed into mrn until its success line shows, against the
#     same command printed directly in the same tmux;
#   - time from pressing ctrl+c during that flood until "[已中断]" shows;
#   - start to first painted frame with a configured backend that is down;
#     the rest runs against a stand-in framework (a static file server whose
#     /api/user answers code 200), so that no settings screen gets in the way;
#   - resident memory at idle and after the flood.
# Usage: bench/app/bench_terminal.sh [path/to/mrn]   (default: build/release/bin/mrn)
set -euo pipefail

cd "$(dirname "$0")/../.."
MRN=$(readlink -f "${1:-build/release/bin/mrn}")
[ -x "$MRN" ] || { echo "no mrn binary at $MRN (build the release preset first)" >&2; exit 1; }

work=$(mktemp -d)
sock="$work/tmux.sock"
export HOME="$work/home"
mkdir -p "$HOME/.config/mirrane" "$work/www/api"
config() {  # framework address
    printf '{\n    "backend": "mirrane",\n    "openai": {\n        "base_url": "",\n        "model": "",\n        "api_key": ""\n    },\n    "mirrane": {\n        "base_url": "%s",\n        "api_key": "",\n        "default_app": ""\n    },\n    "log_level": "ERROR"\n}' "$1" \
        > "$HOME/.config/mirrane/tolvane.json"
}
# A stand-in framework whose user check passes: a static file server.
printf '{"code": 200, "result": {}}' > "$work/www/api/user"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" > "$work/http.log" 2>&1 &
http_pid=$!
trap 'kill $http_pid 2>/dev/null || true; tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/http.log" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the stand-in framework did not start" >&2; exit 1; }

. bench/app/tmux_pane.sh
rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }

tmux -S "$sock" -f /dev/null new-session -d -s bench -x 120 -y 40 "bash --norc --noprofile"
tmux -S "$sock" set -g escape-time 10

# The same command printed directly in the same tmux.
start=$(now)
tmux -S "$sock" send-keys -t bench "seq 1 1000000; echo DIRECT-DONE" Enter
wait_for "DIRECT-DONE" 120
direct=$(elapsed "$start" "$(now)")
tmux -S "$sock" send-keys -t bench "clear" Enter

# Start to first frame with a framework address where nothing listens.
config "http://127.0.0.1:9"
start=$(now)
tmux -S "$sock" send-keys -t bench "'$MRN'; clear" Enter
wait_for "Mirrane" 10
first_frame=$(elapsed "$start" "$(now)")
pkill -f "^$MRN" || true
sleep 0.5

# The rest with a framework that answers the start-up check.
config "http://127.0.0.1:$port"
tmux -S "$sock" send-keys -t bench "exec '$MRN'" Enter
wait_for "输入命令或问题..." 10
sleep 2
pid=$(pgrep -n -f "^$MRN" || true)
idle_rss=$( [ -n "$pid" ] && rss_kib "$pid" || echo "?")

start=$(now)
tmux -S "$sock" send-keys -t bench "seq 1 1000000" Enter
wait_for "[命令完成] 退出码: 0" 600
in_mrn=$(elapsed "$start" "$(now)")
after_rss=$( [ -n "$pid" ] && rss_kib "$pid" || echo "?")

# Interrupt while output floods in.
tmux -S "$sock" send-keys -t bench "seq 1 100000000" Enter
sleep 1
start=$(now)
tmux -S "$sock" send-keys -t bench C-c
wait_for "[已中断]" 30
interrupt=$(elapsed "$start" "$(now)")

echo "seq 1 1000000 printed directly in tmux: ${direct} s"
echo "seq 1 1000000 in mrn until the success line: ${in_mrn} s (ratio $(awk -v a="$in_mrn" -v b="$direct" 'BEGIN { printf "%.2f", a / b }'))"
echo "ctrl+c during a flood until [已中断] shows: ${interrupt} s (includes tmux polling, 10 ms steps)"
echo "start to first frame, framework down (via tmux, includes starting the process): ${first_frame} s"
echo "resident memory: idle ${idle_rss} KiB, after 1,000,000 lines ${after_rss} KiB"
