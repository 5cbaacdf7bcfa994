# The wall time of each step of scripts/test, and of each group of tests as
# ctest reports it, printed as a table when the run ends, passed or not, so
# that a slow step is seen at once. Sourced by scripts/test.
# shellcheck shell=bash

# The machine's busy and total CPU time so far, in ticks of all its cores
# (the first line of /proc/stat): how busy a step kept the cores is the share
# of the one in the other between its start and its end.
cpu_ticks() {
    local user nice system idle iowait irq softirq steal
    read -r _ user nice system idle iowait irq softirq steal _ </proc/stat
    echo "$((user + nice + system + irq + softirq + steal))" \
        "$((user + nice + system + idle + iowait + irq + softirq + steal))"
}

# busy_since BUSY TOTAL: the share of the cores at work since cpu_ticks gave
# BUSY TOTAL, as a percentage.
busy_since() {
    local busy total
    read -r busy total < <(cpu_ticks)
    [ "$total" -gt "$2" ] || return 0
    echo "$((100 * (busy - $1) / (total - $2)))%"
}

TIMING_STARTED=$SECONDS
# How many builds and tests the run has at a time (scripts/test -j).
TIMING_JOBS=1
TIMING_TICKS=$(cpu_ticks)
TIMINGS=()

# timed NAME COMMAND...: runs COMMAND and notes how long it took, and how
# busy the cores were meanwhile.
timed() {
    local name=$1 started=$SECONDS ticks status=0
    ticks=$(cpu_ticks)
    shift
    "$@" || status=$?
    # shellcheck disable=SC2086  # two numbers
    TIMINGS+=("$name|$((SECONDS - started))|$(busy_since $ticks)")
    return $status
}

# timed_ctest PRESET [CTEST-ARGUMENT...]: ctest on a preset, its groups' times
# noted from its label summary (seconds of each group's tests, each test's
# counted once for each core it takes, PROCESSORS; groups run side by side,
# so they add up to more than the step's wall time).
timed_ctest() {
    local preset=$1 log status=0 started=$SECONDS ticks
    ticks=$(cpu_ticks)
    shift
    log=$(mktemp)
    ctest --preset "$preset" "$@" 2>&1 | tee "$log" || status=$?
    # shellcheck disable=SC2086  # two numbers
    TIMINGS+=("ctest --preset $preset|$((SECONDS - started))|$(busy_since $ticks)")
    local label seconds
    while read -r label seconds; do
        TIMINGS+=("  $label|$seconds|")
    done < <(sed -n '/^Label Time Summary:/,/^$/s/^\([a-z0-9_-]*\) *= *\([0-9.]*\) sec.*/\1 \2/p' "$log")
    rm -f "$log"
    return $status
}

# import_timings PREFIX FILE: the steps and groups of another run, from the
# table that it left in FILE, each name after PREFIX; its total left out.
import_timings() {
    local prefix=$1 file=$2 indent name seconds busy
    while IFS='|' read -r indent name seconds busy; do
        [ "$indent$name" = total ] || TIMINGS+=("$indent$prefix$name|$seconds|$busy")
    done < <(sed -n 's/^  \( *\)\([^ ].*[^ ]\) \+\([0-9][0-9.]*\)\( \+\([0-9]\+%\)\)\?$/\1|\2|\3|\5/p' "$file")
}

print_timings() {
    local entry name seconds busy
    {
        echo
        echo "Timings (seconds of wall time; busy: the share of the machine's cores at work)," \
            "${TIMING_JOBS:-1} jobs at a time on the $(nproc) cores this run may use of $(nproc --all):"
        for entry in "${TIMINGS[@]}"; do
            IFS='|' read -r name seconds busy <<<"$entry"
            printf '  %-34s %7s %5s\n' "$name" "$seconds" "$busy"
        done
        # shellcheck disable=SC2086  # two numbers
        printf '  %-34s %7s %5s\n' "total" "$((SECONDS - TIMING_STARTED))" \
            "$(busy_since $TIMING_TICKS)"
    } | sed 's/ *$//' | { mkdir -p build && tee build/timings.txt; }
}
