# Small helpers shared by every folder's CMakeLists.txt.

# tamsel_library(NAME SOURCES a.cpp b.cpp ... [LIBS dep ...] [SHARED])
# A library whose headers sit beside its sources; include paths start at the
# repository root ("libfsutils/cache.h").
function(tamsel_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# tamsel_test(NAME SOURCES t.cpp ... [LIBS dep ...] [LABELS label ...] [TIMEOUT s]
#             [ENVIRONMENT VAR=value ...] [PCH_HOST host])
# A GoogleTest program registered with CTest, test by test.  ENVIRONMENT adds
# to the variables every test gets (QT_QPA_PLATFORM=offscreen for GUI tests).
# PCH_HOST names the program whose precompiled header it uses (below).
function(tamsel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PCH_HOST" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tamsel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  tamsel_test_pch(${name} HOST ${ARG_PCH_HOST})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  tamsel_test_properties(${name} ${name}_TESTS LABELS ${ARG_LABELS} ENVIRONMENT ${ARG_ENVIRONMENT})
endfunction()

# The precompiled header of the test programs: GoogleTest, GoogleMock and
# the standard headers the tests use most, made once by a program of its own
# (built with the same flags as every test program, so that the compiler
# accepts it) and reused by every test program; tamsel_gui_test and
# tamsel_xvfb_test use the one of cmake/qt.cmake, which adds Qt's.
set(TAMSEL_TEST_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <iostream> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <tuple>
  <unordered_map> <utility> <vector>
  <gtest/gtest.h> <gmock/gmock.h>)
option(TAMSEL_TEST_PCH "Precompile GoogleTest and the common headers for the test programs" ON)

# tamsel_test_pch_host(NAME [LIBS dep ...] [HEADERS h ...]): the program whose
# build makes a precompiled header of the test headers (and HEADERS).
function(tamsel_test_pch_host name)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  set(main ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${main})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tamsel_test_support GTest::gtest GTest::gmock)
  set(headers)
  foreach(header IN LISTS TAMSEL_TEST_PCH_HEADERS ARG_HEADERS)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# tamsel_test_pch(TARGET [HOST host]): TARGET's C++ files are compiled with
# the precompiled header of HOST (default tamsel_test_pch_host).
function(tamsel_test_pch target)
  cmake_parse_arguments(ARG "" "HOST" "" ${ARGN})
  if(NOT TAMSEL_TEST_PCH)
    return()
  endif()
  if(NOT ARG_HOST)
    set(ARG_HOST tamsel_test_pch_host)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${ARG_HOST})
endfunction()

# tamsel_test_properties(STEM LIST_VAR [LABELS label ...] [ENVIRONMENT VAR=value ...])
# Sets the labels and environment of the tests a gtest_discover_tests() call
# found (its TEST_LIST variable LIST_VAR), besides what every test gets.
# List-valued properties cannot pass through gtest_discover_tests (it splits
# them), so they are set on the discovered tests by a file CTest includes
# after the discovery's own.
function(tamsel_test_properties stem list_var)
  cmake_parse_arguments(ARG "" "" "LABELS;ENVIRONMENT" ${ARGN})
  set(env
    "TAMSEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "TAMSEL_BINARY_DIR=${PROJECT_BINARY_DIR}"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
    "UBSAN_OPTIONS=print_stacktrace=1"
    ${ARG_ENVIRONMENT})
  set(props "ENVIRONMENT \"${env}\"")
  if(ARG_LABELS)
    string(APPEND props " LABELS \"${ARG_LABELS}\"")
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_properties.cmake)
  file(WRITE ${props_file} "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# Library folders are built from components: every *.cmake file in the folder
# declares one or more components with tamsel_component(), and the folder's
# CMakeLists.txt calls tamsel_component_folder(umbrella), which includes them
# and makes `umbrella` an interface target that links every component.
function(tamsel_component name)
  tamsel_library(${name} ${ARGN})
  set(TAMSEL_COMPONENTS ${TAMSEL_COMPONENTS} ${name} PARENT_SCOPE)
endfunction()

macro(tamsel_component_folder umbrella)
  file(GLOB _tamsel_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _tamsel_fragments)
  set(TAMSEL_COMPONENTS)
  foreach(_fragment IN LISTS _tamsel_fragments)
    include(${_fragment})
  endforeach()
  add_library(${umbrella} INTERFACE)
  target_link_libraries(${umbrella} INTERFACE ${TAMSEL_COMPONENTS})
endmacro()
