# Runs the fuzzer over a fresh copy of the seed corpus: libFuzzer adds each
# new input it finds to its first corpus folder, and the committed seeds must
# stay as they are. Crash inputs land in the run folder's artifacts.
foreach(name FUZZER SEEDS WORK_DIR RUNS TIME_LIMIT)
    if(NOT DEFINED ${name})
        message(FATAL_ERROR "run_fuzzer.cmake needs -D${name}=...")
    endif()
endforeach()

file(GLOB seeds "${SEEDS}/*")
if(NOT seeds)
    message(FATAL_ERROR "No seed inputs in ${SEEDS}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/artifacts")
file(COPY ${seeds} DESTINATION "${WORK_DIR}/corpus")

# Inputs up to 4096 bytes leave room for more text than the 1024 characters
# that the launcher's buffer holds, and for a path as long as Linux allows.
execute_process(
    COMMAND "${FUZZER}" -runs=${RUNS} -max_len=4096 -timeout=10 -print_final_stats=1
            "-artifact_prefix=${WORK_DIR}/artifacts/" "${WORK_DIR}/corpus"
    TIMEOUT ${TIME_LIMIT}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "The fuzzer failed (${result}); see the input it saved in ${WORK_DIR}/artifacts")
endif()
