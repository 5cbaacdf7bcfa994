# shellcheck shell=bash
# The Windows program as a Windows Installer package (for all users),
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
# The ARM64 package is a product of its own, beside the x64 one: on ARM64
# Windows an x64 driver's setup opens only in the x64 program, an ARM64
# driver's only in the ARM64 one, and a machine may have both kinds. So it
# has its own upgrade code, and its own folder, registry key, shortcut and
# component codes, which the x64 package's must not share: a component code
# names the same files in every product that uses it.
WINDOWS_INSTALLER_ARM64_UPGRADE_CODE=5B0E6A4D-3C1F-4F0B-9C57-8E2D71A4B6F3
# The x86 package, for 32-bit drivers, which only a 32-bit program reaches,
# likewise: 64-bit Windows has 32-bit and 64-bit drivers side by side.
WINDOWS_INSTALLER_X86_UPGRADE_CODE=61EF5ECA-6225-451B-9B59-BC0A560343CC
WINDOWS_INSTALLER_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." &&
    pwd)/packaging/windows/FennelQuarryDsnSetup.wxs

# windows_installer_name VERSION [ARCH]: ARCH is x64 (the default), arm64 or x86.
windows_installer_name() {
    printf 'FennelQuarryDsnSetup-%s-%s.msi\n' "$1" "${2:-x64}"
}

# A name-based (SHA-1) UUID in braces and capitals, as Windows Installer
# writes its codes; in the namespace of the upgrade code given second, by
# default the x64 package's.
windows_installer_code() {
    python3 -c 'import sys, uuid
print("{%s}" % str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
        "${2:-$WINDOWS_INSTALLER_UPGRADE_CODE}" "$1"
}

# One "release: ..." line; the build returns with it.
installer_failure() {
    echo "release: $*" >&2
    return 1
}

# build_windows_installer PROGRAM VERSION OUTPUT SCRATCH [ARCH]: the package
# that installs PROGRAM as VERSION, made in the new folder SCRATCH, for ARCH:
# x64 (the default) or arm64. Each version has a product code of its own,
# derived from the version, so that the same version installed again is
# recognised as installed. On failure it says why in one "release: ..."
# line and returns 1.
build_windows_installer() {
    local program=$1 version=$2 output=$3 scratch=$4 arch=${5:-x64}
    local product_code package_code frozen digest upgrade_code
    # wixl makes x86 and x64 packages only: an ARM64 one is the same tables
    # as the x64 one (64-bit components, the 64-bit folders) with the
    # platform in the summary's template, and Windows Installer 5.0 at the
    # least.
    local summary=("FennelQuarry DSN Setup" FennelQuarry "x64;1033") definitions wixl_arch=x64
    local sixty_four=(Win64=yes ProgramFilesFolder=ProgramFiles64Folder)
    case $arch in
    x64)
        upgrade_code=$WINDOWS_INSTALLER_UPGRADE_CODE
        definitions=("${sixty_four[@]}" InstallerVersion=400 "ProductName=FennelQuarry DSN Setup"
            "Folder=FQDSNSET|FennelQuarry DSN Setup" "Key=Software\FennelQuarry DSN Setup"
            ProgramComponent=12F54CEC-30FE-4BD2-A689-B052180E9C18
            ShortcutComponent=6D0C2E0B-7B0B-4C5E-9E43-2A8F3F1C5D27)
        ;;
    arm64)
        upgrade_code=$WINDOWS_INSTALLER_ARM64_UPGRADE_CODE
        summary[0]="FennelQuarry DSN Setup (ARM64)"
        summary[2]="Arm64;1033"
        definitions=("${sixty_four[@]}" InstallerVersion=500
            "ProductName=FennelQuarry DSN Setup (ARM64)"
            "Folder=FQDSNARM|FennelQuarry DSN Setup (ARM64)"
            "Key=Software\FennelQuarry DSN Setup (ARM64)"
            ProgramComponent=0E3B8F52-6A1D-4C7E-B2F4-93D5A8C61E07
            ShortcutComponent=A7C4D1E9-52B8-4F36-8E0A-6B9F2D3C7415)
        ;;
    x86)
        # 32-bit components, in Program Files (x86) on 64-bit Windows and
        # Program Files on 32-bit Windows; for Windows 6.0 as the x64 one.
        upgrade_code=$WINDOWS_INSTALLER_X86_UPGRADE_CODE
        wixl_arch=x86
        summary[0]="FennelQuarry DSN Setup (x86)"
        summary[2]="Intel;1033"
        definitions=(Win64=no ProgramFilesFolder=ProgramFilesFolder InstallerVersion=400
            "ProductName=FennelQuarry DSN Setup (x86)"
            "Folder=FQDSNX86|FennelQuarry DSN Setup (x86)"
            "Key=Software\FennelQuarry DSN Setup (x86)"
            ProgramComponent=0B574625-81F2-4D5B-9968-32F17F54EBA0
            ShortcutComponent=231E91ED-BF6E-47A8-AD76-E8EA28D00A85)
        ;;
    *) installer_failure "no Windows Installer package for the architecture $arch" || return ;;
    esac
    local defines=() definition
    for definition in "${definitions[@]}"; do
        defines+=(--define "$definition")
    done
    [ -n "${SOURCE_DATE_EPOCH:-}" ] ||
        installer_failure "no SOURCE_DATE_EPOCH to date the Windows Installer package by" || return
    mkdir "$scratch" 2>/dev/null && cp "$program" "$scratch/FennelQuarryDsnSetup.exe" 2>/dev/null &&
        touch -d "@$SOURCE_DATE_EPOCH" "$scratch/FennelQuarryDsnSetup.exe" ||
        installer_failure "could not copy $program into $scratch" || return
    product_code=$(windows_installer_code "product $version" "$upgrade_code") ||
        installer_failure "python3 could not make the product code" || return
    frozen=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
    # -f: a clock stopped at that time (without it faketime sets an offset
    # from its own clock, which may itself be faked, and lets it run).
    # NO_FAKE_STAT: the cabinet takes the program's own time, not a shifted
    # one. wixl finds the program only by a name relative to where it runs.
    (cd "$scratch" && TZ=UTC NO_FAKE_STAT=1 faketime -f "$frozen" \
        wixl --arch "$wixl_arch" --output package.msi \
        --define "Version=$version" --define "ProductCode=$product_code" \
        --define "UpgradeCode={$upgrade_code}" "${defines[@]}" \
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
        package_code=$(windows_installer_code "package ${digest%% *}" "$upgrade_code") &&
        msibuild "$scratch/package.msi" -s "${summary[@]}" "$package_code" \
            >"$scratch/msibuild.log" 2>&1 ||
        installer_failure "msibuild could not set the package code:" \
            "$(head -n 1 "$scratch/msibuild.log")" || return
    mv "$scratch/package.msi" "$output" && rm -rf "$scratch"
}
