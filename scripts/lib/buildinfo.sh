# BUILDINFO: what made the release, in the manner of Debian's .buildinfo
# files: the system, and the packages of the tools that shape its bytes as
# dpkg has them; scripts/verify-release names those that differ from its own.
# It is not in SHA256SUMS: the sums list what the sources determine, so a
# rebuild with newer tools that gives the same files gives the same sums.
#
# Sourced by scripts/release, after scripts/lib/linux-packages.sh; uses its
# $work, $stage, $userland, fail, project_version and
# linux_buildinfo_packages. A step that fails fails the release: a BUILDINFO
# that leaves something out would be believed all the same.
# shellcheck shell=bash

BUILDINFO_TOOLS=(x86_64-w64-mingw32-g++-win32 x86_64-w64-mingw32-ld cmake
    wixl msibuild osslsigncode rpm apt-ftparchive createrepo_c xz)
BUILDINFO_PACKAGES=(mingw-w64-x86-64-dev libgcab-1.0-0 libmsi0 gzip)

write_buildinfo() {
    local packages=("${BUILDINFO_PACKAGES[@]}") unpackaged=() tool path owner status
    for tool in "${BUILDINFO_TOOLS[@]}"; do
        path=$(command -v "$tool") || fail "BUILDINFO: there is no $tool here"
        path=$(readlink -f "$path") || fail "BUILDINFO: cannot follow $path"
        status=0
        owner=$(dpkg-query -S "$path" 2>/dev/null) || status=$?
        case $status in
        0) packages+=("${owner%%[:,]*}") ;;
        # 1: no package has it.
        1) unpackaged+=("$tool (= not from a package: $path)") ;;
        *) fail "BUILDINFO: dpkg-query cannot say which package holds $path" ;;
        esac
    done
    local commit changes version origin codename release architecture linux_release host linux
    commit=$(git rev-parse HEAD) || fail "BUILDINFO: git cannot name the checkout's commit"
    changes=$(git status --porcelain --untracked-files=no) ||
        fail "BUILDINFO: git cannot tell whether the checkout has changes"
    [ -z "$changes" ] || commit="$commit with changes not committed"
    version=$(project_version) && [ -n "$version" ] || fail "BUILDINFO: no project version"
    origin=$(. /etc/os-release && echo "$NAME") &&
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}") &&
        release=$(cat /etc/debian_version) || fail "BUILDINFO: cannot read this system's release"
    architecture=$(dpkg --print-architecture) || fail "BUILDINFO: dpkg names no architecture"
    linux_release=$(cat "${userland?}/etc/debian_version") ||
        fail "BUILDINFO: cannot read the $LINUX_SUITE userland's release"
    host=$(dpkg-query -W -f='${Package} (= ${Version})\n' "${packages[@]}") ||
        fail "BUILDINFO: dpkg-query cannot list the versions of ${packages[*]}"
    linux=$(linux_buildinfo_packages) ||
        fail "BUILDINFO: cannot list the tools of the $LINUX_SUITE userland"
    {
        echo "Format: 1.0"
        echo "Source: FennelQuarryDsnSetup"
        echo "Version: $version"
        echo "Commit: $commit"
        echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
        echo "Build-Origin: $origin"
        echo "Build-Release: $release ($codename)"
        echo "Build-Architecture: $architecture"
        echo "Linux-Build-Release: $linux_release ($LINUX_SUITE)"
        # Where dist/ is published: the repositories' files name it.
        [ -z "${release_base_url:-}" ] || echo "Release-Base-URL: $release_base_url"
        echo "Installed-Build-Depends:"
        printf '%s\n' "$host" "$linux" "${unpackaged[@]}" | sort -u | sed '/^$/d; s/^/ /; $!s/$/,/'
    } >"${work?}/BUILDINFO" && mv "$work/BUILDINFO" "${stage?}/BUILDINFO" || fail "could not write BUILDINFO"
}
