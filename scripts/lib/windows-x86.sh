# The x86 (32-bit) Windows program and its Windows Installer package, for
# 32-bit drivers: 32-bit applications (32-bit Office, older reporting and ETL
# tools) load only those, and only a 32-bit program opens their setup. Built
# from the same sources as the x64 program with Debian's i686 mingw-w64.
# Sourced by scripts/release after scripts/lib/windows-installer.sh,
# scripts/lib/authenticode.sh and scripts/lib/buildinfo.sh; uses its $work,
# $stage, fail and project_version.
# shellcheck shell=bash

X86_PROGRAM=FennelQuarryDsnSetup-x86.exe

# A build tree of its own, from nothing, with the windows-x86 preset's
# settings.
build_windows_x86_program() {
    cmake --preset windows-x86 -B "$work/windows-x86" -DBUILD_TESTING=OFF \
        >"${work?}/windows-x86.log" 2>&1 ||
        fail "the x86 Windows build could not be configured: $(grep -m1 -i error "$work/windows-x86.log")"
    cmake --build "$work/windows-x86" --target FennelQuarryDsnSetup >>"$work/windows-x86.log" 2>&1 ||
        fail "the x86 Windows build failed: $(grep -m1 -i error "$work/windows-x86.log")"
    cp "$work/windows-x86/FennelQuarryDsnSetup.exe" "$work/$X86_PROGRAM"
}

release_windows_x86_program() {
    build_windows_x86_program
    release_signed_program "$work/$X86_PROGRAM" "$X86_PROGRAM" "the x86 program"
}

# The package installs the program as released above.
release_windows_x86_installer() {
    local version name
    version=$(project_version)
    [ -n "$version" ] || fail "the Windows build has no project version"
    name=$(windows_installer_name "$version" x86)
    build_windows_installer "${stage?}/$X86_PROGRAM" "$version" "$work/$name" \
        "$work/installer-x86" x86 || exit 1
    release_signed_package "$work/$name" "$name" "the x86 Windows Installer package"
}

# Its compiler, linker and C runtime, with the x64 program's.
BUILDINFO_TOOLS+=(i686-w64-mingw32-g++-win32 i686-w64-mingw32-ld)
BUILDINFO_PACKAGES+=(mingw-w64-i686-dev)
