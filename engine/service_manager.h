// CServiceManager: the engine's table of every configured service by
// name. It creates services by class name when the configuration loads,
// stores them back, creates the built-in services that must always exist,
// and answers the look-ups of the other parts: a service by name, the
// first of a kind, the TCP service listening on an address and port, and
// the service a gateway-discovery request should be pointed at.
//
// The map does not own its services: a service ends through its own
// Shutdown, and whoever removes one from the map ends it. Every look-up
// holds the map's mutex (re-entrant) for its length, but for
// FindServiceForRequest, which holds it only while it reads the map and
// never across a route probe; the mutex is taken from the engine thread,
// session threads, service threads, administration threads and the
// scheduler thread.
//
// Changes to what runs (a start, stop, restart, start-up, shutdown or
// removal of a service, from the console, the scheduler or the engine's
// end) are made under ChangeLock with the map's mutex released: a UDP
// service starts and stops on its own thread, which the caller waits for,
// and that thread takes the map's mutex for its own look-ups (gateway
// discovery does for every request). No service or session thread takes
// ChangeLock, and every wait under it has a deadline, so a change never
// hangs. A service pointer taken under ChangeLock stays valid until it is
// released: every removal holds it. Lock order: ChangeLock, then the map.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lockable_containers.h"

class CService;
class CTCPService;

// Service kind codes.
namespace service_kind {
inline constexpr int kRemoteControl = 0;
inline constexpr int kMapping = 1;
inline constexpr int kWWW = 2;
inline constexpr int kPOP3 = 3;
inline constexpr int kTelnet = 4;
inline constexpr int kFTP = 5;
inline constexpr int kSOCKS = 7;
inline constexpr int kDNS = 9;
inline constexpr int kDHCP = 14;
inline constexpr int kRedirector = 15;
inline constexpr int kDiscovery = 16;
inline constexpr int kNATController = 17;
}  // namespace service_kind

class CServiceManager : public CLockableMap {
  DECLARE_SERIAL(CServiceManager)

 public:
  CServiceManager();

  // The entry of the service's name := service; an entry of that name is
  // replaced, not deleted.
  void Add(CService* service);
  // Removes the entry of that name; the service is not deleted.
  void Remove(const std::string& name);
  CService* Find(const std::string& name);
  // The first service of the kind in map order; for kind 17 the NAT
  // controller, which lives outside the map (nullptr without one).
  CService* FindByKind(int kind);
  // The first TCP service that listens on that address and port now.
  CTCPService* FindListener(DWORD address, UINT port);

  // Deletes the sub-keys of `section` that name no service of the map
  // (but the NAT controller's, which holds its settings outside the map),
  // then saves every service into "<section>\<key>", in one registry
  // transaction. A sub-key of a service class of the gateway that this
  // program does not have is kept as it is, and so is one whose
  // stored name the load refused. A failing save stops where it failed.
  // Whether the store holds the whole map afterwards.
  virtual BOOL SaveToRegistry(const std::string& section);
  // Creates and loads one service per sub-key of `section` whose
  // "ServiceType" names a service class. Sub-keys whose class is unknown or
  // not a service, whose name a service may not have (system event 0x202),
  // whose name is taken already, or that would be a second internal service
  // of a kind are skipped; their objects are deleted.
  virtual void LoadFromRegistry(const std::string& section);
  // Start-up, after the load and interface discovery: the built-in services
  // that are missing and whose classes this program has, then every
  // service's bindings checked.
  void CreateDefaultServices();
  // The service a gateway-discovery request points at, or nullptr: the
  // first enabled one of the request's kind (and port) that listens on
  // every address, or from one of whose addresses a route probe reaches the
  // client. The probes run without the map's lock; a service removed from
  // the map meanwhile is not answered. A caller must not hold the map's
  // lock around the call either, or every look-up would wait for the
  // probes again.
  CService* FindServiceForRequest(DWORD client_address, int request, const DWORD* value);

  // The map emptied under its lock, then each service's Shutdown with
  // ChangeLock held and the map released (the engine's shutdown).
  void ShutdownAll();

  // Serialises the changes to what runs (see the class comment).
  std::recursive_mutex& ChangeLock() { return change_mu_; }
  // Every service of the map, read under the map's lock. Valid while the
  // caller holds ChangeLock.
  std::vector<CService*> Services();
  // Stops (start FALSE) or starts the service of that name, with ChangeLock
  // held and the map released; the status it ended with, or -1 when no
  // service has that name. Any thread but a service's own.
  int StartStop(const std::string& name, BOOL start);
  // Calls `change` for every service of the map (a start or stop of all),
  // with ChangeLock held and the map released.
  void ForEachService(const std::function<void(CService&)>& change);
  // Every service's FollowInterfaces (`now_internal` as there), with
  // ChangeLock held and the map released: after the engine's interface
  // map changed. One service that throws leaves the others to follow.
  void FollowInterfaces(const std::vector<std::string>& now_internal);
  // Takes the service of that name out of the map and ends it (Shutdown)
  // with the map released; FALSE when no service of that name may be
  // deleted (none, or an internal one). The caller may hold ChangeLock.
  BOOL Delete(const std::string& name);
  // Runs `change` later on the map's change thread, after every change
  // posted before it, with ChangeLock held: for a caller that must not wait
  // behind the changes under way (a console's reply). Dropped unrun once
  // ShutdownAll has begun. Any thread.
  void PostChange(std::function<void()> change);

 private:
  // The sections whose stored name the load refused (upper case, guarded
  // by the map's lock). A save keeps them as they are: they hold an
  // administrator's settings, only under a name this program will not take.
  std::set<std::string> refused_sections_;
  std::recursive_mutex change_mu_;  // ChangeLock: taken before the map's mutex

  void RunPostedChanges();
  std::mutex posted_mu_;                           // guards the three below
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
  bool posting_ended_ = false;
  std::thread change_thread_;                      // started by the first post

 public:
  ~CServiceManager() override;
};
