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

# A family's library is compiled with platform/os/family_socket_poison.h
# forced in first, which poisons the names of the raw calls the key does not
# cover: the platform's winsock:: calls and the C library's own. Each text
# below is one way of reaching such a call that a grep of the source misses,
# and must fail on a poisoned name; the last is a family-like file that goes
# through the engine's doors and must compile.
set(poison "${SOURCE_DIR}/platform/os/family_socket_poison.h")
function(compile_as_family name text)
  set(source "${WORK_DIR}/family_${name}.cpp")
  file(WRITE "${source}" "${text}")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only "-I${SOURCE_DIR}" -include "${poison}"
                          "${source}"
                  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
  set(result "${result}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()
function(expect_refused name text)
  compile_as_family(${name} "${text}")
  if(result EQUAL 0)
    message(FATAL_ERROR "the family's raw call (${name}) compiles:\n${text}")
  elseif(NOT errors MATCHES "poisoned")
    message(FATAL_ERROR "the family's raw call (${name}) fails for another reason:\n${errors}")
  endif()
endfunction()

expect_refused(namespace_alias [=[
namespace w = winsock;
void F(SOCKET s, const sockaddr* a) { w::bind(s, a, sizeof(sockaddr_in)); }
]=])
expect_refused(using_namespace [=[
using namespace winsock;
void F(SOCKET s, OutgoingDatagram* d) { sendto_batch(s, d, 1); }
]=])
expect_refused(platform_connect [=[
void F(SOCKET s, const sockaddr* a) { winsock::connect(s, a, sizeof(sockaddr_in)); }
]=])
expect_refused(address_of [=[
auto f = &::bind;
]=])
expect_refused(decayed_pointer [=[
auto g = ::sendto;
]=])
expect_refused(invoke [=[
void F(int s, const sockaddr* a) { std::invoke(::connect, s, a, sizeof(sockaddr_in)); }
]=])
expect_refused(macro_argument [=[
#define CALL(name) ::name
void F(int s, const sockaddr* a) { CALL(bind)(s, a, sizeof(sockaddr_in)); }
]=])
expect_refused(token_pasting [=[
#define CAT(a, b) a##b
void F(int s, const sockaddr* a) { CAT(con, nect)(s, a, sizeof(sockaddr_in)); }
]=])
expect_refused(call_on_next_line [=[
void F(int s, const sockaddr* a) {
  ::bind
      (s, a, sizeof(sockaddr_in));
}
]=])
expect_refused(system_call [=[
void F(int s, const sockaddr* a) { syscall(SYS_bind, s, a, sizeof(sockaddr_in)); }
]=])
expect_refused(listen_unbound [=[
void F(int s) { ::listen(s, 5); }
]=])
expect_refused(message_calls [=[
void F(int s, msghdr* m, mmsghdr* v) { ::sendmsg(s, m, 0); sendmmsg(s, v, 1, 0); }
]=])
expect_refused(other_libc_name [=[
void F(int s, const sockaddr* a) { __connect(s, a, sizeof(sockaddr_in)); }
]=])
expect_refused(looked_up [=[
void* F() { return dlsym(RTLD_DEFAULT, "connect"); }
]=])
expect_refused(redeclared [=[
extern "C" int connect(int, const sockaddr*, socklen_t);
]=])
expect_refused(reserved_port [=[
void F(int s, sockaddr_in* a) { bindresvport(s, a); int p = 0; rresvport(&p); }
]=])
expect_refused(remote_shell [=[
int F(char** host) { return rcmd(host, 514, "a", "b", "c", nullptr); }
]=])
expect_refused(started_program [=[
void F() { std::system("nc 127.0.0.1 808"); popen("nc 127.0.0.1 808", "r"); }
]=])
# No program a family starts itself: exec, spawn and fork in every spelling.
expect_refused(exec_path [=[
void F(char* const* argv) { ::execv("/bin/sh", argv); execvp("sh", argv); }
]=])
expect_refused(exec_environment [=[
void F(char* const* argv, char* const* env) { execve("/bin/sh", argv, env); }
]=])
expect_refused(exec_list [=[
void F() { execl("/bin/sh", "sh", nullptr); execlp("sh", "sh", nullptr); }
]=])
expect_refused(exec_descriptor [=[
void F(int fd, char* const* argv, char* const* env) { fexecve(fd, argv, env); }
]=])
expect_refused(exec_at [=[
void F(char* const* argv, char* const* env) { execveat(-100, "/bin/sh", argv, env, 0); }
]=])
expect_refused(first_client_named [=[
void F(SOCKET s, DWORD client) { winsock::SetOutgoingFirstClient(s, client); }
]=])
expect_refused(own_end_forgotten [=[
void F(SOCKET s) { winsock::ForgetOwnOutgoingEndpointForTesting(s); }
]=])
expect_refused(forked [=[
int F() { return fork(); }
]=])
expect_refused(vforked [=[
int F() { return ::vfork(); }
]=])
expect_refused(cloned [=[
#define CAT(a, b) a##b
int G(void*);
int F(void* stack) { return CAT(cl, one)(G, stack, 0, nullptr); }
]=])
expect_refused(spawned [=[
int F(pid_t* pid, char* const* argv, char* const* env) {
  return posix_spawn(pid, "/bin/sh", nullptr, nullptr, argv, env);
}
]=])
expect_refused(spawned_by_search [=[
auto f = &::posix_spawnp;
]=])

# A program started without the engine's door does not compile either:
# ChildProcess::Start takes a key that only the door and the tests make.
compile_as_family(raw_start [=[
#include "platform/os/child_process.h"
bool F(trovane::platform::ChildProcess& p, const trovane::platform::ChildProcessOptions& o) {
  return p.Start({}, o);
}
]=])
if(result EQUAL 0)
  message(FATAL_ERROR "a family starts a program without the engine's door")
elseif(NOT errors MATCHES "ChildProcessKey")
  message(FATAL_ERROR "the raw start fails for another reason:\n${errors}")
endif()

# A family binds one of the gateway's own sockets only where GatewayBinding
# says (a free port on loopback, any address or a connection's own end): a
# port or an address of the client's choosing has no way in.
function(expect_no_gateway_bind name text)
  compile_as_family(${name} "#include \"engine/client_bind.h\"\n${text}")
  if(result EQUAL 0)
    message(FATAL_ERROR "a family binds a gateway socket where it chose (${name}):\n${text}")
  elseif(NOT errors MATCHES "BindGatewaySocket|GatewayBinding")
    message(FATAL_ERROR "the gateway bind (${name}) fails for another reason:\n${errors}")
  endif()
endfunction()
expect_no_gateway_bind(client_port [=[
void F(X1Socket& s, UINT port) { BindGatewaySocket(s, port, 0); }
]=])
expect_no_gateway_bind(client_address [=[
void F(X1Socket& s, DWORD address) { BindGatewaySocket(s, GatewayBinding(address)); }
]=])
expect_no_gateway_bind(braced_address [=[
void F(X1Socket& s, DWORD address) { BindGatewaySocket(s, {address}); }
]=])

# A datagram service without a session answers only what arrived (the
# sender, or its address at the protocol's own port), the broadcast,
# loopback, a binding's own network or a BOOTP relay agent, and a session's
# answers go to its client's end: an address or port read from a client's
# message, or from anywhere at run time, has no way in.
function(expect_no_datagram_reply name text)
  compile_as_family(${name} "#include \"engine/outgoing_connect.h\"\n${text}")
  if(result EQUAL 0)
    message(FATAL_ERROR "a family answers a datagram where it chose (${name}):\n${text}")
  elseif(NOT errors MATCHES "SendDatagramRepl|SessionReply|ReplyTarget|DatagramSource|FixedPort")
    message(FATAL_ERROR "the datagram answer (${name}) fails for another reason:\n${errors}")
  endif()
endfunction()
expect_no_datagram_reply(reply_to_address [=[
int F(X1Socket& s, UINT port, DWORD address) { return SendDatagramReply(s, "x", 1, port, address); }
]=])
expect_no_datagram_reply(target_of_address [=[
int F(X1Socket& s, UINT port, DWORD address) {
  return SendDatagramReply(s, "x", 1, ReplyTarget(address, port));
}
]=])
expect_no_datagram_reply(braced_target [=[
int F(X1Socket& s, UINT port, DWORD address) { return SendDatagramReply(s, "x", 1, {address, port}); }
]=])
expect_no_datagram_reply(forged_source [=[
int F(X1Socket& s, UINT port, DWORD address) {
  return SendDatagramReply(s, "x", 1, ReplyTarget::Sender(DatagramSource(address, port)));
}
]=])
expect_no_datagram_reply(braced_source [=[
int F(X1Socket& s, UINT port, DWORD address) {
  return SendDatagramReply(s, "x", 1, ReplyTarget::Sender({address, port}));
}
]=])
expect_no_datagram_reply(sender_at_a_port_read [=[
int F(X1Socket& s, const DatagramSource& from, UINT port) {
  return SendDatagramReply(s, "x", 1, ReplyTarget::SenderAt(from, port));
}
]=])
expect_no_datagram_reply(broadcast_to_a_port_read [=[
int F(X1Socket& s, UINT port) { return SendDatagramReply(s, "x", 1, ReplyTarget::LimitedBroadcast(port)); }
]=])
expect_no_datagram_reply(raw_batch [=[
int F(X1Socket& s, winsock::OutgoingDatagram* d) { return SendDatagramReplies(s, d, 1); }
]=])

# A configured connect goes only to a ConfiguredTarget, which the
# configuration makes as it is loaded (a mapping's CHostPort), the engine
# with its key, or a listener of the gateway's own: a host or port a client
# named has no way in, nor has "configured" as a flag beside one.
function(expect_no_configured_connect name text)
  compile_as_family(${name} "#include \"engine/two_end_tcp_session.h\"\n${text}")
  if(result EQUAL 0)
    message(FATAL_ERROR "a family connects a client's host as configured (${name}):\n${text}")
  elseif(NOT errors MATCHES "ConfiguredTarget|OutgoingTarget|ConnectOutgoing|ConnectDatagramOutgoing|ConnectToServer|ServerTarget|X1SocketDoorKey")
    message(FATAL_ERROR "the configured connect (${name}) fails for another reason:\n${errors}")
  endif()
endfunction()
expect_no_configured_connect(configured_flag [=[
void F(CSession& c, X1Socket& s, const std::string& host, UINT port) {
  ConnectOutgoing(c, s, host, port, OutgoingTarget::kConfigured);
}
]=])
expect_no_configured_connect(configured_datagram_flag [=[
void F(CSession& c, X1Socket& s, const std::string& host, UINT port) {
  ConnectDatagramOutgoing(c, s, host, port, OutgoingTarget::kConfigured);
}
]=])
expect_no_configured_connect(target_of_host [=[
void F(CSession& c, X1Socket& s, const std::string& host, UINT port) {
  ConnectOutgoing(c, s, ConfiguredTarget(host, port));
}
]=])
expect_no_configured_connect(braced_target [=[
void F(CSession& c, X1Socket& s, const std::string& host, UINT port) {
  ConnectDatagramOutgoing(c, s, {host, port});
}
]=])
expect_no_configured_connect(target_with_a_made_key [=[
void F(CSession& c, X1Socket& s, const std::string& host, UINT port) {
  ConnectOutgoing(c, s, ConfiguredTarget({}, host, port));
}
]=])
expect_no_configured_connect(server_as_configured [=[
struct S : CTwoEndTCPSession {
  void F(const std::string& host, UINT port) {
    ConnectToServer(ServerSocket, host, port, OutgoingTarget::kConfigured);
  }
};
]=])
expect_no_configured_connect(server_target_beside_a_host [=[
struct S : CTwoEndTCPSession {
  void F(const std::string& host, UINT port) {
    ConnectOutgoing(*this, ServerSocket, host, port, ServerTarget());
  }
};
]=])

expect_refused(std_bind [=[
void G(int);
auto h = std::bind(G, 1);
]=])

compile_as_family(clean [=[
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine/client_bind.h"
#include "engine/outgoing_connect.h"
#include "engine/program_door.h"
#include "engine/two_end_tcp_session.h"

void G(int);
void F(CSession& session, X1Socket& socket, X1Socket& listener) {
  ConnectOutgoing(session, socket, "example.org", 80, OutgoingTarget::kClientNamed);
  BindForClient(session, listener, 0, 0);
  ListenForClient(session, listener, 5);
  BindGatewaySocket(listener, GatewayBinding::Loopback());
  char buffer[1];
  DatagramSource from;
  ReceiveDatagram(socket, buffer, 1, from);
  SendDatagramReply(socket, "x", 1, ReplyTarget::Sender(from));
  SendDatagramReply(socket, "x", 1, ReplyTarget::SenderAt(from, 68));
  SendDatagramReply(socket, "x", 1, ReplyTarget::LimitedBroadcast(369));
  ConnectOutgoing(session, socket, ConfiguredTarget::OwnListener(listener));
  ConnectOutgoing(session, socket, ConfiguredTarget::LoadFromRegistry("Services\\M", "Host", "Port"));
  std::function<void()> later = [] { G(1); };
  std::invoke(later);
  std::atomic<int> flag{0};
  flag.wait(1);
  trovane::platform::ChildProcess program;
  StartSessionProgram(session, program, trovane::platform::ChildProcessOptions{});
}
struct Mapped : CTwoEndTCPSession {
  void F(const ConfiguredTarget& target, const std::string& host, UINT port) {
    ConnectToServer(ServerSocket, target);
    ConnectToServer(ServerSocket, host, port);
  }
};
]=])
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a family-like file that uses the engine's doors does not compile:\n${errors}")
endif()
