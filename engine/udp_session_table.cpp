#include "engine/udp_session_table.h"

#include <utility>

#include "engine/udp_session.h"
#include "platform/os/threads.h"

CUDPSessionTable::~CUDPSessionTable() {
  // Only reachable with nothing pending: a waiting session's deleter holds
  // the table. Kept for a table that outlived its thread's last message.
  for (CUDPSession* session : pending_) delete session;
}

std::shared_ptr<CUDPSession> CUDPSessionTable::MakeSessionPointer(
    std::unique_ptr<CUDPSession> session) {
  return std::shared_ptr<CUDPSession>(session.release(), Deleter{shared_from_this()});
}

BOOL CUDPSessionTable::IsTablePointer(const std::shared_ptr<CUDPSession>& session) const {
  const Deleter* deleter = std::get_deleter<Deleter>(session);
  return deleter != nullptr && deleter->table.get() == this ? TRUE : FALSE;
}

BOOL CUDPSessionTable::AddSession(const std::shared_ptr<CUDPSession>& session) {
  std::lock_guard<std::mutex> lock(SessionsLock);
  auto [it, added] = Sessions.emplace(session->SessionSocket, session);
  return added || it->second == session ? TRUE : FALSE;
}

BOOL CUDPSessionTable::AddClient(const std::string& key,
                                 const std::shared_ptr<CUDPSession>& session) {
  std::lock_guard<std::mutex> lock(ClientsLock);
  auto [it, added] = Clients.emplace(key, session);
  if (!added && it->second != session) return FALSE;
  session->client_key_ = key;
  return TRUE;
}

void CUDPSessionTable::RemoveSession(CUDPSession& session) {
  // The references leave the locks before they are dropped: the last one
  // runs the deleter, which takes a lock of its own.
  std::shared_ptr<CUDPSession> from_clients;
  std::shared_ptr<CUDPSession> from_sessions;
  {
    std::lock_guard<std::mutex> lock(ClientsLock);
    auto it = session.client_key_.empty() ? Clients.end() : Clients.find(session.client_key_);
    if (it != Clients.end() && it->second.get() == &session) {
      from_clients = std::move(it->second);
      Clients.erase(it);
    }
  }
  {
    std::lock_guard<std::mutex> lock(SessionsLock);
    auto it = Sessions.find(session.SessionSocket);
    if (it != Sessions.end() && it->second.get() == &session) {
      from_sessions = std::move(it->second);
      Sessions.erase(it);
    }
  }
}

std::shared_ptr<CUDPSession> CUDPSessionTable::FindSession(SOCKET socket) {
  std::lock_guard<std::mutex> lock(SessionsLock);
  auto it = Sessions.find(socket);
  return it != Sessions.end() ? it->second : nullptr;
}

std::shared_ptr<CUDPSession> CUDPSessionTable::FindClient(const std::string& key) {
  std::lock_guard<std::mutex> lock(ClientsLock);
  auto it = Clients.find(key);
  return it != Clients.end() ? it->second : nullptr;
}

std::vector<std::shared_ptr<CUDPSession>> CUDPSessionTable::Snapshot() {
  std::lock_guard<std::mutex> lock(SessionsLock);
  std::vector<std::shared_ptr<CUDPSession>> all;
  all.reserve(Sessions.size());
  for (auto& [socket, session] : Sessions) all.push_back(session);
  return all;
}

size_t CUDPSessionTable::SessionCount() {
  std::lock_guard<std::mutex> lock(SessionsLock);
  return Sessions.size();
}

size_t CUDPSessionTable::ClientCount() {
  std::lock_guard<std::mutex> lock(ClientsLock);
  return Clients.size();
}

void CUDPSessionTable::ThreadStarted(DWORD thread_id) {
  std::lock_guard<std::mutex> lock(delete_mu_);
  thread_id_ = thread_id;
}

void CUDPSessionTable::Delete(CUDPSession* session) {
  bool now = false;
  bool wake = false;
  DWORD thread = 0;
  {
    std::lock_guard<std::mutex> lock(delete_mu_);
    if (thread_id_ == 0 || GetCurrentThreadId() == thread_id_) {
      now = true;
      ++deleted_;
    } else {
      wake = pending_.empty();
      pending_.push_back(session);
      thread = thread_id_;
    }
  }
  if (now) {
    delete session;
  } else if (wake) {
    // A post that fails finds the thread ending: ThreadEnded deletes what
    // waits.
    ::PostThreadMessage(thread, WM_UDP_DELETE_SESSIONS, 0, 0);
  }
}

void CUDPSessionTable::DeletePending() {
  std::vector<CUDPSession*> waiting;
  {
    std::lock_guard<std::mutex> lock(delete_mu_);
    waiting.swap(pending_);
    deleted_ += waiting.size();
  }
  for (CUDPSession* session : waiting) delete session;
}

void CUDPSessionTable::ThreadEnded() {
  std::vector<CUDPSession*> waiting;
  {
    std::lock_guard<std::mutex> lock(delete_mu_);
    thread_id_ = 0;
    waiting.swap(pending_);
    deleted_ += waiting.size();
  }
  for (CUDPSession* session : waiting) delete session;
}

size_t CUDPSessionTable::DeletedCount() {
  std::lock_guard<std::mutex> lock(delete_mu_);
  return deleted_;
}
