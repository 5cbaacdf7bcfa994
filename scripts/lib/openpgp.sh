# shellcheck shell=bash
# OpenPGP signatures for a release, sourced by the release scripts: SHA256SUMS
# signed detached and armored, RPM packages signed with rpmsign, the public key
# beside them; and the two checks that a rebuilt release makes of such files.
#
# The key is imported into a GnuPG home of its own, made for the run and
# removed with its agent afterwards (remove_openpgp_home, also from the
# caller's EXIT trap, which returns only once the agent has ended), so the
# caller's keyrings are neither read nor changed.
# Signing material comes from the environment only:
#   SIGN_OPENPGP_KEY              a file with the secret key, armored or binary
#   SIGN_OPENPGP_PASSPHRASE_FILE  a file with its passphrase on the first line,
#                                 when it has one; GnuPG reads it from there,
#                                 so it shows in no command line
#   SIGN_OPENPGP_PKCS11_MODULE    optional: the PKCS#11 module (a .so file) of
#                                 a token that holds the key's secret, when
#                                 the key file holds only its stub ("divert
#                                 to card"); the agent then reaches the token
#                                 through gnupg-pkcs11-scd, and the token's
#                                 PIN comes from SIGN_OPENPGP_PASSPHRASE_FILE
#                                 as a passphrase would
#
# Failures go through the caller's fail(), which ends the run with one line.

declare -F fail >/dev/null || fail() {
    echo "release: $*" >&2
    exit 1
}

# Set by check_openpgp_material.
openpgp=no
openpgp_home=""
openpgp_fingerprint=""
openpgp_passphrase_file=""

# The checkout's scripts, wherever the caller runs from.
openpgp_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The smart-card daemon that serves a PKCS#11 token's keys to the agent.
install_openpgp_token_tools() {
    "$openpgp_scripts/install-packages" gnupg-pkcs11-scd
}

# gnupg-pkcs11-scd makes its socket's folder in GNUPG_PKCS11_SOCKETDIR (by
# default TMPDIR): in the home, it goes with the home. The agent, started by
# the first of these commands, passes its environment on to the daemon.
openpgp_gpg() {
    GNUPG_PKCS11_SOCKETDIR=$openpgp_home \
        gpg --homedir "$openpgp_home" --batch --no-tty --quiet "$@"
}

# Every signature that the release makes, the trial one included, so that the
# trial fails wherever the real ones would. The passphrase comes from its
# file; without one, a key that has a passphrase fails at once rather than
# waiting for a pinentry.
openpgp_sign() {
    local options=(--pinentry-mode error)
    [ -z "$openpgp_passphrase_file" ] ||
        options=(--pinentry-mode loopback --passphrase-file "$openpgp_passphrase_file")
    openpgp_gpg "${options[@]}" --local-user "$openpgp_fingerprint" \
        --digest-algo SHA256 --yes --detach-sign "$@"
}

# rpm expands macros in --define values: a % in a path must reach it doubled.
openpgp_macro_text() {
    printf '%s' "${1//%/%%}"
}

# Checked before anything is built, so that a wrong passphrase or an unusable
# key costs no build. Sets openpgp=yes when there is a key to sign with.
check_openpgp_material() {
    local key="${SIGN_OPENPGP_KEY:-}" passphrase="${SIGN_OPENPGP_PASSPHRASE_FILE:-}"
    local module="${SIGN_OPENPGP_PKCS11_MODULE:-}"
    if [ -z "$key" ]; then
        [ -z "$passphrase" ] ||
            fail "SIGN_OPENPGP_PASSPHRASE_FILE is set, but SIGN_OPENPGP_KEY is not"
        [ -z "$module" ] ||
            fail "SIGN_OPENPGP_PKCS11_MODULE is set, but SIGN_OPENPGP_KEY is not"
        return 0
    fi
    [ -f "$key" ] && [ -r "$key" ] || fail "the OpenPGP key file $key is missing or unreadable"
    if [ -n "$passphrase" ]; then
        [ -f "$passphrase" ] && [ -r "$passphrase" ] ||
            fail "the passphrase file $passphrase is missing or unreadable"
    fi
    openpgp_passphrase_file=$passphrase
    local scd="" provider=""
    if [ -n "$module" ]; then
        [ -f "$module" ] || fail "the PKCS#11 module $module is missing"
        # The daemon's configuration takes the rest of a line as the path.
        [[ $module != *$'\n'* ]] || fail "the PKCS#11 module's path $module holds a line break"
        install_openpgp_token_tools >&2 || fail "gnupg-pkcs11-scd could not be installed"
        scd=$(command -v gnupg-pkcs11-scd) || fail "gnupg-pkcs11-scd is not installed"
        # The daemon does not run where the release does.
        provider=$(realpath -- "$module")
    fi

    # In the temporary folder, not the checkout: the agent's socket is made in
    # the home, and its path must stay short.
    openpgp_home=$(mktemp -d -t release-gnupg.XXXXXX) || fail "could not make a GnuPG home"
    openpgp_home=$(cd "$openpgp_home" && pwd)
    if [ -n "$module" ]; then
        # The home's agent serves the token's keys through gnupg-pkcs11-scd,
        # which reads its configuration from the same home.
        printf 'scdaemon-program %s\n' "$scd" >"$openpgp_home/gpg-agent.conf"
        printf 'providers token\nprovider-token-library %s\n' "$provider" \
            >"$openpgp_home/gnupg-pkcs11-scd.conf"
    fi
    # A file with no key in it fails here; the listing below says so.
    openpgp_gpg --import "$key" >"$openpgp_home/import.log" 2>&1 || true
    if [ -n "$module" ]; then
        # A stub is of no use until the agent has learnt which token holds
        # its key: asking for the card makes it note each key it finds.
        openpgp_gpg --card-status >"$openpgp_home/card.log" 2>&1 ||
            fail "gnupg-pkcs11-scd could not read a token through the PKCS#11 module $module" \
                "(is it a PKCS#11 module, with its configuration in place?):" \
                "$(grep -v 'WARNING\|Note:' "$openpgp_home/card.log" | tail -n 1)"
    fi
    local listing count primary
    listing=$(openpgp_gpg --with-colons --list-secret-keys 2>/dev/null) || true
    count=$(grep -c '^sec:' <<<"$listing") || true
    if [ "$count" -eq 0 ] && [ -n "$module" ] &&
        openpgp_gpg --list-packets "$key" 2>/dev/null | grep -q 'gnu-divert-to-card'; then
        fail "no token of the PKCS#11 module $module holds the OpenPGP key in $key"
    fi
    [ "$count" -gt 0 ] || fail "the file $key holds no OpenPGP secret key"
    # Which key a release is signed with must never be a guess.
    [ "$count" -eq 1 ] || fail "the file $key holds $count OpenPGP secret keys, not the release key alone"
    primary=$(grep '^sec:' <<<"$listing")
    case $(cut -d: -f2 <<<"$primary") in
        r) fail "the OpenPGP key in $key has been revoked" ;;
        e) fail "the OpenPGP key in $key has expired" ;;
    esac
    # Capital letters: what the key can do with its valid subkeys included.
    [[ $(cut -d: -f12 <<<"$primary") == *S* ]] ||
        fail "the OpenPGP key in $key cannot sign: neither it nor any subkey is a valid signing key"
    openpgp_fingerprint=$(awk -F: '$1 == "fpr" { print $10; exit }' <<<"$listing")

    # A trial signature tells a wrong or missing passphrase from a good one.
    echo "trial" >"$openpgp_home/trial"
    if ! openpgp_sign --status-fd 3 -o "$openpgp_home/trial.sig" "$openpgp_home/trial" \
        3>"$openpgp_home/trial.status" 2>"$openpgp_home/trial.log"; then
        local code
        code=$(awk '$2 == "FAILURE" { print $4; exit }' "$openpgp_home/trial.status")
        # The low 16 bits are GnuPG's error code: 11 bad passphrase, 85 no
        # pinentry, 87 bad PIN.
        case $((${code:-0} & 0xFFFF)) in
            11) fail "wrong passphrase in $passphrase for the OpenPGP key in $key" ;;
            87) fail "wrong PIN in $passphrase for the token that holds the OpenPGP key in $key" ;;
            85)
                [ -z "$module" ] ||
                    fail "the token that holds the OpenPGP key in $key needs its PIN, but SIGN_OPENPGP_PASSPHRASE_FILE is not set"
                fail "the OpenPGP key in $key has a passphrase, but SIGN_OPENPGP_PASSPHRASE_FILE is not set" ;;
        esac
        fail "gpg could not sign with the key in $key: $(head -n 1 "$openpgp_home/trial.log")"
    fi
    # shellcheck disable=SC2034  # read by the caller
    openpgp=yes
}

# The public key alone, armored, for users to check the signatures with.
export_release_key() {
    local file=$1
    openpgp_gpg --armor --export "$openpgp_fingerprint" >"$file" 2>"$openpgp_home/export.log" &&
        [ -s "$file" ] ||
        fail "gpg could not export the public key: $(head -n 1 "$openpgp_home/export.log")"
}

# SHA256SUMS.asc beside SHA256SUMS: a detached, armored signature.
sign_sums() {
    local sums=$1
    openpgp_sign --armor -o "$sums.asc" "$sums" 2>"$openpgp_home/sums.log" ||
        fail "gpg could not sign $(basename "$sums"): $(head -n 1 "$openpgp_home/sums.log")"
}

# Signs an RPM package in place with a SHA-256 signature. Debian's rpm names
# gpg2 as its signer, so gpg is named here, with the private home and the
# passphrase file: the command line that rpmsign gets holds the file's path,
# never the passphrase.
sign_rpm_package() {
    local package=$1 name extra gpg_program
    name=$(basename "$package")
    gpg_program=$(command -v gpg) || fail "gpg is not installed"
    # The same options as openpgp_sign's; rpm splits them at spaces, so the
    # path goes in quoted.
    extra="--batch --no-tty --pinentry-mode error"
    if [ -n "$openpgp_passphrase_file" ]; then
        extra="--batch --no-tty --pinentry-mode loopback --passphrase-file"
        extra+=" %{shescape:$(openpgp_macro_text "$openpgp_passphrase_file")}"
    fi
    rpmsign --addsign \
        --define "__gpg $(openpgp_macro_text "$gpg_program")" \
        --define "_gpg_path $(openpgp_macro_text "$openpgp_home")" \
        --define "_gpg_name $openpgp_fingerprint" \
        --define "_gpg_digest_algo sha256" \
        --define "_gpg_sign_cmd_extra_args $extra" \
        "$package" >"$openpgp_home/rpmsign.log" 2>&1 ||
        fail "rpmsign could not sign $name: $(grep -v 'GPG_TTY' "$openpgp_home/rpmsign.log" | head -n 1)"

    # What users check: rpm -K with the release key imported.
    local db
    db=$(mktemp -d "$openpgp_home/rpmdb.XXXXXX")
    export_release_key "$openpgp_home/release-key.asc"
    rpm --dbpath "$db" --import "$openpgp_home/release-key.asc" >"$openpgp_home/rpmk.log" 2>&1 &&
        rpm --dbpath "$db" -K "$package" >>"$openpgp_home/rpmk.log" 2>&1 ||
        fail "$name does not pass rpm -K with the release key: $(tail -n 1 "$openpgp_home/rpmk.log")"
}

# Every RPM package in a folder.
sign_rpm_packages() {
    local package
    for package in "$1"/*.rpm; do
        [ ! -e "$package" ] || sign_rpm_package "$package"
    done
}

# The fingerprint as gpg --fingerprint shows it, for users to compare.
openpgp_fingerprint_text() {
    if [ ${#openpgp_fingerprint} -eq 40 ]; then
        sed -E 's/.{4}/& /g; s/ $//; s/^((.{4} ){5})/\1 /' <<<"$openpgp_fingerprint"
    else
        echo "$openpgp_fingerprint"
    fi
}

# The process ids of the GnuPG daemons (gpg-agent, its smart-card daemon,
# and dirmngr or keyboxd should one start) that serve the home HOME: each is
# started with "--homedir HOME" in its command line.
gnupg_daemons() {
    local home=$1 real proc args i
    real=$(realpath -m -- "$home")
    for proc in /proc/[0-9]*; do
        # Ended meanwhile, or a zombie (no command line): nothing to wait for.
        mapfile -d '' -t args 2>/dev/null <"$proc/cmdline" || continue
        [[ ${args[0]:-} =~ (^|/)(gpg-agent|scdaemon|gnupg-pkcs11-scd|dirmngr|keyboxd)$ ]] || continue
        for ((i = 1; i < ${#args[@]}; i++)); do
            case ${args[i]} in
            "$home" | "$real" | "--homedir=$home" | "--homedir=$real")
                echo "${proc#/proc/}"
                break ;;
            esac
        done
    done
}

# Stops the daemons of a GnuPG home and returns once they have ended:
# gpgconf --kill asks them to end and returns before they have, and an agent
# still running after the release holds its key (a token's daemon, the
# token's session and PIN). One that is still there
# after 5 s is sent SIGTERM, after 10 s SIGKILL.
stop_gnupg_home() {
    local home=$1 waited=0 daemons=()
    gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true
    while mapfile -t daemons < <(gnupg_daemons "$home") && [ ${#daemons[@]} -gt 0 ]; do
        case $waited in
        50) kill -TERM "${daemons[@]}" 2>/dev/null || true ;;
        100) kill -KILL "${daemons[@]}" 2>/dev/null || true ;;
        150) echo "release: GnuPG's daemons ${daemons[*]} for $home did not end" >&2; return 1 ;;
        esac
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Stops the private home's daemons, waits for them to end, and removes the
# home. Safe to call twice.
remove_openpgp_home() {
    [ -n "$openpgp_home" ] || return 0
    stop_gnupg_home "$openpgp_home" || true
    rm -rf "$openpgp_home"
    openpgp_home=""
}

# Checks a detached signature of SHA256SUMS against a public key file, in a
# GnuPG home of its own: that key and no other. Prints the signing key's
# primary fingerprint and returns 0 when the signature is good; otherwise
# says why on standard error and returns 1.
verify_sums_signature() {
    local key=$1 sums=$2 signature=$3 home status=0
    home=$(mktemp -d -t verify-gnupg.XXXXXX) || return 1
    # gpgv wants a keyring, not an armored key: the key goes through an
    # import and an export.
    if gpg --homedir "$home" --batch --no-tty --quiet --import "$key" >"$home/log" 2>&1 &&
        gpg --homedir "$home" --batch --no-tty --quiet --export -o "$home/keyring.gpg" \
            >>"$home/log" 2>&1 &&
        gpgv --homedir "$home" --keyring "$home/keyring.gpg" --status-fd 3 "$signature" "$sums" \
            3>"$home/status" >>"$home/log" 2>&1; then
        awk '$2 == "VALIDSIG" { print $NF }' "$home/status"
    else
        cat "$home/log" >&2
        status=1
    fi
    stop_gnupg_home "$home" || true
    rm -rf "$home"
    return $status
}

# The digests of an RPM package's main header and payload, which a signature
# leaves alone, once rpm has checked them against the package's bytes.
rpm_signed_content() {
    local db=$1 package=$2 digests
    rpm --dbpath "$db" -K --nosignature "$package" >/dev/null 2>&1 || {
        echo "$package: its digests do not match its content" >&2
        return 1
    }
    digests=$(rpm --dbpath "$db" -qp --nosignature --qf '%{SHA256HEADER} %{PAYLOADDIGEST}\n' \
        "$package" 2>/dev/null)
    # Older packages carry no such digests, and "(none)" must not match "(none)".
    [[ $digests =~ ^[0-9a-f]{64}\ [0-9a-f]{64}$ ]] || {
        echo "$package: no SHA-256 digests of its header and payload" >&2
        return 1
    }
    echo "$digests"
}

# Returns 0 when two RPM packages have the same header and payload, signed or
# not; 1 when they differ or one cannot be checked.
same_rpm_content() {
    local db first second status=1
    db=$(mktemp -d -t verify-rpmdb.XXXXXX) || return 1
    if first=$(rpm_signed_content "$db" "$1") && second=$(rpm_signed_content "$db" "$2") &&
        [ "$first" = "$second" ]; then
        status=0
    fi
    rm -rf "$db"
    return $status
}
