# Authenticode signing for scripts/release, which sources this after making
# $work and defines fail and DESCRIPTION. The signing material comes from
# the environment (SIGN_PKCS12, SIGN_PASSWORD_FILE, SIGN_TIMESTAMP_URL) and
# is checked before anything is built.
# shellcheck shell=bash

# The password is the first line of its file, ending in LF, CRLF (a file
# written on Windows) or nothing; nothing may follow it. openssl reads the
# first line with any CR, osslsigncode the whole file less its final CRs and
# LFs: both are given the password alone, so that they read the same and the
# check's verdict is the signing's. It is kept in this shell alone (not
# exported) and reaches each tool through a pipe (password_pipe), never a
# file of the release's: nothing of it is left on disk after a kill or a
# power loss.
signing_password=""
read_password() {
    local file=$1 text
    text=$(cat -- "$file" && echo .) || fail "the password file $file cannot be read"
    text=${text%.}
    text=${text%$'\n'}
    text=${text%$'\r'}
    [ -n "$text" ] || fail "the password file $file holds no password on its first line"
    [[ $text != *$'\n'* ]] ||
        fail "the password file $file holds more than one line: put the password alone on its first line"
    [[ $text != *$'\r'* ]] ||
        fail "the password file $file holds a carriage return inside the password"
    signing_password=$text
}

# The password on descriptor 3, from a pipe that printf (a builtin: no command
# line) fills; the tools read it as /dev/fd/3 or fd:3.
with_password() {
    "$@" 3< <(printf '%s' "$signing_password")
}

# Checked before anything is built, so that a wrong password or the wrong
# certificate costs no build. Sets signing=yes when there is material to sign.
signing=no
check_signing_material() {
    local p12="${SIGN_PKCS12:-}" password="${SIGN_PASSWORD_FILE:-}"
    if [ -z "$p12" ] && [ -z "$password" ]; then
        [ -z "${SIGN_TIMESTAMP_URL:-}" ] ||
            fail "SIGN_TIMESTAMP_URL is set, but SIGN_PKCS12 and SIGN_PASSWORD_FILE are not"
        return 0
    fi
    [ -n "$p12" ] || fail "SIGN_PASSWORD_FILE is set, but SIGN_PKCS12 is not"
    [ -n "$password" ] || fail "SIGN_PKCS12 is set, but SIGN_PASSWORD_FILE is not"
    [ -f "$p12" ] || fail "the PKCS#12 file $p12 is missing"
    [ -f "$password" ] || fail "the password file $password is missing"
    read_password "$password"

    # -legacy: files exported with the older ciphers must open here, as they
    # do in osslsigncode.
    if ! with_password openssl pkcs12 -legacy -in "$p12" -passin fd:3 -nokeys -clcerts \
        -out "$work/signer.pem" 2>"${work?}/pkcs12.log"; then
        grep -q 'Mac verify error' "$work/pkcs12.log" &&
            fail "wrong password for $p12 in $password"
        fail "the PKCS#12 file $p12 is damaged or not a PKCS#12 file"
    fi
    grep -q 'BEGIN CERTIFICATE' "$work/signer.pem" ||
        fail "the PKCS#12 file $p12 holds no certificate for its key"
    # osslsigncode signs with any certificate, but Windows trusts a signature
    # on a program only from a certificate made for code signing, and valid
    # when it signed: one that has expired or is not valid yet gives
    # signatures that Windows rejects, time-stamped or not.
    local start end validity usage
    if ! start=$(openssl x509 -in "$work/signer.pem" -noout -startdate 2>/dev/null) ||
        ! end=$(openssl x509 -in "$work/signer.pem" -noout -enddate 2>/dev/null) ||
        ! start=$(date -u -d "${start#notBefore=}" '+%Y-%m-%d %H:%M:%S UTC') ||
        ! end=$(date -u -d "${end#notAfter=}" '+%Y-%m-%d %H:%M:%S UTC'); then
        fail "cannot read the dates of the certificate in $p12"
    fi
    validity="valid from $start to $end"
    [ "$(date -u -d "$start" +%s)" -le "$(date -u +%s)" ] ||
        fail "the certificate in $p12 is not valid yet: it is $validity"
    openssl x509 -in "$work/signer.pem" -noout -checkend 0 >/dev/null 2>&1 ||
        fail "the certificate in $p12 has expired: it was $validity"
    usage=$(openssl x509 -in "$work/signer.pem" -noout -ext extendedKeyUsage 2>/dev/null) || true
    [[ $usage == *"Code Signing"* ]] ||
        fail "the certificate in $p12 is not for code signing (no codeSigning extended key usage; $validity)"
    # shellcheck disable=SC2034  # read by the caller
    signing=yes
}

# Signs a file and puts its detached signature beside it as FILE.sig; what
# names the file in messages.
sign_file() {
    local unsigned=$1 signed=$2 what=$3
    local timestamp=()
    [ -z "${SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$SIGN_TIMESTAMP_URL")
    if ! with_password osslsigncode sign -pkcs12 "$SIGN_PKCS12" -readpass /dev/fd/3 \
        -h sha256 -n "$DESCRIPTION" "${timestamp[@]}" \
        -in "$unsigned" -out "$signed" >"$work/sign.log" 2>&1; then
        grep -q 'timestamping failed' "$work/sign.log" &&
            fail "no timestamp from $SIGN_TIMESTAMP_URL: the time-stamping authority is unreachable or refused"
        fail "osslsigncode could not sign $what: $(grep -v '^Connecting' "$work/sign.log" | head -n 1)"
    fi
    osslsigncode extract-signature -in "$signed" -out "$signed.sig" >"$work/extract.log" 2>&1 ||
        fail "osslsigncode could not extract the signature of $what: $(head -n 1 "$work/extract.log")"
}

# Adds a detached signature to an unsigned file. osslsigncode also checks
# the result against the system's authorities and fails for one it does not
# trust, or for a signature made for other bytes, but writes the file all
# the same: whether it is the released file is for the caller to compare.
attach_signature() {
    local unsigned=$1 signature=$2 signed=$3
    rm -f "$signed"
    osslsigncode attach-signature -sigin "$signature" -in "$unsigned" -out "$signed" \
        >"$work/attach.log" 2>&1 || true
    [ -s "$signed" ] ||
        fail "osslsigncode could not attach $signature: $(grep -v '^$' "$work/attach.log" | head -n 1)"
}

# As sign_file would have, from a detached signature: the signed file and
# its signature, extracted again.
attach_detached_signature() {
    local unsigned=$1 signature=$2 signed=$3
    attach_signature "$unsigned" "$signature" "$signed"
    osslsigncode extract-signature -in "$signed" -out "$signed.sig" >"$work/extract.log" 2>&1 ||
        fail "osslsigncode could not extract the signature attached from $signature"
}

# A Windows program of the release into $stage/NAME: signed, with its
# detached signature beside it, when there is signing material; with the
# detached signature from --signatures attached, when one is given; else as
# built. What names it in messages.
release_signed_program() {
    local unsigned=$1 name=$2 what=$3 signed="${stage?}/$2"
    if [ "$signing" = yes ]; then
        sign_file "$unsigned" "$signed" "$what"
        # What users check: the signature added to a rebuilt program gives
        # this file, and so taking it away must give the unsigned one back.
        osslsigncode remove-signature -in "$signed" -out "$work/removed-$name" \
            >"$work/remove.log" 2>&1 && cmp -s "$work/removed-$name" "$unsigned" ||
            fail "removing the signature does not give $what back unsigned"
    elif [ -n "${signatures:-}" ] && [ -f "$signatures/$name.sig" ]; then
        attach_detached_signature "$unsigned" "$signatures/$name.sig" "$signed"
    else
        cp "$unsigned" "$signed"
    fi
}

# The same for a Windows Installer package, whose unsigned bytes do not come
# back when its signature is taken off: the signature added to the unsigned
# package must give the signed one.
release_signed_package() {
    local unsigned=$1 name=$2 what=$3 signed="$stage/$2"
    if [ "$signing" = yes ]; then
        sign_file "$unsigned" "$signed" "$what"
        attach_signature "$unsigned" "$signed.sig" "$work/attached-$name"
        cmp -s "$work/attached-$name" "$signed" ||
            fail "the signature of $what added to the unsigned package does not give the signed one"
    elif [ -n "${signatures:-}" ] && [ -f "$signatures/$name.sig" ]; then
        attach_detached_signature "$unsigned" "$signatures/$name.sig" "$signed"
    else
        cp "$unsigned" "$signed"
    fi
}
