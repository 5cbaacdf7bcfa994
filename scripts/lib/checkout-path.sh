# The characters that a checkout's path cannot hold, each with the tool that
# cannot take it: scripts/run and scripts/test refuse such a checkout before
# they install or build anything, rather than fail somewhere in a build.
# Spaces, apostrophes, $, &, parentheses, commas and non-ASCII letters build.
# shellcheck shell=bash

# refuse_unusable_checkout NAME: in the checkout's top folder, fails with one
# line on standard error, "NAME: ...", naming the first such character of its
# path as the shell has it or as the file system resolves it.
refuse_unusable_checkout() {
    local name=$1 path i
    # Character, what it is called, the tool that cannot take it (CMake reads
    # a backslash as a folder separator and splits lists at a semicolon, and
    # fails to read back its own files that hold a double quote).
    local -a unusable=(
        '"' 'a double quote (")' "CMake"
        '\' 'a backslash (\)' "CMake"
        $'\n' 'a newline' "Ninja"
        ';' 'a semicolon (;)' "CMake"
        '#' 'a number sign (#)' "CMake's custom commands"
    )
    for path in "$PWD" "$(pwd -P)"; do
        for ((i = 0; i < ${#unusable[@]}; i += 3)); do
            case $path in *"${unusable[i]}"*)
                echo "$name: the checkout's path holds ${unusable[i + 1]}, which" \
                    "${unusable[i + 2]} cannot take: clone it elsewhere" >&2
                exit 1
                ;;
            esac
        done
    done
}
