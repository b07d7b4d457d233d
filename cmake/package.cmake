# q_test_binary(<target> PROPERTIES ...): CTest runs each GoogleTest case of
# <target> on its own and, as "<target>.whole", the binary with no filter in a
# shuffled order, so state one test leaves behind for another fails the suite.
# The whole run takes the same properties (labels, locks) with a limit for all
# its cases; it shares nothing else with the single cases, which make their
# own folders and ports.
# Tests that start Chromium, a HyperFrames render or a full render keep about
# two cores busy; they say so with Q_HEAVY, so that `ctest -j N` runs no more
# of them side by side than the cores carry, and on two cores runs nothing
# beside them. Browser tests also take the lock "chromium": one browser test
# at a time, whatever N.
set(Q_HEAVY PROCESSORS 2)

# The whole run takes the cases in an order shuffled with this one seed: a
# test that passes only after (or before) another one fails on every run, not
# when a new file happens to move it, and the seed in the log reproduces it.
set(Q_WHOLE_RUN_SEED 1)

# q_test_code(<target>): code only tests run (a test binary's own code, the
# support libraries of tests, the stand-ins) compiles at -O1, a third less CPU
# than -O2; the product's libraries and programs it links and runs keep their
# level.
function(q_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# q_test_binary(<target> [HEAVY_CASES <gtest filter>] PROPERTIES ...):
# HEAVY_CASES names the cases of a binary that are heavy when the others are
# not (patterns joined by ":"); they get Q_HEAVY. The whole run of such a
# binary does not: it is one process that mostly keeps one core busy, and
# holding two for its length would make the suite run one test at a time.
function(q_test_binary target)
  cmake_parse_arguments(P "" "HEAVY_CASES" "PROPERTIES" ${ARGN})
  q_test_code(${target})
  if(P_HEAVY_CASES)
    gtest_discover_tests(${target} TEST_FILTER "-${P_HEAVY_CASES}" PROPERTIES ${P_PROPERTIES} DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${target} TEST_FILTER "${P_HEAVY_CASES}"
                         PROPERTIES ${P_PROPERTIES} ${Q_HEAVY} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${target} PROPERTIES ${P_PROPERTIES} DISCOVERY_TIMEOUT 60)
  endif()
  # End-to-end binaries start the built programs in fresh folders for every
  # test, so one test leaves nothing in the process for the next; a second,
  # whole run of them would only double the longest part of the suite.
  if("e2e" IN_LIST P_PROPERTIES)
    return()
  endif()
  add_test(NAME ${target}.whole COMMAND ${target} --gtest_shuffle --gtest_random_seed=${Q_WHOLE_RUN_SEED})
  set_tests_properties(${target}.whole PROPERTIES ${P_PROPERTIES})
  set_tests_properties(${target}.whole PROPERTIES TIMEOUT 3600 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# q_one_unity_unit(<target>): the target's sources in one unity unit, so a
# test binary compiles as one translation unit: less compiler work for the
# shared headers than several batches. (The whole run shuffles its cases, so
# the link order of the batches no longer decides anything.)
function(q_one_unity_unit target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# q_package(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#           [TEST_PROPERTIES ...] [TEST_HEAVY_CASES <gtest filter>])
# One folder, one static library: every *.cpp beside the CMakeLists.txt is a
# source unless SOURCES lists them, every tests/*.cpp goes into
# <target>_tests, which CTest runs with the label "unit". PRIVATE_DEPS are
# for the package's sources alone (its headers do not need them).
function(q_package name)
  cmake_parse_arguments(P "" "TEST_HEAVY_CASES" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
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
    target_compile_definitions(${name}_tests PRIVATE
      Q_BIN_DIR="${CMAKE_BINARY_DIR}/bin" Q_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(heavy)
    if(P_TEST_HEAVY_CASES)
      set(heavy HEAVY_CASES ${P_TEST_HEAVY_CASES})
    endif()
    q_test_binary(${name}_tests ${heavy} PROPERTIES LABELS unit TIMEOUT 300 ${P_TEST_PROPERTIES})
  endif()
endfunction()

# q_e2e_tests(<target> <sources...> [DEPS ...] [NO_DISCOVERY]): black-box tests
# that start the built programs; they find them in build/bin through Q_BIN_DIR.
# NO_DISCOVERY: q_e2e_cases adds the sources and registers their cases.
function(q_e2e_tests name)
  cmake_parse_arguments(P "NO_DISCOVERY" "TEST_HEAVY_CASES" "DEPS;TEST_PROPERTIES" ${ARGN})
  add_executable(${name} ${P_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${P_DEPS} q_test_support GTest::gtest GTest::gmock q_test_main)
  target_compile_definitions(${name} PRIVATE
    Q_BIN_DIR="${CMAKE_BINARY_DIR}/bin" Q_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(P_NO_DISCOVERY)
    q_test_code(${name})
    return()
  endif()
  set(heavy)
  if(P_TEST_HEAVY_CASES)
    set(heavy HEAVY_CASES ${P_TEST_HEAVY_CASES})
  endif()
  q_test_binary(${name} ${heavy} PROPERTIES LABELS e2e TIMEOUT 300 ${P_TEST_PROPERTIES})
endfunction()

# q_e2e_cases(<binary> <source> [TEST_PROPERTIES ...] [TEST_HEAVY_CASES <gtest filter>]):
# <source> compiles into <binary> beside other end-to-end files (one unit
# parses the test framework and the engine's headers once for all of them);
# CTest runs each of its cases with the properties of this file alone. The
# test suites named on its TEST lines pick its cases, so a suite belongs to
# one file.
function(q_e2e_cases binary source)
  cmake_parse_arguments(P "" "TEST_HEAVY_CASES" "TEST_PROPERTIES" ${ARGN})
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
  set(properties LABELS e2e TIMEOUT 300 ${P_TEST_PROPERTIES})
  if(P_TEST_HEAVY_CASES)
    gtest_discover_tests(${binary} TEST_FILTER "${filter}-${P_TEST_HEAVY_CASES}" PROPERTIES ${properties}
                         DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${binary} TEST_FILTER "${P_TEST_HEAVY_CASES}" PROPERTIES ${properties} ${Q_HEAVY}
                         DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${binary} TEST_FILTER "${filter}" PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
