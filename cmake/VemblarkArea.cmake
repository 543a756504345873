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

# The headers most test programs include, precompiled (with VEMBLARK_PRECOMPILED_HEADERS) once for all programs
# compiled with the same flags, instead of once per source: one set for programs without Qt, one for those with Qt,
# which compile position-independent as Qt requires. A program's own definitions are not used in these headers.
set(VEMBLARK_STANDARD_HEADERS <algorithm> <chrono> <cstdint> <filesystem> <functional> <memory> <optional> <string>
  <string_view> <vector>)
# What most of the analytics client's sources and tests include beyond those.
set(VEMBLARK_ROREDED_HEADERS <nlohmann/json.hpp> <atomic> <map> <mutex>)
set(VEMBLARK_TEST_HEADERS <gtest/gtest.h> ${VEMBLARK_STANDARD_HEADERS} <thread>)
set(VEMBLARK_QT_HEADERS <QtCore/QObject> <QtCore/QString> <QtGui/QImage> <QtGui/QPainter> <QtWidgets/QApplication>
  <QtWidgets/QWidget>)
set(VEMBLARK_QT_TEST_HEADERS ${VEMBLARK_TEST_HEADERS} ${VEMBLARK_QT_HEADERS})

# Test programs' own code is optimised less than the product's (-O1 where the product has -O2): it is neither
# shipped nor measured, and it compiles a sixth faster.
function(vemblark_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
endfunction()

# Declares NAME, which holds HEADERS precompiled for the test programs that link LIBRARIES (and reuse them through
# vemblark_test's PRECOMPILED_HEADERS): an object library of one empty source, linked as those programs are.
function(vemblark_test_headers name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;HEADERS" ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp CONTENT "")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} vemblark_test_support GTest::gmock GTest::gtest_main)
  vemblark_test_optimisation(${name})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# Sets RESULT to whether any of the libraries reaches Qt through its own.
function(vemblark_reaches_qt result)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending library)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
    if(library MATCHES "^Qt6::")
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${library} AND NOT library IN_LIST seen)
      list(APPEND seen ${library})
      get_target_property(libraries ${library} INTERFACE_LINK_LIBRARIES)
      if(libraries)
        list(APPEND pending ${libraries})
      endif()
    endif()
  endwhile()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

# Makes the test program PROGRAM use the precompiled headers of HOLDER, or else the common set for its kind.
function(vemblark_use_test_headers program holder)
  if(NOT holder)
    get_target_property(libraries ${program} LINK_LIBRARIES)
    vemblark_reaches_qt(withQt ${libraries})
    if(withQt)
      set(holder vemblark_qt_test_headers)
      if(NOT TARGET ${holder})
        # Linked with Qt's core only: a program's compile definitions must include those of the headers' own.
        vemblark_test_headers(${holder} LIBRARIES Qt6::Core HEADERS ${VEMBLARK_QT_TEST_HEADERS})
      endif()
    else()
      set(holder vemblark_test_headers)
      if(NOT TARGET ${holder})
        vemblark_test_headers(${holder} HEADERS ${VEMBLARK_TEST_HEADERS})
      endif()
    endif()
  endif()
  target_precompile_headers(${program} REUSE_FROM ${holder})
  # With the standard headers precompiled, GCC 12 no longer recognises as its own the copies inside std::string
  # that it wrongly reports as out of bounds (a known false report, kept quiet in system headers otherwise).
  target_compile_options(${program} PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)
endfunction()

# Declares a GoogleTest executable and registers its tests with CTest.
#   vemblark_test(NAME name SOURCES ... LIBRARIES ... [LABELS ...] [ENVIRONMENT ...] [RUN_SERIAL]
#                 [PRECOMPILED_HEADERS holder])
# LABELS and ENVIRONMENT are lists: every label and every variable reaches each test as one entry.
# RUN_SERIAL runs the program's tests alone, for tests that drive real input and windows and must not be starved.
# PRECOMPILED_HEADERS names a vemblark_test_headers target to use instead of the common test headers.
function(vemblark_test)
  cmake_parse_arguments(ARG "RUN_SERIAL" "NAME;PRECOMPILED_HEADERS" "SOURCES;LIBRARIES;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} vemblark_test_support GTest::gmock GTest::gtest_main)
  vemblark_test_optimisation(${ARG_NAME})
  if(VEMBLARK_PRECOMPILED_HEADERS)
    # Chosen once every library is declared: whether the program reaches Qt is known only then.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
      CALL vemblark_use_test_headers [[${ARG_NAME}]] [[${ARG_PRECOMPILED_HEADERS}]])")
  endif()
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
