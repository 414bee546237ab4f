// CGroupMemberDatabase: every user and group of the gateway in one table
// keyed by name, with its registry form below "UserDatabase", the built-in
// accounts that always exist, and the accounting save.
#pragma once

#include <memory>
#include <string>

#include "foundation/lockable_containers.h"
#include "policy/filter_component.h"

class CGroup;
class CUser;

// The table's mutex is the user database lock: every user look-up, every
// accounting addition, every user line and the user step of every access
// decision happen under it. It is recursive for its holder. Lock order: the
// machine table, then a machine, then the user database; a right's
// recipient list, then the user database; the user database, then a
// group's mutex. A registry transaction is begun before the lock is taken,
// never inside it, so a whole-configuration save (which holds a transaction
// while it saves this table) never waits for a thread that holds the lock
// and waits for the registry.
//
// The table owns its members (CUser or CGroup objects). Pointers it hands
// out are valid while the caller holds the lock.
class CGroupMemberDatabase : public CLockableMap {
  DECLARE_SERIAL(CGroupMemberDatabase)

 public:
  CGroupMemberDatabase();
  // Deletes every member.
  ~CGroupMemberDatabase() override;

  // Adds a user or group under its name, replacing (and deleting) an entry
  // of exactly that name, and writes it to "UserDatabase\<name>" under the
  // same lock, so a delete of that name on another thread never removes the
  // section of the member added. Refused (FALSE, `error` says why, nothing changes) for a
  // member the store did not take, an
  // object that is neither a user nor a group, a name IsValidMemberName
  // refuses, a name that differs from an existing one only in letter case,
  // and a built-in name, in any letter case, given to the other class.
  BOOL AddMember(std::unique_ptr<CFilterComponent> member, std::string* error = nullptr);

  // Removes and deletes the member and its registry section, both under the
  // lock. FALSE when there is no member of that name or the store refused.
  BOOL DeleteMember(const std::string& name);
  // The same for a member of class `kind` (any class when nullptr): the
  // section is deleted in a transaction begun before the lock, and the
  // member leaves memory only once the store no longer holds it. Never
  // called with this database's lock held (the transaction comes first).
  enum class MemberDeletion { kDeleted, kMissing, kNotStored };
  MemberDeletion DeleteStoredMember(const std::string& name, const CRuntimeClass* kind);

  // The member of exactly that name, or nullptr. Lock around the call and
  // every use of the result.
  CFilterComponent* FindMember(const std::string& name);

  // The user (`want_group` FALSE) or the group (TRUE) of that name, or
  // nullptr when there is none or the member is of the other kind. Lock as
  // for FindMember.
  CFilterComponent* FindUser(const std::string& name, BOOL want_group);

  // Creates the built-in members that are missing ("Administrator",
  // "Guest", "Administrators", "Users"), writes each to the registry and
  // posts a system event for each one it added. Existing members are left
  // as they are. A member of the built-in's kind whose name differs from the
  // built-in's only in letter case is the built-in, stored under another
  // spelling (the registry keeps one section for every spelling of a name):
  // it keeps its values and takes the built-in's exact name, which the rest
  // of the gateway looks it up by; the groups that list it follow, and its
  // section is rewritten under the new spelling. No event is posted for it.
  void EnsureBuiltInMembers();

  // Takes the member of that name out of the table and deletes it, and
  // leaves the registry alone: the undo of an add whose store write
  // failed. Under the lock.
  void DiscardMember(const std::string& name);

  // Deletes every member (the engine's shutdown).
  void DeleteAll();

  // Storing: the lockable map's image (count, then key, class name and
  // image of each member). Loading merges the image into the table as one
  // step: every entry is read and checked first, and only a whole valid
  // image changes anything. An entry is refused (CArchiveException, the
  // table unchanged) when its class is not CUser or CGroup, differs from
  // that of the existing member of its key (or, for a built-in name, from
  // the built-in's class), when its key is not a valid name, differs from
  // the loaded object's name, or clashes in letter case with another. The
  // members named are updated in place (pointers and open audit files stay)
  // or created; the others are deleted, except the four built-in members,
  // which survive every load.
  void Serialize(CArchive& ar) override;

  // Rewrites the section in one registry transaction: sub-keys of members
  // that no longer exist are deleted, then every member is written to
  // "<section>\<key>". FALSE when the store refused it (nothing of it is
  // then kept; inside a caller's transaction, that one fails too).
  virtual BOOL SaveToRegistry(const std::string& section);
  // Writes the accounting values of every user (groups have none).
  virtual void SaveAccounting(const std::string& section);
  // Loads every sub-key whose "Type" is "User" or "Group" under the name it
  // holds. A member already in the table is updated in place; members the
  // registry lacks stay. Sub-keys of any other type, with an invalid name,
  // a name that clashes in letter case with another member, or a built-in
  // name (in any letter case) in the other class are skipped.
  virtual void LoadFromRegistry(const std::string& section);

  // TRUE when `name` is one of the four built-in members.
  static BOOL IsBuiltInName(const std::string& name);

 private:
  // Whether `name` may enter the table for an object of class `cls` (an
  // entry of exactly that name may be replaced); FALSE with the reason.
  BOOL CheckNewEntry(const std::string& name, const CRuntimeClass* cls, std::string* error);

  // The built-in member `name` of class `cls`: the member of that name, or
  // one of that class whose name differs only in letter case, renamed to
  // `name`; nullptr when there is neither. Under the lock, inside a
  // registry transaction.
  CFilterComponent* FindBuiltInMember(const char* name, const CRuntimeClass* cls);
  // Moves the member `from` to the key and name `to`, with its registry
  // section and its entries in every group. Under the lock, inside a
  // registry transaction.
  CFilterComponent* RenameMember(const std::string& from, const std::string& to);
};

// The section of one member: "UserDatabase\<name>".
std::string UserDatabaseSection(const std::string& name);
