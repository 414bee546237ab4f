#include "engine/nat_link.h"

#include <atomic>

namespace {
CNatLink& g_no_nat = *new CNatLink;  // never destroyed: read by threads that outlive main
std::atomic<CNatLink*> g_nat{nullptr};
}  // namespace

CNatLink& NatLink() {
  CNatLink* link = g_nat.load();
  return link != nullptr ? *link : g_no_nat;
}

void SetNatLink(CNatLink* link) { g_nat.store(link); }
