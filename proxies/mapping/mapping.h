// CMapping: one conditional target of a port mapping. Connections whose
// client matches its conditions (its user, its address, a dial-up line
// being up) go to Target.
//
// Threads: a mapping is read by the sessions of its service under the
// owning list's lock and changed only by loads under that lock (CMappings).
#pragma once

#include <string>
#include <vector>

#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"
#include "proxies/mapping/host_port.h"

class CSession;

class CMapping : public CObject {
  DECLARE_SERIAL(CMapping)

 public:
  CMapping() = default;

  // Enabled, SpecifyUser, SpecifyLocation, UserName, DialerDependent,
  // DUNConnectoid, Target, IncludedLocations, ExcludedLocations (each list
  // as a count and its strings).
  void Serialize(CArchive& ar) override;
  // The values in `section` itself, the target's "Host" and "Port" beside
  // them, and the location lists as the value names (DWORD 0 each) of
  // "<section>\IncludedLocations" and "<section>\ExcludedLocations".
  virtual void SaveToRegistry(const std::string& section);
  // Each location list is emptied and refilled from its key; the values'
  // data are ignored.
  virtual void LoadFromRegistry(const std::string& section);

  // Whether the mapping applies to the session, in this order: a disabled
  // mapping never does; a dialer-dependent one only while the dialer has a
  // connection of DUNConnectoid (any letter case); with SpecifyUser the
  // session's user must be UserName or a member of the group UserName (a
  // principal that does not exist matches nobody), asked under the user
  // database lock; with SpecifyLocation the client's address must match an
  // included pattern and no excluded one (an empty included list matches
  // nothing). A malformed pattern matches no address when included and
  // every address when excluded, so that damaged settings never let more
  // clients through than they show. May throw (the caller refuses then).
  BOOL Matches(CSession& session);

  CHostPort Target;
  BOOL DialerDependent = FALSE;
  std::string DUNConnectoid;
  BOOL Enabled = TRUE;
  BOOL SpecifyUser = FALSE;
  BOOL SpecifyLocation = FALSE;
  std::string UserName;
  std::vector<std::string> IncludedLocations;
  std::vector<std::string> ExcludedLocations;
};
