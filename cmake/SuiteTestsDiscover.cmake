# Run by ctest (through the file qvt_add_suite_tests writes): registers the
# suites of QVT_SUITES_PROGRAM, listing them again when the program or this
# script is newer than the last list.

if(NOT EXISTS "${QVT_SUITES_PROGRAM}")
  add_test("${QVT_SUITES_NAME}_NOT_BUILT" "${QVT_SUITES_NAME}_NOT_BUILT")
  return()
endif()

set(costs_changed FALSE)
if(QVT_SUITES_COSTS AND NOT "${QVT_SUITES_FILE}" IS_NEWER_THAN "${QVT_SUITES_COSTS}")
  set(costs_changed TRUE)
endif()
if(NOT EXISTS "${QVT_SUITES_FILE}" OR costs_changed OR
   NOT "${QVT_SUITES_FILE}" IS_NEWER_THAN "${QVT_SUITES_PROGRAM}" OR
   NOT "${QVT_SUITES_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(COMMAND "${QVT_SUITES_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${QVT_SUITES_WORKING_DIR}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${QVT_SUITES_PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}${listing_errors}")
  endif()
  # Every test passed or skipped, none passed: every test skipped. What ends
  # the output then is the list of the skipped ones (a failure would follow it).
  set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\][^\n]*\n(\\[  SKIPPED \\][^\n]*\n)*$")
  # Suite costs: suite_cost_<name> for each "<suite> <seconds>" line.
  if(QVT_SUITES_COSTS)
    file(STRINGS "${QVT_SUITES_COSTS}" cost_lines REGEX "^[A-Za-z0-9_/]+ [0-9.]+$")
    foreach(cost_line IN LISTS cost_lines)
      string(REPLACE " " ";" cost_pair "${cost_line}")
      list(GET cost_pair 0 cost_suite)
      list(GET cost_pair 1 cost_seconds)
      set(suite_cost_${cost_suite} ${cost_seconds})
    endforeach()
  endif()
  set(tests "")
  set(one_by_one -1)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
      set(suite "${CMAKE_MATCH_1}")
      # (list(FIND), not IN_LIST: ctest reads this without the policy that allows it)
      list(FIND QVT_SUITES_ONE_BY_ONE "${suite}" one_by_one)
      if(one_by_one GREATER -1)
        continue()
      endif()
      set(properties "TIMEOUT ${QVT_SUITES_TIMEOUT}")
      if(DEFINED suite_cost_${suite})
        string(APPEND properties " COST ${suite_cost_${suite}}")
      endif()
      set(filter "${suite}.*")
      set(name "${suite}")
    elseif(line MATCHES "^  ([A-Za-z0-9_/]+)" AND one_by_one GREATER -1)
      set(name "${suite}.${CMAKE_MATCH_1}")
      set(filter "${name}")
      set(properties "TIMEOUT ${QVT_SUITES_ONE_BY_ONE_TIMEOUT} COST ${QVT_SUITES_ONE_BY_ONE_COST}")
      if(QVT_SUITES_ONE_BY_ONE_LABELS)
        string(APPEND properties " LABELS [==[${QVT_SUITES_ONE_BY_ONE_LABELS}]==]")
      endif()
    else()
      continue()
    endif()
    string(APPEND tests
      "add_test([==[${name}]==] [==[${QVT_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${QVT_SUITES_WORKING_DIR}]==] "
      "SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==] ${properties})\n")
  endforeach()
  # Written beside and renamed: a ctest ended while writing must not leave a
  # cut list that is newer than the program and so would be kept.
  file(WRITE "${QVT_SUITES_FILE}.part" "${tests}")
  file(RENAME "${QVT_SUITES_FILE}.part" "${QVT_SUITES_FILE}")
endif()
include("${QVT_SUITES_FILE}")
