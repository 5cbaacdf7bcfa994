# shellcheck shell=bash
# The release's package repositories, for scripts/release, which sources this
# after scripts/lib/openpgp.sh and defines fail, $work, $stage, $signatures
# and SOURCE_DATE_EPOCH:
#
#   apt/  an apt repository of every Debian package in the stage, made with
#         apt-ftparchive: dists/stable/{Release,InRelease,Release.gpg},
#         dists/stable/main/binary-ARCH/Packages{,.gz,.xz} and each of them
#         in by-hash/SHA256/ there (and the earlier release's, kept by
#         publish), pool/main/...;
#         beside it the public key as a binary keyring for /etc/apt/keyrings
#         and, with RELEASE_BASE_URL, a deb822 .sources file that names it.
#   rpm/  a dnf/zypper repository of every RPM package in the stage, made with
#         createrepo_c, repodata/repomd.xml signed (repomd.xml.asc) with the
#         key beside it (repomd.xml.key); with RELEASE_BASE_URL a .repo file.
#
# An unsigned repository is nothing to offer, so without an OpenPGP key there
# are none. A rebuild (--signatures) has no key: it is given the release's
# public key and its repository signatures, and takes each signature that
# checks out with that key over what it rebuilt; one that does not is left
# out, and the file then differs from the release's.

REPOSITORY_NAME=fennelquarry-dsn-setup
APT_SUITE=stable
APT_COMPONENT=main
APT_KEYRING="$REPOSITORY_NAME.gpg"
# Where the README tells administrators to put the keyring.
APT_KEYRING_PATH="/etc/apt/keyrings/$APT_KEYRING"

# Set by check_release_base_url: the address ending in one slash, or empty.
release_base_url=""
# The armored public key that the repositories are signed with, once known.
repository_key=""

# Set by the caller to yes for an http:// RELEASE_BASE_URL (its tests serve
# on 127.0.0.1).
allow_http_base_url=no

# Checked before the build: a mistyped address would be published in files
# that administrators copy. The .repo file names the key's address, which dnf
# fetches and trusts: over plain HTTP anyone on the way could give another.
check_release_base_url() {
    local url="${RELEASE_BASE_URL:-}"
    [ -n "$url" ] || return 0
    [[ $url =~ ^https?://[^/[:space:]]+(/[^[:space:]]*)?$ ]] ||
        fail "RELEASE_BASE_URL must be an https:// address without spaces, not $url"
    [[ $url == https://* ]] || [ "$allow_http_base_url" = yes ] ||
        fail "RELEASE_BASE_URL must be an https:// address, not $url (http:// is for tests:" \
            "--allow-http-base-url)"
    release_base_url="${url%/}/"
}

# A detached or clear signature made with the release key: KIND is armor,
# binary or clear.
repository_sign() {
    local kind=$1 file=$2 output=$3 options=(--pinentry-mode error)
    [ -z "$openpgp_passphrase_file" ] ||
        options=(--pinentry-mode loopback --passphrase-file "$openpgp_passphrase_file")
    local how=(--detach-sign --armor)
    case $kind in
    binary) how=(--detach-sign) ;;
    clear) how=(--clearsign) ;;
    esac
    openpgp_gpg "${options[@]}" --local-user "${openpgp_fingerprint?}" --digest-algo SHA256 \
        --yes "${how[@]}" -o "$output" "$file" 2>"${openpgp_home?}/repository.log" ||
        fail "gpg could not sign $(basename "$file"): $(head -n 1 "$openpgp_home/repository.log")"
}

# The release's signature of a rebuilt file, when it checks out with the
# release's key over the rebuilt bytes. KIND as for repository_sign; NAME is
# the signature's path in the release.
repository_attach() {
    local kind=$1 file=$2 output=$3 name=$4 given="$signatures/$4"
    [ -f "$given" ] || return 0
    if [ "$kind" = clear ]; then
        # The text that the clear signature signs must be the rebuilt file.
        gpgv --homedir "${work?}" --keyring "$work/repository-keyring.gpg" --output "$work/signed-text" "$given" \
            >/dev/null 2>&1 && cmp -s "$work/signed-text" "$file" || {
            echo "The release's $name does not sign the rebuilt $(basename "$file"): left out"
            return 0
        }
    else
        gpgv --homedir "$work" --keyring "$work/repository-keyring.gpg" "$given" "$file" >/dev/null 2>&1 || {
            echo "The release's $name does not sign the rebuilt $(basename "$file"): left out"
            return 0
        }
    fi
    cp "$given" "$output"
}

# Signs FILE into OUTPUT (the name in the release: NAME) with the key, or
# attaches the release's signature in a rebuild.
repository_signature() {
    local kind=$1 file=$2 output=$3 name=$4
    if [ "${openpgp?}" = yes ]; then
        repository_sign "$kind" "$file" "$output"
    else
        repository_attach "$kind" "$file" "$output" "$name"
    fi
}

# The key that the repositories carry: the release key, or in a rebuild the
# release's RELEASE-KEY.asc. Returns 1 when there is neither.
repository_key_ready() {
    if [ "$openpgp" = yes ]; then
        export_release_key "$work/repository-key.asc"
    elif [ -n "$signatures" ] && [ -f "$signatures/RELEASE-KEY.asc" ]; then
        cp "$signatures/RELEASE-KEY.asc" "$work/repository-key.asc"
    else
        return 1
    fi
    repository_key="$work/repository-key.asc"
    gpg --dearmor <"$repository_key" >"$work/repository-keyring.gpg" 2>/dev/null &&
        [ -s "$work/repository-keyring.gpg" ] || fail "gpg could not make a keyring of the release key"
}

release_apt_repository() {
    local apt="${stage?}/apt" packages=("$stage"/*.deb) package name architecture architectures=()
    [ -e "${packages[0]}" ] || return 0
    for package in "${packages[@]}"; do
        name=$(dpkg-deb --field "$package" Package) &&
            architecture=$(dpkg-deb --field "$package" Architecture) ||
            fail "dpkg-deb cannot read $(basename "$package")"
        mkdir -p "$apt/pool/$APT_COMPONENT/${name:0:1}/$name"
        cp "$package" "$apt/pool/$APT_COMPONENT/${name:0:1}/$name/"
        architectures+=("$architecture")
    done
    mapfile -t architectures < <(printf '%s\n' "${architectures[@]}" | sort -u)
    local dists="$apt/dists/$APT_SUITE" index
    for architecture in "${architectures[@]}"; do
        index="$dists/$APT_COMPONENT/binary-$architecture"
        mkdir -p "$index"
        (cd "$apt" && apt-ftparchive --arch "$architecture" packages pool) >"$index/Packages" \
            2>"$work/apt-ftparchive.log" || fail "apt-ftparchive could not list the packages:" \
            "$(head -n 1 "$work/apt-ftparchive.log")"
        gzip -9n <"$index/Packages" >"$index/Packages.gz" &&
            xz -9 --threads=1 --check=crc64 <"$index/Packages" >"$index/Packages.xz" ||
            fail "could not compress the Packages index"
    done
    local release="APT::FTPArchive::Release"
    # By-hash: each index also under by-hash/SHA256/ by its sum, and
    # "Acquire-By-Hash: yes" in Release, so that apt fetches the indexes by
    # the sums that the InRelease it read names (the next release keeps these
    # files: scripts/lib/publish.sh). SHA-256 alone: apt would fetch by the
    # strongest sum listed.
    apt-ftparchive -o APT::FTPArchive::DoByHash=true -o APT::FTPArchive::MD5=false \
        -o APT::FTPArchive::SHA1=false -o APT::FTPArchive::SHA512=false \
        -o "$release::Origin=FennelQuarry" -o "$release::Label=FennelQuarry DSN Setup" \
        -o "$release::Suite=$APT_SUITE" -o "$release::Codename=$APT_SUITE" \
        -o "$release::Architectures=${architectures[*]}" -o "$release::Components=$APT_COMPONENT" \
        -o "$release::Date=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" -R)" \
        -o "$release::Description=FennelQuarry DSN Setup" \
        release "$dists" >"$work/Release" 2>"$work/apt-ftparchive.log" &&
        mv "$work/Release" "$dists/Release" ||
        fail "apt-ftparchive could not write Release: $(head -n 1 "$work/apt-ftparchive.log")"
    repository_signature clear "$dists/Release" "$dists/InRelease" "apt/dists/$APT_SUITE/InRelease"
    repository_signature binary "$dists/Release" "$dists/Release.gpg" \
        "apt/dists/$APT_SUITE/Release.gpg"
    cp "$work/repository-keyring.gpg" "$apt/$APT_KEYRING"
    [ -n "$release_base_url" ] || return 0
    # deb822, naming its own keyring: trusted for this repository alone.
    cat >"$apt/$REPOSITORY_NAME.sources" <<EOF
Types: deb
URIs: ${release_base_url}apt/
Suites: $APT_SUITE
Components: $APT_COMPONENT
Signed-By: $APT_KEYRING_PATH
EOF
}

release_rpm_repository() {
    local rpm="$stage/rpm" packages=("$stage"/*.rpm)
    [ -e "${packages[0]}" ] || return 0
    mkdir -p "$rpm"
    cp "${packages[@]}" "$rpm/"
    # The metadata records each package's file time.
    touch -d "@$SOURCE_DATE_EPOCH" "$rpm"/*.rpm
    # No sqlite databases (their bytes differ from run to run); gzip, which
    # every dnf and zypper reads; times from SOURCE_DATE_EPOCH.
    createrepo_c --quiet --no-database --workers 1 --general-compress-type gz \
        --revision "$SOURCE_DATE_EPOCH" --set-timestamp-to-revision "$rpm" \
        >"$work/createrepo.log" 2>&1 ||
        fail "createrepo_c could not make the RPM repository: $(head -n 1 "$work/createrepo.log")"
    repository_signature armor "$rpm/repodata/repomd.xml" "$rpm/repodata/repomd.xml.asc" \
        "rpm/repodata/repomd.xml.asc"
    # Where zypper looks for the key, and where the .repo file names it.
    cp "$repository_key" "$rpm/repodata/repomd.xml.key"
    [ -n "$release_base_url" ] || return 0
    # skip_if_unavailable=False: dnf would otherwise pass over a repository
    # whose signature is bad and report success.
    cat >"$rpm/$REPOSITORY_NAME.repo" <<EOF
[$REPOSITORY_NAME]
name=FennelQuarry DSN Setup
baseurl=${release_base_url}rpm/
type=rpm-md
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=${release_base_url}rpm/repodata/repomd.xml.key
skip_if_unavailable=False
autorefresh=1
EOF
}

release_repositories() {
    if ! repository_key_ready; then
        echo "No OpenPGP key: no apt or dnf/zypper repository was made."
        return 0
    fi
    release_apt_repository
    release_rpm_repository
}
