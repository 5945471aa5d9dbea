# qvt_add_suite_tests(<target> TIMEOUT <s> [COSTS <file>]
#                     [ONE_BY_ONE <suite>... COST <n> LABELS <label>...])
#
# Registers the GoogleTest program <target> with CTest as one test per test
# suite: "Suite" runs --gtest_filter=Suite.* in one process. The program's
# start is most of what a short test costs (a third of a second under
# AddressSanitizer), and the program holds some 1,200 tests in 360 suites.
# The suites named ONE_BY_ONE (the longest tests) keep one CTest test per
# test ("Suite.Test"), with TIMEOUT, COST and LABELS of their own; the others
# share the TIMEOUT of a suite. COSTS names a file of "<suite> <seconds>"
# lines (# starts a comment; "Suite.Test" for a test run one by one): each
# suite's COST, which orders a tree's first run. Every test needs one slot of
# the resource "cpu" (RESOURCE_GROUPS), but those whose line ends in "waits".
#
# The suites are listed when ctest runs, from --gtest_list_tests of the built
# program (cmake/SuiteTestsDiscover.cmake), anew whenever the program changed.
# A suite whose tests all skipped shows as skipped.
function(qvt_add_suite_tests target)
  cmake_parse_arguments(arg "" "TIMEOUT;ONE_BY_ONE_TIMEOUT;COST;COSTS" "ONE_BY_ONE;LABELS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(include_file ${dir}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(QVT_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(QVT_SUITES_NAME [==[${target}]==])
set(QVT_SUITES_WORKING_DIR [==[${dir}]==])
set(QVT_SUITES_FILE [==[${dir}/${target}_suites.cmake]==])
set(QVT_SUITES_TIMEOUT [==[${arg_TIMEOUT}]==])
set(QVT_SUITES_COSTS [==[${arg_COSTS}]==])
set(QVT_SUITES_ONE_BY_ONE [==[${arg_ONE_BY_ONE}]==])
set(QVT_SUITES_ONE_BY_ONE_TIMEOUT [==[${arg_ONE_BY_ONE_TIMEOUT}]==])
set(QVT_SUITES_ONE_BY_ONE_COST [==[${arg_COST}]==])
set(QVT_SUITES_ONE_BY_ONE_LABELS [==[${arg_LABELS}]==])
include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SuiteTestsDiscover.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
