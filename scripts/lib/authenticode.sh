# Authenticode signing for scripts/release, which sources this after making
# $work and defines fail and DESCRIPTION. The signing material comes from
# the environment and is checked before anything is built: a PKCS#12 file
# (SIGN_PKCS12, SIGN_PASSWORD_FILE) or a key in a PKCS#11 token (a USB token,
# a network or cloud HSM: SIGN_PKCS11_MODULE, SIGN_PKCS11_KEY,
# SIGN_PKCS11_CERT, SIGN_PKCS11_CHAIN, SIGN_PKCS11_PIN_FILE), and
# SIGN_TIMESTAMP_URL for either.
# shellcheck shell=bash

# The password is the first line of its file, ending in LF, CRLF (a file
# written on Windows) or nothing; nothing may follow it. openssl reads the
# first line with any CR, osslsigncode the whole file less its final CRs and
# LFs: both are given the password alone, so that they read the same and the
# check's verdict is the signing's. It is kept in this shell alone (not
# exported) and reaches each tool through a pipe (password_pipe), never a
# file of the release's: nothing of it is left on disk after a kill or a
# power loss.
# A token's PIN is read the same way (what: PIN).
signing_password=""
read_password() {
    local file=$1 what=${2:-password} text
    text=$(cat -- "$file" && echo .) || fail "the $what file $file cannot be read"
    text=${text%.}
    text=${text%$'\n'}
    text=${text%$'\r'}
    [ -n "$text" ] || fail "the $what file $file holds no $what on its first line"
    [[ $text != *$'\n'* ]] ||
        fail "the $what file $file holds more than one line: put the $what alone on its first line"
    [[ $text != *$'\r'* ]] ||
        fail "the $what file $file holds a carriage return inside the $what"
    signing_password=$text
}

# The password on descriptor 3, from a pipe that printf (a builtin: no command
# line) fills; the tools read it as /dev/fd/3 or fd:3.
with_password() {
    "$@" 3< <(printf '%s' "$signing_password")
}

# Checked before anything is built, so that a wrong password or the wrong
# certificate costs no build. Sets signing=yes when there is material to sign,
# and signing_from to pkcs12 or pkcs11.
signing=no
signing_from=""
check_signing_material() {
    local p12="${SIGN_PKCS12:-}" password="${SIGN_PASSWORD_FILE:-}"
    if [ -n "${SIGN_PKCS11_MODULE:-}${SIGN_PKCS11_KEY:-}${SIGN_PKCS11_CERT:-}${SIGN_PKCS11_CHAIN:-}${SIGN_PKCS11_PIN_FILE:-}" ]; then
        [ -z "$p12$password" ] ||
            fail "both a PKCS#12 file (SIGN_PKCS12, SIGN_PASSWORD_FILE) and a PKCS#11 token (SIGN_PKCS11_*) are given: give one"
        check_pkcs11_material
        return 0
    fi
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
    check_signer_certificate "$work/signer.pem" "the certificate in $p12"
    signing_from=pkcs12
    # shellcheck disable=SC2034  # read by the caller
    signing=yes
}

# The certificate in FILE (PEM), named NAME in messages.
check_signer_certificate() {
    local file=$1 name=$2
    # osslsigncode signs with any certificate, but Windows trusts a signature
    # on a program only from a certificate made for code signing, and valid
    # when it signed: one that has expired or is not valid yet gives
    # signatures that Windows rejects, time-stamped or not.
    local start end validity usage
    if ! start=$(openssl x509 -in "$file" -noout -startdate 2>/dev/null) ||
        ! end=$(openssl x509 -in "$file" -noout -enddate 2>/dev/null) ||
        ! start=$(date -u -d "${start#notBefore=}" '+%Y-%m-%d %H:%M:%S UTC') ||
        ! end=$(date -u -d "${end#notAfter=}" '+%Y-%m-%d %H:%M:%S UTC'); then
        fail "cannot read the dates of $name"
    fi
    validity="valid from $start to $end"
    [ "$(date -u -d "$start" +%s)" -le "$(date -u +%s)" ] ||
        fail "$name is not valid yet: it is $validity"
    openssl x509 -in "$file" -noout -checkend 0 >/dev/null 2>&1 ||
        fail "$name has expired: it was $validity"
    usage=$(openssl x509 -in "$file" -noout -ext extendedKeyUsage 2>/dev/null) || true
    [[ $usage == *"Code Signing"* ]] ||
        fail "$name is not for code signing (no codeSigning extended key usage; $validity)"
}

# A PKCS#11 URI (RFC 7512) for an object given as a URI or by its label:
# a label is percent-encoded whole, and either way the object's type is set.
pkcs11_uri() {
    local given=$1 type=$2 encoded="" character i
    if [[ $given == pkcs11:* ]]; then
        # The type is an attribute of the path, before any query (?...).
        local path=${given%%\?*} query=""
        [ "$path" = "$given" ] || query="?${given#*\?}"
        path=$(printf '%s' "$path" | sed 's/;type=[a-z-]*//g; s/^pkcs11:type=[a-z-]*;\?/pkcs11:/')
        [ "$path" = pkcs11: ] || path+=";"
        printf '%stype=%s%s' "$path" "$type" "$query"
        return
    fi
    for ((i = 0; i < ${#given}; i++)); do
        character=${given:i:1}
        case $character in
        [A-Za-z0-9._~-]) encoded+=$character ;;
        *) encoded+=$(printf '%%%02X' "'$character") ;;
        esac
    done
    printf 'pkcs11:object=%s;type=%s' "$encoded" "$type"
}

# A key in a token: the module, the key and its certificate (URIs or
# labels), the chain's other certificates (a PEM file) and the PIN (a file or
# a descriptor such as /dev/fd/N), which reaches the tools as the password
# does. The token is asked before the build whether the PIN opens it and
# the key signs, and the signature is checked with the certificate's public
# key, so that a certificate of another key is refused there too.
pkcs11_module="" pkcs11_key="" pkcs11_cert=""
# OpenSSL's PKCS#11 engine, which openssl and osslsigncode sign through, and
# p11tool, which reads the token's certificates.
install_pkcs11_tools() {
    scripts/install-packages libengine-pkcs11-openssl gnutls-bin
}
check_pkcs11_material() {
    local module="${SIGN_PKCS11_MODULE:-}" key="${SIGN_PKCS11_KEY:-}"
    local cert="${SIGN_PKCS11_CERT:-${SIGN_PKCS11_KEY:-}}" chain="${SIGN_PKCS11_CHAIN:-}"
    local pin="${SIGN_PKCS11_PIN_FILE:-}"
    [ -n "$module" ] || fail "SIGN_PKCS11_MODULE is not set: name the token's PKCS#11 module"
    [ -n "$key" ] || fail "SIGN_PKCS11_KEY is not set: name the key in the token (a pkcs11: URI or its label)"
    [ -n "$pin" ] || fail "SIGN_PKCS11_PIN_FILE is not set: name a file or descriptor holding the token's PIN"
    # A PIN in a URI would be in the environment and on command lines.
    local variable
    for variable in SIGN_PKCS11_KEY SIGN_PKCS11_CERT; do
        [[ ${!variable:-} != *pin-value=* && ${!variable:-} != *pin-source=* ]] ||
            fail "$variable names a PIN (pin-value or pin-source): give it in SIGN_PKCS11_PIN_FILE alone"
    done
    [ -f "$module" ] || fail "the PKCS#11 module $module is missing"
    [ -z "$chain" ] || [ -f "$chain" ] || fail "the certificate chain file $chain is missing"
    # A descriptor (/dev/fd/N) is no regular file.
    [ -e "$pin" ] || fail "the PIN file $pin is missing"
    install_pkcs11_tools >&2 ||
        fail "the PKCS#11 tools (libengine-pkcs11-openssl, gnutls-bin) could not be installed"
    read_password "$pin" PIN
    pkcs11_module=$module
    pkcs11_key=$(pkcs11_uri "$key" private)
    pkcs11_cert=$(pkcs11_uri "$cert" cert)

    # The module loads (a module whose own configuration is missing does not)
    # and shows a token.
    (p11tool --provider "$module" --list-token-urls; exit $?) >"${work?}/tokens.txt" \
        2>"$work/p11tool.log" ||
        fail "the PKCS#11 module $module cannot be loaded: it is no PKCS#11 module, or its configuration is missing or wrong"
    grep -q '^pkcs11:' "$work/tokens.txt" ||
        fail "the PKCS#11 module $module shows no token: is it plugged in or reachable?"
    # Certificates are public objects: they are read without the PIN.
    (p11tool --provider "$module" --export "$pkcs11_cert"; exit $?) \
        >"$work/token-signer.pem" 2>"$work/p11tool.log" ||
        fail "no certificate $cert in the token of $module"
    check_signer_certificate "$work/token-signer.pem" "the certificate $cert"

    # A short text signed in the token, as osslsigncode will sign; libp11
    # is given the PIN through OpenSSL's -passin, from the pipe. A subshell,
    # so that a crash of the engine on its way out is not reported here.
    printf 'release signing check\n' >"$work/token-check.txt"
    if ! (PKCS11_MODULE_PATH=$module with_password openssl dgst -sha256 -engine pkcs11 \
        -keyform engine -sign "$pkcs11_key" -passin fd:3 -out "$work/token-check.sig" \
        "$work/token-check.txt"; exit $?) >"$work/token.log" 2>&1; then
        grep -q 'PIN incorrect' "$work/token.log" && fail "wrong PIN for the token of $key in $pin"
        grep -q 'PIN locked' "$work/token.log" && fail "the PIN of the token of $key is locked"
        grep -q 'No matching initialized token' "$work/token.log" &&
            fail "no token of the PKCS#11 module $module holds $key"
        grep -q 'object not found\|was not found' "$work/token.log" &&
            fail "no key $key in the token of $module"
        fail "the key $key in the token of $module cannot sign: $(grep -v '^Engine ' "$work/token.log" | tail -n 1)"
    fi
    openssl x509 -in "$work/token-signer.pem" -noout -pubkey >"$work/token-public.pem" &&
        openssl dgst -sha256 -verify "$work/token-public.pem" -signature "$work/token-check.sig" \
            "$work/token-check.txt" >/dev/null 2>&1 ||
        fail "the certificate $cert is not the certificate of the key $key: it is for another key"
    # The certificate first, then the chain: what a PKCS#12 file gives.
    cat "$work/token-signer.pem" ${chain:+"$chain"} >"$work/token-certificates.pem"
    signing_from=pkcs11
    signing=yes
}

# Signs a file and puts its detached signature beside it as FILE.sig; what
# names the file in messages.
sign_file() {
    local unsigned=$1 signed=$2 what=$3
    local timestamp=()
    [ -z "${SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$SIGN_TIMESTAMP_URL")
    local material
    if [ "$signing_from" = pkcs11 ]; then
        # The key is the token's; the certificates are those checked above.
        material=(-pkcs11module "$pkcs11_module" -key "$pkcs11_key"
            -certs "$work/token-certificates.pem")
    else
        material=(-pkcs12 "$SIGN_PKCS12")
    fi
    if ! with_password osslsigncode sign "${material[@]}" -readpass /dev/fd/3 \
        -h sha256 -n "$DESCRIPTION" "${timestamp[@]}" \
        -in "$unsigned" -out "$signed" >"$work/sign.log" 2>&1; then
        grep -q 'timestamping failed' "$work/sign.log" &&
            fail "no timestamp from $SIGN_TIMESTAMP_URL: the time-stamping authority is unreachable or refused"
        fail "osslsigncode could not sign $what: $(grep -v '^Connecting\|^Engine ' "$work/sign.log" | head -n 1)"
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
