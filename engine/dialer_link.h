// CDialerLink: what the engine and the service families ask of the dialer,
// which lives above the engine (dialer/) and installs itself here when the
// composition root creates it. Until one is installed, and whenever Remote
// Access is absent, the answers are those of a gateway without dial-up: no
// connection, no address, nothing on line, automatic dial off.
//
// Threads: any; each call takes the dialer's own locks. The installed
// object must outlive every call made through it: the composition root
// installs it before the services start and uninstalls it after they have
// all been shut down.
#pragma once

#include <string>

#include "platform/os/ras.h"
#include "platform/os/win_types.h"

class CDialerLink {
 public:
  CDialerLink() = default;
  CDialerLink(const CDialerLink&) = delete;
  CDialerLink& operator=(const CDialerLink&) = delete;
  virtual ~CDialerLink() = default;

  // A copy of the Remote Access connection of phonebook entry `entry`
  // (compared without regard to case) into `out`; FALSE when there is none
  // or Remote Access is absent (`out` then untouched).
  virtual BOOL FindConnection(const std::string& entry, RASCONN& out);
  // The local address of the dial-up line of profile or phonebook entry
  // `entry` while it is up; FALSE otherwise (`address` then untouched).
  virtual BOOL GetInterfaceAddress(const std::string& entry, DWORD& address);
  // Whether the profile of phonebook entry `entry` is connected now.
  virtual BOOL IsProfileOnLine(const std::string& entry);
};

// The installed dialer, or a link that answers as a gateway without
// dial-up. Never null.
CDialerLink& DialerLink();
// Installs `link` for the whole process (nullptr: none). The caller keeps
// ownership.
void SetDialerLink(CDialerLink* link);
