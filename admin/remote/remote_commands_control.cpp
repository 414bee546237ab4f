// The commands that control rather than replace: the activity view and
// the ending of machines and sessions, registration, console messages,
// the shutdown and the HTTP cache.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/remote/remote_command_actions.h"
#include "admin/remote/remote_command_images.h"
#include "admin/remote/remote_control_commands.h"
#include "admin/remote/remote_control_session.h"
#include "engine/dialer_link.h"
#include "engine/engine_owners.h"
#include "engine/log_manager.h"
#include "engine/machine.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/classlib/runtime_class.h"
#include "platform/os/registry.h"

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

// ---- the dialer, through its link (it lives in a part of its own) ----

BOOL RetrieveDialer(CRemoteControlSession& session) {
  CDialerLink& dialer = DialerLink();
  dialer.RefreshPhonebookEntries();
  CMemFile file(1024);
  CArchive ar(&file, CArchive::store, 128);
  // No dialer in the program: nothing to send.
  if (!dialer.SerializeSettings(ar)) return FALSE;
  ar.Close();
  const std::vector<BYTE>& image = file.GetData();
  session.Message.WriteLong(static_cast<DWORD>(image.size()));
  session.Message.WriteBytes(image.data(), static_cast<std::int32_t>(image.size()));
  return TRUE;
}

BOOL UploadDialer(CRemoteControlSession& session) {
  CDialerLink& dialer = DialerLink();
  std::optional<std::vector<BYTE>> image = images::ReadImage(session.Message);
  if (!image) return FALSE;
  // Checked on a fresh object of the dialer's class first: loading the
  // live dialer deletes (and hangs up) the profiles the image lacks.
  auto* live = dynamic_cast<CObject*>(&dialer);
  if (live == nullptr) return FALSE;
  std::unique_ptr<CObject> scratch = live->GetRuntimeClass()->CreateObject();
  if (!scratch || !images::Load(*image, *scratch)) return FALSE;
  // The profile map comes before the store's write lock: the live dialer
  // cannot be changed and stored under its lock inside one transaction.
  // The image is stored from the fresh object instead, which holds just
  // what the live one will, and taken by the live dialer only once the
  // store holds it; a store that refuses leaves the dialer as it was.
  // Two consoles' uploads are ordered by one mutex (taken before any
  // transaction), so the later one wins in memory and store alike.
  static std::mutex upload_order;
  std::lock_guard<std::mutex> order(upload_order);
  if (GetEngine().IsAutoSaveEnabled()) {
    auto* copy = dynamic_cast<CDialerLink*>(scratch.get());
    if (copy == nullptr || !copy->SaveToRegistry("Dialer")) return FALSE;
  }
  scratch.reset();
  try {
    CMemFile file(image->data(), image->size());
    CArchive ar(&file, CArchive::load);
    if (!dialer.SerializeSettings(ar)) return FALSE;
    ar.Close();
  } catch (...) {
    return FALSE;
  }
  dialer.OpenLogFile();
  return TRUE;
}

// The profile travels by its name; the dialer thread looks it up itself,
// so no object of this thread's crosses to it.
BOOL DialHangUp(CRemoteControlSession& session) {
  const std::string profile = session.Message.ReadString();
  const DWORD action = session.Message.ReadLong();
  if (action == 0 || action == 1) DialerLink().PostDialerCommand(profile, action == 1);
  return TRUE;
}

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
  // Begun before the cache's lock and held until the settings are stored:
  // two consoles' changes are stored in the order memory takes them, and
  // a store that refuses has the cache take its old settings back.
  std::optional<trovane::platform::RegistryTransaction> transaction;
  if (GetEngine().IsAutoSaveEnabled()) {
    transaction.emplace();
    if (transaction->status() != ERROR_SUCCESS) return FALSE;
  }
  const std::vector<BYTE> before = images::Store(live);
  if (!images::Load(*image, live)) return FALSE;
  if (transaction && !(GetEngine().Owners().SaveCacheSettings() &&
                       transaction->Commit() == ERROR_SUCCESS)) {
    images::Load(before, live);
    return FALSE;
  }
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
