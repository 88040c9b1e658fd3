# Host tests: GoogleTest executables registered with CTest under their labels.
find_package(GTest REQUIRED)
include(GoogleTest)

# The fixed seeds under which the PREEMPT suites run again in every test run (the host platform's preemption
# mode, HOST_PREEMPT_SEED): seed % 3 picks the density, so these three preempt one point in 4, 8 and 2.
set(PREEMPT_SEEDS 1 2 3)

# Registers the tests of an executable under a TEST_LIST, labelled in a script of our own that CTest reads
# after the discovery's (the discovery passes properties on as a flat list, which would split several labels).
function(discover_host_tests name list labels)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${list}
    ${ARGN})
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake)
  file(WRITE ${label_script}
    "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# The PREEMPT suites' executables, one a line, for `./run preempt` (called once every test is added).
function(write_preempt_suites)
  get_property(suites GLOBAL PROPERTY PREEMPT_SUITES)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/preempt-suites.txt CONTENT "$<JOIN:${suites},\n>\n")
endfunction()

# add_host_test(<Executable> SOURCES <file>... [LIBS <lib>...] LABELS <label>... [NO_GTEST_MAIN] [PREEMPT])
# PREEMPT registers every test again once per PREEMPT_SEEDS seed ("preempt<seed>:" before its name).
function(add_host_test name)
  cmake_parse_arguments(ARG "NO_GTEST_MAIN;PREEMPT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "add_host_test(${name}): LABELS is required")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock)
  if(ARG_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  discover_host_tests(${name} ${name}_TESTS "${ARG_LABELS}" PROPERTIES TIMEOUT 600)
  if(ARG_PREEMPT)
    set_property(GLOBAL APPEND PROPERTY PREEMPT_SUITES $<TARGET_FILE:${name}>)
    foreach(seed IN LISTS PREEMPT_SEEDS)
      discover_host_tests(${name} ${name}_PREEMPT${seed}_TESTS "${ARG_LABELS}"
        TEST_PREFIX "preempt${seed}:"
        PROPERTIES TIMEOUT 600 ENVIRONMENT HOST_PREEMPT_SEED=${seed})
    endforeach()
  endif()
endfunction()
