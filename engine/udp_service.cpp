#include "engine/udp_service.h"

#include <chrono>
#include <utility>
#include <vector>

#include "engine/udp_session.h"
#include "foundation/x1_socket_window.h"
#include "platform/os/threads.h"

IMPLEMENT_SERIAL(CUDPService, CService, 1)

CUDPService::CUDPService() {
  // The service thread deletes the object itself, and only once Shutdown
  // has handed it over (see Delete).
  m_bAutoDelete = FALSE;
}

CUDPService::~CUDPService() = default;

BOOL CUDPService::InitInstance() {
  sessions_->ThreadStarted(GetCurrentThreadId());
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    thread_id_ = GetCurrentThreadId();
    running_ = true;
  }
  try {
    OnThreadStart();
  } catch (...) {
    Log(log_level::kError, "Caught unknown exception in CUDPService::OnThreadStart() - ignoring");
  }
  // On the service thread itself, so the sockets report here.
  if (Enabled) CService::Start();
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    started_ = true;
  }
  state_changed_.notify_all();
  return TRUE;
}

int CUDPService::Run() {
  try {
    for (;;) {
      try {
        if (!PumpMessage()) break;
      } catch (...) {
        Log(log_level::kError, "Caught unknown exception in CUDPService::Run() - ignoring");
      }
    }
    return ExitInstance();
  } catch (...) {
    Log(log_level::kError, "Caught unknown exception in CUDPService::Run() - terminating");
    ExitInstance();
    return -1;
  }
}

int CUDPService::ExitInstance() {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (exiting_) return 0;  // a second call after the first one threw
    exiting_ = true;
    running_ = false;
  }
  RunQueuedTasks(true);
  try {
    OnThreadExit();
  } catch (...) {
  }
  try {
    CService::Stop();
  } catch (...) {
  }
  // Nothing would serve the sessions any more: they end with the thread.
  {
    std::vector<std::shared_ptr<CUDPSession>> left = sessions_->Snapshot();
    for (const std::shared_ptr<CUDPSession>& session : left) {
      try {
        session->Terminate(exit_code::kNormal);
      } catch (...) {
      }
    }
  }
  sessions_->DeletePending();
  sessions_->ThreadEnded();
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    thread_id_ = 0;
  }
  return 0;
}

void CUDPService::Delete() {
  std::shared_ptr<EndSignal> signal = end_signal_;
  bool delete_now;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    ended_ = true;
    delete_now = shut_down_;
  }
  {
    std::lock_guard<std::mutex> lock(signal->mu);
    signal->ended = true;
  }
  signal->cv.notify_all();
  // A thread that ended before Shutdown leaves the object to it.
  if (delete_now) delete this;
}

BOOL CUDPService::OnThreadMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_X1SOCKET_READ:
      OnRead(static_cast<SOCKET>(msg.wParam), static_cast<int>(msg.lParam));
      return TRUE;
    case WM_UDP_DELETE_SESSIONS:
      sessions_->DeletePending();
      return TRUE;
    case WM_UDP_SERVICE_TASKS:
      RunQueuedTasks(false);
      return TRUE;
    default:
      return CService::OnThreadMessage(msg);
  }
}

void CUDPService::Startup() {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    started_ = false;
  }
  if (!CreateThread()) {
    Log(log_level::kError, "Service thread could not be started");
    return;
  }
  // A slow start only delays the caller; the result is not examined.
  std::unique_lock<std::mutex> lock(state_mu_);
  state_changed_.wait_for(lock, std::chrono::milliseconds(kStartWaitMs),
                          [&] { return started_; });
}

void CUDPService::Shutdown() {
  std::shared_ptr<EndSignal> signal = end_signal_;
  DWORD thread = 0;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    shut_down_ = true;
    if (m_hThread != nullptr && !ended_) thread = m_nThreadID;
  }
  if (thread == 0) {
    // No thread ever ran, or it has ended and left the object here.
    delete this;
    return;
  }
  ::PostThreadMessage(thread, WM_QUIT, 0, 0);
  if (GetCurrentThreadId() == thread) return;  // the loop ends after this message
  std::unique_lock<std::mutex> lock(signal->mu);
  signal->cv.wait_for(lock, std::chrono::milliseconds(kEndWaitMs), [&] { return signal->ended; });
}

void CUDPService::Start() {
  RunOnServiceThread([this] { CService::Start(); });
}

void CUDPService::Stop() {
  RunOnServiceThread([this] { CService::Stop(); });
}

void CUDPService::DisposeSocket(std::unique_ptr<X1Socket> socket) {
  // Even on the service thread the object may be in use further up the
  // stack (a handler that restarts the service): it goes after the
  // message being handled.
  std::shared_ptr<Task> task;
  DWORD thread = 0;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (running_) {
      X1Socket* retired = socket.release();
      task = std::make_shared<Task>();
      task->run = [retired] { delete retired; };
      task->always = true;
      tasks_.push_back(task);
      thread = thread_id_;
    }
  }
  if (task) ::PostThreadMessage(thread, WM_UDP_SERVICE_TASKS, 0, 0);
  // Otherwise nothing reads the socket: `socket` frees it here.
}

void CUDPService::RunOnOwnerThread(std::function<void()> task) {
  RunOnServiceThread(task);
}

void CUDPService::PostToServiceThread(std::function<void()> task) {
  std::shared_ptr<Task> queued;
  DWORD thread = 0;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (running_) {
      queued = std::make_shared<Task>();
      queued->run = std::move(task);
      queued->always = true;
      tasks_.push_back(queued);
      thread = thread_id_;
    }
  }
  if (queued) {
    ::PostThreadMessage(thread, WM_UDP_SERVICE_TASKS, 0, 0);
    return;
  }
  try {
    task();
  } catch (...) {
    Log(log_level::kError, "Caught unknown exception in CUDPService::Run() - ignoring");
  }
}

BOOL CUDPService::PostWhileRunning(std::function<void()> task) {
  std::shared_ptr<Task> queued;
  DWORD thread = 0;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (!running_) return FALSE;
    queued = std::make_shared<Task>();
    queued->run = std::move(task);
    tasks_.push_back(queued);
    thread = thread_id_;
  }
  ::PostThreadMessage(thread, WM_UDP_SERVICE_TASKS, 0, 0);
  return TRUE;
}

void CUDPService::RunOnServiceThread(const std::function<void()>& task) {
  std::shared_ptr<Task> queued;
  DWORD thread = 0;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (running_ && GetCurrentThreadId() != thread_id_) {
      queued = std::make_shared<Task>();
      queued->run = task;
      tasks_.push_back(queued);
      thread = thread_id_;
    }
  }
  if (!queued) {
    task();
    return;
  }
  ::PostThreadMessage(thread, WM_UDP_SERVICE_TASKS, 0, 0);
  std::unique_lock<std::mutex> lock(state_mu_);
  if (state_changed_.wait_for(lock, std::chrono::milliseconds(kTaskWaitMs),
                              [&] { return queued->done; })) {
    return;
  }
  lock.unlock();
  // The task stays queued and runs when the thread comes to it; only the
  // caller stops waiting, so that a thread stuck in a handler cannot hang
  // the console or the scheduler behind it.
  Log(log_level::kError, "Service thread did not answer within %u ms - not waiting any longer",
      static_cast<unsigned>(kTaskWaitMs));
}

void CUDPService::RunQueuedTasks(bool thread_ending) {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (!thread_ending || task->always) {
      try {
        task->run();
      } catch (...) {
        Log(log_level::kError, "Caught unknown exception in CUDPService::Run() - ignoring");
      }
    }
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      task->done = true;
    }
    state_changed_.notify_all();
  }
}

DWORD CUDPService::ServiceThreadId() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return thread_id_;
}

std::shared_ptr<CUDPSession> CUDPService::AdoptSession(std::unique_ptr<CUDPSession> session) {
  if (!session) return nullptr;
  session->table_ = sessions_;
  if (session->Service == nullptr) session->Service = this;
  return sessions_->MakeSessionPointer(std::move(session));
}

BOOL CUDPService::AddSession(const std::shared_ptr<CUDPSession>& session) {
  try {
    if (!session || !sessions_->IsTablePointer(session)) return FALSE;
    return sessions_->AddSession(session);
  } catch (...) {
    return FALSE;
  }
}

void CUDPService::RemoveSession(CUDPSession& session) {
  try {
    sessions_->RemoveSession(session);
  } catch (...) {
  }
}

std::shared_ptr<CUDPSession> CUDPService::FindSession(SOCKET socket) {
  return sessions_->FindSession(socket);
}

void CUDPService::OnThreadStart() {}
void CUDPService::OnThreadExit() {}
void CUDPService::OnRead(SOCKET, int) {}
