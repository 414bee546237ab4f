// CFilterComponent: the base of every named object of the policy model
// (users, groups, request criteria and filters, time slices and filters,
// the dialer's profiles): a name, a description, their archive image and
// registry form, and the membership question the access decision asks.
#pragma once

#include <string>

#include "foundation/lockable_object.h"
#include "platform/os/win_types.h"

class CFilterComponent : public CLockableObject {
  DECLARE_SERIAL(CFilterComponent)

 public:
  CFilterComponent() = default;
  CFilterComponent(std::string name, std::string description)
      : Name(std::move(name)), Description(std::move(description)) {}

  // Name, then Description.
  void Serialize(CArchive& ar) override;

  // Whether `name` is this component or belongs to it (compared exactly).
  // The base: FALSE. Users and groups are asked under the user database
  // lock.
  virtual BOOL IsMember(const std::string& name);

  // A readable text of the component; the base: Description.
  virtual std::string GetDisplayText();

  // "Name" and "Description" in `section` below the application key; a
  // missing value reads as "".
  virtual void SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);

  // Looked up by it exactly (case-sensitive).
  std::string Name;
  std::string Description;
};
