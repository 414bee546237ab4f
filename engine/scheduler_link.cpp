#include "engine/scheduler_link.h"

#include <atomic>

namespace {

std::atomic<CSchedulerLink*> installed{nullptr};
std::atomic<BOOL (*)()> cache_purge{nullptr};

}  // namespace

CSchedulerLink& SchedulerLink() {
  static CSchedulerLink* none = new CSchedulerLink;
  CSchedulerLink* link = installed.load();
  return link != nullptr ? *link : *none;
}

void SetSchedulerLink(CSchedulerLink* link) { installed.store(link); }

void SetCachePurgeStep(BOOL (*purge)()) { cache_purge.store(purge); }

BOOL StartCachePurge() {
  BOOL (*purge)() = cache_purge.load();
  return purge != nullptr ? purge() : FALSE;
}
