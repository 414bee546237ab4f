// CMappings: the ordered list of conditional targets of a port-mapping
// service, with the default target taken when no mapping matches (if
// AllowDefault). The TCP and UDP mapping services each own one; it travels
// with its service to the administration program and is stored in
// "<service section>\Mappings".
//
// Threads: FindTarget runs on the sessions' threads (TCP mappings) or the
// service thread (UDP mappings); loads and saves run on the engine thread
// and administration threads. The list's own lock serialises them; a match
// takes the user database lock inside it (lock order: a mapping list, then
// the user database). The list owns its CMapping objects.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/lockable_containers.h"
#include "proxies/mapping/host_port.h"
#include "proxies/mapping/mapping.h"

class CSession;

class CMappings : public CLockableList {
  DECLARE_SERIAL(CMappings)

 public:
  CMappings() : CLockableList(RUNTIME_CLASS(CMapping)) {}
  // Deletes every mapping.
  ~CMappings() override;

  // The target for a new connection of `session` into `out` (an empty
  // CHostPort): the Target of the first mapping in list order whose
  // conditions hold, TRUE; else the DefaultTarget when AllowDefault (its
  // host may be empty), TRUE; else FALSE. A mapping whose test throws
  // refuses the connection (FALSE): a failure must not send a client
  // where no condition sent it. Any thread.
  BOOL FindTarget(CSession& session, CHostPort& out);

  // Under the lock. AllowDefault (uint32), DefaultTarget, then the list (the
  // count and each mapping with its class name). Loading replaces every
  // mapping; an image of anything but mappings is refused.
  void Serialize(CArchive& ar) override;
  // Under the lock: the whole section is deleted, then "AllowDefault", the
  // default target's "Host" and "Port", and each mapping as
  // "<section>\Mapping<n>", numbered from 0 in list order.
  virtual void SaveToRegistry(const std::string& section);
  // Under the lock: "AllowDefault" (default 1), the default target, then the
  // list is replaced by the sub-keys whose names begin with "Mapping"
  // (exactly that case): those numbered "Mapping<n>" first, in the order of
  // their numbers, so the list comes back in the order it was saved, then
  // any others in the registry's order.
  virtual void LoadFromRegistry(const std::string& section);

  // Appends `mapping` under the lock; the list takes it.
  void AddMapping(std::unique_ptr<CMapping> mapping);
  // Deletes every mapping. Does not lock by itself.
  void DeleteAll();

  BOOL AllowDefault = FALSE;
  CHostPort DefaultTarget;
};

// The list a mapping service answers from, replaced whole: a load (a
// console's image, the registry) builds a new CMappings and swaps it in
// under the holder's mutex, and a reader holds the list it took through
// shared ownership, so a list is never changed while it is read and lives
// until its last session lets go (past its service's deletion too).
class CSharedMappings {
 public:
  // The list in force. Any thread.
  std::shared_ptr<CMappings> Current() const;
  // `mappings` becomes the list in force. Any thread.
  void Replace(std::shared_ptr<CMappings> mappings);
  // Storing writes the list in force; loading reads a new list and swaps
  // it in once the whole image has been read (an image that breaks off
  // leaves the list as it was).
  void Serialize(CArchive& ar);
  void SaveToRegistry(const std::string& section);
  void LoadFromRegistry(const std::string& section);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CMappings> list_ = std::make_shared<CMappings>();
};

// "<section>\Mappings", the list's section below a service's.
std::string MappingsSection(const std::string& service_section);
