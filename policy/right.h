// CRight: who may use a service, start and stop it or change it, make a
// dial-up profile dial, or carry out an administrative command: a list of
// recipients, combined with the engine's default right of the same type by
// the rule IncludeDefaultRights. Two questions are asked of it: the level
// a session must reach (CheckAccess), and yes or no for a session's current
// user and level (IsGranted).
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "foundation/lockable_containers.h"
#include "platform/classlib/runtime_class.h"
#include "policy/recipient.h"

class CPolicySession;

// The decision runs on session threads, the engine thread, administration
// session threads, the dialer's threads and UDP service threads at once.
// It walks the recipients under the right's decision lock held shared, so
// the decisions of many sessions run side by side; every change of the
// recipient list holds the Recipients lock and, around the change itself,
// the decision lock exclusive, so the next decision sees the whole change
// and none sees half of it. Lock order: the right's Recipients lock, then
// its decision lock, then the user database lock, then a group's mutex;
// the default right's locks are taken and released before the right's own.
// A decision changes no stored setting.
class CRight : public CObject {
  DECLARE_SERIAL(CRight)

 public:
  // Right types (the string-table text of type t is 32116 + t).
  static constexpr int kAccess = 0;
  static constexpr int kStartStop = 1;
  static constexpr int kEdit = 2;
  static constexpr int kMaxDescribedType = 12;

  // IncludeDefaultRights: how the default right of the same type combines.
  static constexpr int kAloneDecides = 0;
  static constexpr int kDefaultMayAdmit = 1;   // the lower level of the two
  static constexpr int kDefaultMustAdmit = 2;  // the higher level of the two

  CRight() = default;
  // Deletes every recipient.
  ~CRight() override;

  // The level (0 to 3, 3 refused) the session must reach for this right to
  // admit it. `at_connect` (the check when a connection is accepted, before
  // any request is known) leaves the recipients' ban and request filters
  // out. An admission records on the session when its admitted time ends:
  // the end of the recipient that gave the level (with the default right
  // required too, the earlier of both ends).
  int CheckAccess(CPolicySession& session, BOOL at_connect);

  // Yes or no for the session's current user and level: the user exists
  // and is enabled, and a recipient (combined with the default right by
  // IncludeDefaultRights) admits it. `skip_requests` leaves the ban and
  // request filters out.
  BOOL IsGranted(CPolicySession& session, BOOL skip_requests);

  // After a session's own login (it may now be another user at another
  // level), decides again for the user who logged in. The login is spent,
  // so the level the session could still reach by logging in no longer
  // counts: TRUE only when its level now reaches what the right requires.
  // `required`, when given, receives the level.
  BOOL AdmitsAfterLogin(CPolicySession& session, BOOL at_connect, int* required = nullptr);

  // Appends under the list's lock; the right owns the recipient.
  void AddRecipient(std::unique_ptr<CRecipient> recipient);
  // Appends a recipient for the user or group `user_name`.
  void AddUserRecipient(const std::string& user_name);

  // RightType := type; Description := the string-table text `string_id`,
  // cut to `max_length` characters. Under the recipients' lock, as every
  // reader of Description.
  void SetDescription(int type, UINT string_id, std::size_t max_length = std::string::npos);

  // RightType (4 bytes), Description, IncludeDefaultRights (4 bytes), then
  // the recipient list's image. Loading replaces the description by the
  // text of the type for types 0 to 12 (a right of any other type keeps
  // its own).
  void Serialize(CArchive& ar) override;
  // Rewrites the section in one registry transaction: "RightType",
  // "Description", "IncludeDefaultRights", recipient i in
  // "<section>\Recipient<i>".
  virtual void SaveToRegistry(const std::string& section);
  // The three values (defaults 0, "", 1), and the recipient list replaced
  // by the section's recipients in the order of their numbers.
  virtual void LoadFromRegistry(const std::string& section);

  // Atomics: a console's image or a reload writes them into the right that
  // sessions are checking on their own threads (the recipients change
  // under the list's lock).
  std::atomic<int> RightType{kAccess};
  std::string Description;
  std::atomic<int> IncludeDefaultRights{kDefaultMayAdmit};
  CLockableList Recipients{RUNTIME_CLASS(CRecipient)};  // lock: before the user database's

 private:
  // Shared by the walks of a decision; exclusive around every change of
  // the list, taken inside the Recipients lock.
  std::shared_mutex decisions_mu_;

  // The engine's default right of this right's type that takes part under
  // `mode`, or nullptr.
  CRight* DefaultRightFor(int mode);
  int Decide(CPolicySession& session, BOOL at_connect, int mode, CAccessEnd& end);
  BOOL Grant(CPolicySession& session, BOOL skip_requests, int mode, CAccessEnd& end);
};
