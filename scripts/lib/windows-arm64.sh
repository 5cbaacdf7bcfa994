# The ARM64 Windows program and its Windows Installer package, for ARM64
# drivers on Windows 10 and 11 on ARM (an x64 program there, emulated, sees
# only x64 drivers). Built from the same sources as the x64 program, with the
# toolchain that scripts/windows-arm64-toolchain makes from Debian's clang and
# the sources of mingw-w64 and LLVM. Sourced by scripts/release after
# scripts/lib/windows-installer.sh and scripts/lib/authenticode.sh; uses its
# $work, $stage, $signing, $signatures, fail and project_version.
# shellcheck shell=bash

ARM64_PROGRAM=FennelQuarryDsnSetup-arm64.exe

# A build tree of its own, from nothing, with the windows-arm64 preset's
# settings.
build_windows_arm64_program() {
    arm64_toolchain=$(scripts/windows-arm64-toolchain) ||
        fail "no toolchain for ARM64 Windows (scripts/windows-arm64-toolchain failed)"
    cmake --preset windows-arm64 -B "$work/windows-arm64" -DBUILD_TESTING=OFF \
        -DWINDOWS_ARM64_TOOLCHAIN="$arm64_toolchain" >"${work?}/windows-arm64.log" 2>&1 ||
        fail "the ARM64 Windows build could not be configured: $(grep -m1 -i error "$work/windows-arm64.log")"
    cmake --build "$work/windows-arm64" --target FennelQuarryDsnSetup >>"$work/windows-arm64.log" 2>&1 ||
        fail "the ARM64 Windows build failed: $(grep -m1 -i error "$work/windows-arm64.log")"
    cp "$work/windows-arm64/FennelQuarryDsnSetup.exe" "$work/$ARM64_PROGRAM"
}

# Signed, or with a detached signature attached, as the x64 program is.
release_windows_arm64_program() {
    build_windows_arm64_program
    release_signed_program "$work/$ARM64_PROGRAM" "$ARM64_PROGRAM" "the ARM64 program"
}

# The package installs the program as released above, under the name that the
# x64 package gives its own.
release_windows_arm64_installer() {
    local version name
    version=$(project_version)
    [ -n "$version" ] || fail "the Windows build has no project version"
    name=$(windows_installer_name "$version" arm64)
    build_windows_installer "${stage?}/$ARM64_PROGRAM" "$version" "$work/$name" \
        "$work/installer-arm64" arm64 || exit 1
    release_signed_package "$work/$name" "$name" "the ARM64 Windows Installer package"
}

# Debian's tools in the toolchain (this Debian release's clang, lld and llvm)
# are listed with the release's other tools; the sources it was built from,
# their sums, and the toolchain's key (which covers its script and every
# package it was built with), in fields of their own.
mapfile -t arm64_tools < <(scripts/windows-arm64-toolchain --tools) && [ ${#arm64_tools[@]} -gt 0 ] ||
    fail "scripts/windows-arm64-toolchain names no tools for this system"
BUILDINFO_PACKAGES+=("${arm64_tools[@]}")
add_arm64_buildinfo() {
    local info="$arm64_toolchain/BUILDINFO" sources sums key
    sources=$(sed -n '/^Sources:/,/^[A-Z]/{/^ /s/^ *\([^,]*\),.*/\1/p}' "$info" |
        paste -sd, - | sed 's/,/, /g') && [ -n "$sources" ] ||
        fail "BUILDINFO: the ARM64 toolchain in $arm64_toolchain names no sources"
    sums=$(sed -n '/^Sources:/,/^[A-Z]/{/^ /s/^ *[^,]*, //p}' "$info" | paste -sd, - | sed 's/,/, /g') &&
        [ -n "$sums" ] || fail "BUILDINFO: the ARM64 toolchain in $arm64_toolchain gives no sums of its sources"
    key=$(sed -n 's/^Key: //p' "$info") && [ -n "$key" ] && [ "${arm64_toolchain##*-}" = "$key" ] ||
        fail "BUILDINFO: the ARM64 toolchain in $arm64_toolchain is not named by its key"
    sed -i "/^Installed-Build-Depends:/i Windows-ARM64-Toolchain-Sources: $sources\\
Windows-ARM64-Toolchain-Source-Sums: $sums\\
Windows-ARM64-Toolchain-Key: $key" "$stage/BUILDINFO" ||
        fail "BUILDINFO: could not add the ARM64 toolchain's sources"
}
