// The engine's notifier: its monitor list and the notifications it sends
// to the administration sessions that registered for them.
#include "engine/notifications.h"

#include <memory>
#include <vector>

#include "engine/machine.h"
#include "engine/session.h"
#include "foundation/remote_message.h"
#include "policy/request_criterion.h"

namespace {

struct Monitor {
  std::shared_ptr<CSession> session;
  CNotificationMonitor* target;
};

// The registered monitors, each held by a reference, taken under the
// list's lock and used after it is released (see notifications.h).
std::vector<Monitor> Snapshot(CLockableList& monitors) {
  std::vector<Monitor> out;
  CScopedLock lock(monitors);
  for (CObject* object : monitors) {
    auto* session = dynamic_cast<CSession*>(object);
    auto* target = dynamic_cast<CNotificationMonitor*>(object);
    if (session == nullptr || target == nullptr) continue;
    // A session whose last reference is going is no longer a monitor.
    if (std::shared_ptr<CSession> held = session->weak_from_this().lock()) {
      out.push_back(Monitor{std::move(held), target});
    }
  }
  return out;
}

// Nobody to tell: the message need not be made. Every session's start and
// end sends notifications, and mostly no administrator watches. A monitor
// that registers meanwhile misses this one, as it would have missed it a
// moment earlier.
bool NoMonitors(CLockableList& monitors) {
  CScopedLock lock(monitors);
  return monitors.IsEmpty() != FALSE;
}

// Engine-originated: flags and request id 0.
void Prepare(CRemoteMessage& message, int type) {
  message.SetType(static_cast<WORD>(type));
  message.SetFlags(0);
  message.SetRequestId(0);
}

}  // namespace

BOOL CNotifier::HasMonitors() { return NoMonitors(Monitors) ? FALSE : TRUE; }

void CNotifier::AddMonitor(CSession* session) {
  if (session == nullptr || dynamic_cast<CNotificationMonitor*>(session) == nullptr) return;
  CScopedLock lock(Monitors);
  if (Monitors.Find(session) == Monitors.end()) Monitors.CObList::AddTail(session);
}

void CNotifier::RemoveMonitor(CSession* session) {
  CScopedLock lock(Monitors);
  auto it = Monitors.Find(session);
  if (it != Monitors.end()) Monitors.RemoveAt(it);
}

void CNotifier::BroadcastNotification(CRemoteMessage& message) {
  message.SetFlags(0);
  message.SetRequestId(0);
  for (const Monitor& monitor : Snapshot(Monitors)) {
    try {
      monitor.target->QueueMessage(message);
    } catch (...) {
      RemoveMonitor(monitor.session.get());
    }
  }
}

void CNotifier::BroadcastNotificationWhere(CRemoteMessage& message,
                                           const std::function<BOOL(CSession&)>& accepts) {
  message.SetFlags(0);
  message.SetRequestId(0);
  for (const Monitor& monitor : Snapshot(Monitors)) {
    try {
      if (!accepts(*monitor.session)) continue;
      monitor.target->QueueMessage(message);
    } catch (...) {
      RemoveMonitor(monitor.session.get());
    }
  }
}

void CNotifier::NotifyClientMonitors(DWORD address, CRemoteMessage& message) {
  message.SetFlags(0);
  message.SetRequestId(0);
  try {
    for (const Monitor& monitor : Snapshot(Monitors)) {
      if (monitor.session->ClientAddress == address) monitor.target->QueueMessage(message);
    }
  } catch (...) {
  }
}

BOOL CNotifier::NotifyAdministrators(CRemoteMessage& message) {
  message.SetFlags(0);
  message.SetRequestId(0);
  // Decided exactly as the criterion "User is member of Administrators is
  // TRUE" decides it for that session.
  CRequestCriterion administrators;
  administrators.DataIndex = request_variable::kMemberOf;
  administrators.Comparison = CRequestCriterion::kIsTrue;
  administrators.VariableName = "Administrators";
  administrators.Value.DataType = CRequestCriterion::kSelfEvaluatedValue;
  BOOL taken = FALSE;
  for (const Monitor& monitor : Snapshot(Monitors)) {
    try {
      if (!administrators.Matches(*monitor.session)) continue;
      monitor.target->QueueMessage(message);
      taken = TRUE;
    } catch (...) {
      RemoveMonitor(monitor.session.get());
    }
  }
  return taken;
}

void CNotifier::NotifyDialerStatus(const std::string& profile, DWORD line_state,
                                        const std::string& text) {
  if (NoMonitors(Monitors)) return;
  CRemoteMessage message;
  Prepare(message, notification::kDialerStatus);
  message.WriteString(profile.c_str());
  message.WriteLong(line_state);
  message.WriteString(text.c_str());
  BroadcastNotification(message);
}

void CNotifier::NotifyMachineAdded(CMachine& machine) {
  if (NoMonitors(Monitors)) return;
  CRemoteMessage message;
  Prepare(message, notification::kMachineAdded);
  message.WriteSerialized(machine);
  BroadcastNotification(message);
}

void CNotifier::NotifyMachineLevelChanged(CMachine& machine) {
  if (NoMonitors(Monitors)) return;
  CRemoteMessage message;
  Prepare(message, notification::kMachineChanged);
  message.WriteLong(machine.Address);
  message.WriteSerialized(machine);
  BroadcastNotification(message);
}

void CNotifier::NotifyMachineRemoved(DWORD address, DWORD seconds) {
  if (NoMonitors(Monitors)) return;
  CRemoteMessage message;
  Prepare(message, notification::kMachineRemoved);
  message.WriteLong(address);
  message.WriteLong(seconds);
  BroadcastNotification(message);
}

void CNotifier::NotifySessionAdded(CSession& session) {
  if (NoMonitors(Monitors)) return;
  CRemoteMessage message;
  Prepare(message, notification::kSessionAdded);
  message.WriteLong(session.ClientAddress);
  message.WriteSerialized(session);
  BroadcastNotification(message);
}

void CNotifier::NotifySessionChanged(CSession& session) {
  if (NoMonitors(Monitors)) return;
  CRemoteMessage message;
  Prepare(message, notification::kSessionChanged);
  message.WriteLong(session.ClientAddress);
  message.WriteLong(session.SessionId);
  message.WriteSerialized(session);
  BroadcastNotification(message);
}

void CNotifier::NotifySessionEnded(DWORD address, DWORD session_id,
                                        const std::string& traffic) {
  if (NoMonitors(Monitors)) return;
  CRemoteMessage message;
  Prepare(message, notification::kSessionEnded);
  message.WriteLong(address);
  message.WriteLong(session_id);
  message.WriteString(traffic.c_str());
  BroadcastNotification(message);
}

void CNotifier::NotifyAlert(const std::string& caption, const std::string& text) {
  if (NoMonitors(Monitors)) return;
  CRemoteMessage message;
  Prepare(message, notification::kAlert);
  message.WriteString(caption.c_str());
  message.WriteString(text.c_str());
  BroadcastNotification(message);
}
