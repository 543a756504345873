# Adds an area of the source tree and, when tests are built, its mirror under tests/.
function(vemblark_area path)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${path}/CMakeLists.txt)
    add_subdirectory(${path})
  endif()
  string(REGEX REPLACE "^src/" "tests/" testPath "${path}")
  if(VEMBLARK_BUILD_TESTS AND NOT testPath STREQUAL path
     AND EXISTS ${CMAKE_SOURCE_DIR}/${testPath}/CMakeLists.txt)
    add_subdirectory(${testPath})
  endif()
endfunction()

# Declares a GoogleTest executable and registers its tests with CTest.
#   vemblark_test(NAME name SOURCES ... LIBRARIES ... [LABELS ...] [ENVIRONMENT ...])
function(vemblark_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBRARIES;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} vemblark_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
