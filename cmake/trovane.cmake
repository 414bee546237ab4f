# trovane_library(NAME [DEPS ...] [TEST_DEPS ...]
#                 [SEPARATE_TESTS GROUP file_test.cpp ...])
# Builds one static library from the folder's sources (every *.cpp that is not
# a *_test.cpp or a main.cpp) and, when the folder has *_test.cpp files, one
# GoogleTest executable that CTest runs with the label "unit". A folder's
# main.cpp is the entry of its program, which the folder's CMakeLists.txt
# builds on top of the library.
#
# A folder's *_test_util.cpp files hold what its tests share (fixtures, test
# services); they are built into its test programs, never into the library,
# like the *_test.cpp files.
#
# SEPARATE_TESTS names a group and the test files that form it: they are
# built into a GoogleTest executable of their own, NAME_GROUP_tests, run by
# CTest as NAME_GROUP_unit with the same label. Tests that leave threads of
# the process running for the rest of the program (a socket window, the log
# writer) go there, so that no other test of the folder ever runs beside
# those threads.
function(trovane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SEPARATE_TESTS" ${ARGN})
  set(_group)
  set(_separate_names)
  if(ARG_SEPARATE_TESTS)
    list(POP_FRONT ARG_SEPARATE_TESTS _group)
    set(_separate_names ${ARG_SEPARATE_TESTS})
  endif()
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src)
  set(_tests)
  set(_separate)
  foreach(f IN LISTS _all)
    get_filename_component(_file ${f} NAME)
    if(f MATCHES "_test(_util)?\\.cpp$")
      if(_file IN_LIST _separate_names)
        list(APPEND _separate ${f})
      else()
        list(APPEND _tests ${f})
      endif()
    elseif(f MATCHES "/main\\.cpp$")
      # the program's entry; never part of the library
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(NOT _src)
    return()  # the folder's first code has not landed yet
  endif()
  add_library(${name} STATIC ${_src})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  # A service family's own sources cannot name a raw bind, listen, connect
  # or send at all (platform/os/family_socket_poison.h says why); its tests
  # are not family code and may.
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(_folder MATCHES "^(proxies|netservices|admin)/[^/]+$" OR _folder STREQUAL "dialer")
    target_compile_options(${name} PRIVATE
                           "SHELL:-include ${CMAKE_SOURCE_DIR}/platform/os/family_socket_poison.h")
  endif()
  if(_tests)
    _trovane_test_program(${name} ${name} "${_tests}" "${ARG_TEST_DEPS}")
  endif()
  if(_separate)
    _trovane_test_program(${name} ${name}_${_group} "${_separate}" "${ARG_TEST_DEPS}")
  endif()
endfunction()

function(_trovane_test_program library program sources test_deps)
  add_executable(${program}_tests ${sources})
  target_link_libraries(${program}_tests PRIVATE ${library} ${test_deps} trovane_test_support
                        GTest::gtest GTest::gtest_main)
  add_test(NAME ${program}_unit COMMAND ${program}_tests --gtest_brief=1)
  # Unit tests that touch settings without a home of their own use this
  # one, never the build's bin/ folder (the default home of the programs).
  set_tests_properties(${program}_unit PROPERTIES LABELS unit TIMEOUT 600
                       ENVIRONMENT "TROVANE_HOME=${CMAKE_BINARY_DIR}/unit-test-home")
endfunction()
