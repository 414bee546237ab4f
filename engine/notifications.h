// What the engine needs of an administration session that registered for
// notifications (a monitor): a way to queue a message to it. The
// administration session implements it; the engine's monitor list holds
// sessions that do.
//
// Notifications are sent from every thread that changes what the
// administrators watch, some of them holding a machine's or the machine
// table's lock, others the user database's. So no sender ever holds the
// monitor list's lock while it hands a message over or asks the user
// database anything: it takes a snapshot of the list (with references that
// keep the sessions alive) and releases the lock first.
#pragma once

#include <functional>
#include <string>

#include "foundation/lockable_containers.h"
#include "platform/os/win_types.h"

class CMachine;
class CRemoteMessage;
class CSession;

class CNotificationMonitor {
 public:
  CNotificationMonitor() = default;
  CNotificationMonitor(const CNotificationMonitor&) = delete;
  CNotificationMonitor& operator=(const CNotificationMonitor&) = delete;
  // May throw, as CObject's may: monitors are sessions.
  virtual ~CNotificationMonitor() noexcept(false) = default;

  // Queues a copy of `message` for the administration program. Any thread;
  // takes only the session's own queue lock. Throws when the session
  // cannot take it, which drops the session from the monitor list.
  virtual void QueueMessage(const CRemoteMessage& message) = 0;
};

// Notification message types.
namespace notification {
inline constexpr int kDialerStatus = 63;
inline constexpr int kMachineAdded = 71;
inline constexpr int kMachineChanged = 72;
inline constexpr int kMachineRemoved = 73;
inline constexpr int kSessionAdded = 74;
inline constexpr int kSessionChanged = 75;
inline constexpr int kSessionEnded = 76;
inline constexpr int kAlert = 90;
}  // namespace notification

// CNotifier: the engine's monitor list and the notifications it sends to
// the administration sessions on it. Any thread: the monitors' own
// sessions add and remove themselves, and every thread that changes what
// the administrators watch sends. The list's own lock (Monitors) guards
// it, held only while the list is read or changed, never while a message
// is handed over (see above).
class CNotifier {
 public:
  CNotifier() = default;
  CNotifier(const CNotifier&) = delete;
  CNotifier& operator=(const CNotifier&) = delete;

  // Registers an administration session for notifications (once; anything
  // that is not one is ignored), or drops it.
  void AddMonitor(CSession* session);
  void RemoveMonitor(CSession* session);
  // To every monitor; one that throws is dropped and the others still get
  // it.
  void BroadcastNotification(CRemoteMessage& message);
  // To the monitors for which `accepts` answers TRUE (asked with no lock
  // of the list held); as BroadcastNotification otherwise.
  void BroadcastNotificationWhere(CRemoteMessage& message,
                                  const std::function<BOOL(CSession&)>& accepts);
  // To the monitors running on the client machine `address`.
  void NotifyClientMonitors(DWORD address, CRemoteMessage& message);
  // To the monitors whose user belongs to "Administrators"; TRUE when one
  // took it.
  BOOL NotifyAdministrators(CRemoteMessage& message);
  void NotifyDialerStatus(const std::string& profile, DWORD line_state, const std::string& text);
  void NotifyMachineAdded(CMachine& machine);
  void NotifyMachineLevelChanged(CMachine& machine);
  void NotifyMachineRemoved(DWORD address, DWORD seconds);
  void NotifySessionAdded(CSession& session);
  void NotifySessionChanged(CSession& session);
  void NotifySessionEnded(DWORD address, DWORD session_id, const std::string& traffic);
  // Whether any administration session is registered: a caller whose
  // notification text costs something to make asks first.
  BOOL HasMonitors();
  void NotifyAlert(const std::string& caption, const std::string& text);

  // Administration sessions registered for notifications (CSession objects
  // that are CNotificationMonitors); not owned: a session leaves the list
  // before it is freed.
  CLockableList Monitors;
};
