#include "admin/remote/remote_scheduler_commands.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "admin/remote/remote_command_images.h"
#include "admin/remote/remote_control_session.h"
#include "engine/scheduler_link.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/registry.h"

namespace remote_scheduler {

BOOL GetSchedulerSettings(CRemoteControlSession& session) {
  CMemFile file(1024);
  CArchive ar(&file, CArchive::store, 128);
  SchedulerLink().SerializeSchedule(ar);
  ar.Close();
  const std::vector<BYTE>& image = file.GetData();
  session.Message.WriteLong(static_cast<DWORD>(image.size()));
  session.Message.WriteBytes(image.data(), static_cast<std::int32_t>(image.size()));
  return TRUE;
}

namespace {
// Loads an image of the schedule; FALSE when the scheduler refused it
// (and kept the schedule it had).
BOOL LoadSchedule(const std::vector<BYTE>& image) {
  try {
    CMemFile file(image.data(), image.size());
    CArchive ar(&file, CArchive::load);
    // The scheduler takes a whole image or nothing.
    return SchedulerLink().SerializeSchedule(ar);
  } catch (...) {
    return FALSE;
  }
}

std::vector<BYTE> StoreSchedule() {
  CMemFile file(1024);
  CArchive ar(&file, CArchive::store, 128);
  SchedulerLink().SerializeSchedule(ar);
  ar.Close();
  return file.GetData();
}
}  // namespace

BOOL UpdateSchedulerSettings(CRemoteControlSession& session) {
  std::optional<std::vector<BYTE>> image = remote_images::ReadImage(session.Message);
  auto refuse = [&session] {
    session.WriteSessionLog(log_level::kError,
                            "The scheduler settings sent are not a valid image - ignoring");
    return FALSE;
  };
  if (!image) return refuse();
  // Stored at once when automatic saving is on: the registry transaction
  // is begun before the schedule's lock and held until the schedule is
  // stored, so the store and the running schedule take two consoles'
  // images in one order; a store that refuses gets the old schedule back.
  std::optional<trovane::platform::RegistryTransaction> transaction;
  if (GetEngine().IsAutoSaveEnabled()) {
    transaction.emplace();
    if (transaction->status() != ERROR_SUCCESS) return FALSE;
  }
  const std::vector<BYTE> before = transaction ? StoreSchedule() : std::vector<BYTE>();
  if (!LoadSchedule(*image)) return refuse();
  if (transaction) {
    if (!SchedulerLink().SaveToRegistry("Scheduler") ||
        transaction->Commit() != ERROR_SUCCESS) {
      LoadSchedule(before);
      session.WriteSessionLog(log_level::kError,
                              "The scheduler settings could not be saved - kept as they were");
      return FALSE;
    }
  }
  SchedulerLink().LogConfigChanged();
  return TRUE;
}

BOOL RunScheduleEvent(CRemoteControlSession& session) {
  const DWORD id = session.Message.ReadLong();
  switch (SchedulerLink().QueueForcedEvent(id)) {
    case CSchedulerLink::ForcedRun::kQueued:
    case CSchedulerLink::ForcedRun::kNoSuchEvent:
      return TRUE;
    case CSchedulerLink::ForcedRun::kRefused:
      // The queue is full or the scheduler is stopping: this run will not
      // happen, and the console hears so.
      return FALSE;
    case CSchedulerLink::ForcedRun::kNotRunning:
      break;
  }
  // No scheduler thread: the session runs it, after the reply, as the
  // log-offs of 21 and 23 are: an action may end every session (this
  // console's too) or take a while, and the console hears first that the
  // event was forced.
  session.RunAfterReply([id] { SchedulerLink().ForceEvent(id); });
  return TRUE;
}

BOOL WaitForEarlierForcedRuns(WORD code) {
  unsigned what = 0;
  switch (code) {
    case remote_command::kReloadConfiguration:
      what = CSchedulerLink::kActsOnAll;
      break;
    case remote_command::kUploadUserDatabase:
    case remote_command::kAddUser:
    case remote_command::kDeleteUser:
    case remote_command::kModifyUser:
    case remote_command::kAddGroup:
    case remote_command::kDeleteGroup:
    case remote_command::kModifyGroup:
    case remote_command::kChangePassword:
      what = CSchedulerLink::kActsOnUsers;
      break;
    case remote_command::kUploadServices:
    case remote_command::kAddService:
    case remote_command::kDeleteService:
    case remote_command::kModifyService:
    case remote_command::kStartStopService:
    case remote_command::kUpdateConsumerOptions:
      what = CSchedulerLink::kActsOnServices;
      break;
    case remote_command::kUploadDialer:
    case remote_command::kModifyDialer:
    case remote_command::kDialHangUp:
      what = CSchedulerLink::kActsOnDialer;
      break;
    case remote_command::kUpdateCache:
    case remote_command::kPurgeCache:
    case remote_command::kRemoveCacheEntry:
    case remote_command::kRebuildCacheIndex:
      what = CSchedulerLink::kActsOnCache;
      break;
    default:
      return TRUE;
  }
  return SchedulerLink().WaitForQueuedRuns(what, kForcedRunsWaitMs);
}

}  // namespace remote_scheduler
