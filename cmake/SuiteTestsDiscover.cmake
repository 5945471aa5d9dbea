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
  # Costs: suite_cost_<name> for each "<suite or Suite.Test> <seconds> [waits]"
  # line, and suite_waits_<name> for those marked "waits".
  if(QVT_SUITES_COSTS)
    file(STRINGS "${QVT_SUITES_COSTS}" cost_lines REGEX "^[A-Za-z0-9_/.]+ [0-9.]+( waits)?$")
    foreach(cost_line IN LISTS cost_lines)
      string(REPLACE " " ";" cost_fields "${cost_line}")
      list(GET cost_fields 0 cost_name)
      list(GET cost_fields 1 cost_seconds)
      set(suite_cost_${cost_name} ${cost_seconds})
      list(LENGTH cost_fields cost_field_count)
      if(cost_field_count EQUAL 3)
        set(suite_waits_${cost_name} TRUE)
      endif()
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
      set(properties "TIMEOUT ${QVT_SUITES_ONE_BY_ONE_TIMEOUT}")
      if(DEFINED suite_cost_${name})
        string(APPEND properties " COST ${suite_cost_${name}}")
      else()
        string(APPEND properties " COST ${QVT_SUITES_ONE_BY_ONE_COST}")
      endif()
      if(QVT_SUITES_ONE_BY_ONE_LABELS)
        string(APPEND properties " LABELS [==[${QVT_SUITES_ONE_BY_ONE_LABELS}]==]")
      endif()
    else()
      continue()
    endif()
    # A test that mostly waits takes no "cpu" slot: with a resource file
    # (ctest --resource-spec-file, as scripts/test.sh runs it) as many run at
    # once as the file has slots, and those that wait beside them. Without
    # one, ctest ignores the groups.
    if(NOT suite_waits_${name})
      string(APPEND properties " RESOURCE_GROUPS cpu:1")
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
