# The caller's settings for compilers, linkers, make, CMake, pkg-config and
# the compressors, which the release's tools would read from the environment
# and which would change what they make without BUILDINFO saying so. A
# release builds with its own settings alone: scripts/release clears these
# before it builds, and says which it found. The Linux program is built in a
# userland entered with a clean environment, and the ARM64 toolchain builds
# in one of its own, so this is for the host's builds and tools.
# shellcheck shell=bash

BUILD_ENVIRONMENT=(
    # compilers and their flags, as make, autotools and CMake read them
    CC CXX CPP AS ASM AR RANLIB NM LD OBJCOPY OBJDUMP STRIP RC WINDRES DLLTOOL
    CFLAGS CXXFLAGS CPPFLAGS ASFLAGS ASMFLAGS LDFLAGS LDLIBS LIBS ARFLAGS RCFLAGS
    # GCC's, clang's and GNU ld's own
    CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH OBJC_INCLUDE_PATH LIBRARY_PATH COMPILER_PATH
    GCC_EXEC_PREFIX GCC_COMPARE_DEBUG DEPENDENCIES_OUTPUT SUNPRO_DEPENDENCIES
    CCC_OVERRIDE_OPTIONS LDEMULATION LD_RUN_PATH
    # make
    MAKEFLAGS MFLAGS GNUMAKEFLAGS MAKEFILES MAKELEVEL MAKE
    # the compressors that the packages and repositories are made with, and tar
    XZ_OPT XZ_DEFAULTS GZIP BZIP BZIP2 ZSTD_CLEVEL ZSTD_NBTHREADS TAR_OPTIONS
    # which checkout git reads the sources and the commit from
    GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES
    GIT_COMMON_DIR GIT_NAMESPACE
    PYTHONPATH PYTHONHOME
)
# CMake's variables (CMAKE_TOOLCHAIN_FILE, CMAKE_GENERATOR, CMAKE_PREFIX_PATH,
# CMAKE_<LANG>_COMPILER_LAUNCHER...), each package's root for find_package,
# and pkg-config's.
BUILD_ENVIRONMENT_PATTERNS=('CMAKE_*' '*_ROOT' 'PKG_CONFIG*')

# Unsets them, and names those it unset in BUILD_ENVIRONMENT_CLEARED.
BUILD_ENVIRONMENT_CLEARED=()
clear_build_environment() {
    local name pattern
    for name in $(compgen -e); do
        for pattern in "${BUILD_ENVIRONMENT[@]}" "${BUILD_ENVIRONMENT_PATTERNS[@]}"; do
            # shellcheck disable=SC2053 # the patterns are globs
            if [[ $name == $pattern ]]; then
                unset -v "$name"
                BUILD_ENVIRONMENT_CLEARED+=("$name")
                break
            fi
        done
    done
}
