# Sourced by the scripts/bench-* shell scripts. Everything a script times
# runs on the same CPUs (ours and the peer alike), and every timed process is
# reported at the end with its processor time (user + system of the process
# and its children, from /usr/bin/time), wall time and peak resident memory,
# beside the load average at the start and at the end: on a shared machine
# the processor time is the figure to compare.
#
#   BENCH_CPUS   the CPUs every timed process is pinned to, a `taskset -c`
#                list (default 0-3; a script that measures more threads than
#                that sets bench_cpus_default before sourcing this file)
#
#   bench_begin TEXT        prints what is measured (grid, size), the CPUs
#                           and the load average
#   pinned LABEL CMD...     runs CMD pinned, keeps its figures under LABEL;
#                           its exit status is CMD's
#   bench_end               prints the timed processes and the load average

bench_cpus=${BENCH_CPUS:-${bench_cpus_default:-0-3}}
bench_log=$(mktemp)
bench_one=$(mktemp)

bench_load() {
    cut -d' ' -f1-3 /proc/loadavg
}

bench_begin() {
    echo "measures: $1"
    echo "every timed process pinned with taskset -c $bench_cpus; load average (1, 5, 15 min) at the start: $(bench_load)"
}

pinned() {
    bench_label=$1
    shift
    if /usr/bin/time -o "$bench_one" -f "%e %U %S %M" taskset -c "$bench_cpus" "$@"; then
        bench_status=0
    else
        bench_status=$?
    fi
    # time writes a line of its own before the figures when the command fails.
    tail -n 1 "$bench_one" | while read -r wall user sys rss; do
        printf '%s|%s|%s|%s|%s\n' "$bench_label" "$wall" "$user" "$sys" "$rss" >> "$bench_log"
    done
    return "$bench_status"
}

bench_end() {
    echo
    echo "| process (taskset -c $bench_cpus) | processor s (user + system) | wall s | peak RSS MiB |"
    echo "|---|---|---|---|"
    while IFS='|' read -r label wall user sys rss; do
        awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" \
            'BEGIN { printf "| %s | %.2f (%.2f + %.2f) | %.2f | %.0f |\n", l, u + s, u, s, w, r / 1024 }'
    done < "$bench_log"
    echo "load average (1, 5, 15 min) at the end: $(bench_load)"
    rm -f "$bench_log" "$bench_one"
}
