# Registers a GoogleTest program with ctest one suite per process.
#
# A sanitized test program takes most of a second only to start, so one
# process per test case spent more time starting than testing.  Each suite
# of the program is one ctest test named after it (its output lists every
# case with its result); a suite of more than MAX_CASES cases (8) runs in
# parts of nearly equal size (Suite-1of3, ...), so a long suite does not
# end the run alone; suites named in ALONE keep a process per case, for
# those that must not share a process.  Inside the process a watchdog gives
# each case TIMEOUT seconds and names the one that hangs; ctest bounds the
# suite by the same time per case.  Every process writes its cases' results
# to <build>/test-results/ (scripts/test.sh sums them up).
#
#   orvacloud_add_test_suites(<target> [TIMEOUT <seconds>] [MAX_CASES <n>]
#                             [ALONE <suite>...] [ENVIRONMENT <var=value>...])
#
# The cases are listed after each build of the target (as
# gtest_discover_tests does), so a new test needs no new configure.
set(ORVACLOUD_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake)

function(orvacloud_add_test_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT;MAX_CASES" "ALONE;ENVIRONMENT" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(NOT arg_MAX_CASES)
    set(arg_MAX_CASES 8)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  set(results "${CMAKE_BINARY_DIR}/test-results")
  string(REPLACE ";" "," alone "${arg_ALONE}")
  string(REPLACE ";" "," environment "${arg_ENVIRONMENT}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "program=$<TARGET_FILE:${target}>"
      -D "output=${base}.cmake"
      -D "results=${results}"
      -D "timeout=${arg_TIMEOUT}"
      -D "max_cases=${arg_MAX_CASES}"
      -D "alone=${alone}"
      -D "environment=${environment}"
      -D "costs=${CMAKE_SOURCE_DIR}/tests/suite_costs.txt"
      -P ${ORVACLOUD_TEST_SUITES_SCRIPT}
    BYPRODUCTS ${base}.cmake
    VERBATIM)
  file(WRITE "${base}_include.cmake"
    "if(EXISTS \"${base}.cmake\")\n"
    "  include(\"${base}.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
