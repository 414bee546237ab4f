# A service family's raw bind, connect or send must not compile: each
# member that chooses where a socket binds, connects or sends takes a key
# that only the engine's doors and the tests make. Each call below is
# compiled alone and must fail on the key; the last, through the tests'
# key, must compile, so that a broken harness cannot pass for a refusal.
#   cmake -DCXX=compiler -DSOURCE_DIR=checkout -DWORK_DIR=dir -P x1_socket_key_test.cmake
set(raw_calls
  "s.Bind({}, 0)"
  "s.Bind({}, 0, \"127.0.0.1\")"
  "s.BindAddress({}, 80, 0)"
  "s.BindForConnect({}, 0x7F000001)"
  "s.Connect({}, \"127.0.0.1\", 80)"
  "s.ConnectAddress({}, 0x7F000001, 80)"
  "s.ConnectNonBlocking({}, \"127.0.0.1\", 80)"
  "s.SendTo({}, \"x\", 1, 80, 0x7F000001)"
  "s.SendToHost({}, \"x\", 1, 80, \"127.0.0.1\")"
  "s.SendBatch({}, nullptr, 0)"
  "s.Bind(X1SocketDoorKey(), 0)")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(index 0)
foreach(call IN LISTS raw_calls "KEYED")
  if(call STREQUAL "KEYED")
    set(text "#include \"test_support/x1_socket_test_key.h\"\nvoid F(X1Socket& s) { s.Bind(TestKey(), 0); }\n")
  else()
    set(text "#include \"foundation/x1_socket.h\"\nvoid F(X1Socket& s) { ${call}; }\n")
  endif()
  set(source "${WORK_DIR}/raw_call_${index}.cpp")
  file(WRITE "${source}" "${text}")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only "-I${SOURCE_DIR}" "${source}"
                  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
  if(call STREQUAL "KEYED")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "a call with the tests' key does not compile:\n${errors}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "the raw call ${call} compiles without the engine's key")
  elseif(NOT errors MATCHES "X1SocketDoorKey")
    message(FATAL_ERROR "the raw call ${call} fails for another reason:\n${errors}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
