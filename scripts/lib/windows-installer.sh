# The Windows program as a Windows Installer package (x64, for all users),
# built with wixl from packaging/windows/FennelQuarryDsnSetup.wxs. Sourced by
# scripts/release, and by the tests to package the program as another version.
#
# wixl writes the time of the build in the local time zone, and a random
# package code, into every package, and the cabinet keeps the program's file
# time: the program is dated SOURCE_DATE_EPOCH, wixl runs at that time in UTC,
# and the package code is set afterwards from the package's own bytes.

# Shared by every version, so that each one finds and replaces the others; it
# is also the namespace of the name-based product and package codes.
WINDOWS_INSTALLER_UPGRADE_CODE=FC6CB63A-477F-47A2-8AA9-ABD746EC7554
WINDOWS_INSTALLER_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." &&
    pwd)/packaging/windows/FennelQuarryDsnSetup.wxs

windows_installer_name() {
    printf 'FennelQuarryDsnSetup-%s-x64.msi\n' "$1"
}

# A name-based (SHA-1) UUID in braces and capitals, as Windows Installer
# writes its codes.
windows_installer_code() {
    python3 -c 'import sys, uuid
print("{%s}" % str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
        "$WINDOWS_INSTALLER_UPGRADE_CODE" "$1"
}

# One "release: ..." line; the build returns with it.
installer_failure() {
    echo "release: $*" >&2
    return 1
}

# build_windows_installer PROGRAM VERSION OUTPUT SCRATCH: the package that
# installs PROGRAM as VERSION, made in the new folder SCRATCH. Each version
# has a product code of its own, derived from the version, so that the same
# version installed again is recognised as installed. On failure it says why
# in one "release: ..." line and returns 1.
build_windows_installer() {
    local program=$1 version=$2 output=$3 scratch=$4
    local product_code package_code frozen digest
    local summary=("FennelQuarry DSN Setup" FennelQuarry "x64;1033")
    [ -n "${SOURCE_DATE_EPOCH:-}" ] ||
        installer_failure "no SOURCE_DATE_EPOCH to date the Windows Installer package by" || return
    mkdir "$scratch" 2>/dev/null && cp "$program" "$scratch/FennelQuarryDsnSetup.exe" 2>/dev/null &&
        touch -d "@$SOURCE_DATE_EPOCH" "$scratch/FennelQuarryDsnSetup.exe" ||
        installer_failure "could not copy $program into $scratch" || return
    product_code=$(windows_installer_code "product $version") ||
        installer_failure "python3 could not make the product code" || return
    frozen=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
    # -f: a clock stopped at that time (without it faketime sets an offset
    # from its own clock, which may itself be faked, and lets it run).
    # NO_FAKE_STAT: the cabinet takes the program's own time, not a shifted
    # one. wixl finds the program only by a name relative to where it runs.
    (cd "$scratch" && TZ=UTC NO_FAKE_STAT=1 faketime -f "$frozen" \
        wixl --arch x64 --output package.msi \
        --define "Version=$version" --define "ProductCode=$product_code" \
        --define "UpgradeCode={$WINDOWS_INSTALLER_UPGRADE_CODE}" \
        --define Program=FennelQuarryDsnSetup.exe \
        "$WINDOWS_INSTALLER_SOURCE" >wixl.log 2>&1) ||
        installer_failure "wixl could not make the Windows Installer package:" \
            "$(grep -v '^$' "$scratch/wixl.log" | head -n 1)" || return
    # Two different packages must never share a package code, and the same
    # package always has the same one: it is named by the package's bytes
    # under a nil code.
    msibuild "$scratch/package.msi" -s "${summary[@]}" \
        "{00000000-0000-0000-0000-000000000000}" >"$scratch/msibuild.log" 2>&1 &&
        digest=$(sha256sum <"$scratch/package.msi") &&
        package_code=$(windows_installer_code "package ${digest%% *}") &&
        msibuild "$scratch/package.msi" -s "${summary[@]}" "$package_code" \
            >"$scratch/msibuild.log" 2>&1 ||
        installer_failure "msibuild could not set the package code:" \
            "$(head -n 1 "$scratch/msibuild.log")" || return
    mv "$scratch/package.msi" "$output" && rm -rf "$scratch"
}
