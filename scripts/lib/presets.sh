# Configuring a preset's tree, for scripts/run and scripts/test. Sourced.
# shellcheck shell=bash

# configure_preset PRESET [CMAKE-ARGUMENT...]: cmake --preset PRESET, in the
# checkout's top folder. A tree that another generator made (Makefiles,
# before the presets named Ninja) is made afresh: CMake refuses to change
# the generator of a tree in place.
configure_preset() {
    local preset=$1 cache=build/$1/CMakeCache.txt fresh=()
    shift
    [ ! -f "$cache" ] || grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache" || fresh=(--fresh)
    cmake --preset "$preset" "${fresh[@]}" "$@"
}
