# Helpers of the whole-program benchmarks, sourced by them: the tmux pane
# "bench" on the server socket "$sock", and the clock.

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
pane() { tmux -S "$sock" capture-pane -p -t bench; }
wait_for() {  # text, limit in seconds
    local limit=$(( $2 * 100 ))
    for ((i = 0; i < limit; i++)); do
        pane | grep -qF -- "$1" && return 0
        sleep 0.01
    done
    echo "timed out waiting for: $1" >&2
    return 1
}
