// CLocation and CLocationArray: address patterns that name the user a new
// client machine is assumed to be, in the engine's ordered list of
// locations; the first location that matches a machine's address gives its
// user.
#pragma once

#include <string>

#include "foundation/lockable_containers.h"
#include "foundation/lockable_object.h"
#include "policy/ip_filter.h"

class CLocation : public CLockableObject {
  DECLARE_SERIAL(CLocation)

 public:
  CLocation() = default;

  BOOL Matches(DWORD address) const { return Pattern.Matches(address); }

  // The pattern's image, then Username. Loading refuses a malformed pattern
  // (see CIPFilter).
  void Serialize(CArchive& ar) override;
  // "InternalFilter", "Filter", "Username" ("Username" defaults to "Guest").
  virtual void SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);

  CIPFilter Pattern;
  std::string Username;
};

// The array owns its locations; a position may be empty (a location that
// did not load keeps its number free). Its mutex guards every walk and
// change: UserForAddress runs on session threads and the engine thread
// while administration threads may replace the array.
class CLocationArray : public CLockableArray {
  DECLARE_SERIAL(CLocationArray)

 public:
  CLocationArray() : CLockableArray(RUNTIME_CLASS(CLocation)) {}
  // Deletes every location.
  ~CLocationArray() override;

  // The position of that object, or -1.
  INT_PTR IndexOf(const CLocation* location);
  // Removes the object from the array when it is there, and deletes it.
  void Remove(CLocation* location);
  // The Username of the first location, in array order, that matches
  // `address` (a copy taken under the lock); "" when none does.
  std::string UserForAddress(DWORD address);
  // Deletes every location and empties the array.
  void RemoveAll();

  // The count, then each location as a dynamic object (an empty position as
  // no object). Loading replaces the array only when the whole image is
  // valid; a refused image (a malformed pattern, a class other than
  // CLocation) leaves the array as it was and throws CArchiveException.
  void Serialize(CArchive& ar) override;

  // Rewrites the section in one registry transaction: location i in
  // "<section>\Location<i>" (empty positions are skipped, so every location
  // keeps its number).
  virtual void SaveToRegistry(const std::string& section);
  // Replaces the array with the section's locations, each at the position
  // its number gives (numbers above 100000 and names without a number are
  // skipped). A location whose user does not exist (or is a group), or
  // whose pattern is malformed, is dropped and leaves its position empty.
  virtual void LoadFromRegistry(const std::string& section);
};
