# The Debian 13 run of scripts/test: the groups that depend on the system's
# tools, run again in a Debian 13 root made with scripts/userland (so its tar
# is cached like every userland's) with the packages that the tests need, and
# entered in a mount namespace of its own. A copy of the checkout is built
# and tested there, with build trees of its own, so this system's build/
# trees are left as they are. Sourced by scripts/test, after timing.sh.
# shellcheck shell=bash

DEBIAN13_SUITE=trixie
# Groups that already run in userlands of every release they are about
# (wine-x86 in a Debian 13 one), those run under emulation, which the root
# need not set up, the stock kernels' (kernels), which boot their own
# machines whatever the tools around them, the checks of the sources, which do not depend on the
# system, the coverage report's run, a report for reading that this system's
# run makes, and the release scripts' own logic (refusals, signals, the
# publish swap, a token's checks: release, openpgp, pkcs11), which is the same
# on any system: this system's run has them. The root makes the shared release
# with its own tools and checks it (shared_release).
# shellcheck disable=SC2034 # scripts/test's, in the root
DEBIAN13_LEFT_OUT='^(fresh|kernels|repositories|packages_arm64|wine-arm64|wine-x86|lint|docs|coverage|release|openpgp|pkcs11)$'
# And, of the scripts group, the test run's own logic (no root to be made, a
# run killed while it makes one), the same on any system, and the run's hold
# on the machine, which the root is not; install-packages stays, as it
# drives each system's apt.
# shellcheck disable=SC2034 # scripts/test's, in the root
DEBIAN13_TESTS_LEFT_OUT='^(debian13_run|no_privilege)$'
# The root is unpacked afresh for each run; the copy of the checkout, its
# build trees and the tests' outputs stay, in this system's build/ folder, for
# the next run and for whoever reads them.
DEBIAN13_DIR=$PWD/build/debian13
# Named for the root, which is made without recommendations: Debian 13's
# wine64 has no /usr/bin/wine (wine has), and without the desktop settings'
# schemas GTK gives a dialog under Wayland a title bar of its own.
DEBIAN13_EXTRA_PACKAGES=(wine gsettings-desktop-schemas)
DEBIAN13_CACHE=/var/cache/fennelquarry-dsn-setup

# The checkout's tracked files as the working tree has them, in a clone of the
# same commit (the release dates its packages by it) kept between runs, so
# only what changed is built again. Files are copied with their times.
debian13_copy_checkout() {
    local copy=$1
    if [ ! -d "$copy/.git" ]; then
        rm -rf "$copy"
        git clone --quiet --no-hardlinks "$PWD" "$copy" || return 1
    fi
    git -C "$copy" fetch --quiet "$PWD" HEAD && git -C "$copy" reset --quiet FETCH_HEAD || return 1
    local tracked
    tracked=$(mktemp)
    git ls-files -z | while IFS= read -r -d '' file; do
        if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done | sort -z >"$tracked"
    tar --null --no-recursion -T "$tracked" -cf - | tar -C "$copy" -xf - || {
        rm -f "$tracked"
        return 1
    }
    # Those deleted here since.
    git -C "$copy" ls-files -z | sort -z | comm -z -23 - "$tracked" |
        (cd "$copy" && xargs -0 -r rm -f --)
    rm -f "$tracked"
    # Files added but not yet committed are released too.
    git -C "$copy" add --all
}

# The root, made with scripts/userland, into DEBIAN13_DIR/root.
debian13_make_root() {
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    local packages
    packages=$(scripts/windows-arm64-toolchain --packages "$DEBIAN13_SUITE") || return 1
    mkdir -p "$DEBIAN13_DIR" "$DEBIAN13_CACHE"
    # Nothing is mounted in a root outside the namespace of a run in it.
    "${sudo[@]}" rm -rf "$DEBIAN13_DIR/root"
    # shellcheck disable=SC2086 # one package a line
    "${sudo[@]}" scripts/userland create "$DEBIAN13_SUITE" "$DEBIAN13_DIR/root" \
        "${TEST_PACKAGES[@]}" "${DEBIAN13_EXTRA_PACKAGES[@]}" $packages
}

# Starts making the root in the background: it waits mostly on the archive
# and the disk, while this system's groups keep the processors busy.
# test_on_debian13 waits for it, from this shell or a subshell of it (the
# Debian 13 run beside this system's tests): the maker holds a lock until it
# has written its status. Its output is in DEBIAN13_DIR/root-made.log.
debian13_root_started=""
start_debian13_root() {
    mkdir -p "$DEBIAN13_DIR"
    rm -f "$DEBIAN13_DIR/root-made.status" "$DEBIAN13_DIR/root-made.seconds"
    local lock
    exec {lock}>"$DEBIAN13_DIR/root-made.lock"
    flock "$lock"
    (
        started=$SECONDS
        status=0
        debian13_make_root {lock}>&- || status=$?
        echo "$((SECONDS - started))" >"$DEBIAN13_DIR/root-made.seconds"
        echo "$status" >"$DEBIAN13_DIR/root-made.status"
        exit $status
    ) >"$DEBIAN13_DIR/root-made.log" 2>&1 &
    exec {lock}>&-
    debian13_root_started=yes
}

# Waits for the root that start_debian13_root is making: its status.
wait_for_debian13_root() {
    flock "$DEBIAN13_DIR/root-made.lock" true &&
        return "$(cat "$DEBIAN13_DIR/root-made.status" 2>/dev/null || echo 1)"
}

# Runs the Debian 13 part, JOBS builds and tests at a time (default: every
# core), its steps and groups noted in the timing table with "trixie: "
# before their names. Fails, saying so in a line, where the root cannot be
# made.
#   test_on_debian13 [JOBS]
test_on_debian13() {
    local jobs=${1:-$(nproc)} started=$SECONDS status=0 made=0
    local root=$DEBIAN13_DIR/root copy=$DEBIAN13_DIR/source
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    if [ -n "$debian13_root_started" ]; then
        timed "$DEBIAN13_SUITE: root waited for" wait_for_debian13_root || made=$?
        cat "$DEBIAN13_DIR/root-made.log" >&2
        TIMINGS+=("$DEBIAN13_SUITE: root made (background)|$(cat "$DEBIAN13_DIR/root-made.seconds" 2>/dev/null || echo 0)")
    else
        timed "$DEBIAN13_SUITE: root made" debian13_make_root || made=$?
    fi
    if [ "$made" -ne 0 ]; then
        echo "test: no Debian 13 ($DEBIAN13_SUITE) root could be made with scripts/userland: the Debian 13 run cannot take place" >&2
        return 1
    fi
    timed "$DEBIAN13_SUITE: checkout copied" debian13_copy_checkout "$copy" || {
        echo "test: the checkout could not be copied to $copy" >&2
        return 1
    }

    # The caches of userland tars and of the ARM64 toolchain are this
    # system's: what the root makes, the next run finds.
    local binds=(--bind "$DEBIAN13_CACHE" --bind "$copy") settings=() name value
    for name in USERLAND_CACHE TOOLCHAIN_CACHE; do
        [ -n "${!name+set}" ] || continue
        value=${!name}
        settings+=("$name=$value")
        if [ -n "$value" ]; then
            mkdir -p "$value"
            binds+=(--bind "$value")
        fi
    done
    rm -f "$copy/build/timings.txt"
    "${sudo[@]}" scripts/userland run "${binds[@]}" "$root" /usr/bin/env "${settings[@]}" \
        "$copy/scripts/test" -j "$jobs" --in-debian13-root || status=$?
    [ ! -f "$copy/build/timings.txt" ] || import_timings "$DEBIAN13_SUITE: " "$copy/build/timings.txt"
    # The root's tests have ended, and with them every mount in it.
    timed "$DEBIAN13_SUITE: root removed" "${sudo[@]}" rm -rf "$root" || status=$?
    TIMINGS+=("$DEBIAN13_SUITE: total|$((SECONDS - started))")
    return $status
}
