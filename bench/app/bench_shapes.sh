#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-program cost of streaming answers of each shape, measured in tmux at
# 120x40: a stand-in OpenAI-compatible service sends each benchmark answer
# (bench/fixtures: the mixed answer and the one-shape answers) in 25-byte
# pieces as fast as mrn reads them; the figure is mrn's CPU time (user +
# system) from pressing Enter until the answer's last line shows, the mean
# of REPEAT runs of each answer (5 unless set: the kernel counts CPU time in
# ticks of 10 ms, about a fifth of one run), and its ratio to the mixed
# answer's. Where perf can count mrn's task clock (software, to the
# microsecond), the same spans are counted so too, in the last columns.
# Usage: [REPEAT=N] bench/app/bench_shapes.sh [path/to/mrn]   (default: build/release/bin/mrn)
set -euo pipefail

cd "$(dirname "$0")/../.."
MRN=$(readlink -f "${1:-build/release/bin/mrn}")
[ -x "$MRN" ] || { echo "no mrn binary at $MRN (build the release preset first)" >&2; exit 1; }
FIXTURES=$(readlink -f bench/fixtures)
REPEAT=${REPEAT:-5}
[[ "$REPEAT" =~ ^[1-9][0-9]*$ ]] || { echo "REPEAT must be a count from 1 up" >&2; exit 2; }
SHAPES="answer-100k shape-code shape-table shape-paragraph shape-list shape-table-strong shape-zh-paragraph shape-zh-list
    shape-zh-table shape-mixed-prose shape-mixed-indent-list shape-quote"

work=$(mktemp -d)
sock="$work/tmux.sock"
export HOME="$work/home"
mkdir -p "$HOME/.config/mirrane"

# The stand-in service: the last word of the question names the fixture.
cat > "$work/serve.py" <<'EOF'
import json, os, sys, http.server
FIXTURES = sys.argv[1]

def pieces(text, size=25):
    data = text.encode()
    at = 0
    while at < len(data):
        end = min(at + size, len(data))
        while end < len(data) and (data[end] & 0xC0) == 0x80:
            end -= 1
        yield data[at:end].decode()
        at = end

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def reply(self, body, kind="application/json"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.reply(json.dumps({"data": [{"id": "bench"}]}).encode())
    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        request = json.loads(self.rfile.read(length) or b"{}")
        if not request.get("stream"):
            message = {"role": "assistant", "content": "ok"}
            self.reply(json.dumps({"choices": [{"index": 0, "message": message, "finish_reason": "stop"}]}).encode())
            return
        question = request["messages"][-1]["content"]
        name = os.path.basename(question.split()[-1])
        with open(os.path.join(FIXTURES, name + ".md"), encoding="utf-8") as f:
            text = f.read()
        events = []
        for piece in pieces(text):
            delta = {"choices": [{"index": 0, "delta": {"content": piece}}]}
            events.append("data: " + json.dumps(delta, ensure_ascii=False) + "\n\n")
        events.append("data: [DONE]\n\n")
        self.reply("".join(events).encode(), "text/event-stream")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF
python3 -u "$work/serve.py" "$FIXTURES" > "$work/port" 2> "$work/serve.log" &
serve_pid=$!
trap 'kill $serve_pid 2>/dev/null || true; tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
    port=$(head -n 1 "$work/port")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the stand-in service did not start" >&2; exit 1; }
printf '{\n    "backend": "openai",\n    "openai": {\n        "base_url": "http://127.0.0.1:%s/v1",\n        "model": "bench",\n        "api_key": ""\n    },\n    "mirrane": {\n        "base_url": "",\n        "api_key": "",\n        "default_app": ""\n    },\n    "log_level": "ERROR"\n}' "$port" \
    > "$HOME/.config/mirrane/tolvane.json"

. bench/app/tmux_pane.sh
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

tmux -S "$sock" -f /dev/null new-session -d -s bench -x 120 -y 40 "exec '$MRN'"
tmux -S "$sock" set -g escape-time 10
wait_for "输入命令或问题..." 20
sleep 2
pid=$(pgrep -n -f "^$MRN")
hz=$(getconf CLK_TCK)

# perf's task clock, where perf may count mrn's (the kernel's
# perf_event_paranoid allows it for one's own processes).
perf=""
if command -v perf >/dev/null && perf stat -e task-clock -x, -o /dev/null -- true 2>/dev/null; then perf=yes; fi

printf '%-24s %12s %12s %8s' "answer" "CPU (s)" "wall (s)" "vs mixed"
[ -n "$perf" ] && printf ' %14s %8s' "task-clock (ms)" "vs mixed"
printf '\n'
mixed=""
mixed_ms=""
for shape in $SHAPES; do
    ticks=0
    walls=0
    task_ms=0
    for ((run = 0; run < REPEAT; run++)); do
        tmux -S "$sock" send-keys -t bench C-r
        sleep 0.5
        before=$(cpu_ticks "$pid")
        if [ -n "$perf" ]; then
            perf stat -e task-clock -x, -o "$work/task-clock" -p "$pid" 2>/dev/null &
            perf_pid=$!
            sleep 0.2
        fi
        start=$(now)
        tmux -S "$sock" send-keys -t bench "显示答案 $shape" Enter
        wait_for "END-OF-ANSWER-7f3a" 600
        walls=$(awk -v w="$walls" -v e="$(elapsed "$start" "$(now)")" 'BEGIN { print w + e }')
        ticks=$(( ticks + $(cpu_ticks "$pid") - before ))
        if [ -n "$perf" ]; then
            kill -INT "$perf_pid" 2>/dev/null || true
            wait "$perf_pid" 2>/dev/null || true
            ms=$(awk -F, '/task-clock/ { print $1 }' "$work/task-clock")
            task_ms=$(awk -v t="$task_ms" -v m="${ms:-0}" 'BEGIN { print t + m }')
        fi
        sleep 1
    done
    cpu=$(awk -v t="$ticks" -v n="$REPEAT" -v hz="$hz" 'BEGIN { printf "%.3f", t / n / hz }')
    wall=$(awk -v w="$walls" -v n="$REPEAT" 'BEGIN { printf "%.3f", w / n }')
    [ -z "$mixed" ] && mixed=$cpu
    ratio=$(awk -v a="$cpu" -v m="$mixed" 'BEGIN { printf "%.2fx", (m > 0 ? a / m : 0) }')
    printf '%-24s %12s %12s %8s' "$shape" "$cpu" "$wall" "$ratio"
    if [ -n "$perf" ]; then
        task=$(awk -v t="$task_ms" -v n="$REPEAT" 'BEGIN { printf "%.1f", t / n }')
        [ -z "$mixed_ms" ] && mixed_ms=$task
        printf ' %14s %8s' "$task" "$(awk -v a="$task" -v m="$mixed_ms" 'BEGIN { printf "%.2fx", (m > 0 ? a / m : 0) }')"
    fi
    printf '\n'
done
