// The commands that control rather than replace: the activity view and
// the ending of machines and sessions, registration, console messages,
// the shutdown and the HTTP cache.
#include <memory>
#include <string>
#include <vector>

#include "admin/remote/remote_command_actions.h"
#include "admin/remote/remote_command_images.h"
#include "admin/remote/remote_control_commands.h"
#include "admin/remote/remote_control_session.h"
#include "engine/engine_owners.h"
#include "engine/log_manager.h"
#include "engine/machine.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"

namespace remote_actions {

namespace {
namespace images = remote_images;
constexpr DWORD kTerminatedByAdministrator = 2;
}  // namespace

BOOL RetrieveActivity(CRemoteControlSession& session) {
  CMachineTable& machines = GetEngine().Machines();
  CScopedLock lock(machines);
  for (const std::shared_ptr<CMachine>& machine : machines.GetMachines()) {
    CScopedLock machine_lock(machine->Mutex);
    CRemoteMessage added;
    added.SetType(remote_notification::kMachine);
    added.SetFlags(0);
    added.SetRequestId(0);
    added.WriteSerialized(*machine);
    session.QueueMessage(added);
    for (const std::shared_ptr<CSession>& each : machine->GetSessions()) {
      CRemoteMessage line;
      line.SetType(remote_notification::kSession);
      line.SetFlags(0);
      line.SetRequestId(0);
      line.WriteLong(machine->Address);
      line.WriteSerialized(*each);
      session.QueueMessage(line);
    }
  }
  return TRUE;
}

// Both run after the reply: the console's own machine or session may be
// the one that ends.
BOOL TerminateMachine(CRemoteControlSession& session) {
  const DWORD address = session.Message.ReadLong();
  session.RunAfterReply([address] { GetEngine().ReleaseMachine(address); });
  return TRUE;
}

BOOL TerminateSession(CRemoteControlSession& session) {
  const DWORD address = session.Message.ReadLong();
  const DWORD id = session.Message.ReadLong();
  session.RunAfterReply([address, id] {
    if (std::shared_ptr<CMachine> machine = GetEngine().Machines().Find(address)) {
      machine->TerminateSession(id, kTerminatedByAdministrator);
    }
  });
  return TRUE;
}

// Registration is permanent for the session; the system events that
// waited for an administrator go out at once.
BOOL Register(CRemoteControlSession& session) {
  GetEngine().AddMonitor(&session);
  GetLogManager().SendPendingSystemEvents();
  return TRUE;
}

BOOL SendConsoleMessage(CRemoteControlSession& session) {
  const DWORD target = session.Message.ReadLong();
  const std::string text = session.Message.ReadString();
  CRemoteMessage message;
  message.SetType(remote_notification::kConsoleMessage);
  message.WriteLong(session.ClientAddress);
  message.WriteString(session.GetUserName().c_str());
  message.WriteString(text.c_str());
  GetEngine().NotifyClientMonitors(target, message);
  return TRUE;
}

// The shutdown itself follows the reply (ProcessRequest).
BOOL ShutdownGateway(CRemoteControlSession&) { return TRUE; }

BOOL RetrieveCache(CRemoteControlSession& session) {
  const CacheAdministration cache = GetCacheAdministration();
  if (cache.cache == nullptr) return FALSE;
  session.Message.WriteSerialized(*cache.cache());
  return TRUE;
}

BOOL UpdateCache(CRemoteControlSession& session) {
  const CacheAdministration cache = GetCacheAdministration();
  if (cache.cache == nullptr) return FALSE;
  CObject& live = *cache.cache();
  std::optional<std::vector<BYTE>> image = images::ReadImage(session.Message);
  if (!image) return FALSE;
  std::unique_ptr<CObject> scratch = live.GetRuntimeClass()->CreateObject();
  if (!scratch || !images::Load(*image, *scratch)) return FALSE;
  if (!images::Load(*image, live)) return FALSE;
  if (GetEngine().IsAutoSaveEnabled()) GetEngine().Owners().SaveCacheSettings();
  return TRUE;
}

BOOL PurgeCache(CRemoteControlSession&) {
  const CacheAdministration cache = GetCacheAdministration();
  if (cache.purge != nullptr) cache.purge();
  return TRUE;
}

BOOL RemoveCacheEntry(CRemoteControlSession& session) {
  const std::string url = session.Message.ReadString();
  const CacheAdministration cache = GetCacheAdministration();
  if (cache.remove_url != nullptr) cache.remove_url(url);
  return TRUE;
}

BOOL RebuildCacheIndex(CRemoteControlSession&) {
  const CacheAdministration cache = GetCacheAdministration();
  if (cache.verify != nullptr) cache.verify();
  return TRUE;
}

}  // namespace remote_actions
