// Forced first into every source file of a service family's library
// (proxies/, netservices/, dialer/, admin/: cmake/trovane.cmake), never
// into the engine, the layers below it or any test.
//
// A family binds, listens, connects and sends for a target its client
// names; each of those goes through one of the engine's doors, which apply
// the own-address rule. X1Socket's members take a key only the engine makes,
// but the platform's winsock:: calls and the C library's own take none, and
// a grep for their spellings can always be dodged (a namespace alias, a
// pointer to the function, a macro that pastes the name together). So the
// names themselves are poisoned here: after this header no token of a
// family's own source may be one of them, however it is produced, and the
// compiler refuses the file. syscall and dlsym are poisoned as the two ways
// of reaching the same calls without their names; __connect and __sendmmsg
// are the C library's other exported names for two of them. Members of
// those names (std::bind, a class's listen) are gone from family code too:
// a lambda does what std::bind did.
//
// Every header that declares or uses one of the names is included first, as
// an identifier poisoned before a header is read is an error inside that
// header as well: the platform's sockets, the C library's socket, name,
// system-call and dynamic-loader headers, and the standard headers whose
// templates use them (std::bind in <functional>; the futex syscall behind
// C++20's atomic waits, semaphores, latches, barriers and stop tokens).
// A family source that includes a further system header mentioning one of
// the names fails to compile: add that header here, after checking it gives
// the family nothing that binds, connects or sends.
//
// What poisoning cannot see, a C-linkage declaration whose assembler label
// names the C function ("bind" in a string), scripts/check_layers.sh refuses
// in family code (extern "C" and asm there).
#pragma once

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <semaphore>
#include <stop_token>
#include <thread>

#include "platform/os/sockets.h"

#pragma GCC poison bind connect listen sendto sendmsg sendmmsg sendto_batch
#pragma GCC poison __connect __sendmmsg syscall dlsym dlvsym
// The C library's other ways to a bound or connected socket (a reserved
// port, a remote shell's connection), and a program started to make one.
#pragma GCC poison bindresvport bindresvport6 rresvport rresvport_af rcmd rcmd_af rexec rexec_af
#pragma GCC poison system popen
// Nor may a family start any program itself: a process it forked or
// exec'd would run as the gateway's account, with its descriptors, for a
// client. The one program a family starts (the web server's CGI) goes
// through the engine's door (engine/program_door.h), which runs it
// unprivileged.
#pragma GCC poison execl execle execlp execv execve execveat execvp execvpe fexecve
#pragma GCC poison posix_spawn posix_spawnp fork vfork clone clone3 _Fork
// Who an outgoing socket works for is the engine's to say (its connect
// door names the session's first client): a family that named another
// could charge a relay's descriptors, and lend its identity, to any client.
#pragma GCC poison SetOutgoingFirstClient ForgetOwnOutgoingEndpointForTesting
