# Common build settings of the project's own targets.

if(VARNOLT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VARNOLT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VARNOLT_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "VARNOLT_SANITIZE must be none, address or thread")
endif()

# Warnings on our own code; errors only when asked for (CI and scripts/test
# turn VARNOLT_WERROR on), so that a user's build never fails on a new
# compiler's false warning.
option(VARNOLT_WERROR "Treat warnings in the project's own code as errors" OFF)
set(_varnolt_warning_flags -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  # GCC 12 and later report -Wrestrict inside libstdc++'s own string code when
  # it is inlined at -O2/-O3 (GCC bug 105329, false positive): off for C++.
  list(APPEND _varnolt_warning_flags $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(VARNOLT_WERROR)
  list(APPEND _varnolt_warning_flags -Werror)
endif()
function(varnolt_warnings target)
  target_compile_options(${target} PRIVATE ${_varnolt_warning_flags})
endfunction()

find_package(GTest QUIET)

# varnolt_add_test(NAME name SOURCES ... [LIBS ...] [TIMEOUT s] [ENV k=v ...] [LABELS ...])
# One GoogleTest executable registered as one CTest test.
function(varnolt_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT VARNOLT_BUILD_TESTS)
    return()
  endif()
  if(NOT TARGET varnolt_gtest_main)
    # GoogleTest's main, with a whole-run skip reported to CTest as skipped.
    add_library(varnolt_gtest_main STATIC ${CMAKE_SOURCE_DIR}/tests/GTestMain.cpp)
    target_link_libraries(varnolt_gtest_main PUBLIC GTest::gtest)
    varnolt_warnings(varnolt_gtest_main)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest varnolt_gtest_main Threads::Threads)
  varnolt_warnings(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

find_package(Threads REQUIRED)

# Fuzzing (clang): every target gets libFuzzer's coverage instrumentation,
# and tests/fuzz makes the fuzz_<name> binaries (scripts/fuzz runs them).
option(VARNOLT_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(VARNOLT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VARNOLT_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Shared libraries are linked with every symbol resolved, except in clang's
# sanitizer builds, whose runtime comes with the executable that loads them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT VARNOLT_SANITIZE STREQUAL "none")
  set(VARNOLT_NO_UNDEFINED "")
else()
  set(VARNOLT_NO_UNDEFINED "-Wl,--no-undefined")
endif()

# Installed programs find their companions at the installed paths only
# (packages turn this off); a build tree's programs may also use the paths
# of the build tree.
option(VARNOLT_RUN_FROM_BUILD "Let programs find companion files in the build tree" ON)
include(GNUInstallDirs)
