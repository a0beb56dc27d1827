# Runs one fuzz target for a few seconds: every seed first, then mutations.
# A fresh working corpus each time keeps the smoke run the same on every build.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK} ${ARTIFACTS})
execute_process(
    COMMAND ${FUZZER} ${WORK} ${SEEDS}
        -max_total_time=${SECONDS}
        -timeout=20
        -rss_limit_mb=2048
        -print_final_stats=1
        -artifact_prefix=${ARTIFACTS}/
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the fuzzer stopped with ${result}; the input that did it is in ${ARTIFACTS}")
endif()
