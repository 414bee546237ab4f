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

class CRemoteMessage;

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
