// The commands that read and replace the gateway's tables: users and
// groups, services, rights, client locations and DHCP assumptions,
// consumer options, history settings, and the whole configuration.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admin/remote/remote_command_actions.h"
#include "admin/remote/remote_command_images.h"
#include "admin/remote/remote_control_commands.h"
#include "admin/remote/remote_control_session.h"
#include "engine/engine_owners.h"
#include "engine/history_database.h"
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/trovane_engine.h"
#include "foundation/registry_helpers.h"
#include "policy/group.h"
#include "policy/right.h"
#include "policy/user.h"

namespace remote_actions {

namespace {

namespace images = remote_images;

constexpr int kRightCount = 13;
// The right that reading the services needs (command 30).
constexpr int kServiceCreation = 4;
constexpr int kReservedRightType = 11;
constexpr char kAssumptions[] = "DHCP\\Assumptions";

CTrovaneEngine& Engine() { return GetEngine(); }
BOOL AutoSave() { return Engine().IsAutoSaveEnabled(); }

using trovane::platform::RegistryTransaction;

// A change the console is told was made only once the store holds it too.
// Its registry transaction is begun first, before any table's lock (the
// engine's lock order): the store's write lock is then held from before
// the change until it is stored, so two consoles changing one table store
// in the order in which they change memory, and the later one wins in
// both. A store that cannot be had (another writer holds it past the busy
// time) refuses the change before anything is touched; one that refuses
// the commit has the command roll memory back. Not stored (`stored`
// FALSE: automatic saving is off), the change lives in memory alone until
// the next commit, and nothing is begun.
class StoredChange {
 public:
  explicit StoredChange(BOOL stored) {
    if (stored) transaction_.emplace();
  }
  // Whether the change may go ahead: not stored, or its store is held.
  bool Begun() const { return !transaction_ || transaction_->status() == ERROR_SUCCESS; }
  bool Stored() const { return transaction_.has_value(); }
  // Whether the store now holds what the change wrote (TRUE when it is not
  // stored); the transaction is over either way.
  bool Commit() {
    if (!transaction_) return true;
    return transaction_->Commit() == ERROR_SUCCESS;
  }

 private:
  std::optional<RegistryTransaction> transaction_;
};

// Whether the member's section was written whole (a user whose write the
// store refused throws).
bool Saved(CFilterComponent& member, const std::string& section) {
  try {
    member.SaveToRegistry(section);
  } catch (...) {
    return false;
  }
  return true;
}

// The next image of the request loaded into `scratch`; FALSE when it is
// missing or malformed. `image` receives its bytes.
BOOL ReadSound(CRemoteMessage& message, CObject& scratch, std::vector<BYTE>& image) {
  std::optional<std::vector<BYTE>> bytes = images::ReadImage(message);
  if (!bytes || !images::Load(*bytes, scratch)) return FALSE;
  image = std::move(*bytes);
  return TRUE;
}

std::string ReadName(CRemoteMessage& message) { return message.ReadString(); }

// The machine table's end of a user who is no longer: the first machine
// it is logged on at is logged off, as deleting that user does.
void LogOffUser(const std::string& name) {
  CMachineTable& machines = Engine().Machines();
  CScopedLock lock(machines);
  for (const std::shared_ptr<CMachine>& machine : machines.GetMachines()) {
    if (machine->GetDetails()->UserName != name) continue;
    machines.Remove(*machine);
    machine->Delete();
    return;
  }
}

// Whether the session's own machine is logged on as `name`: then the
// command that ends that user ends this session too.
bool IsOwnUser(CRemoteControlSession& session, const std::string& name) {
  return session.GetUserName() == name;
}

}  // namespace

// ---- system information and configuration ----

BOOL RetrieveSystemInfo(CRemoteControlSession& session) {
  session.Message.WriteSerialized(Engine().SysInfo);
  return TRUE;
}

// A save the store refused (or a shutdown skipped) is answered as failed.
BOOL CommitConfiguration(CRemoteControlSession&) { return Engine().SaveConfiguration(); }

BOOL ReloadConfiguration(CRemoteControlSession&) {
  CTrovaneEngine& engine = Engine();
  engine.LoadConfiguration();
  // A section that was never saved (the rights and built-in members of a
  // fresh installation, made by the start-up) loads empty: it is built
  // again as the start-up builds it, or the next login and every client
  // would be refused until a restart.
  engine.Owners().EnsureBuiltInMembers();
  engine.EnsureDefaultRights();
  return TRUE;
}

// ---- users and groups ----

BOOL RetrieveUserDatabase(CRemoteControlSession& session) {
  session.Message.WriteSerialized(Engine().UserDatabase);
  return TRUE;
}

BOOL UploadUserDatabase(CRemoteControlSession& session) {
  CGroupMemberDatabase scratch;
  std::vector<BYTE> image;
  if (!ReadSound(session.Message, scratch, image)) return FALSE;
  CGroupMemberDatabase& database = Engine().UserDatabase;
  StoredChange change(AutoSave());
  if (!change.Begun()) return FALSE;
  // The members the image drops, by kind: a dropped user is logged off
  // and a dropped group leaves the assumptions and locations, as the
  // delete commands do. The built-in members survive every load.
  std::vector<std::string> dropped_users, dropped_groups;
  bool stored = true;
  {
    CScopedLock lock(database);
    for (auto& [name, object] : database) {
      if (CGroupMemberDatabase::IsBuiltInName(name)) continue;
      CObject* kept = nullptr;
      if (scratch.Lookup(name, kept)) continue;
      if (dynamic_cast<CUser*>(object) != nullptr) dropped_users.push_back(name);
      if (dynamic_cast<CGroup*>(object) != nullptr) dropped_groups.push_back(name);
    }
    const std::vector<BYTE> before =
        change.Stored() ? images::Store(database) : std::vector<BYTE>();
    // All or nothing: a member of another class than the live one of its
    // name is refused here, before anything changes.
    if (!images::Load(image, database)) return FALSE;
    if (change.Stored()) {
      stored = database.SaveToRegistry("UserDatabase") && change.Commit();
      // The table as it was: the members the image dropped come back
      // (without their audit files, opened again below).
      if (!stored) images::Load(before, database);
    }
    for (auto& [name, object] : database) {
      if (auto* user = dynamic_cast<CUser*>(object)) user->OpenAuditFile();
    }
  }
  if (!stored) return FALSE;
  // After the reply: the console's own user may be among them.
  session.RunAfterReply([dropped_users, dropped_groups] {
    for (const std::string& name : dropped_users) LogOffUser(name);
    for (const std::string& name : dropped_groups) Engine().DeleteUserEverywhere(name);
  });
  return TRUE;
}

namespace {
// Adds a new user or group and stores its section at once (adding always
// stores, whatever automatic saving says); FALSE, and the table as it
// was, when the name is taken or the store did not take it.
BOOL AddStoredMember(std::unique_ptr<CFilterComponent> member) {
  CGroupMemberDatabase& database = Engine().UserDatabase;
  StoredChange change(TRUE);
  if (!change.Begun()) return FALSE;
  CScopedLock lock(database);
  const std::string name = member->Name;
  // A name already taken is the modify command's, not this one's: the
  // member there may be logged on and is not silently replaced.
  if (database.FindMember(name) != nullptr) return FALSE;
  CFilterComponent* added = member.get();
  if (!database.AddMember(std::move(member))) return FALSE;
  if (!change.Commit()) {
    database.DiscardMember(name);
    return FALSE;
  }
  if (auto* user = dynamic_cast<CUser*>(added)) user->OpenAuditFile();
  return TRUE;
}
}  // namespace

BOOL AddUser(CRemoteControlSession& session) {
  auto user = std::make_unique<CUser>();
  std::vector<BYTE> image;
  if (!ReadSound(session.Message, *user, image)) return FALSE;
  return AddStoredMember(std::move(user));
}

BOOL NotABuiltInUser(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  return name != "Administrator" && name != "Guest";
}

BOOL DeleteUser(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  // Deleted before the reply, which says whether the store took it
  // (the deletion begins its transaction before the database's lock); the
  // console's own machine is logged off only after its reply.
  if (!IsOwnUser(session, name)) return Engine().DeleteUserMachines(name);
  switch (Engine().UserDatabase.DeleteStoredMember(name, RUNTIME_CLASS(CUser))) {
    case CGroupMemberDatabase::MemberDeletion::kNotStored:
      return FALSE;
    case CGroupMemberDatabase::MemberDeletion::kMissing:
      return TRUE;
    case CGroupMemberDatabase::MemberDeletion::kDeleted:
      break;
  }
  session.RunAfterReply([name] { Engine().LogOffUserMachine(name); });
  return TRUE;
}

BOOL ModifyUser(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  CUser scratch;
  std::vector<BYTE> image;
  if (!ReadSound(session.Message, scratch, image)) return FALSE;
  CGroupMemberDatabase& database = Engine().UserDatabase;
  // Changed and stored under the user database's lock, inside a
  // transaction begun before it: a second console's change of the same
  // user comes wholly before or after, in memory and in the store alike.
  StoredChange change(TRUE);
  if (!change.Begun()) return FALSE;
  CScopedLock lock(database);
  auto* user = dynamic_cast<CUser*>(database.FindUser(name, FALSE));
  if (user == nullptr) return TRUE;
  // The table is keyed by the name: an image cannot rename its user.
  if (scratch.Name != name) return FALSE;
  CUser before;
  before.AssignFrom(*user);
  user->AssignFrom(scratch);
  if (!Saved(*user, UserDatabaseSection(name)) || !change.Commit()) {
    user->AssignFrom(before);
    return FALSE;
  }
  user->OpenAuditFile();
  return TRUE;
}

BOOL AddGroup(CRemoteControlSession& session) {
  auto group = std::make_unique<CGroup>();
  std::vector<BYTE> image;
  if (!ReadSound(session.Message, *group, image)) return FALSE;
  return AddStoredMember(std::move(group));
}

BOOL NotABuiltInGroup(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  return name != "Administrators" && name != "Users";
}

BOOL DeleteGroup(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  // Only a group: the user of that name is the delete-user command's.
  return Engine().DeleteMemberEverywhere(name, RUNTIME_CLASS(CGroup)) !=
                 CGroupMemberDatabase::MemberDeletion::kNotStored
             ? TRUE
             : FALSE;
}

BOOL ModifyGroup(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  CGroup scratch;
  std::vector<BYTE> image;
  if (!ReadSound(session.Message, scratch, image)) return FALSE;
  CGroupMemberDatabase& database = Engine().UserDatabase;
  StoredChange change(TRUE);
  if (!change.Begun()) return FALSE;
  CScopedLock lock(database);
  auto* group = dynamic_cast<CGroup*>(database.FindUser(name, TRUE));
  if (group == nullptr) return TRUE;
  if (scratch.Name != name) return FALSE;
  const std::vector<BYTE> before = images::Store(*group);
  if (!images::Load(image, *group)) return FALSE;
  group->SaveToRegistry(UserDatabaseSection(name));
  if (!change.Commit()) {
    images::Load(before, *group);
    return FALSE;
  }
  return TRUE;
}

BOOL MayChangePassword(CRemoteControlSession& session) {
  CRemoteMessage& m = session.Message;
  const std::string name = m.ReadString();
  const std::string old_password = m.ReadString();
  CScopedLock lock(Engine().UserDatabase);
  auto* user = dynamic_cast<CUser*>(Engine().FindUser(session.GetUserName(), FALSE));
  if (user == nullptr || user->UserCannotChangePassword) return FALSE;
  return user->Name == name && user->Password == old_password;
}

BOOL ChangePassword(CRemoteControlSession& session) {
  CRemoteMessage& m = session.Message;
  const std::string name = m.ReadString();
  const std::string old_password = m.ReadString();
  const std::string new_password = m.ReadString();
  StoredChange change(TRUE);
  if (!change.Begun()) return FALSE;
  CScopedLock lock(Engine().UserDatabase);
  auto* user = dynamic_cast<CUser*>(Engine().FindUser(name, FALSE));
  if (user == nullptr) return TRUE;
  if (user->Password != old_password) {
    session.QueueOwnMessage(remote_message::kRefused, "Invalid Password",
                            "You have specified an invalid old password");
    return TRUE;
  }
  const BOOL had_to_change = user->MustChangePasswordAtLogin();
  const BOOL must_change = user->UserMustChangePassword;
  // A password the stored form cannot hold is refused, the old one kept.
  if (!user->SetPassword(new_password)) return FALSE;
  if (had_to_change) user->UserMustChangePassword = FALSE;
  if (!Saved(*user, UserDatabaseSection(name)) || !change.Commit()) {
    user->SetPassword(old_password);
    user->UserMustChangePassword = must_change;
    return FALSE;
  }
  if (had_to_change && !user->MustChangePasswordAtLogin()) {
    session.QueueOwnMessage(remote_message::kLoginAccepted);
    session.LoggedIn = 1;
  }
  return TRUE;
}

// ---- services ----

BOOL RetrieveServices(CRemoteControlSession& session) {
  session.Message.WriteSerialized(Engine().SysInfo.Interfaces);
  session.Message.WriteSerialized(Engine().ServiceManager);
  return TRUE;
}

BOOL UploadServices(CRemoteControlSession& session) {
  CServiceManager scratch;
  std::vector<BYTE> image;
  // The scratch map's services were never started: deleting them is all
  // their end needs.
  struct DeleteScratch {
    CServiceManager& map;
    ~DeleteScratch() {
      for (auto& [name, object] : map) delete object;
      map.CMapStringToOb::RemoveAll();
    }
  } cleanup{scratch};
  if (!ReadSound(session.Message, scratch, image)) return FALSE;
  CServiceManager& services = Engine().ServiceManager;
  // The map changes under its lock; the services are ended, restarted and
  // started after it is released (a UDP service does that on its thread,
  // which takes the map's lock), with the change lock held throughout.
  std::lock_guard<std::recursive_mutex> change(services.ChangeLock());
  std::vector<CService*> ended, started;
  std::vector<std::pair<CService*, CService*>> reloaded;  // live, incoming
  std::vector<std::string> dropped;
  {
    CScopedLock lock(services);
    // Checked whole before anything changes.
    for (auto& [name, object] : scratch) {
      auto* incoming = dynamic_cast<CService*>(object);
      if (incoming == nullptr || !CService::IsValidServiceName(name) ||
          incoming->GetName() != name) {
        return FALSE;
      }
      CService* live = services.Find(name);
      if (live != nullptr) {
        if (live->GetRuntimeClass() != incoming->GetRuntimeClass()) return FALSE;
      } else if (incoming->IsInternalService()) {
        // The engine keeps one internal service of each kind, its own.
        return FALSE;
      }
    }
    // Services the image drops end as a deleted one does; the internal
    // services stay whatever the image says.
    for (auto& [name, object] : services) {
      CObject* kept = nullptr;
      if (scratch.Lookup(name, kept)) continue;
      if (static_cast<CService*>(object)->IsInternalService()) continue;
      dropped.push_back(name);
    }
  }
  // Stored before anything runs differently, from the image itself (the
  // services it names are written as it gives them, the dropped ones'
  // sections deleted), so a store that refuses leaves the map as it was.
  // The change lock orders this with every other change of what runs.
  if (AutoSave()) {
    RegistryTransaction transaction;
    if (transaction.status() != ERROR_SUCCESS) return FALSE;
    for (const std::string& name : dropped) DeleteRegTree(ServiceSection(name).c_str());
    for (auto& [name, object] : scratch) {
      static_cast<CService*>(object)->SaveSettings(ServiceSection(name));
    }
    if (transaction.Commit() != ERROR_SUCCESS) return FALSE;
  }
  {
    CScopedLock lock(services);
    for (const std::string& name : dropped) {
      ended.push_back(services.Find(name));
      services.Remove(name);
    }
    std::vector<std::string> names;
    for (auto& [name, object] : scratch) names.push_back(name);
    for (const std::string& name : names) {
      CObject* object = nullptr;
      scratch.Lookup(name, object);
      auto* incoming = static_cast<CService*>(object);
      if (CService* live = services.Find(name)) {
        reloaded.emplace_back(live, incoming);
        continue;
      }
      scratch.CMapStringToOb::RemoveKey(name);
      services.Add(incoming);
      incoming->OpenLogFile();
      started.push_back(incoming);
    }
  }
  for (CService* service : ended) service->Shutdown();
  // A service's load may hand work to its own thread (the DHCP server's
  // retired leases): without the map's lock, as the restart.
  for (auto& [live, incoming] : reloaded) {
    live->LoadRunningImage(images::Store(*incoming));
    if (live->RestartPending) live->Restart();
  }
  for (CService* service : started) service->Startup();
  return TRUE;
}

BOOL AddService(CRemoteControlSession& session) {
  std::unique_ptr<CObject> object(session.Message.ReadObject(RUNTIME_CLASS(CService)));
  auto* service = dynamic_cast<CService*>(object.get());
  if (service == nullptr) return FALSE;
  const std::string name = service->GetName();
  CServiceManager& services = Engine().ServiceManager;
  CRemoteMessage notification;
  notification.SetType(remote_notification::kServiceAdded);
  {
    std::lock_guard<std::recursive_mutex> change(services.ChangeLock());
    {
      CScopedLock lock(services);
      // A taken name would orphan the running service of that name; a
      // second internal service is never made.
      if (!CService::IsValidServiceName(name) || services.Find(name) != nullptr ||
          service->IsInternalService()) {
        return FALSE;
      }
    }
    // Stored before it is added and started: a store that refuses leaves
    // no service behind. The change lock keeps the name free meanwhile.
    if (AutoSave()) {
      RegistryTransaction transaction;
      if (transaction.status() != ERROR_SUCCESS) return FALSE;
      service->SaveSettings(ServiceSection(name));
      if (transaction.Commit() != ERROR_SUCCESS) return FALSE;
    }
    {
      CScopedLock lock(services);
      object.release();
      services.Add(service);
      service->OpenLogFile();
    }
    // A UDP service's start waits for its thread, which takes the map's
    // lock: started with only the change lock held.
    service->Startup();
    notification.WriteObject(service);
  }
  // Service images may carry an upstream password: only to the consoles
  // that may read the services. Sent without the map's lock: asking a
  // monitor's rights takes the user database's.
  BroadcastToHolders(notification, kServiceCreation);
  return TRUE;
}

BOOL DeletableService(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  CServiceManager& services = Engine().ServiceManager;
  CScopedLock lock(services);
  CService* service = services.Find(name);
  return service != nullptr && !service->IsInternalService();
}

BOOL DeleteService(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  CServiceManager& services = Engine().ServiceManager;
  std::lock_guard<std::recursive_mutex> change(services.ChangeLock());
  if (AutoSave()) {
    {
      CScopedLock lock(services);
      CService* service = services.Find(name);
      if (service == nullptr || service->IsInternalService()) return TRUE;
    }
    // The section goes first: a store that refuses keeps the service
    // running, as the console is told.
    RegistryTransaction transaction;
    if (transaction.status() != ERROR_SUCCESS) return FALSE;
    DeleteRegTree(ServiceSection(name).c_str());
    if (transaction.Commit() != ERROR_SUCCESS) return FALSE;
  }
  services.Delete(name);
  return TRUE;
}

namespace {
BOOL ServiceRightGranted(CRemoteControlSession& session,
                         std::shared_ptr<CRight> CService::*right) {
  const std::string name = ReadName(session.Message);
  std::shared_ptr<CRight> held;
  {
    CServiceManager& services = Engine().ServiceManager;
    CScopedLock lock(services);
    CService* service = services.Find(name);
    if (service == nullptr) return FALSE;
    held = service->*right;
  }
  return held != nullptr && held->IsGranted(session, FALSE);
}
}  // namespace

BOOL MayEditService(CRemoteControlSession& session) {
  return ServiceRightGranted(session, &CService::EditRights);
}

BOOL MayStartStopService(CRemoteControlSession& session) {
  return ServiceRightGranted(session, &CService::StartStopRights);
}

BOOL ModifyService(CRemoteControlSession& session) {
  const std::string name = ReadName(session.Message);
  std::optional<std::vector<BYTE>> image = images::ReadImage(session.Message);
  if (!image) return FALSE;
  CRemoteMessage notification;
  notification.SetType(remote_notification::kServiceModified);
  {
    // A service is found and changed under the change lock alone: its
    // restart may wait for its thread, which takes the map's lock.
    CServiceManager& services = Engine().ServiceManager;
    std::lock_guard<std::recursive_mutex> change(services.ChangeLock());
    CService* service = services.Find(name);
    if (service == nullptr) return TRUE;
    std::unique_ptr<CObject> scratch = service->GetRuntimeClass()->CreateObject();
    auto* copy = dynamic_cast<CService*>(scratch.get());
    // The map is keyed by the name: an image cannot rename its service.
    if (copy == nullptr || !images::Load(*image, *copy) || copy->GetName() != name) {
      return FALSE;
    }
    // Stored from the copy, which holds just what the image gives, before
    // the running service takes it: a store that refuses leaves the
    // service as it was. Not under the map's lock, which the copy does
    // not need; the change lock orders it with the other changes.
    if (AutoSave()) {
      RegistryTransaction transaction;
      if (transaction.status() != ERROR_SUCCESS) return FALSE;
      copy->SaveSettings(ServiceSection(name));
      if (transaction.Commit() != ERROR_SUCCESS) return FALSE;
    }
    // Sound, as the copy shows: loaded on the thread that reads the
    // service's settings.
    service->LoadRunningImage(std::move(*image));
    if (service->RestartPending) service->Restart();
    service->Log(1, "%s", "");
    notification.WriteString(name.c_str());
    notification.WriteSerialized(*service);
  }
  // As for an added service: to the consoles that may read the services,
  // without the map's lock.
  BroadcastToHolders(notification, kServiceCreation);
  return TRUE;
}

BOOL StartStopService(CRemoteControlSession& session) {
  CRemoteMessage& m = session.Message;
  const std::string name = m.ReadString();
  const DWORD action = m.ReadLong();
  CServiceManager& services = Engine().ServiceManager;
  int status = -1;
  if (action == 0 || action == 1) {
    // Without the map's lock: a UDP service stops on its own thread,
    // which takes that lock for its look-ups.
    status = services.StartStop(name, action == 1);
  } else {
    CScopedLock lock(services);
    if (CService* service = services.Find(name)) status = service->Status;
  }
  if (status < 0) return TRUE;
  CRemoteMessage notification;
  notification.SetType(remote_notification::kServiceStatus);
  notification.WriteString(name.c_str());
  notification.WriteLong(static_cast<DWORD>(status));
  BroadcastToHolders(notification, RemoteCommand::kForwardToAll);
  return TRUE;
}

// ---- rights ----

BOOL RetrievePolicies(CRemoteControlSession& session) {
  for (int type = 0; type < kRightCount; ++type) {
    session.Message.WriteSerialized(*SystemRightOfType(type));
  }
  return TRUE;
}

BOOL UploadPolicies(CRemoteControlSession& session) {
  std::vector<std::vector<BYTE>> images(kRightCount);
  for (int type = 0; type < kRightCount; ++type) {
    CRight scratch;
    if (!ReadSound(session.Message, scratch, images[type])) return FALSE;
  }
  StoredChange change(AutoSave());
  if (!change.Begun()) return FALSE;
  std::vector<std::vector<BYTE>> before(kRightCount);
  for (int type = 0; type < kRightCount; ++type) {
    if (change.Stored()) before[type] = images::Store(*SystemRightOfType(type));
    images::Load(images[type], *SystemRightOfType(type));
  }
  if (!change.Stored()) return TRUE;
  for (const CTrovaneEngine::ConfiguredRight& r : Engine().ConfiguredRights()) {
    if (r.type == kReservedRightType) continue;
    r.right->SaveToRegistry(r.section);
  }
  if (change.Commit()) return TRUE;
  for (int type = 0; type < kRightCount; ++type) {
    images::Load(before[type], *SystemRightOfType(type));
  }
  return FALSE;
}

// ---- client locations and DHCP assumptions ----

BOOL RetrieveAssumptions(CRemoteControlSession& session) {
  session.Message.WriteSerialized(Engine().Locations);
  session.Message.WriteSerialized(Engine().DHCPAssumptions);
  return TRUE;
}

BOOL ModifyAssumptions(CRemoteControlSession& session) {
  CLocationArray locations;
  CLockableStringMap assumptions;
  std::vector<BYTE> locations_image, assumptions_image;
  if (!ReadSound(session.Message, locations, locations_image) ||
      !ReadSound(session.Message, assumptions, assumptions_image)) {
    return FALSE;
  }
  CTrovaneEngine& engine = Engine();
  // The assumptions' lock comes after the registry's write transaction,
  // as in the whole save: begun first, so this write never waits for the
  // registry while a save waits for the lock.
  StoredChange change(AutoSave());
  if (!change.Begun()) return FALSE;
  std::vector<BYTE> locations_before, assumptions_before;
  if (change.Stored()) {
    locations_before = images::Store(engine.Locations);
    assumptions_before = images::Store(engine.DHCPAssumptions);
  }
  images::Load(locations_image, engine.Locations);
  images::Load(assumptions_image, engine.DHCPAssumptions);
  if (!change.Stored()) return TRUE;
  engine.Locations.SaveToRegistry("Locations");
  DeleteRegTree(kAssumptions);
  {
    CScopedLock lock(engine.DHCPAssumptions);
    for (auto& [computer, user] : engine.DHCPAssumptions) {
      WriteRegString(kAssumptions, computer.c_str(), user.c_str());
    }
  }
  if (change.Commit()) return TRUE;
  images::Load(locations_before, engine.Locations);
  images::Load(assumptions_before, engine.DHCPAssumptions);
  return FALSE;
}

// ---- consumer options ----

BOOL GetConsumerOptions(CRemoteControlSession& session) {
  session.Message.WriteSerialized(Engine().ConsumerOptions);
  return TRUE;
}

namespace {
constexpr int kConsumerServiceKinds[] = {service_kind::kDHCP, service_kind::kDNS};
}  // namespace

BOOL MayStartStopConsumerServices(CRemoteControlSession& session) {
  // The options start and stop the DHCP and DNS services: a console needs
  // the start/stop right of each that exists.
  std::vector<std::shared_ptr<CRight>> rights;
  {
    CServiceManager& services = Engine().ServiceManager;
    CScopedLock lock(services);
    for (int kind : kConsumerServiceKinds) {
      if (CService* service = services.FindByKind(kind)) rights.push_back(service->StartStopRights);
    }
  }
  for (const std::shared_ptr<CRight>& right : rights) {
    if (right == nullptr || !right->IsGranted(session, FALSE)) return FALSE;
  }
  return TRUE;
}

BOOL UpdateConsumerOptions(CRemoteControlSession& session) {
  CConsumerAdvOpt scratch;
  std::vector<BYTE> image;
  if (!ReadSound(session.Message, scratch, image)) return FALSE;
  CTrovaneEngine& engine = Engine();
  {
    StoredChange change(AutoSave());
    if (!change.Begun()) return FALSE;
    const std::vector<BYTE> before =
        change.Stored() ? images::Store(engine.ConsumerOptions) : std::vector<BYTE>();
    images::Load(image, engine.ConsumerOptions);
    if (change.Stored() &&
        !(engine.ConsumerOptions.SaveToRegistry("ConsumerOptions") && change.Commit())) {
      images::Load(before, engine.ConsumerOptions);
      return FALSE;
    }
  }
  engine.OpenDebugLog();
  // The services start and stop on the service map's change thread: a
  // stop or start under way (of all services, by a scheduled event, or of
  // one by another console) may wait seconds for a service's thread, and
  // the console hears at once that its options are stored; the services'
  // own notifications tell it how they went.
  const std::pair<int, int> wanted[] = {
      {service_kind::kDHCP, engine.ConsumerOptions.EnableDHCP},
      {service_kind::kDNS, engine.ConsumerOptions.EnableDNS},
  };
  engine.ServiceManager.PostChange([&engine, wanted] {
    CServiceManager& services = engine.ServiceManager;
    for (const auto& [kind, enable] : wanted) {
      CService* service = services.FindByKind(kind);
      if (service == nullptr) continue;
      if (enable) {
        service->Enabled = TRUE;
        service->Start();
      } else {
        service->Stop();
        service->Enabled = FALSE;
      }
    }
  });
  return TRUE;
}

// ---- history settings ----

BOOL OnTheGatewayItself(CRemoteControlSession& session) {
  CTrovaneEngine& engine = Engine();
  if (engine.SysInfo.IsNT && engine.SysInfo.OSMajorVersion == 3) return FALSE;
  const DWORD address = session.ClientAddress;
  return (address >> 24) == 127 || engine.IsOwnAddress(address);
}

BOOL GetHistorySettings(CRemoteControlSession& session) {
  session.Message.WriteSerialized(Engine().HistoryDatabase());
  return TRUE;
}

BOOL UpdateHistorySettings(CRemoteControlSession& session) {
  CHistoryDatabase scratch;
  std::vector<BYTE> image;
  if (!ReadSound(session.Message, scratch, image)) return FALSE;
  CHistoryDatabase& history = Engine().HistoryDatabase();
  if (!AutoSave()) {
    history.TakeSettingsFrom(scratch);
    return TRUE;
  }
  return history.ReplaceSettings(scratch, "HistoryDB");
}

}  // namespace remote_actions
