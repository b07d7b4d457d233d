# Tests that start Chromium, a HyperFrames render or a full render keep about
# two cores busy; they say so with Q_HEAVY, so that `ctest -j N` runs no more
# of them side by side than the cores carry (`make test` runs at least three
# slots, so on two cores one light test runs beside a heavy one, filling the
# gaps of its waits). Browser tests also take the lock "chromium": one browser
# test at a time, whatever N. Heavy tests are the long ones: they start first
# (COST orders the entries of a build that has no timings of its own yet), so
# that none of them is left to run alone at the end.
set(Q_HEAVY PROCESSORS 2 COST 100)
# Tests whose Chromium or HyperFrames work runs under the product's own
# limits (the visual check, the check command, the posters, composition
# renders, demo captures): heavy, and under the lock, so that two of them
# never meet on a busy machine. The lock's tests run one after another
# whatever the cores, so their chain starts before the other heavy tests.
set(Q_BROWSER RESOURCE_LOCK chromium ${Q_HEAVY} COST 200)
# Tests that drive the web interface in a Chromium of their own, every wait
# of theirs stretched by the machine's load: heavy, but beside each other
# (and beside the lock's chain) where the cores carry them.
set(Q_PAGE ${Q_HEAVY} COST 150)

# A run of several cases in one process takes them in an order shuffled with
# this one seed: a test that passes only after (or before) another one fails
# on every run, not when a new file happens to move it, and the seed in the
# log reproduces it.
set(Q_TEST_SEED 1)

# q_test_code(<target>): code only tests run (a test binary's own code, the
# support libraries of tests, the stand-ins) compiles at -Og, about half the
# CPU of -O1 on the largest test unit (-O1 took a third less than -O2); the
# product's libraries and programs it links and runs keep their level, and
# test code does little work of its own beside them.
function(q_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# q_test_shards(<binary> <name> [FILTER <gtest filter>] [SHARDS <n>] PROPERTIES ...):
# the cases of <binary> that FILTER selects (all by default) as n CTest
# entries, "<name>" alone or "<name>.<i>of<n>". Each entry is one process that
# runs its share of whole suites (QUORVANE_TEST_SHARD, tests/support/test_main.cpp)
# in an order shuffled with Q_TEST_SEED: every case runs once, beside others,
# so state one case leaves behind for another fails the suite, and what a
# suite prepares once (a render, a data folder) serves all of its cases.
# An entry whose share holds no case fails (a stale filter). PROPERTIES
# (labels, locks, PROCESSORS, a TIMEOUT for the whole entry) apply to each
# entry.
function(q_test_shards binary name)
  cmake_parse_arguments(P "" "FILTER;SHARDS" "PROPERTIES" ${ARGN})
  if(NOT P_SHARDS)
    set(P_SHARDS 1)
  endif()
  set(args --gtest_shuffle --gtest_random_seed=${Q_TEST_SEED})
  if(P_FILTER)
    list(APPEND args "--gtest_filter=${P_FILTER}")
  endif()
  foreach(i RANGE 1 ${P_SHARDS})
    if(P_SHARDS EQUAL 1)
      set(test ${name})
    else()
      set(test ${name}.${i}of${P_SHARDS})
    endif()
    add_test(NAME ${test} COMMAND ${binary} ${args})
    # After the heavy entries, before the single end-to-end cases.
    set_tests_properties(${test} PROPERTIES COST 50 ${P_PROPERTIES})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT QUORVANE_TEST_SHARD=${i}/${P_SHARDS})
  endforeach()
endfunction()

# q_filter_minus(<out> <gtest filter> <patterns...>): the filter with the
# patterns taken out ("<filter>-<p1>:<p2>"), the filter itself when none.
function(q_filter_minus out filter)
  set(result "${filter}")
  if(ARGN)
    list(JOIN ARGN ":" minus)
    string(APPEND result "-${minus}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# q_test_binary(<target> [LIGHT <filter>...] [HEAVY <filter>...] [APART <filter>...] [SHARDS <n>]
#               PROPERTIES ...):
# the unit cases of <target> as CTest entries of several cases each
# (q_test_shards). Each HEAVY filter (gtest patterns joined by ":") names
# cases that are heavy when the others are not: they run as an entry of
# their own with Q_HEAVY, so that the rest of the binary holds one core; each
# LIGHT filter, cases that keep one core busy when PROPERTIES make the others
# heavy. Each APART filter names long cases (a suite of whole renders) that
# run as an entry of their own, so that no entry is much longer than the
# others. A case goes to the first of these filters (LIGHT, HEAVY, APART)
# that names it; the rest run in SHARDS entries. An entry is named after its
# filter ("<target>.<its first suite>"), or "<name>=<filter>" names it.
function(q_test_binary target)
  cmake_parse_arguments(P "" "SHARDS" "LIGHT;HEAVY;APART;PROPERTIES" ${ARGN})
  q_test_code(${target})
  set(taken)  # the patterns of the entries made so far
  foreach(kind LIGHT HEAVY APART)
    foreach(group IN LISTS P_${kind})
      if(group MATCHES "^([A-Za-z0-9_.]+)=(.+)$")
        set(name ${CMAKE_MATCH_1})
        set(filter ${CMAKE_MATCH_2})
      else()
        set(filter ${group})
        string(REGEX REPLACE "[.*:].*$" "" name "${group}")
      endif()
      if(filter MATCHES "-")
        message(FATAL_ERROR "${target}: ${kind} takes the patterns of the cases it runs, not a negative filter: ${group}")
      endif()
      set(properties ${P_PROPERTIES})
      if(kind STREQUAL "HEAVY")
        list(APPEND properties ${Q_HEAVY})
      elseif(kind STREQUAL "LIGHT")
        list(APPEND properties PROCESSORS 1)
      endif()
      q_filter_minus(entry_filter "${filter}" ${taken})
      q_test_shards(${target} ${target}.${name} FILTER "${entry_filter}" PROPERTIES ${properties})
      string(REPLACE ":" ";" patterns "${filter}")
      list(APPEND taken ${patterns})
    endforeach()
  endforeach()
  set(rest)
  q_filter_minus(rest_filter "" ${taken})
  if(rest_filter)
    set(rest FILTER "${rest_filter}")
  endif()
  q_test_shards(${target} ${target} ${rest} SHARDS "${P_SHARDS}" PROPERTIES ${P_PROPERTIES})
endfunction()

# q_build_paths(<target> <namespace> <function>=<path> ...): `const char*
# <namespace>::<function>()` returns <path>, defined in a source generated into
# the build folder and compiled on its own. The absolute paths of the checkout
# and the build folder stay out of every other unit that way, so the compiler
# cache serves a clone in another folder from the entries of this one.
function(q_build_paths target namespace)
  set(body "")
  foreach(pair IN LISTS ARGN)
    if(NOT pair MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "q_build_paths: expected <function>=<path>, got ${pair}")
    endif()
    string(APPEND body "const char* ${CMAKE_MATCH_1}() { return R\"QPATH(${CMAKE_MATCH_2})QPATH\"; }\n")
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
  file(CONFIGURE OUTPUT ${source}
       CONTENT "// Generated by CMake for this build folder.\nnamespace ${namespace} {\n\n${body}\n}  // namespace ${namespace}\n"
       @ONLY)
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# q_one_unity_unit(<target>): the target's sources in one unity unit, so a
# test binary compiles as one translation unit: less compiler work for the
# shared headers than several batches. (Runs of several cases shuffle them,
# so the link order of the batches decides nothing.)
function(q_one_unity_unit target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# q_package(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#           [TEST_PROPERTIES ...] [TEST_HEAVY <filter>...] [TEST_APART <filter>...] [TEST_SHARDS <n>])
# One folder, one static library: every *.cpp beside the CMakeLists.txt is a
# source unless SOURCES lists them, every tests/*.cpp goes into
# <target>_tests, which CTest runs with the label "unit". PRIVATE_DEPS are
# for the package's sources alone (its headers do not need them). The TEST_
# options are q_test_binary's.
function(q_package name)
  cmake_parse_arguments(P "" "TEST_SHARDS" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES;TEST_APART;TEST_HEAVY"
                        ${ARGN})
  if(P_SOURCES)
    set(srcs ${P_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/engine)
  target_link_libraries(${name} ${scope} ${P_DEPS})
  if(P_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${P_PRIVATE_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    q_one_unity_unit(${name}_tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${P_TEST_DEPS} q_test_support
                          GTest::gtest GTest::gmock q_test_main)
    q_test_binary(${name}_tests HEAVY ${P_TEST_HEAVY} APART ${P_TEST_APART} SHARDS "${P_TEST_SHARDS}"
                  PROPERTIES LABELS unit TIMEOUT 900 ${P_TEST_PROPERTIES})
  endif()
endfunction()

# q_test_cases(<binary> [FILTER <gtest filter>] [HEAVY_CASES <gtest filter>]
#              [BROWSER_CASES <gtest filter>] [SERIAL_CASES <gtest filter>] PROPERTIES ...):
# one CTest entry per case of <binary> that FILTER selects (all by default),
# for end-to-end tests: each case starts the programs it tests in fresh
# folders, so a case leaves nothing in the process for the next, and the
# cases run side by side. HEAVY_CASES (patterns joined by ":") get Q_HEAVY,
# BROWSER_CASES Q_BROWSER and SERIAL_CASES RUN_SERIAL, after PROPERTIES; a
# case goes to the first of these that names it.
function(q_test_cases binary)
  cmake_parse_arguments(P "" "FILTER;HEAVY_CASES;BROWSER_CASES;SERIAL_CASES" "PROPERTIES" ${ARGN})
  q_test_code(${binary})
  set(taken)
  foreach(kind HEAVY BROWSER SERIAL)
    if(NOT P_${kind}_CASES)
      continue()
    endif()
    if(kind STREQUAL "HEAVY")
      set(extra ${Q_HEAVY})
    elseif(kind STREQUAL "BROWSER")
      set(extra ${Q_BROWSER})
    else()
      set(extra RUN_SERIAL TRUE)
    endif()
    q_filter_minus(filter "${P_${kind}_CASES}" ${taken})
    gtest_discover_tests(${binary} TEST_FILTER "${filter}" PROPERTIES ${P_PROPERTIES} ${extra} DISCOVERY_TIMEOUT 60)
    string(REPLACE ":" ";" patterns "${P_${kind}_CASES}")
    list(APPEND taken ${patterns})
  endforeach()
  q_filter_minus(rest "${P_FILTER}" ${taken})
  if(rest)
    gtest_discover_tests(${binary} TEST_FILTER "${rest}" PROPERTIES ${P_PROPERTIES} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${binary} PROPERTIES ${P_PROPERTIES} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# q_e2e_tests(<target> <sources...> [DEPS ...] [NO_DISCOVERY]): black-box tests
# that start the built programs; they find them in build/bin through Q_BIN_DIR
# (support/build_paths.h). CTest runs each case on its own (q_test_cases).
# NO_DISCOVERY: q_e2e_cases adds the sources and registers their cases.
function(q_e2e_tests name)
  cmake_parse_arguments(P "NO_DISCOVERY" "TEST_HEAVY_CASES" "DEPS;TEST_PROPERTIES" ${ARGN})
  add_executable(${name} ${P_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${P_DEPS} q_test_support GTest::gtest GTest::gmock q_test_main)
  if(P_NO_DISCOVERY)
    q_test_code(${name})
    return()
  endif()
  q_test_cases(${name} HEAVY_CASES "${P_TEST_HEAVY_CASES}" PROPERTIES LABELS e2e TIMEOUT 300 ${P_TEST_PROPERTIES})
endfunction()

# q_e2e_cases(<binary> <source> [TEST_PROPERTIES ...] [TEST_HEAVY_CASES <gtest filter>]
#             [TEST_BROWSER_CASES <gtest filter>] [TEST_SERIAL_CASES <gtest filter>]):
# <source> compiles into <binary> beside other end-to-end files (one unit
# parses the test framework and the engine's headers once for all of them);
# CTest runs each of its cases with the properties of this file alone. The
# test suites named on its TEST lines pick its cases, so a suite belongs to
# one file.
function(q_e2e_cases binary source)
  cmake_parse_arguments(P "" "TEST_HEAVY_CASES;TEST_BROWSER_CASES;TEST_SERIAL_CASES" "TEST_PROPERTIES" ${ARGN})
  get_filename_component(path ${source} ABSOLUTE)
  target_sources(${binary} PRIVATE ${path})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} lines REGEX "^(TEST|TEST_F)\\(")
  set(suites)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^TEST(_F)?\\(([A-Za-z0-9_]+),")
      message(FATAL_ERROR "${source}: keep the suite on the line of its TEST: ${line}")
    endif()
    list(APPEND suites "${CMAKE_MATCH_2}.*")
  endforeach()
  file(STRINGS ${path} other REGEX "^(TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
  if(NOT suites OR other)
    message(FATAL_ERROR "${source}: no TEST or TEST_F case found, or a kind that q_e2e_cases cannot pick")
  endif()
  list(REMOVE_DUPLICATES suites)
  list(JOIN suites ":" filter)
  q_test_cases(${binary} FILTER "${filter}" HEAVY_CASES "${P_TEST_HEAVY_CASES}" BROWSER_CASES "${P_TEST_BROWSER_CASES}"
               SERIAL_CASES "${P_TEST_SERIAL_CASES}" PROPERTIES LABELS e2e TIMEOUT 300 ${P_TEST_PROPERTIES})
endfunction()
