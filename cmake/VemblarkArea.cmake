# Adds an area of the source tree and, when tests are built, its mirror under tests/.
function(vemblark_area path)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${path}/CMakeLists.txt)
    add_subdirectory(${path})
  endif()
  string(REGEX REPLACE "^src/" "tests/" testPath "${path}")
  if(VEMBLARK_BUILD_TESTS AND NOT testPath STREQUAL path
     AND EXISTS ${CMAKE_SOURCE_DIR}/${testPath}/CMakeLists.txt)
    # Test programs carry function descriptions and line tables only (-g1): enough for backtraces, gdb's frames
    # (inlined ones included) and sanitizer reports, at about three quarters of the compile time of full debug
    # information. The flags set here reach only the test folder added below.
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
    add_subdirectory(${testPath})
  endif()
endfunction()

# Declares a GoogleTest executable and registers its tests with CTest.
#   vemblark_test(NAME name SOURCES ... LIBRARIES ... [LABELS ...] [ENVIRONMENT ...] [RUN_SERIAL])
# LABELS and ENVIRONMENT are lists: every label and every variable reaches each test as one entry.
# RUN_SERIAL runs the program's tests alone, for tests that drive real input and windows and must not be starved.
function(vemblark_test)
  cmake_parse_arguments(ARG "RUN_SERIAL" "NAME" "SOURCES;LIBRARIES;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} vemblark_test_support GTest::gmock GTest::gtest_main)
  if(VEMBLARK_SANITIZE)
    # Leaks owned by system libraries are listed there, so that our own leaks still fail the test.
    list(APPEND ARG_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/Support/lsan-suppressions.txt")
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${ARG_NAME}_TESTS)

  # gtest_discover_tests hands its PROPERTIES through a command line and two scripts, each of which splits lists
  # again, so a list of labels arrives as separate words. The properties are set instead by a script of our own
  # that CTest reads after the discovered tests, where each list is written once, as one bracketed argument.
  # (Tests whose names hold square brackets are left out of the discovered list and get no properties.)
  set(properties "")
  foreach(property LABELS ENVIRONMENT)
    if(ARG_${property})
      string(APPEND properties " ${property} [==[${ARG_${property}}]==]")
    endif()
  endforeach()
  if(ARG_RUN_SERIAL)
    string(APPEND properties " RUN_SERIAL TRUE")
  endif()
  if(properties)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_properties.cmake")
    file(WRITE "${script}"
      "foreach(test IN LISTS ${ARG_NAME}_TESTS)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES${properties})\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()
