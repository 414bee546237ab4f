// CUDPService: the base of every datagram service (DHCP, DNS, gateway
// discovery, the dialer monitor, UDP mapping, XDMA). Unlike a TCP service
// it runs a thread of its own: its listening sockets report to that thread,
// and every session of the service lives on it, in the service's session
// table.
//
// Threads: the service thread owns every socket of the service and of its
// sessions; all their notifications arrive there, so the protocol code of
// the service and of its sessions never runs concurrently. Start, Stop and
// Restart may be called on any thread: while the service thread runs they
// are carried out on it (the caller waits), so that no listening socket is
// replaced under a datagram being handled. Startup and Shutdown run on the
// engine thread.
//
// Ownership: the service manager owns the object until Shutdown; from then
// the service thread does, and deletes the object when it ends. Sessions
// share the session table with the service (CUDPSessionTable).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/service.h"
#include "engine/udp_session_table.h"

class CUDPSession;

// Thread message of a UDP service thread: run the tasks that other threads
// queued for it.
inline constexpr UINT WM_UDP_SERVICE_TASKS = WM_USER + 71;

class CUDPService : public CService {
  DECLARE_SERIAL(CUDPService)

 public:
  // How long Startup waits for the thread to have started, and Shutdown
  // for it to have ended.
  static constexpr DWORD kStartWaitMs = 2000;
  static constexpr DWORD kEndWaitMs = 10000;
  // How long RunOnServiceThread waits for a task it queued (a Start, Stop
  // or Restart from another thread).
  static constexpr DWORD kTaskWaitMs = 5000;

  CUDPService();
  // Only a service whose thread never ran (or has ended) is deleted from
  // outside.
  ~CUDPService() override;

  // ---- the class-library thread (the service thread) ----
  // OnThreadStart; Start when Enabled; Started is set. TRUE.
  BOOL InitInstance() override;
  // Pumps until WM_QUIT, then ExitInstance. An exception while one message
  // is handled is logged "... - ignoring" and the loop goes on.
  int Run() override;
  // OnThreadExit, Stop, every remaining session ended (code 0) and deleted.
  int ExitInstance() override;
  // Routes WM_X1SOCKET_READ to OnRead and the service's own messages.
  BOOL OnThreadMessage(const MSG& msg) override;
  // The thread's end: the object is deleted here once Shutdown has been
  // called, else left for Shutdown.
  void Delete() override;

  // ---- CService ----
  int GetSocketType() override { return 2; }
  BOOL ListensForBroadcasts() override { return HearBroadcasts; }
  // Starts the service thread and waits for it at most kStartWaitMs; a
  // slow thread only delays the caller. Engine thread.
  void Startup() override;
  // Ends the service thread, which stops the service, ends its sessions and
  // deletes the object; waits for the thread to end, at most kEndWaitMs.
  // A service whose thread never started is deleted at once. The caller
  // drops its pointer.
  void Shutdown() override;
  void Start() override;
  void Stop() override;
  // Frees the socket object on the service thread, between two messages.
  void DisposeSocket(std::unique_ptr<X1Socket> socket) override;
  // The service thread (RunOnServiceThread).
  void RunOnOwnerThread(std::function<void()> task) override;

  // ---- the UDP service's operations ----

  // Makes the table's shared pointer for a new session; every session of
  // the service is made through it (see CUDPSessionTable). Any thread.
  std::shared_ptr<CUDPSession> AdoptSession(std::unique_ptr<CUDPSession> session);
  // Sessions[session's SessionSocket] := session. Refuses (FALSE) a session
  // not made by AdoptSession of this service, and one whose key another
  // session holds; the caller then ends it. Service thread.
  virtual BOOL AddSession(const std::shared_ptr<CUDPSession>& session);
  // Takes the session out of the maps at once; it is deleted on the service
  // thread once no call on it runs. Any thread.
  virtual void RemoveSession(CUDPSession& session);
  // The session whose SessionSocket is `socket`, or nullptr.
  std::shared_ptr<CUDPSession> FindSession(SOCKET socket);
  // On the service thread, first in InitInstance and last but one in
  // ExitInstance; nothing here.
  virtual void OnThreadStart();
  virtual void OnThreadExit();
  // A read notification of a socket of the service or of its sessions;
  // nothing here (derived services read their datagrams). Service thread.
  virtual void OnRead(SOCKET socket, int error);

  // Runs `task` on the service thread and waits for it, at most
  // kTaskWaitMs (then it logs and returns, the task still queued): at once
  // when called there or while the thread does not run. A task queued when
  // the thread ends is dropped (it would use sockets nobody reads). The
  // caller must hold no lock the service thread may take.
  void RunOnServiceThread(const std::function<void()>& task);

  // Queues `task` for the service thread and returns at once; it runs
  // between two messages, also when the thread ends. Run here and now when
  // the thread does not run. For a change to what the thread uses through
  // plain pointers (the objects a swapped-out table still holds).
  void PostToServiceThread(std::function<void()> task);
  // Queues `task` for the service thread while that thread runs its loop,
  // and drops it otherwise (FALSE): for work from another thread that only
  // makes sense on the sockets of a running service (a reply to send).
  BOOL PostWhileRunning(std::function<void()> task);

  // The thread's id while it runs, else 0.
  DWORD ServiceThreadId() const;
  const std::shared_ptr<CUDPSessionTable>& Table() const { return sessions_; }

  // Set by derived services that must hear broadcasts (see
  // CService::ListensForBroadcasts); not stored.
  BOOL HearBroadcasts = FALSE;

 protected:
  std::shared_ptr<CUDPSessionTable> sessions_ = std::make_shared<CUDPSessionTable>();

 private:
  struct Task {
    std::function<void()> run;
    bool always = false;  // also run when the thread ends (a socket's disposal)
    bool done = false;
  };
  void RunQueuedTasks(bool thread_ending);

  mutable std::mutex state_mu_;
  std::condition_variable state_changed_;
  bool started_ = false;    // Started
  bool running_ = false;    // the thread runs its loop and takes tasks
  bool exiting_ = false;    // ExitInstance has begun
  bool ended_ = false;      // the thread has ended
  bool shut_down_ = false;  // Shutdown was called
  DWORD thread_id_ = 0;
  std::deque<std::shared_ptr<Task>> tasks_;
  // Shared with a Shutdown that waits, since the object is gone when the
  // thread has ended.
  struct EndSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<EndSignal> end_signal_ = std::make_shared<EndSignal>();
};
