# The Linux program and its Debian and RPM packages, for scripts/release,
# which sources this after making $work and $stage, and defines fail.
# shellcheck shell=bash

# The Linux program is built on the oldest maintained Debian, with its
# compiler, C library and CMake: a program linked there runs on every later
# system. RHEL 7's C library is the oldest that it may need.
# The arm64 program is cross-built there too, with that release's compiler
# for 64-bit ARM; the aarch64 C library begins at 2.17, so the floor is the
# same for both.
LINUX_SUITE=bullseye
LINUX_BUILD_PACKAGES=(g++ g++-aarch64-linux-gnu cmake make pkg-config libgtk-3-dev dpkg-dev file
    rpm python3)
GLIBC_FLOOR=2.17
# Each architecture's build folder in the userland, and how it is configured.
LINUX_ARCHITECTURES=(amd64 arm64)
declare -A LINUX_CONFIGURE=(
    [amd64]=""
    [arm64]="-DCMAKE_TOOLCHAIN_FILE=/root/source/cmake/aarch64-linux-gnu.cmake"
)
userland="${work?}/$LINUX_SUITE"

in_userland() {
    scripts/userland run "$userland" /usr/bin/env SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" "$@"
}

# The newest C library symbol version that a program needs. readelf reads
# the program of any architecture.
newest_glibc() {
    local needs
    needs=$(readelf --version-info --wide "$1") || return 1
    printf '%s\n' "$needs" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/^Name: GLIBC_//' |
        sort -uV | tail -n 1
}

# The checkout's tracked files as the working tree has them go into the
# userland, dated SOURCE_DATE_EPOCH (the RPM package keeps file times older
# than that), and the program is built there, in folders whose names do not
# depend on where the checkout is.
release_linux_program() {
    scripts/userland create "$LINUX_SUITE" "$userland" "${LINUX_BUILD_PACKAGES[@]}" ||
        fail "no Debian $LINUX_SUITE userland to build the Linux program in"
    mkdir "$userland/root/source"
    git ls-files -z >"$work/tracked" || fail "not a git checkout: cannot tell which files to build"
    while IFS= read -r -d '' file; do
        if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done <"$work/tracked" | tar --null --no-recursion --mtime="@$SOURCE_DATE_EPOCH" -T - -cf - |
        tar -C "$userland/root/source" --no-same-owner -xf - ||
        fail "could not copy the checkout into the userland"
    local arch
    for arch in "${LINUX_ARCHITECTURES[@]}"; do
        build_linux_program "$arch"
    done
}

build_linux_program() {
    local arch=$1
    # shellcheck disable=SC2086 # the configure options are words
    in_userland cmake -S /root/source -B "/root/build-$arch" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF ${LINUX_CONFIGURE[$arch]} ||
        fail "the Linux $arch build could not be configured"
    in_userland cmake --build "/root/build-$arch" -j2 || fail "the Linux $arch build failed"
    local program="$userland/root/build-$arch/fennelquarry-dsn-setup" newest
    newest=$(newest_glibc "$program") && [ -n "$newest" ] ||
        fail "readelf cannot read the Linux $arch program's C library versions"
    [ "$(printf '%s\n' "$newest" "$GLIBC_FLOOR" | sort -V | tail -n 1)" = "$GLIBC_FLOOR" ] ||
        fail "the Linux $arch program needs GLIBC_$newest, newer than GLIBC_$GLIBC_FLOOR"
}

# Each architecture's packages are made by CPack from the same build tree,
# so both carry the same program. CPack's Debian package says what the
# folder it was staged in holds, as that folder's file system reports it:
# its control member is made again from the package's own contents
# (scripts/lib/deb-control.py), so a checkout on tmpfs gives the same bytes
# as one on ext4.
package_linux_program() {
    local generator=$1 extension=$2 arch=$3
    in_userland cpack -G "$generator" --config "/root/build-$arch/CPackConfig.cmake" \
        -B "/root/$generator-$arch" || return 1
    local made=("$userland/root/$generator-$arch"/*."$extension")
    [ ${#made[@]} -eq 1 ] && [ -f "${made[0]}" ] || return 1
    if [ "$generator" = DEB ]; then
        in_userland python3 /root/source/scripts/lib/deb-control.py \
            "/root/$generator-$arch/${made[0]##*/}" || return 1
    fi
    cp "${made[0]}" "${stage?}/"
}

release_debian_package() {
    local arch
    for arch in "${LINUX_ARCHITECTURES[@]}"; do
        package_linux_program DEB deb "$arch" || fail "the $arch Debian package could not be made"
    done
}

release_rpm_package() {
    local arch
    for arch in "${LINUX_ARCHITECTURES[@]}"; do
        package_linux_program RPM rpm "$arch" || fail "the $arch RPM package could not be made"
    done
}

# The Linux program's tools are the userland's: named PACKAGE:SUITE. Every
# package of the userland is listed with its version, what the program is
# compiled against (GTK's headers, pkg-config, the C libraries) with the
# rest, so that a rebuild in another userland is told which one differs.
# Fails when one of the tools is not there.
BUILDINFO_LINUX_TOOLS=(g++ ld aarch64-linux-gnu-g++ aarch64-linux-gnu-ld cmake cpack rpmbuild
    dpkg-shlibdeps pkg-config)
linux_buildinfo_packages() {
    local listed
    listed=$(in_userland /bin/sh -ec '
        for tool; do
            command -v "$tool" >/dev/null || { echo "no $tool in the userland" >&2; exit 1; }
        done
        dpkg-query -W -f="\${db:Status-Abbrev}\${Package} (= \${Version})\n" | sed -n "s/^ii *//p"
    ' sh "${BUILDINFO_LINUX_TOOLS[@]}") && [ -n "$listed" ] || return 1
    printf '%s\n' "$listed" | sed "s/^\([^ ]*\) /\1:$LINUX_SUITE /"
}
