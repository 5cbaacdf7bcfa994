# binfmt_misc rules for the emulators of scripts/userland, and where they are
# registered: in a binfmt_misc of the command's own user namespace where the
# kernel gives it one (Linux 6.7 and later), else in this system's own, for
# the command alone. Sourced by scripts/userland, which defines fail, and by
# scripts/test for run_holds_emulators.
# shellcheck shell=bash

# Where a command's registrations in this system's binfmt_misc are recorded:
# one lock file for each, held by the command while it runs, so that the
# next command removes what a killed one left. One place for every command
# of the machine, the Debian 13 root's too (it has the cache bound in).
binfmt_records=/var/cache/fennelquarry-dsn-setup/binfmt

# The magic, mask and flags of ARCH's programs (arm64, i386), the magic and
# mask in hex as qemu's own qemu-binfmt-conf.sh has them. The F flag opens
# the emulator when the rule is registered, so it runs inside a userland that
# has no qemu of its own; no C flag, which would run setuid programs with
# their owner's rights through it.
elf_magic() {
    case $1 in
    arm64) echo 7f454c460201010000000000000000000200b700 ffffffffffffff00fffffffffffffffffeffffff PF ;;
    i386) echo 7f454c4601010100000000000000000002000300 fffffffffffefe00fffffffffffffffffeffffff F ;;
    *) fail "no emulation known for $1" ;;
    esac
}

# The name that qemu's own rules give ARCH's emulator (qemu-aarch64 for
# arm64).
qemu_name() {
    case $1 in
    arm64) echo qemu-aarch64 ;;
    i386) echo qemu-i386 ;;
    *) fail "no emulation known for $1" ;;
    esac
}

# The binfmt_misc rule NAME for ARCH's programs run by the emulator
# INTERPRETER.
binfmt_rule() {
    local name=$1 arch=$2 interpreter=$3 magic mask flags
    read -r magic mask flags < <(elf_magic "$arch")
    printf ':%s:M::%s:%s:%s:%s' "$name" "$(sed 's/../\\x&/g' <<<"$magic")" \
        "$(sed 's/../\\x&/g' <<<"$mask")" "$interpreter" "$flags"
}

# The first 20 bytes (in hex) of ARCH's programs, an executable's and a
# position-independent one's: what an entry must run to run them all.
elf_headers() {
    local magic
    read -r magic _ < <(elf_magic "$1")
    echo "${magic:0:32}02${magic:34}" "${magic:0:32}03${magic:34}"
}

# The name of an entry of FOLDER (a binfmt_misc, or a copy of one) that runs
# the programs whose first bytes are each HEADER (in hex), if one does: an
# enabled entry by magic, and none of another command's (fq-*, gone when that
# command ends). A test run's (fqrun-*) is used: it outlasts every command of
# the run.
handler_of() {
    local folder=$1 entry
    shift
    for entry in "$folder"/*; do
        local name=${entry##*/}
        case $name in register | status | fq-*) continue ;; esac
        [ -f "$entry" ] || continue
        local state="" key value offset=0 magic="" mask=""
        while read -r key value; do
            case $key in
            enabled | disabled) state=$key ;;
            offset) offset=$value ;;
            magic) magic=$value ;;
            mask) mask=$value ;;
            esac
        done <"$entry"
        [ "$state" = enabled ] && [ -n "$magic" ] || continue
        [ -n "$mask" ] || mask=$(printf 'f%.0s' $(seq ${#magic}))
        local header runs=yes i
        for header in "$@"; do
            for ((i = 0; i < ${#magic}; i += 2)); do
                local at=$((2 * offset + i))
                if [ $((at + 2)) -gt ${#header} ] ||
                    (((16#${header:at:2} ^ 16#${magic:i:2}) & 16#${mask:i:2})); then
                    runs=no
                    break 2
                fi
            done
        done
        [ "$runs" = no ] || {
            echo "$name"
            return 0
        }
    done
    return 1
}

# Whether a program of a few bytes, given as printf's FORMAT of them, starts
# and ends with status 0 here.
starts() {
    local probe status=0
    probe=$(mktemp) || fail "cannot make a file to try a program with"
    # shellcheck disable=SC2059 # the bytes are the format
    printf "$1" >"$probe" && chmod +x "$probe" && "$probe" 2>/dev/null || status=1
    rm -f "$probe"
    return $status
}

# Whether this kernel runs 32-bit x86 programs itself (amd64 kernels built
# without IA32 emulation, or booted with it off, do not). The program's ABI
# version is 1, which the kernel's ELF loader ignores and no qemu rule
# matches: an emulator registered in this system's binfmt_misc (another
# command's) does not run it for the kernel.
runs_i386() {
    # An ELF header, one loadable segment, and: mov eax, 1; xor ebx, ebx; int 0x80.
    local header='\x7fELF\x01\x01\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    header+='\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
    header+='\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'
    local segment='\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'
    segment+='\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
    starts "$header$segment"'\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80'
}

# Whether this system runs arm64 programs already, through an entry of its
# binfmt_misc that this command may not see (a test run's, held from outside
# its namespaces: scripts/userland hold-emulators). The program's header is
# an ordinary one, which qemu's rule matches.
runs_arm64() {
    # An ELF header, one loadable segment, and: mov x0, 0; mov x8, 93; svc 0.
    local header='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00\x01\x00\x00\x00'
    header+='\x78\x00\x40\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00'
    header+='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00\x38\x00\x01\x00\x00\x00\x00\x00\x00\x00'
    local segment='\x01\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
    segment+='\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00'
    segment+='\x84\x00\x00\x00\x00\x00\x00\x00\x84\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00'
    starts "$header$segment"'\x00\x00\x80\xd2\xa8\x0b\x80\xd2\x01\x00\x00\xd4'
}

# Whether this kernel lets a user namespace mount a binfmt_misc of its own
# (Linux 6.7 and later; Debian 12's 6.1 refuses the mount there).
user_namespace_has_binfmt_misc() {
    unshare --user --map-root-user --mount --propagation private -- \
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null
}

# Whether a test run holds the arm64 emulator in this system's binfmt_misc
# for its commands (scripts/userland hold-emulators): where the kernel gives
# a user namespace none of its own, unless FQ_BINFMT=namespace takes that
# path all the same.
run_holds_emulators() {
    ! user_namespace_has_binfmt_misc && [ "${FQ_BINFMT:-}" != namespace ]
}

# Where the emulators' rules go: "namespace" where a user namespace can
# mount a binfmt_misc of its own, "machine" where it cannot (Debian 12's
# Linux 6.1 refuses the mount there). Tried, not read from the kernel's
# version; FQ_BINFMT=namespace or machine says which.
binfmt_place() {
    case ${FQ_BINFMT:-} in
    namespace | machine)
        echo "$FQ_BINFMT"
        return
        ;;
    "") ;;
    *) fail "FQ_BINFMT is namespace or machine, not $FQ_BINFMT" ;;
    esac
    if user_namespace_has_binfmt_misc; then
        echo namespace
    else
        echo machine
    fi
}

# This system's binfmt_misc, at /proc/sys/fs/binfmt_misc of scripts/userland's
# own mount namespace (it runs in one: private_mounts), mounted there once:
# this system's mounts stay as they were, whether binfmt_misc was mounted,
# an automount point or nothing. The kernel drops the entries of a
# binfmt_misc that is mounted nowhere (Debian 12's 6.1 and 13's 6.12 alike):
# this mount keeps them while the command runs; where the machine has it
# mounted too (systemd's automount), they stay until removed.
machine_binfmt=/proc/sys/fs/binfmt_misc
machine_binfmt_mounted=""
mount_machine_binfmt() {
    [ -z "$machine_binfmt_mounted" ] || return 0
    [ -n "$private_mounts" ] || fail "not in a mount namespace of its own: this system's binfmt_misc is not mounted"
    # Where it is mounted already (the machine's own mount, as systemd makes
    # it, seen in this namespace), the kernel refuses it again at the same
    # place: that mount serves.
    local said
    if ! said=$(mount -t binfmt_misc binfmt_misc "$machine_binfmt" 2>&1) &&
        [ "$(stat -f -c %T "$machine_binfmt")" != binfmt_misc ]; then
        fail "cannot mount this system's binfmt_misc: $said"
    fi
    machine_binfmt_mounted=yes
}

# This command's record (a lock file that it holds while it runs) and the
# names it registered, fq-ID-ARCH for a record fq-ID.lock.
record=""
registered=()

# Removes from this system's binfmt_misc what commands that are gone left
# there: each entry fq-ID-ARCH whose record fq-ID.lock nobody holds (or that
# has none: the cache removed), then those records. Under the records' own
# lock, which a registration holds too, so that none is taken for left while
# it is being made.
sweep_machine_binfmt() {
    mkdir -p "$binfmt_records"
    local mutex entry lock
    exec {mutex}>"$binfmt_records/lock"
    flock "$mutex"
    mount_machine_binfmt
    for entry in "$machine_binfmt"/fq-* "$machine_binfmt"/fqrun-*; do
        [ -f "$entry" ] || continue
        lock=${entry##*/}
        lock=$binfmt_records/${lock%-*}.lock
        if [ ! -f "$lock" ] || flock --nonblock "$lock" true; then
            echo -1 >"$entry" || fail "cannot remove ${entry##*/}, which an earlier command left in this system's binfmt_misc"
        fi
    done
    for lock in "$binfmt_records"/fq-*.lock "$binfmt_records"/fqrun-*.lock; do
        [ -f "$lock" ] || continue
        # shellcheck disable=SC2016 # expanded by that shell
        flock --nonblock "$lock" sh -c 'rm -f "$1"' sweep "$lock" 2>/dev/null || true
    done
    exec {mutex}>&-
}

# Registers the emulators NEEDED (lines of ARCH INTERPRETER) in this
# system's binfmt_misc for this command, each under a name of its own, unless
# an entry of this system's already runs that architecture's programs: that
# one is used as it is. The record is made and held first, under the
# records' lock; what the command leaves running (a wineserver) holds it
# too. Removed by unregister_on_machine, or by the sweep of a command after
# this one is killed. Named fq-ID-ARCH, or with binfmt_prefix in place of fq
# (fqrun, for a test run's: scripts/userland hold-emulators).
register_on_machine() {
    local needed=$1 arch interpreter
    mkdir -p "$binfmt_records"
    local mutex
    exec {mutex}>"$binfmt_records/lock"
    flock "$mutex"
    mount_machine_binfmt
    [ "$(cat "$machine_binfmt/status")" = enabled ] ||
        fail "this system's binfmt_misc is disabled: no program of another architecture runs"
    while read -r arch interpreter; do
        [ -n "$arch" ] || continue
        local headers handler
        read -ra headers < <(elf_headers "$arch")
        if handler=$(handler_of "$machine_binfmt" "${headers[@]}"); then
            echo "userland: $arch programs run through $handler of this system's binfmt_misc" >&2
            continue
        fi
        if [ -z "$record" ]; then
            local fd
            record=$(mktemp --suffix=.lock "$binfmt_records/${binfmt_prefix:-fq}-XXXXXX")
            exec {fd}<"$record"
            flock "$fd"
        fi
        local name
        name=${record##*/}
        name=${name%.lock}-$arch
        registered+=("$name")
        printf '%s' "$(binfmt_rule "$name" "$arch" "$interpreter")" >"$machine_binfmt/register" ||
            fail "cannot register $name ($interpreter) in this system's binfmt_misc"
    done <<<"$needed"
    exec {mutex}>&-
}

# Removes this command's registrations from this system's binfmt_misc, then
# its record.
unregister_on_machine() {
    [ -n "$record" ] || return 0
    local name
    for name in "${registered[@]}"; do
        [ ! -e "$machine_binfmt/$name" ] || echo -1 >"$machine_binfmt/$name" || return 1
    done
    rm -f "$record"
    record=""
    registered=()
}
