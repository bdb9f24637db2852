#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fleet lines against the test bed of tests/fleet/bed.py (sshd hosts in
# namespaces on 127.0.1.x; needs root), for 5 and 20 hosts, side by side:
#   - plain `ansible PATTERN -m shell` with the same callback plugin, the same
#     vars file (the line and the remote wrapper as data) and the same forks
#     and connect time-out, outside mrn;
#     timed until ansible has exited;
#   - the same run in mrn in tmux at 120x40: from the key that confirms the
#     line until the summary row counts every host (the ratio is of these
#     two), and, besides, from the Enter that submits the line, which adds
#     resolving the pattern (`ansible --list-hosts`) and the confirmation;
# each the median of three runs, and the ratio (target: within 1.1x).
# Usage: bench/app/bench_fleet.sh [path/to/mrn]   (default: build/release/bin/mrn)
set -euo pipefail

cd "$(dirname "$0")/../.."
MRN=$(readlink -f "${1:-build/release/bin/mrn}")
[ -x "$MRN" ] || { echo "no mrn binary at $MRN (build the release preset first)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the test bed needs root" >&2; exit 1; }
command -v ansible >/dev/null || { echo "ansible is not installed (scripts/bootstrap.sh)" >&2; exit 1; }
plugins=$(dirname "$MRN")/../share/mrn/ansible/callback_plugins
[ -f "$plugins/mrn_fleet.py" ] || plugins=$PWD/share/ansible/callback_plugins

work=$(mktemp -d)
# (The bed's test user must reach its home below it.)
chmod 755 "$work"
sock="$work/tmux.sock"
bed="$work/bed"
export HOME="$work/home"
mkdir -p "$HOME/.config/mirrane" "$work/www/api"
# A stand-in framework whose user check passes (as bench_terminal.sh).
printf '{"code": 200, "result": {}}' > "$work/www/api/user"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" > "$work/http.log" 2>&1 &
http_pid=$!
cleanup() {
    kill $http_pid 2>/dev/null || true
    tmux -S "$sock" kill-server 2>/dev/null || true
    python3 tests/fleet/bed.py down "$bed" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/http.log" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the stand-in framework did not start" >&2; exit 1; }
printf '{\n    "backend": "mirrane",\n    "openai": {\n        "base_url": "",\n        "model": "",\n        "api_key": ""\n    },\n    "mirrane": {\n        "base_url": "http://127.0.0.1:%s",\n        "api_key": "",\n        "default_app": ""\n    },\n    "log_level": "ERROR"\n}' "$port" \
    > "$HOME/.config/mirrane/tolvane.json"

said=$(python3 tests/fleet/bed.py up "$bed" --hosts 22 --port $((20000 + $$ % 12000)))
[ "$said" = "ok" ] || { echo "test bed: $said" >&2; exit 1; }
export ANSIBLE_CONFIG=$bed/ansible.cfg

# The vars file mrn writes for the line: the wrapper (from src/fleet/fleet.cpp)
# with the limit and the line, as one !unsafe string.
line="uptime"
python3 - "$line" > "$work/vars.yml" <<'EOF'
import json, re, sys
src = open("src/fleet/fleet.cpp", encoding="utf-8").read()
wrapper = re.search(r'script = R"\((.*?)\)";', src, re.S).group(1)
q = lambda s: "'" + s.replace("'", "'\\''") + "'"
cmd = "/bin/sh -c " + q(wrapper) + " mrn-fleet 300 " + q(sys.argv[1])
print("mrn_cmd: !unsafe " + json.dumps(cmd))
EOF
chmod 600 "$work/vars.yml"

. bench/app/tmux_pane.sh
median() { sort -n | sed -n 2p; }
# Waits until `text` shows below the last line that holds `after`.
wait_below() {  # after, text, limit in seconds
    local limit=$(( $3 * 100 ))
    for ((i = 0; i < limit; i++)); do
        pane | awk -v a="$1" -v t="$2" 'index($0, a) { seen = 1; found = 0; next } seen && index($0, t) { found = 1 } END { exit !found }' && return 0
        sleep 0.01
    done
    echo "timed out waiting for: $2" >&2
    pane >&2
    return 1
}

direct_run() {  # pattern
    ANSIBLE_CALLBACK_PLUGINS=$plugins ANSIBLE_STDOUT_CALLBACK=mrn_fleet ANSIBLE_LOAD_CALLBACK_PLUGINS=1 \
        ANSIBLE_STRATEGY=linear ANSIBLE_NOCOLOR=1 MRN_FLEET_EVENTS_FD=3 \
        setsid ansible -m shell -f 10 -T 10 -e "@$work/vars.yml" \
        -a '{"cmd": "{{ mrn_cmd }}", "strip_empty_ends": false}' -- "$1" 3>"$work/events.jsonl" </dev/null >"$work/direct.log" 2>&1 || { cat "$work/direct.log" >&2; cat "$work/events.jsonl" >&2; return 1; }
}

tmux -S "$sock" -f /dev/null new-session -d -s bench -x 120 -y 40 "exec '$MRN'"
tmux -S "$sock" set -g escape-time 10
wait_for "输入命令或问题..." 20

# One warm-up run each way (ssh connections, Python's caches).
direct_run 'web[0:4]'

for n in 5 20; do
    if [ "$n" -eq 5 ]; then pattern='web[0:4]'; else pattern='web[0:19]'; fi
    direct=()
    for _ in 1 2 3; do
        start=$(now)
        direct_run "$pattern"
        direct+=("$(elapsed "$start" "$(now)")")
        ok=$(grep -c '"event": "result".*"failed": false' "$work/events.jsonl" || true)
        [ "$ok" -eq "$n" ] || { echo "direct run: $ok of $n hosts ok" >&2; exit 1; }
    done
    confirmed=()
    submitted=()
    for run in 1 2 3; do
        # (A comment makes each run's header its own.)
        typed="$line # $n.$run"
        tmux -S "$sock" send-keys -t bench -l "@$pattern $typed"
        sleep 0.3
        start_submit=$(now)
        tmux -S "$sock" send-keys -t bench Enter
        wait_for "台主机上运行 $typed" 30 || { pane >&2; exit 1; }
        start=$(now)
        tmux -S "$sock" send-keys -t bench y
        wait_below "台主机上运行 $typed" "共 $n 台：成功 $n" 120
        end=$(now)
        confirmed+=("$(elapsed "$start" "$end")")
        submitted+=("$(elapsed "$start_submit" "$end")")
        wait_for "输入命令或问题..." 30
    done
    d=$(printf '%s\n' "${direct[@]}" | median)
    c=$(printf '%s\n' "${confirmed[@]}" | median)
    s=$(printf '%s\n' "${submitted[@]}" | median)
    echo "$n hosts: ansible directly ${d} s | in mrn, confirm to last row ${c} s (ratio $(awk -v a="$c" -v b="$d" 'BEGIN { printf "%.2f", a / b }')) | in mrn, Enter to last row ${s} s (with resolving the pattern)"
done
