// CUDPSessionTable: the sessions of one UDP service, by socket handle and by
// client address and port, and the rule that a session is deleted only on
// its service's thread.
//
// Ownership: the service and each of its sessions hold the table by
// std::shared_ptr, so a session that ends on another thread (the engine's
// idle check, an administrator) can still leave the table after its service
// has gone. The two maps hold the sessions by std::shared_ptr; a session's
// last reference may be dropped on any thread (its machine, a notification
// walk), and its deleter (MakeSessionPointer) then hands the object to the
// service thread, which deletes it between two of its messages. A call on a
// session holds a reference for its whole run, so no session is deleted
// while a call on it is running; and since the service thread owns the
// sockets of its sessions, their sockets are closed by their owner.
//
// Locks: `SessionsLock` guards the sessions map, `ClientsLock` the clients
// map; neither is held while anything outside the table runs, and the
// clients lock is always released before the sessions lock is taken.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/sockets.h"
#include "platform/os/win_types.h"

class CUDPSession;

// Thread message of a UDP service thread: sessions wait for deletion there.
inline constexpr UINT WM_UDP_DELETE_SESSIONS = WM_USER + 70;

class CUDPSessionTable : public std::enable_shared_from_this<CUDPSessionTable> {
 public:
  CUDPSessionTable() = default;
  CUDPSessionTable(const CUDPSessionTable&) = delete;
  CUDPSessionTable& operator=(const CUDPSessionTable&) = delete;
  // Deletes the sessions still waiting (the service thread has ended).
  ~CUDPSessionTable();

  // A shared pointer to `session` whose deleter defers the deletion to the
  // service thread (see the class comment). The table must be held by a
  // std::shared_ptr. Any thread.
  std::shared_ptr<CUDPSession> MakeSessionPointer(std::unique_ptr<CUDPSession> session);
  // TRUE for a pointer made by MakeSessionPointer of this table.
  BOOL IsTablePointer(const std::shared_ptr<CUDPSession>& session) const;

  // Under SessionsLock: Sessions[session's SessionSocket] := session.
  // FALSE, and nothing changes, when another session holds that key: a
  // session dropped from the map without its end would live on unserved.
  BOOL AddSession(const std::shared_ptr<CUDPSession>& session);
  // Under ClientsLock: Clients[key] := session; the session remembers its
  // key, so that RemoveSession takes the entry out. FALSE, and nothing
  // changes, when another session holds the key.
  BOOL AddClient(const std::string& key, const std::shared_ptr<CUDPSession>& session);
  // Takes the session out of both maps at once (the clients map first), so
  // no new datagram reaches it. Any thread; a session not in the maps is
  // left alone.
  void RemoveSession(CUDPSession& session);
  // The session of that socket handle, or of that client key, or nullptr.
  std::shared_ptr<CUDPSession> FindSession(SOCKET socket);
  std::shared_ptr<CUDPSession> FindClient(const std::string& key);
  // A copy of every session of the sessions map.
  std::vector<std::shared_ptr<CUDPSession>> Snapshot();
  size_t SessionCount();
  size_t ClientCount();

  // The service thread's side of the deferred deletion. ThreadStarted on the
  // service thread before it makes its first session; DeletePending on it
  // for each WM_UDP_DELETE_SESSIONS; ThreadEnded as its last step, after
  // which deletions happen at once on whichever thread drops the last
  // reference (nothing runs on the service thread any more).
  void ThreadStarted(DWORD thread_id);
  void DeletePending();
  void ThreadEnded();

  // Sessions deleted so far, for the tests' leak checks.
  size_t DeletedCount();

 private:
  void Delete(CUDPSession* session);

  struct Deleter {
    std::shared_ptr<CUDPSessionTable> table;
    void operator()(CUDPSession* session) const { table->Delete(session); }
  };

  std::mutex SessionsLock;
  std::map<SOCKET, std::shared_ptr<CUDPSession>> Sessions;
  std::mutex ClientsLock;
  std::unordered_map<std::string, std::shared_ptr<CUDPSession>> Clients;

  std::mutex delete_mu_;
  DWORD thread_id_ = 0;  // 0: the service thread is not running
  std::vector<CUDPSession*> pending_;
  size_t deleted_ = 0;
};
