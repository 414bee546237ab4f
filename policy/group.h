// CGroup: a named set of users and groups. Membership is recursive: a user
// belongs to a group when it is a direct member or belongs to a member
// group. Groups live in the user and group database beside the users.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/lockable_containers.h"
#include "policy/filter_component.h"

// Threads: read by every session thread that asks for access, by
// administration sessions and the engine thread. `Mutex` guards `Members`;
// lock order: the user database lock, then a group's `Mutex` (IsMember
// takes the database lock itself first, so no thread ever holds a group's
// mutex while it waits for the database).
class CGroup : public CFilterComponent {
  DECLARE_SERIAL(CGroup)

 public:
  // The member flag: what kind of database entry a member name stands for.
  static constexpr int kUserMember = 0;
  static constexpr int kGroupMember = 1;

  CGroup() = default;
  CGroup(std::string name, std::string description);
  ~CGroup() override;

  // Adds a user or group (an entry of the same name is overwritten). A
  // group that already contains this group is not added, since the two
  // would then contain each other.
  void AddMember(CFilterComponent& member);
  void RemoveMember(const std::string& name);
  // Renames the member `from` of kind `flag` to `to` (an entry of that name
  // is overwritten); FALSE when there is no such member.
  BOOL RenameMember(const std::string& from, const std::string& to, int flag);

  // TRUE when `name` is this group's name or names a member, directly or
  // through member groups, resolved in the user database. A member that no
  // longer resolves (deleted, or now of the other kind) is dropped on the
  // way. A loop of groups in stored data ends the walk where it closes.
  BOOL IsMember(const std::string& name) override;

  // The base image, the member count (the archive's count encoding), then
  // each member's name and flag (4 bytes). Loading replaces the members;
  // a group named "Administrators" always holds "Administrator" afterwards.
  void Serialize(CArchive& ar) override;

  // "Name", "Description", "Type" = "Group", and one REG_DWORD per member
  // (name = member, data = flag) in "<section>\Members", which is rewritten
  // as a whole in one registry transaction.
  void SaveToRegistry(const std::string& section) override;
  // "Name" and "Description", and the members of "<section>\Members";
  // members already held are kept.
  void LoadFromRegistry(const std::string& section) override;

  // Takes over `other`'s name, description and members.
  void AssignFrom(CGroup& other);

  // A copy of the members, taken under `Mutex`.
  std::map<std::string, int> GetMembers();

  std::map<std::string, int> Members;  // guarded by Mutex
  CLockableBase Mutex;

 private:
  BOOL IsMemberWalk(const std::string& name, std::vector<const CGroup*>& walking);
};
