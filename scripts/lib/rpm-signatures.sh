# shellcheck shell=bash
# An RPM package's OpenPGP signature lives in its signature header, between
# the lead and the main header; signing changes nothing after it. The lead
# and signature header of a signed package are its signature, as NAME.sig:
# scripts/verify-release takes them from the release, and the rebuild puts
# them before its own main header and payload, which gives the signed
# package byte for byte when the rebuild has the same content.

# The length of the lead and the signature header, padded as rpm pads it:
# 96 bytes of lead, then 16 bytes of header intro (magic, index count, data
# size), 16 bytes per index entry and the data, to a multiple of 8.
rpm_signature_length() {
    local fields count size bytes
    fields=$(od -A n -t u1 -j 96 -N 16 "$1" 2>/dev/null | tr -s ' \n' ' ') || return 1
    read -r -a bytes <<<"$fields"
    [ ${#bytes[@]} -eq 16 ] && [ "${bytes[*]:0:4}" = "142 173 232 1" ] || return 1
    count=$(((bytes[8] << 24) + (bytes[9] << 16) + (bytes[10] << 8) + bytes[11]))
    size=$(((bytes[12] << 24) + (bytes[13] << 16) + (bytes[14] << 8) + bytes[15]))
    echo $((96 + (16 + 16 * count + size + 7) / 8 * 8))
}

# The signature of a signed package into FILE.
extract_rpm_signature() {
    local package=$1 output=$2 length
    length=$(rpm_signature_length "$package") || return 1
    head -c "$length" "$package" >"$output"
}

# Puts SIGNATURE before PACKAGE's main header and payload, in place, when rpm
# then finds it a good signature by the key in KEY; otherwise leaves PACKAGE
# unsigned and says so. Fails the release when PACKAGE cannot be read.
attach_rpm_signature() {
    local package=$1 signature=$2 key=$3 length db name
    name=$(basename "$package")
    length=$(rpm_signature_length "$package") || fail "$name is not an RPM package"
    { cat "$signature" && tail -c "+$((length + 1))" "$package"; } >"${work?}/signed.rpm" ||
        fail "could not attach the signature to $name"
    # rpm wants its database's path whole.
    db=$(mktemp -d "$(cd "$work" && pwd)/rpmdb.XXXXXX")
    if rpm --dbpath "$db" --import "$key" >/dev/null 2>&1 &&
        rpm --dbpath "$db" -K "$work/signed.rpm" 2>/dev/null | grep -q ': digests signatures OK$'; then
        mv "$work/signed.rpm" "$package"
    else
        echo "The release's $name.sig does not sign the rebuilt $name: left unsigned"
    fi
    rm -rf "$db"
}

# Each package in FOLDER whose signature the rebuild was given, with the
# release's key (both in $signatures).
attach_rpm_signatures() {
    local package
    [ -n "$signatures" ] && [ -f "$signatures/RELEASE-KEY.asc" ] || return 0
    for package in "$1"/*.rpm; do
        [ -f "$signatures/$(basename "$package").sig" ] || continue
        attach_rpm_signature "$package" "$signatures/$(basename "$package").sig" \
            "$signatures/RELEASE-KEY.asc"
    done
}
