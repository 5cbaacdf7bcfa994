# shellcheck shell=bash
# The tests without privilege over the machine: in a user namespace of their
# own, where they are root of ids that nothing of this machine's belongs to.
# Sourced by scripts/test.
#
#   as root: the namespace's users and groups 0 to 65535 are root's
#     subordinate range (getsubids root), else 1879048192 to 1879113727
#     (FQ_SUBIDS="FIRST COUNT" sets another); the checkout and the cache are
#     handed to the range's first user for the run and the checkout is given
#     back when it ends.
#   as a user: the user is the namespace's root and their first subordinate
#     range (/etc/subuid, /etc/subgid) its other users; their cache is
#     ${XDG_CACHE_HOME:-~/.cache}/fennelquarry-dsn-setup, seen in the run at
#     /var/cache/fennelquarry-dsn-setup.
#
# In either, the run cannot write to what root owns (/dev, /etc, /root),
# load a module, mount in the machine's namespace or register an emulator
# for the machine.

FQ_SYSTEM_CACHE=/var/cache/fennelquarry-dsn-setup

# Whether this process is in the machine's own user namespace, with every
# id: a run in another (a container's, a run's own) goes on in it.
in_machine_user_namespace() {
    [ "$(awk '{ print $1, $2, $3 }' /proc/self/uid_map)" = "0 0 4294967295" ]
}

# The first id and the count of root's range, as "FIRST COUNT".
root_range() {
    if [ -n "${FQ_SUBIDS:-}" ]; then
        [[ $FQ_SUBIDS =~ ^[1-9][0-9]*\ [1-9][0-9]*$ ]] || {
            echo "test: FQ_SUBIDS is 'FIRST COUNT', not '$FQ_SUBIDS'" >&2
            return 1
        }
        echo "$FQ_SUBIDS"
        return
    fi
    local first count
    read -r _ _ first count < <(getsubids root 2>/dev/null) || true
    if [ -n "${count:-}" ] && [ "$count" -ge 65536 ]; then
        echo "$first 65536"
    else
        echo "1879048192 65536"
    fi
}

# Runs COMMAND in the user namespace, from the checkout at CHECKOUT; its
# status.
#   run_unprivileged CHECKOUT COMMAND [ARG...]
run_unprivileged() {
    local checkout=$1
    shift
    if [ "$(id -u)" -ne 0 ]; then
        local user
        user=$(id -un)
        if ! getsubids "$user" >/dev/null 2>&1 || ! getsubids -g "$user" >/dev/null 2>&1; then
            echo "test: $user has no subordinate user and group ids (getsubids $user, getsubids -g $user):" \
                "give them a range, as 'sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user'" >&2
            return 1
        fi
        local cache=${XDG_CACHE_HOME:-$HOME/.cache}/fennelquarry-dsn-setup
        mkdir -p "$cache"
        # The user's cache seen where a run as root has it, so that every
        # script finds it there: over a tmpfs on /var/cache where the machine
        # has no such folder, with the machine's own folders there bound back
        # (from a descriptor opened before, unresolved: -c).
        # shellcheck disable=SC2016 # expanded in the namespace
        unshare --user --map-root-user --map-auto --mount --propagation private -- /bin/bash -ec '
            cache=$1 system=$2
            shift 2
            if [ ! -d "$system" ]; then
                exec {machine}</var/cache
                mount -t tmpfs -o mode=0755 cache /var/cache
                for entry in /proc/self/fd/"$machine"/*; do
                    [ -d "$entry" ] && mkdir "/var/cache/${entry##*/}" || touch "/var/cache/${entry##*/}"
                    mount -c --rbind "$entry" "/var/cache/${entry##*/}"
                done
                exec {machine}<&-
                mkdir "$system"
            fi
            mount --bind "$cache" "$system"
            exec "$@"' cache "$cache" "$FQ_SYSTEM_CACHE" "$@"
        return
    fi
    local range first count status=0
    range=$(root_range) || return 1
    read -r first count <<<"$range"
    local owner group
    owner=$(stat -c %u "$checkout")
    group=$(stat -c %g "$checkout")
    mkdir -p "$FQ_SYSTEM_CACHE"
    # --from: what the owner has; files of the run's other users stay theirs.
    chown -R --from="$owner" "$first:$first" "$checkout"
    chown -R --from=0 "$first:$first" "$FQ_SYSTEM_CACHE"
    chown "$first:$first" "$FQ_SYSTEM_CACHE"
    # Its standard input is this one's: a command started in the background
    # would read none.
    python3 "$checkout/scripts/lib/user-namespace.py" "$first" "$count" "$@" <&0 &
    local run=$!
    trap 'kill -TERM "$run" 2>/dev/null || true' HUP INT TERM
    while :; do
        wait "$run" && status=0 || status=$?
        kill -0 "$run" 2>/dev/null || break
    done
    trap - HUP INT TERM
    chown -R --from="$first" "$owner:$group" "$checkout"
    return "$status"
}
