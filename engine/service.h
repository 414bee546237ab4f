// CService: the base of every network service of the gateway. It holds
// what every service has (name, port, whether it is enabled, the session
// time-out and non-proxy settings it hands to each new session, its log
// file and mask, its three rights, where it listens and which local
// interface its sessions connect out from) and knows how to listen, stop,
// restart, repair its bindings, store itself below "Services\<name>" and
// travel to the administration program as an archive image.
//
// Threads: Start, Stop, Restart and the binding operations run on the
// engine thread (start-up, shutdown), on an administration session's thread,
// on the scheduler thread or, for datagram services, on the service's own
// thread. Bindings and Interfaces each carry their own re-entrant mutex,
// taken around every pass over them (the bindings lock also guards
// ListenSocket); nothing else of a service is locked, so its other settings
// change only on the thread that owns the change. The accept callbacks run
// on the notification window's thread and use the listening socket objects
// without a lock: a socket object leaves the service only through its
// retirement, which frees it on that thread.
// Log may be called from any thread. The service manager owns the object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/external_side_gate.h"
#include "engine/interface.h"
#include "foundation/lockable_containers.h"
#include "foundation/thread_base.h"
#include "foundation/x1_socket.h"
#include "platform/os/append_file.h"

class CRight;

// Where a service listens (BindingOption).
namespace binding_option {
inline constexpr int kEveryAddress = 0;     // one socket on 0.0.0.0
inline constexpr int kSpecificAddress = 1;  // one socket on SpecificBinding
inline constexpr int kEachBinding = 2;      // one socket per binding
}  // namespace binding_option

// What a session does with a request addressed to the gateway itself
// rather than through it (NonProxyRequestAction). Every service knows the
// first two; the WWW proxy also the last two.
namespace non_proxy_action {
inline constexpr int kRefuse = 0;
inline constexpr int kPassToHost = 1;   // to NonProxyRequestHost and NonProxyRequestPort
inline constexpr int kRedirect = 2;     // a redirect to RedirectURL
inline constexpr int kLocalServer = 3;  // the gateway's own web server
}  // namespace non_proxy_action

// The outgoing interface of a service's new sessions (InterfaceMethod).
namespace interface_method {
inline constexpr int kAnyAddress = 0;
inline constexpr int kFixed = 1;       // FixedInterface
inline constexpr int kRoundRobin = 2;  // the next of Interfaces in turn
}  // namespace interface_method

// Log levels of service and session lines (one bit mask).
namespace log_level {
inline constexpr int kConfigurationChanged = 1;
inline constexpr int kFailedAuthorisation = 2;
inline constexpr int kCreated = 4;
inline constexpr int kRequested = 8;
inline constexpr int kTraffic = 16;
inline constexpr int kTerminated = 32;
inline constexpr int kServiceState = 64;
inline constexpr int kError = 128;
inline constexpr int kDebug = 512;
}  // namespace log_level

class CService : public CThreadBase {
  DECLARE_SERIAL(CService)

 public:
  static constexpr int kDefaultLogOptions = 219;

  // Status values.
  static constexpr int kStopped = 0;
  static constexpr int kRunning = 1;
  static constexpr int kPartlyRunning = 2;

  CService();
  // Closes the log file, deletes every binding and interface.
  ~CService() override;

  // ---- the service's virtual operations, in their order ----

  // The socket type of the listening sockets: 0 here, 1 (stream) for TCP
  // services, 2 (datagram) for UDP services.
  virtual int GetSocketType();
  // TRUE for the services the engine creates itself, one of each kind.
  virtual BOOL IsInternalService();
  virtual BOOL IsBindingOptionSupported(int option);
  // Every interface type but dial-up.
  virtual BOOL IsBindableInterface(CInterface& interface);
  // Repairs bindings that no longer fit the engine's interface map or this
  // service (each repair logged at level 1, posted as a system event and
  // saved). Never refuses anything.
  virtual void ValidateBindings();
  // Creates bindings for every suitable interface when the binding option
  // asks for them, and saves the service.
  virtual void EnsureBindings();
  virtual void CreateBindingsForAllInterfaces();
  // After the engine's interface map changed while the service exists
  // (`now_internal`: the interfaces that count as internal now and did not
  // before): ValidateBindings, so that a binding the gateway chose leaves an
  // interface that turned external or went, while one an administrator
  // named stays (on an interface that went too, until the next start);
  // then, when the gateway chose the service's bindings, a chosen binding on
  // each of `now_internal` that CreateBindingsForAllInterfaces would take.
  // A running service listens as its bindings now say. Runs with the
  // service map's ChangeLock held, on the thread that holds it.
  void FollowInterfaces(const std::vector<std::string>& now_internal);
  // The engine's start and end of the service (TCP and UDP services).
  virtual void Startup();
  virtual void Shutdown();
  // Listens as BindingOption says. Every listening failure is caught here:
  // logged, the binding marked failed, Status 2 and system event 0x506.
  virtual void Start();
  // Closes every listening socket; runs whether or not it was started. Any
  // thread: each socket's handle is closed at once, while the object itself
  // is freed on the notification window's thread, after any accept callback
  // still using it there; a fresh closed object takes its place.
  virtual void Stop();
  virtual void Restart();
  virtual std::string GetName();
  // Refuses (FALSE, `error` says why, the name unchanged) a name that
  // IsValidServiceName refuses.
  virtual BOOL SetName(const std::string& name, std::string* error = nullptr);
  virtual std::string GetDescription();
  virtual void SetDescription(const std::string& description);
  // Writes every setting into `section` ("Services\<name>") in one registry
  // transaction, so no reader ever sees the bindings half written.
  virtual void SaveSettings(const std::string& section);
  // Reads every setting with its default. A stored name that
  // IsValidServiceName refuses is not taken: the name stays as it was and
  // LoadError says why.
  virtual void LoadSettings(const std::string& section);
  // Converts the previous generation's values of `section` in place.
  virtual void UpgradeSettings(const std::string& section);
  // Gives the settings of the class whose registry default differs from
  // what the constructor leaves that default, as a service made for a new
  // installation must have them before its first save. Nothing here.
  virtual void SetClassDefaults();
  // Whether the datagram sockets of the service must hear broadcasts (DHCP,
  // gateway discovery, the dialer monitor): Listen then binds each socket
  // to every address, ties it to the interface that holds the binding's
  // address (every interface for 0.0.0.0) and has it tell each datagram's
  // destination and arriving interface. FALSE here.
  virtual BOOL ListensForBroadcasts();
  // Whether the service answers machines that have no address yet, whose
  // datagrams come from 0.0.0.0 (DHCP): only then do its sockets take such
  // datagrams (X1Socket::AcceptsUnaddressedSenders). FALSE here.
  virtual BOOL AnswersUnaddressedClients();
  // Frees a listening socket object whose handle has been closed (a stop,
  // a restart, a binding removed): here on the notification window's
  // thread, after any accept callback still using it there; datagram
  // services free it on their own thread, between two of its messages.
  // Any thread.
  virtual void DisposeSocket(std::unique_ptr<X1Socket> socket);
  // How long RunOnOwnerThread waits for the owner thread.
  static constexpr DWORD kOwnerWaitMs = 5000;
  // Runs `task` on the thread that owns the service's settings and waits
  // for it at most kOwnerWaitMs (then it logs and returns; the task runs
  // later all the same, so it must own what it uses). That thread is the
  // notification window's (it accepts and sets up every TCP session from
  // the settings); a datagram service's own thread for a UDP service. The
  // caller holds no lock that thread may take. Any thread.
  virtual void RunOnOwnerThread(std::function<void()> task);
  // Loads a console's image of the service (its Serialize, as a whole
  // valid image) into the running service on the owner thread, and opens
  // its log file again there: the protocol code reads the settings there
  // without a lock. Any thread but the owner's own.
  void LoadRunningImage(std::vector<BYTE> image);
  // Runs `load`, a change of the settings, where none of the service's own
  // work is reading them; by default at once. A service that handles its
  // messages on a thread of its own waits here for the message in hand.
  // LoadRunningImage calls it before it takes the service map's lock, so
  // that a long message (a DHCP offer's ping) never holds the map, which
  // every new session and every console command on services needs.
  virtual void BetweenOwnWork(const std::function<void()>& load) { load(); }

  // ---- operations ----

  // Opens one listening socket on `address` (host order, 0 any) and
  // PortNumber; PortNumber 0 takes the port the system chose. The socket is
  // a fresh object that takes the place of `socket`'s, whose object is
  // retired (see Stop). A TCP service's socket reports accepts to
  // CTCPServiceSocketCallback on the notification window's thread, any
  // other reports reads to the service's own thread. The caller holds the
  // bindings lock. Throws X1SocketException.
  void Listen(std::unique_ptr<X1Socket>& socket, DWORD address, BOOL reuse);
  // Under the bindings lock: puts the binding under its interface name. A
  // binding it replaces is closed and deleted. The service takes it.
  // (A binding that leaves the service stops listening at once; its socket
  // object is freed on the notification window's thread, after any accept
  // callback that may be using it.)
  void AddBinding(std::unique_ptr<CBinding> binding);
  // Under the bindings lock: removes and deletes the binding of that name.
  void RemoveBinding(const std::string& name);
  void ClearBindings();
  // Under the interface-list lock: appends; the list takes it.
  void AddInterface(std::unique_ptr<CInterface> interface);
  // Fills `out` with the outgoing interface for a new session:
  // InterfaceMethod 0 any address, 1 a copy of FixedInterface, 2 the next
  // interface of the round robin (without its cached address); otherwise,
  // or with an empty list, `out` is left as it is.
  void SelectOutgoingInterface(CInterface& out);
  // Whether the service listens on that address and port now.
  BOOL IsListeningOn(DWORD address, UINT port);
  // The service's listening socket (or binding socket) of that handle, or
  // nullptr. The socket stays the service's.
  X1Socket* FindBindingBySocket(SOCKET handle);
  // (Re)opens "<LogFileDirectory>\<Name>.<ddMmmyy>.log" when LoggingEnabled;
  // a file that cannot be opened turns logging off. Any thread (the
  // scheduler's log roll, a console, the start-up): the new file replaces
  // the old one whole, and a session or queued line that holds the old
  // one keeps it until its last line is written.
  void OpenLogFile();
  // A service line of level 1, 64, 128 or 512 when the level is in
  // LogOptions and the file is open; other levels write nothing (they are
  // session lines). Any thread.
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // The open log file, shared with the sessions; nullptr when none.
  std::shared_ptr<trovane::platform::AppendFile> GetLogFile() const {
    std::lock_guard<std::mutex> lock(log_file_lock_);
    return log_file_;
  }

  // TRUE for a name that may name a registry section and a log file: not
  // empty, no "\", "/" or "..", no control characters. FALSE with the
  // reason in `error` otherwise.
  static BOOL IsValidServiceName(const std::string& name, std::string* error = nullptr);

  // The rights' index and description, as construction and every load set
  // them.
  void DescribeRights();

  void Serialize(CArchive& ar) override;

  // ---- settings ----
  int PortNumber = 0;
  std::string Name;
  std::string Description;
  // The listening socket of options 0 and 1; never null. Replaced (and the
  // old object retired) only under the bindings lock.
  std::unique_ptr<X1Socket> ListenSocket = std::make_unique<X1Socket>();
  int BindingOption = 0;
  std::string SpecificBinding;
  BOOL ReuseAddr = FALSE;
  // Interface name to CBinding, owned.
  CLockableMap Bindings{RUNTIME_CLASS(CBinding)};
  int InterfaceMethod = 0;
  // CInterface objects, owned.
  CLockableList Interfaces{RUNTIME_CLASS(CInterface)};
  CInterface FixedInterface{CInterface::kLan, "0.0.0.0"};
  int ServiceKind = 0;
  // Written by consoles (171, a load) and the start and stop paths while
  // other consoles and discovery read them: atomic, no lock needed.
  std::atomic<BOOL> Enabled{TRUE};
  std::atomic<int> Status{kStopped};
  BOOL TimeOutSessions = TRUE;
  int SessionTimeout = 60;
  BOOL LimitSessions = FALSE;
  int SessionLimit = 5;
  int NonProxyRequestAction = 0;
  std::string NonProxyRequestHost;
  int NonProxyRequestPort = 0;
  // Turned off by OpenLogFile (any thread) when the file cannot be opened.
  std::atomic<BOOL> LoggingEnabled{TRUE};
  int LogOptions = kDefaultLogOptions;
  // Shared with the sessions that were given them: a session may outlive
  // its service (an administrator deletes the service while it runs).
  std::shared_ptr<CRight> AccessRights;
  std::shared_ptr<CRight> StartStopRights;
  std::shared_ptr<CRight> EditRights;
  BOOL RestartPending = FALSE;

  // Why the last LoadSettings did not take the stored name; "" when it did.
  std::string LoadError;

 protected:
  // Swaps in `file` (nullptr: none); the old one lives on with its users.
  void SetLogFile(std::shared_ptr<trovane::platform::AppendFile> file);

  // Posts a system event of this service (source = its name, user
  // "SYSTEM").
  void PostEvent(int category, int code, const std::string& text);
  // The repair of a binding option that cannot work: option 2, the line and
  // event with `code`, then EnsureBindings.
  void AutoBind(int code);
  // The event-log line (and, for a removal, the service's log line and
  // system event) for this service's binding on an external interface.
  void ReportExternalBinding(const std::string& interface, bool kept);

 private:
  // ValidateBindings' pass over the bindings, under the bindings lock;
  // sets `changed` when it removed one. The event of the automatic binding
  // the service needs instead, or 0.
  int ValidateBindingsLocked(bool& changed);
  // (type, name) of each interface of the engine's map that
  // CreateBindingsForAllInterfaces takes, in map order; only those named in
  // `among` unless it is nullptr.
  std::vector<std::pair<int, std::string>> ChooseInterfaces(const std::vector<std::string>* among);
  // A binding the gateway chose for each, logged as added.
  void AddChosenBindings(const std::vector<std::pair<int, std::string>>& chosen);
  // Set while FollowInterfaces validates: an administrator's binding whose
  // interface left the map is kept. Set only there, on the thread that
  // holds ChangeLock.
  bool following_interfaces_ = false;
  // What every client of a listener on one address passes: one from the
  // external side is refused there (see CExternalSideGate).
  CExternalSideGate client_gate_{*this};

  // Innermost: held only to copy or swap the pointer, never around a write.
  mutable std::mutex log_file_lock_;
  std::shared_ptr<trovane::platform::AppendFile> log_file_;
};

// The name of the network interface ("eth0") that holds `address` (host
// order), "" when none does. Any thread.
std::string InterfaceNameOfAddress(DWORD address);

// Services\<name>.
std::string ServiceSection(const std::string& name);
