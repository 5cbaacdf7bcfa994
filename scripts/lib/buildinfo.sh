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

# What shapes the release's bytes, by the files that dpkg says which package
# holds, never by package names: Debian renames packages between releases
# (libmsi0 became libmsi-1.0-0 in Debian 13). The tools as found on PATH;
# the libraries that write the Windows Installer packages and their cabinets
# (TOOL:LIBRARY, the library as TOOL loads it); the mingw-w64 runtime that the
# Windows program is linked with (COMPILER:FILE, as COMPILER finds it).
BUILDINFO_TOOLS=(x86_64-w64-mingw32-g++-win32 x86_64-w64-mingw32-ld cmake
    wixl msibuild osslsigncode rpm apt-ftparchive createrepo_c xz gzip)
BUILDINFO_LIBRARIES=(wixl:libmsi wixl:libgcab)
BUILDINFO_RUNTIME=(x86_64-w64-mingw32-g++-win32:crt2.o)
# Packages named by what this release is made with (scripts/lib/windows-arm64.sh
# adds the ARM64 toolchain's, which it pins for each Debian release).
BUILDINFO_PACKAGES=()

# The packages that hold the files at PATHS, one line for each in their
# order: its package, or an empty line where no package holds it. dpkg's
# database names a file by the path its package gave, which may be the one
# before /usr was merged (Debian 12 has /bin/gzip, Debian 13 /usr/bin/gzip):
# both are asked, the given one first. One dpkg-query for them all, as each
# reads the whole database. Status 2 when dpkg-query cannot say.
buildinfo_packages_of() {
    local path candidates=() found status=0 line
    local -A other=() owner=()
    for path; do
        case $path in
        /usr/bin/* | /usr/sbin/* | /usr/lib/* | /usr/lib64/*) other[$path]=${path#/usr} ;;
        /bin/* | /sbin/* | /lib/* | /lib64/*) other[$path]=/usr$path ;;
        esac
        candidates+=("$path" ${other[$path]:+"${other[$path]}"})
    done
    # Status 1: some path that no package holds, as the other paths mostly are.
    found=$(dpkg-query -S -- "${candidates[@]}" 2>/dev/null) || status=$?
    [ "$status" -le 1 ] || return 2
    # "PACKAGE[, PACKAGE...]: PATH", after any "diversion by" lines; a
    # package's name may hold a colon (libgcab-1.0-0:amd64), a path ": /" not.
    while IFS= read -r line; do
        case $line in "diversion by "* | "") continue ;; esac
        path=/${line#*: /}
        [ -n "${owner[$path]:-}" ] || owner[$path]=${line%%[:,]*}
    done <<<"$found"
    for path; do
        if [ -n "${owner[$path]:-}" ]; then
            printf '%s\n' "${owner[$path]}"
        elif [ -n "${other[$path]:-}" ] && [ -n "${owner[${other[$path]}]:-}" ]; then
            printf '%s\n' "${owner[${other[$path]}]}"
        else
            echo
        fi
    done
}

# buildinfo_host_packages: one line for each package, "PACKAGE (= VERSION)",
# and "NAME (= not from a package: PATH)" for what no package holds.
buildinfo_host_packages() {
    local files=() tool path entry library
    for tool in "${BUILDINFO_TOOLS[@]}"; do
        path=$(command -v "$tool") || fail "BUILDINFO: there is no $tool here"
        files+=("$tool=$path")
    done
    for entry in "${BUILDINFO_LIBRARIES[@]}"; do
        tool=${entry%%:*} library=${entry#*:}
        path=$(command -v "$tool") || fail "BUILDINFO: there is no $tool here"
        # "\tSONAME => PATH (ADDRESS)"; the soname is LIBRARY, then - or .
        path=$(ldd "$path" | awk -v lib="$library" '!found && $1 ~ "^" lib "[-.]" && $2 == "=>" { print $3; found = 1 }') &&
            [ -n "$path" ] || fail "BUILDINFO: $tool loads no $library"
        files+=("$library=$path")
    done
    for entry in "${BUILDINFO_RUNTIME[@]}"; do
        tool=${entry%%:*}
        path=$("$tool" -print-file-name="${entry#*:}") && [ "$path" != "${entry#*:}" ] ||
            fail "BUILDINFO: $tool finds no ${entry#*:}"
        files+=("${entry#*:}=$path")
    done
    local packages=("${BUILDINFO_PACKAGES[@]}") unpackaged=() names=() paths=() listed owners i
    for entry in "${files[@]}"; do
        names+=("${entry%%=*}")
        path=$(readlink -f "${entry#*=}") || fail "BUILDINFO: cannot follow ${entry#*=}"
        paths+=("$path")
    done
    listed=$(buildinfo_packages_of "${paths[@]}") ||
        fail "BUILDINFO: dpkg-query cannot say which packages hold ${paths[*]}"
    mapfile -t owners <<<"$listed"
    for i in "${!paths[@]}"; do
        if [ -n "${owners[i]:-}" ]; then
            packages+=("${owners[i]}")
        else
            unpackaged+=("${names[i]} (= not from a package: ${paths[i]})")
        fi
    done
    dpkg-query -W -f='${Package} (= ${Version})\n' "${packages[@]}" ||
        fail "BUILDINFO: dpkg-query cannot list the versions of ${packages[*]}"
    [ ${#unpackaged[@]} -eq 0 ] || printf '%s\n' "${unpackaged[@]}"
}

write_buildinfo() {
    local host
    host=$(buildinfo_host_packages) || exit 1
    local commit changes version origin codename release architecture linux_release linux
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
        printf '%s\n' "$host" "$linux" | sort -u | sed '/^$/d; s/^/ /; $!s/$/,/'
    } >"${work?}/BUILDINFO" && mv "$work/BUILDINFO" "${stage?}/BUILDINFO" || fail "could not write BUILDINFO"
}
