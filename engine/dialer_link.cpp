#include "engine/dialer_link.h"

#include <atomic>

BOOL CDialerLink::FindConnection(const std::string&, RASCONN&) { return FALSE; }
BOOL CDialerLink::GetInterfaceAddress(const std::string&, DWORD&) { return FALSE; }
BOOL CDialerLink::IsProfileOnLine(const std::string&) { return FALSE; }

namespace {
CDialerLink& g_no_dialer = *new CDialerLink;  // never destroyed: read by threads that outlive main
std::atomic<CDialerLink*> g_dialer{nullptr};
}  // namespace

CDialerLink& DialerLink() {
  CDialerLink* link = g_dialer.load();
  return link != nullptr ? *link : g_no_dialer;
}

void SetDialerLink(CDialerLink* link) { g_dialer.store(link); }
