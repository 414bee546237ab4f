#include "admin/remote/remote_scheduler_commands.h"

#include <stdexcept>
#include <vector>

#include "admin/remote/remote_control_session.h"
#include "engine/scheduler_link.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"

namespace remote_scheduler {

void GetSchedulerSettings(CRemoteControlSession& session) {
  CMemFile file(1024);
  CArchive ar(&file, CArchive::store, 128);
  SchedulerLink().SerializeSchedule(ar);
  ar.Close();
  const std::vector<BYTE>& image = file.GetData();
  session.Message.WriteLong(static_cast<DWORD>(image.size()));
  session.Message.WriteBytes(image.data(), static_cast<std::int32_t>(image.size()));
}

void UpdateSchedulerSettings(CRemoteControlSession& session) {
  try {
    const DWORD count = session.Message.ReadLong();
    if (count > static_cast<DWORD>(session.Message.ReceiveCapacity())) throw std::length_error("image longer than the message");
    std::vector<BYTE> image(count);
    session.Message.ReadBytes(image.data(), static_cast<std::int32_t>(count));
    CMemFile file(image.data(), image.size());
    CArchive ar(&file, CArchive::load);
    // The scheduler takes a whole image or nothing.
    if (!SchedulerLink().SerializeSchedule(ar)) return;
  } catch (...) {
    session.WriteSessionLog(log_level::kError,
                            "The scheduler settings sent are not a valid image - ignoring");
    return;
  }
  SchedulerLink().LogConfigChanged();
  if (GetEngine().IsAutoSaveEnabled()) SchedulerLink().SaveToRegistry("Scheduler");
}

void RunScheduleEvent(CRemoteControlSession& session) {
  SchedulerLink().ForceEvent(session.Message.ReadLong());
}

}  // namespace remote_scheduler
