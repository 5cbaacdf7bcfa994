# shellcheck shell=bash
# Where a release goes, for scripts/release, which sources this and defines
# fail, $dist (the folder to release into) and, before publish, $stage (the
# complete new release):
#
#   check_dist       refuses a $dist that holds anything but an earlier release
#   publish          puts $stage in the place of $dist
#   publish_recover  from the caller's EXIT trap: whatever ended the release,
#                    $dist holds the earlier release or the new one
#
# The new release is first moved beside $dist, into a folder of the release's
# own (.NAME.release-XXXXXX, NAME being $dist's), on the same filesystem: a
# copy, when $stage is on another one, and the slow part, done while $dist is
# untouched. The swap is then two renames: $dist into that folder, the new
# release into its place. Only between the two is there no $dist; a signal
# there ends in publish_recover, which renames the earlier release back. Only
# SIGKILL or a power loss at that moment leaves the earlier release in that
# folder, where the next release finds it and says so.

# The release goes into a folder that is new, empty, or holds an earlier
# release and nothing else: that one is replaced whole, so anything else in
# it would be lost with it. An earlier release is its SHA256SUMS, the files
# that it lists with those sums (some may be gone), the subfolders that hold
# them (the repositories), and what a release writes besides, each beginning
# as a release writes it: BUILDINFO, SHA256SUMS.asc and RELEASE-KEY.asc; and
# the apt indexes it kept from the release before (keep_earlier_apt_indexes).
check_dist() {
    check_interrupted_publish
    if [ ! -e "${dist?}" ] && [ ! -L "$dist" ]; then
        # Said now, not after the build: the release moves in as one folder.
        [ -d "$(dirname -- "$dist")" ] ||
            fail "there is no folder $(dirname -- "$dist") to make $dist in; nothing was changed"
        return 0
    fi
    local refuse="nothing was changed: give --dist a new or empty folder, or one that holds only an earlier release"
    [ -d "$dist" ] || fail "$dist is not a folder; $refuse"
    local entries=() listed=() name
    mapfile -d '' -t entries < <(find "$dist/" -mindepth 1 -printf '%P\0' | sort -z)
    [ ${#entries[@]} -gt 0 ] || return 0
    if [ -f "$dist/SHA256SUMS" ] && [ ! -L "$dist/SHA256SUMS" ]; then
        # "SUM  NAME", or "SUM *NAME" for a binary read; NAME a file of the
        # folder or of its subfolders (the repositories), never outside it.
        mapfile -t listed < <(sed -n 's/^[0-9a-f]\{64\} [ *]\([^/].*\)$/\1/p' "$dist/SHA256SUMS" |
            grep -Ev '(^|/)\.{0,2}(/|$)')
        [ "${#listed[@]}" -eq "$(wc -l <"$dist/SHA256SUMS")" ] && [ ${#listed[@]} -gt 0 ] ||
            fail "$dist holds a SHA256SUMS that a release did not write; $refuse"
    fi
    # Looked up in tables: grep -q in a pipe would end it early, and pipefail
    # would take the writer's SIGPIPE for "not listed". The folders are those
    # that hold a listed file; a folder with none in it is not a release's,
    # and what is in it is not looked at.
    local -A is_listed=() folders=()
    for name in "${listed[@]}"; do
        is_listed[$name]=1
        while [[ $name == */* ]]; do
            name=${name%/*}
            folders[$name]=1
        done
    done
    local foreign=()
    for name in "${entries[@]}"; do
        [[ $name != */* ]] || [ -n "${folders[${name%/*}]:-}" ] || continue
        if [ ! -L "$dist/$name" ] && [ -d "$dist/$name" ] && [ -n "${folders[$name]:-}" ]; then
            continue
        fi
        if [ -L "$dist/$name" ] || [ ! -f "$dist/$name" ]; then
            foreign+=("$name")
            continue
        fi
        case $name in
        SHA256SUMS) [ ${#listed[@]} -gt 0 ] || foreign+=("$name") ;;
        BUILDINFO) [ "$(head -n 2 "$dist/$name")" = $'Format: 1.0\nSource: FennelQuarryDsnSetup' ] ||
            foreign+=("$name") ;;
        SHA256SUMS.asc) [ "$(head -n 1 "$dist/$name")" = "-----BEGIN PGP SIGNATURE-----" ] ||
            foreign+=("$name") ;;
        RELEASE-KEY.asc) [ "$(head -n 1 "$dist/$name")" = "-----BEGIN PGP PUBLIC KEY BLOCK-----" ] ||
            foreign+=("$name") ;;
        # An earlier release's apt index, kept by the next one (publish).
        apt/dists/*/by-hash/SHA256/*)
            [ -n "${is_listed[$name]:-}" ] ||
                [ "$(sha256sum <"$dist/$name" | cut -c1-64)" = "${name##*/}" ] || foreign+=("$name") ;;
        *) [ -n "${is_listed[$name]:-}" ] || foreign+=("$name") ;;
        esac
    done
    [ ${#foreign[@]} -eq 0 ] ||
        fail "$dist holds $(printf '%s, ' "${foreign[@]:0:5}" | sed 's/, $//')$([ ${#foreign[@]} -le 5 ] ||
            echo " and $((${#foreign[@]} - 5)) more"), which no release wrote; $refuse"
    # A listed file that is not as the sums say was changed by someone.
    local changed
    changed=$(cd "$dist" && sha256sum --check --ignore-missing --quiet SHA256SUMS 2>/dev/null |
        sed -n 's/: FAILED.*$//p' | head -n 5 | paste -sd, - | sed 's/,/, /g') || true
    [ -z "$changed" ] ||
        fail "$dist holds $changed, changed since its release wrote it; $refuse"
}
# A folder of an interrupted publish beside $dist, holding the earlier
# release (previous) when there is no $dist: said before anything is built,
# so that no release goes on without it.
check_interrupted_publish() {
    local parent base held
    parent=$(dirname -- "$dist") base=$(basename -- "$dist")
    for held in "$parent/.$base.release-"*; do
        [ -d "$held" ] || continue
        if [ -d "$held/previous" ] && [ ! -e "$dist" ] && [ ! -L "$dist" ]; then
            fail "a release was interrupted while it replaced $dist: the earlier release is in" \
                "$held/previous; move it back to $dist, then remove $held; nothing was changed"
        fi
        fail "a release was interrupted while it replaced $dist and left $held;" \
            "$dist is whole: remove $held; nothing was changed"
    done
}

# Set by publish while it works: the folder beside $dist.
publish_hold=""

# For the tests of the swap: with RELEASE_TEST_PAUSE_AT set to a step's name,
# the release says so on standard error and waits for a line on standard
# input there. Unset, it does nothing.
publish_step() {
    [ "${RELEASE_TEST_PAUSE_AT:-}" = "$1" ] || return 0
    echo "release: paused at $1" >&2
    read -r _ || true
}

# apt clients that read the earlier release's InRelease just before the new
# release took its place then ask for that release's indexes, by their sums
# (Acquire-By-Hash): the earlier release's by-hash files, those that its sums
# list, go into the new release too, one release back. Its sums do not list
# them (they are not the new release's); check_dist knows them by their names,
# which are their sums.
keep_earlier_apt_indexes() {
    local new=$1 name
    [ -f "$dist/SHA256SUMS" ] || return 0
    while IFS= read -r name; do
        [ -f "$dist/$name" ] && [ ! -L "$dist/$name" ] && [ ! -e "$new/$name" ] || continue
        [ -d "$new/${name%/*}" ] || continue
        cp -p -- "$dist/$name" "$new/$name" ||
            fail "could not keep the earlier release's $name; nothing was changed"
    done < <(sed -n 's|^[0-9a-f]\{64\} [ *]\(apt/dists/[^/].*/by-hash/SHA256/[0-9a-f]\{64\}\)$|\1|p' \
        "$dist/SHA256SUMS" | grep -v '/\.\.\?/')
}

# The earlier release steps aside only once the new one is complete and
# beside it, and comes back should the new one fail to move in. The folder is
# looked at again first: something may have been put there during the build.
publish() {
    check_dist
    local parent base nothing="nothing was changed"
    parent=$(dirname -- "$dist") base=$(basename -- "$dist")
    publish_hold=$(mktemp -d "$parent/.$base.release-XXXXXX") ||
        fail "could not make a folder in $parent to stage the release in; $nothing"
    mv -T -- "${stage?}" "$publish_hold/new" ||
        fail "could not stage the release in $publish_hold; $nothing"
    keep_earlier_apt_indexes "$publish_hold/new"
    publish_step staged
    if [ -e "$dist" ] || [ -L "$dist" ]; then
        # Renames, never copies: $dist must be on its folder's filesystem.
        [ "$(stat -c %d -- "$dist")" = "$(stat -c %d -- "$publish_hold")" ] ||
            fail "$dist is a mount point: the release cannot take its place by renaming; $nothing"
        mv -T -- "$dist" "$publish_hold/previous" ||
            fail "could not move the earlier release in $dist aside; $nothing"
        publish_step aside
    fi
    # Put back by publish_recover, from the EXIT trap, should this fail.
    mv -T -- "$publish_hold/new" "$dist" || fail "could not move the release into $dist"
    publish_step swapped
    rm -rf -- "$publish_hold"
    publish_hold=""
}

# The earlier release back in $dist when the new one is not there, and the
# folder beside it removed. Returns 1, saying where the earlier release is,
# when it cannot be put back.
publish_recover() {
    [ -n "$publish_hold" ] || return 0
    if [ ! -e "$dist" ] && [ ! -L "$dist" ] && [ -d "$publish_hold/previous" ] &&
        ! mv -T -- "$publish_hold/previous" "$dist"; then
        echo "release: the earlier release is in $publish_hold/previous: move it back to $dist" >&2
        return 1
    fi
    rm -rf -- "$publish_hold"
    publish_hold=""
}
