#include "engine/scheduler_link.h"

#include <atomic>

#include "engine/engine_owners.h"

namespace {

std::atomic<CSchedulerLink*> installed{nullptr};

}  // namespace

CSchedulerLink& SchedulerLink() {
  static CSchedulerLink* none = new CSchedulerLink;
  CSchedulerLink* link = installed.load();
  return link != nullptr ? *link : *none;
}

void SetSchedulerLink(CSchedulerLink* link) { installed.store(link); }

BOOL StartCachePurge() {
  BOOL (*purge)() = GetCacheAdministration().purge;
  return purge != nullptr ? purge() : FALSE;
}
