# Cross-compiling for ARM64 Windows with the toolchain that
# scripts/windows-arm64-toolchain makes from Debian's clang and the sources of
# mingw-w64 and LLVM. WINDOWS_ARM64_TOOLCHAIN names its folder; by default the
# script is asked for it, and makes it first if it is not made yet.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)

if(NOT WINDOWS_ARM64_TOOLCHAIN)
    # Making it takes minutes: say so before the configure step goes quiet.
    execute_process(
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-arm64-toolchain --check
        OUTPUT_QUIET ERROR_QUIET
        RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
        message(STATUS "No ARM64 Windows toolchain yet: scripts/windows-arm64-toolchain "
            "makes it now from Debian's sources, which takes minutes; later configures find "
            "it in its cache")
    endif()
    execute_process(
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-arm64-toolchain
        OUTPUT_VARIABLE WINDOWS_ARM64_TOOLCHAIN
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
        message(FATAL_ERROR "scripts/windows-arm64-toolchain could not make the ARM64 toolchain")
    endif()
endif()
set(WINDOWS_ARM64_TOOLCHAIN "${WINDOWS_ARM64_TOOLCHAIN}" CACHE PATH
    "The folder that scripts/windows-arm64-toolchain made")

set(MINGW_PREFIX aarch64-w64-mingw32)
set(CMAKE_C_COMPILER ${WINDOWS_ARM64_TOOLCHAIN}/bin/${MINGW_PREFIX}-clang)
set(CMAKE_CXX_COMPILER ${WINDOWS_ARM64_TOOLCHAIN}/bin/${MINGW_PREFIX}-clang++)
set(CMAKE_RC_COMPILER ${WINDOWS_ARM64_TOOLCHAIN}/bin/${MINGW_PREFIX}-windres)
set(CMAKE_AR ${WINDOWS_ARM64_TOOLCHAIN}/bin/${MINGW_PREFIX}-ar)
set(CMAKE_RANLIB ${WINDOWS_ARM64_TOOLCHAIN}/bin/${MINGW_PREFIX}-ranlib)

set(CMAKE_FIND_ROOT_PATH ${WINDOWS_ARM64_TOOLCHAIN}/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
