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

BOOL UpdateSchedulerSettings(CRemoteControlSession& session) {
  std::optional<std::vector<BYTE>> image = remote_images::ReadImage(session.Message);
  try {
    if (!image) throw std::length_error("image longer than the message");
    CMemFile file(image->data(), image->size());
    CArchive ar(&file, CArchive::load);
    // The scheduler takes a whole image or nothing.
    if (!SchedulerLink().SerializeSchedule(ar)) throw std::runtime_error("not a whole image");
  } catch (...) {
    session.WriteSessionLog(log_level::kError,
                            "The scheduler settings sent are not a valid image - ignoring");
    return FALSE;
  }
  SchedulerLink().LogConfigChanged();
  if (GetEngine().IsAutoSaveEnabled()) SchedulerLink().SaveToRegistry("Scheduler");
  return TRUE;
}

BOOL RunScheduleEvent(CRemoteControlSession& session) {
  const DWORD id = session.Message.ReadLong();
  // After the reply, as the log-offs of 21 and 23 are: an action may end
  // every session (this console's too) or take a while, and the console
  // hears first that the event was forced.
  session.RunAfterReply([id] { SchedulerLink().ForceEvent(id); });
  return TRUE;
}

}  // namespace remote_scheduler
