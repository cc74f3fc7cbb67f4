# Runs each scenario of the race probe under the given suppressions and fails unless the
# sanitizer reports the race with the probe's own frame. Usage:
#   cmake -DPROBE=<race_probe> -DSUPPRESSIONS=<tsan.supp> -P expect_races.cmake
set(scenarios qthread-stdthread two-qthreads timer-stdthread worker-loop-stdthread expose-stdthread
  bytearray-copy-stdthread blas-output-stdthread ggml-compute-stdthread)
set(missed "")
foreach(scenario IN LISTS scenarios)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env
      "TSAN_OPTIONS=suppressions=${SUPPRESSIONS}:print_suppressions=0:halt_on_error=1:exitcode=66"
      "${PROBE}" ${scenario}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  if(status EQUAL 66 AND err MATCHES "WARNING: ThreadSanitizer: data race"
      AND err MATCHES "(bumpCounter|fillBuffer|fillMatrix)[^\n]*race_probe\\.cpp")
    message(STATUS "${scenario}: reported")
  else()
    message(STATUS "${scenario}: not reported (exit ${status})\n${out}${err}")
    list(APPEND missed ${scenario})
  endif()
endforeach()
if(missed)
  message(FATAL_ERROR "races hidden by ${SUPPRESSIONS}: ${missed}")
endif()
