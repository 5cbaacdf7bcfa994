# The wall time of each step of scripts/test, and of each group of tests as
# ctest reports it, printed as a table when the run ends, passed or not, so
# that a slow step is seen at once. Sourced by scripts/test.
# shellcheck shell=bash

TIMING_STARTED=$SECONDS
TIMINGS=()

# timed NAME COMMAND...: runs COMMAND and notes how long it took.
timed() {
    local name=$1 started=$SECONDS status=0
    shift
    "$@" || status=$?
    TIMINGS+=("$name|$((SECONDS - started))")
    return $status
}

# timed_ctest PRESET [CTEST-ARGUMENT...]: ctest on a preset, its groups' times
# noted from its label summary (seconds of each group's tests; groups run
# side by side, so they add up to more than the step's wall time).
timed_ctest() {
    local preset=$1 log status=0 started=$SECONDS
    shift
    log=$(mktemp)
    ctest --preset "$preset" "$@" 2>&1 | tee "$log" || status=$?
    TIMINGS+=("ctest --preset $preset|$((SECONDS - started))")
    local label seconds
    while read -r label seconds; do
        TIMINGS+=("  $label|$seconds")
    done < <(sed -n '/^Label Time Summary:/,/^$/s/^\([a-z0-9_-]*\) *= *\([0-9.]*\) sec.*/\1 \2/p' "$log")
    rm -f "$log"
    return $status
}

# import_timings PREFIX FILE: the steps and groups of another run, from the
# table that it left in FILE, each name after PREFIX; its total left out.
import_timings() {
    local prefix=$1 file=$2 indent name seconds
    while IFS='|' read -r indent name seconds; do
        [ "$indent$name" = total ] || TIMINGS+=("$indent$prefix$name|$seconds")
    done < <(sed -n 's/^  \( *\)\([^ ].*[^ ]\) \+\([0-9][0-9.]*\)$/\1|\2|\3/p' "$file")
}

print_timings() {
    local entry
    {
        echo
        echo "Timings (seconds of wall time):"
        for entry in "${TIMINGS[@]}"; do
            printf '  %-34s %7s\n' "${entry%|*}" "${entry##*|}"
        done
        printf '  %-34s %7s\n' "total" "$((SECONDS - TIMING_STARTED))"
    } | { mkdir -p build && tee build/timings.txt; }
}
