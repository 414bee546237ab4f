// CTCPSession: a session on one accepted TCP connection, on a thread of
// its own. The thread attaches the accepted socket, joins the client
// machine, checks access, and then runs a message loop in which the
// notifications of its sockets arrive as thread messages and go to the
// virtual handlers.
//
// Threads: everything but OnTerminate runs on the session's thread, which
// alone touches its sockets. OnTerminate may run on the engine thread (the
// idle check) or an administration thread: it then closes the client
// socket through the socket layer by handle, which wakes the session
// thread if it is blocked on it, and posts the quit message; the session
// thread releases what is left when it leaves its loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "engine/session.h"
#include "foundation/x1_socket.h"

class CTCPSession : public CSession {
  DECLARE_DYNAMIC(CTCPSession)

 public:
  // Session threads run with a small stack, so that thousands fit.
  static constexpr std::size_t kThreadStackSize = 256 * 1024;

  CTCPSession() = default;
  // The accepted connection's handle, attached on the session's thread.
  explicit CTCPSession(SOCKET accepted);
  // Closes an accepted handle that was never attached.
  ~CTCPSession() override;

  // ---- the class-library thread ----
  BOOL InitInstance() override;
  int Run() override;
  int ExitInstance() override;
  // Routes WM_USER+13 to OnClientNameResolved. Derived sessions route their
  // socket messages through RouteSocketMessage.
  BOOL OnThreadMessage(const MSG& msg) override;
  // Releases the thread's reference to the session (which may delete it).
  void Delete() override;

  // ---- CSession ----
  // Resets the idle deadline and starts the thread (a failure to start it
  // is swallowed; the session then just goes).
  void Start() override;
  // Closes the client socket, writes the end lines and the history record,
  // and ends the thread's loop with the exit code.
  void OnTerminate(DWORD code) override;
  BOOL UsesLocalAddress(DWORD address) override;
  DWORD GetClientBytesSent() override { return ClientSocket.BytesSent; }
  DWORD GetClientBytesReceived() override { return ClientSocket.BytesReceived; }
  DWORD GetClientBytes() override { return GetClientBytesSent() + GetClientBytesReceived(); }
  DWORD GetTotalBytes() override { return GetClientBytes(); }

  // The client's own login, for a protocol that opens with one: it runs
  // on the session's thread before the connection-time access check, so
  // that the check, and whatever the session decides on who the client is,
  // see the user who logged in rather than the one the client's address
  // stands for. FALSE when the login failed and the session has been ended.
  // The base has no such login: TRUE.
  virtual BOOL LogInBeforeAccessCheck() { return TRUE; }

  // ---- the socket handlers, each with the socket handle and the
  // notification's error ----
  virtual void OnAccept(SOCKET socket, int error);
  virtual void OnRead(SOCKET socket, int error);
  // Room to send on `socket`: selected only while a relay holds bytes for
  // it (X1Socket::FlushRelayBacklog).
  virtual void OnWrite(SOCKET socket, int error);
  virtual void OnClose(SOCKET socket, int error);
  // A reverse look-up of the client finished: the name goes to the machine
  // (notification 72). Ignored for any socket but the client's.
  virtual void OnClientNameResolved(SOCKET socket, LPARAM lookup);

  // The message map of the derived sessions: read, write and close, and accept
  // when `with_accept`, to the handlers above. Messages that arrive after
  // the session has ended are dropped, since their sockets are gone. TRUE
  // when the message was one of them.
  BOOL RouteSocketMessage(const MSG& msg, BOOL with_accept);

  // Session threads that have started and not yet ended, process-wide.
  static long LiveThreadCount();
  // Waits until LiveThreadCount is 0; TRUE when it got there in time.
  static BOOL WaitForAllThreads(DWORD timeout_ms);

  SOCKET AcceptedSocket = INVALID_SOCKET;
  X1Socket ClientSocket;

 protected:
  // From here to the thread's end, every descriptor the session's thread
  // opens (a connection to a server, a listener, a datagram socket, a
  // relay's pipe) is charged to the client the session stands for, and a
  // refusal writes its line here. Each InitInstance calls it as soon as ClientAddress is
  // known, and again once the session has joined its machine (a relay's
  // session then works for its first client), on the session's thread.
  void WorkForClient();

  // Closes `socket` as the owner when called on the session's thread, else
  // by handle through the socket layer (see the class comment).
  void CloseSessionSocket(X1Socket& socket, std::atomic<SOCKET>& handle);

  // The client socket's handle for other threads; INVALID_SOCKET once it
  // was closed.
  std::atomic<SOCKET> client_handle_{INVALID_SOCKET};

 private:
  // Open on the session's thread from WorkForClient to Delete.
  std::optional<trovane::platform::ClientDescriptorScope> client_scope_;
  // The reference the running thread holds; set by Start, dropped by Delete.
  std::shared_ptr<CSession> thread_reference_;
  bool counted_ = false;
  bool attached_ = false;  // the session thread took AcceptedSocket
};
