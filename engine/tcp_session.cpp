#include "engine/tcp_session.h"

#include <condition_variable>
#include <mutex>

#include "engine/machine.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/os/threads.h"
#include "policy/user.h"

IMPLEMENT_DYNAMIC(CTCPSession, CSession)

namespace {

struct LiveThreads {
  std::mutex mu;
  std::condition_variable changed;
  long count = 0;
};

LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads;  // session threads may outlive main
  return *live;
}

void CountThread(long delta) {
  LiveThreads& live = Live();
  {
    std::lock_guard<std::mutex> lock(live.mu);
    live.count += delta;
  }
  live.changed.notify_all();
}

}  // namespace

long CTCPSession::LiveThreadCount() {
  LiveThreads& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  return live.count;
}

BOOL CTCPSession::WaitForAllThreads(DWORD timeout_ms) {
  LiveThreads& live = Live();
  std::unique_lock<std::mutex> lock(live.mu);
  return live.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return live.count == 0; })
             ? TRUE
             : FALSE;
}

CTCPSession::CTCPSession(SOCKET accepted) : AcceptedSocket(accepted) {}

CTCPSession::~CTCPSession() {
  // Never attached: the thread did not start, or the accept path gave up on
  // the session. The connection must not stay open without an owner.
  if (!attached_ && AcceptedSocket != INVALID_SOCKET) winsock::closesocket(AcceptedSocket);
}

void CTCPSession::Start() {
  CSession::Start();
  thread_reference_ = shared_from_this();
  counted_ = true;
  CountThread(1);
  if (!CreateThread(0, kThreadStackSize)) {
    counted_ = false;
    CountThread(-1);
    thread_reference_.reset();
  }
}

BOOL CTCPSession::InitInstance() {
  try {
    attached_ = true;
    ClientSocket.Attach(AcceptedSocket);
    client_handle_ = ClientSocket.Socket;
    ClientAddress = ClientSocket.GetPeerAddress();
    WorkForClient();
    ClientPort = ClientSocket.GetPeerPort();
    ClientLocalAddress = ClientSocket.GetLocalAddress();
    ClientLocalPort = ClientSocket.GetLocalPort();
    if (SessionId == 0) {
      // A failed allocation has ended the session with code 3 already; its
      // quit message is waiting.
      if (!GetEngine().AllocateMachine(*this)) return TRUE;
      // A relay's session works for the first client of its chain.
      WorkForClient();
      GetEngine().NotifySessionAdded(*this);
    }
    WriteUserLog(audit_level::kCreated, "%s", "");
    WriteSessionLog(log_level::kCreated, "%s", "");
    if (LogInBeforeAccessCheck() && CheckAccess(TRUE)) {
      ClientSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
      ClientSocket.EnableAsync();
      Initialize();
    }
    return TRUE;
  } catch (const X1SocketException& e) {
    client_handle_ = INVALID_SOCKET;
    try {
      ClientSocket.Close();
    } catch (...) {
    }
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CTCPSession::InitInstance() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
    return FALSE;
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CTCPSession::InitInstance() - terminating");
    Terminate(exit_code::kError);
    return FALSE;
  }
}

int CTCPSession::Run() {
  try {
    while (PumpMessage()) {
    }
    return ExitInstance();
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CTCPSession::Run() - terminating");
    Terminate(exit_code::kError);
    return ExitInstance();
  }
}

int CTCPSession::ExitInstance() {
  try {
    OnExit();
  } catch (...) {
  }
  // A loop that ended without the session's own end (a stray quit
  // message) must not leave the session registered with its machine.
  if (!IsTerminated()) Terminate(exit_code::kError);
  try {
    if (ClientSocket.Socket != INVALID_SOCKET) ClientSocket.Close();
  } catch (...) {
    // Closed through the socket layer by the thread that ended the session.
  }
  return 0;
}

void CTCPSession::WorkForClient() {
  client_scope_.reset();
  // Its client came over a connection: forged datagrams cannot fill what
  // its own datagram sockets (a SOCKS 5 association's) need.
  client_scope_.emplace(LoggedClientAddress(), this, true);
}

void CTCPSession::Delete() {
  // The thread may serve another session next.
  client_scope_.reset();
  // Out of the monitor list while the session is still whole: a
  // notification walk takes references only to sessions it finds there.
  try {
    GetEngine().RemoveMonitor(this);
  } catch (...) {
  }
  if (counted_) {
    counted_ = false;
    CountThread(-1);
  }
  // The last reference may be this one: nothing of the object is used
  // after it goes.
  std::shared_ptr<CSession> last = std::move(thread_reference_);
}

BOOL CTCPSession::OnThreadMessage(const MSG& msg) {
  if (msg.message == WM_X1SOCKET_HOSTLOOKUP) {
    OnClientNameResolved(static_cast<SOCKET>(msg.wParam), msg.lParam);
    return TRUE;
  }
  return FALSE;
}

BOOL CTCPSession::RouteSocketMessage(const MSG& msg, BOOL with_accept) {
  const SOCKET socket = static_cast<SOCKET>(msg.wParam);
  const int error = static_cast<int>(msg.lParam);
  switch (msg.message) {
    case WM_X1SOCKET_READ:
      if (!IsTerminated()) OnRead(socket, error);
      return TRUE;
    case WM_X1SOCKET_CLOSE:
      if (!IsTerminated()) OnClose(socket, error);
      return TRUE;
    case WM_X1SOCKET_WRITE:
      if (!IsTerminated()) OnWrite(socket, error);
      return TRUE;
    case WM_X1SOCKET_ACCEPT:
      if (!with_accept) return FALSE;
      if (!IsTerminated()) OnAccept(socket, error);
      return TRUE;
    default:
      return FALSE;
  }
}

void CTCPSession::CloseSessionSocket(X1Socket& socket, std::atomic<SOCKET>& handle) {
  const SOCKET s = handle.exchange(INVALID_SOCKET);
  if (GetCurrentThreadId() == m_nThreadID) {
    try {
      socket.Close();
    } catch (...) {
    }
  } else {
    X1Socket::CloseFromAnyThread(s);
  }
}

void CTCPSession::OnTerminate(DWORD code) {
  CloseSessionSocket(ClientSocket, client_handle_);
  CSession::OnTerminate(code);
  ::PostThreadMessage(m_nThreadID, WM_QUIT, code, 0);
}

BOOL CTCPSession::UsesLocalAddress(DWORD address) {
  if (client_handle_.load() == INVALID_SOCKET) return FALSE;
  return ClientLocalAddress == address ? TRUE : FALSE;
}

void CTCPSession::OnAccept(SOCKET, int) {}
void CTCPSession::OnRead(SOCKET, int) {}
void CTCPSession::OnWrite(SOCKET, int) {}
void CTCPSession::OnClose(SOCKET, int) {}

void CTCPSession::OnClientNameResolved(SOCKET socket, LPARAM /*lookup*/) {
  try {
    if (socket != client_handle_.load() || socket == INVALID_SOCKET) return;
    std::string name;
    if (!CDNSCache::LookupByAddress(ClientAddress, name)) return;
    std::shared_ptr<CMachine> machine = GetMachine();
    if (!machine) return;
    machine->ChangeDetails([&](CMachine::Details& d) { d.HostName = name; });
    GetEngine().NotifyMachineLevelChanged(*machine);
  } catch (...) {
  }
}
