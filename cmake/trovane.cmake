# trovane_library(NAME [DEPS ...])
# Builds one static library from the folder's sources (every *.cpp that is not
# a *_test.cpp or a main.cpp) and, when the folder has *_test.cpp files, one
# GoogleTest executable that CTest runs with the label "unit". A folder's
# main.cpp is the entry of its program, which the folder's CMakeLists.txt
# builds on top of the library.
function(trovane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src)
  set(_tests)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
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
  if(_tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    add_test(NAME ${name}_unit COMMAND ${name}_tests --gtest_brief=1)
    # Unit tests that touch settings without a home of their own use this
    # one, never the build's bin/ folder (the default home of the programs).
    set_tests_properties(${name}_unit PROPERTIES LABELS unit TIMEOUT 600
                         ENVIRONMENT "TROVANE_HOME=${CMAKE_BINARY_DIR}/unit-test-home")
  endif()
endfunction()
