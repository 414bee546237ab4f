// CSession: the base of every client session (one proxied connection, one
// datagram conversation, one administration connection). It carries what
// the rest of the gateway needs to know whatever the protocol: the session
// id, the client's address and port, the user and authentication level,
// the client machine, the service settings it was started with, its idle
// deadline and end time and its description. It answers the request
// variables the policy asks about, asks the access decision for the level
// it needs, ends itself on time-outs, writes the session lines into its
// service's log and the user lines into the user's audit file, and hands
// a history record to the log writer when it ends.
//
// Ownership: sessions are held by std::shared_ptr. While its thread runs a
// session holds a reference to itself, released when the thread ends; its
// machine holds one while the session is registered there; every walk over
// a machine's sessions takes its own references first. So a session that
// ends while another thread walks the tables is never freed under it.
//
// Threads: a TCP session's protocol code runs on its own thread. The engine
// thread calls CheckTimeouts under the machine's lock, and Terminate may
// come from the engine thread, the session's own thread and administration
// threads: only the first call acts. The values other threads read (user
// name, level, machine, description, end time, idle deadline) are guarded
// by the session's own lock or are atomic.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "engine/interface.h"
#include "foundation/thread_base.h"
#include "platform/os/append_file.h"
#include "platform/os/descriptor_budget.h"
#include "platform/classlib/date_time.h"
#include "policy/policy_session.h"

class CMachine;
class CRight;
class CService;

// Exit codes of a session (the "Terminated" lines and the thread's quit
// message).
namespace exit_code {
inline constexpr DWORD kNormal = 0;
inline constexpr DWORD kError = 1;  // also access denied
inline constexpr DWORD kIdle = 2;
inline constexpr DWORD kNoMachine = 3;
inline constexpr DWORD kTimeEnded = 5;
// The system's own code for memory that could not be had (a buffer that
// could not grow).
inline constexpr DWORD kNoMemory = 8;
inline constexpr DWORD kMachineDeleted = 0xFFFFFFFF;
}  // namespace exit_code

class CSession : public CThreadBase,
                 public CPolicySession,
                 public trovane::platform::DescriptorRefusalObserver,
                 public std::enable_shared_from_this<CSession> {
  DECLARE_DYNAMIC(CSession)

 public:
  // The description is cut to this when read.
  static constexpr std::size_t kMaxRequestLength = 1024;

  CSession();
  ~CSession() override;

  // ---- the session's virtual operations, in their order ----

  // Resets the idle deadline; TCP sessions also start their thread.
  virtual void Start();
  // Ends the session; only the first call of all threads acts. With a
  // machine, the machine ends it (accounting, notification 76, OnTerminate
  // under the machine's lock); without one, OnTerminate directly.
  virtual void Terminate(DWORD code);
  // The session's own end: the "Traffic" and "Terminated" lines and the
  // history record; derived sessions close their sockets and end their
  // thread around it. Runs on the thread that terminated the session.
  virtual void OnTerminate(DWORD code);
  // The level the session could reach by its own login; 0 here.
  int GetLoginLevel() override;
  // The idle and end-time check, about every two seconds, on the engine
  // thread under the machine's lock. Exceptions are swallowed.
  virtual void CheckTimeouts();
  virtual BOOL IsTimeoutEnabled();
  // Every fifth check asks it first; FALSE skips that check's time-outs.
  virtual BOOL KeepAlive();
  // Whether a socket of the session has this local address; FALSE here.
  virtual BOOL UsesLocalAddress(DWORD address);
  virtual DWORD GetClientBytesSent();
  virtual DWORD GetClientBytesReceived();
  virtual DWORD GetClientBytes();
  virtual DWORD GetServerBytesSent();
  virtual DWORD GetServerBytesReceived();
  virtual DWORD GetServerBytes();
  virtual DWORD GetTotalBytes();
  virtual void CopyNonProxySettings(CService& service);
  virtual void SetRights(std::shared_ptr<CRight> rights);
  virtual void SetRightsFrom(CService& service);
  virtual void SetLogging(int options, std::shared_ptr<trovane::platform::AppendFile> file);
  virtual void SetLoggingFrom(CService& service);
  virtual void SetInterfaceFrom(CService& service);
  // The protocol's refusal to the client when the access check fails;
  // nothing here.
  virtual void OnAccessDenied();
  // A copy of the description cut to its first 1024 characters; the stored
  // text is not changed, so no other thread ever sees it change under it.
  virtual std::string GetRequest();
  virtual void SetRequest(const std::string& text);
  void GetHeaderVariable(const std::string& name, CTKDataObject& value) override;
  void GetVariable(int id, CTKDataObject& value) override;
  // The protocol's start once the session may proceed; nothing here.
  virtual void Initialize();
  // The last call on the session's thread; nothing here.
  virtual void OnExit();

  // ---- CPolicySession ----
  std::string GetUserName() const override;
  int GetAuthLevel() const override { return AuthLevel.load(); }
  void SetAuthLevel(int level) override { AuthLevel = level; }
  // The client this session stands for (FirstClient), else ClientAddress
  // until the session has joined its machine.
  DWORD GetClientAddress() const override;
  // Records when the session's admitted time ends.
  void SetEndTime(BOOL set, const COleDateTime& time) override;

  // ---- operations ----

  // Joins `machine`: takes its user, level and client details, gets the
  // next session id when it has none, and registers with the machine.
  // FALSE, with the session on no machine, when the machine has been
  // deleted meanwhile. Called by the engine when the session starts.
  BOOL AttachMachine(const std::shared_ptr<CMachine>& machine);
  // Asks the right for the level this session needs. A refusal (or a
  // decision that throws) sends the protocol's denial, posts system event
  // 0x301, writes the "Failed authorisation" lines and ends the session
  // with code 1.
  BOOL CheckAccess(BOOL at_connect);
  void SetTimeout(BOOL enabled, int seconds);
  // IdleDeadline := now + TimeoutSeconds seconds.
  void ResetTimeout();
  // The part of a session before the gateway hands the client to its
  // server (a login, a handshake, a connect request) may last this long
  // from BeginHandshake, whatever the idle time-out: a client that opens
  // connections and says nothing more must not hold a thread and its
  // descriptors for the whole session time-out. The engine's check ends a
  // session past it with the idle exit code. EndHandshake stops the clock.
  // The session's thread.
  static constexpr DWORD kHandshakeTimeoutMs = 25000;
  void BeginHandshake();
  void EndHandshake();
  // Seconds since the session was made.
  int GetDuration();
  // Who the session stands for (host order): its own client, or, when that
  // client is one of the gateway's own relays, the first client of the
  // relay's chain; 0 for a relay whose first client is not known. Every
  // rule, login, log line and share then applies to that client, never to
  // the gateway's own address the relay came from. The engine sets it when
  // the session joins its machine, before any rule is asked; any thread
  // reads it.
  void SetFirstClient(DWORD address);
  // Whether SetFirstClient has run.
  bool FirstClientKnown() const { return first_client_set_.load(); }
  // The address a log line or record names: the first client when it is
  // known, else the session's own peer.
  DWORD LoggedClientAddress() const;
  // Whether the client reaches the session with datagrams, not a stream
  // (the socket layer's own-relay question asks the protocol).
  virtual bool ClientSendsDatagrams() const { return false; }
  // A socket the session asked for was refused because its client has
  // spent its share of the descriptors, or all clients theirs: the error
  // line that names the bound. The protocol's own refusal follows from the
  // failed call. The thread that asked.
  void OnDescriptorRefused(const trovane::platform::DescriptorRefusal& refusal) override;
  // A user line into the user's audit file, under the user database lock;
  // dropped when the user does not audit that level. Any thread.
  void WriteUserLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A session line into the service's log file; dropped when the level is
  // not in LogOptions or the file is closed. Any thread.
  void WriteSessionLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void WriteHistoryRecord();

  // The gateway's own services (address and port, host order) that the
  // client's datagrams reached from `socket` through the send door
  // (engine/outgoing_connect.h): their answers on that socket are the
  // client's (MayReceiveForClient). At most kOwnServicesAsked are kept.
  // Any thread.
  void NoteOwnServiceAsked(SOCKET socket, DWORD address, UINT port);
  bool AskedOwnService(SOCKET socket, DWORD address, UINT port) const;
  static constexpr std::size_t kOwnServicesAsked = 64;

  // The machine, or nullptr before it joined one.
  std::shared_ptr<CMachine> GetMachine() const;
  void SetUserName(const std::string& name);
  std::string GetWindowsUserName() const;
  void SetWindowsUserName(const std::string& name);
  std::string GetApplicationName() const;
  void SetApplicationName(const std::string& name);
  BOOL GetEndTime(COleDateTime& time) const;
  // Marks the session ended without passing through Terminate (its machine
  // ended it directly); returns whether it had been ended before.
  BOOL MarkTerminated() { return TerminateCount.fetch_add(1) != 0 ? TRUE : FALSE; }
  BOOL IsTerminated() const { return TerminateCount.load() != 0 ? TRUE : FALSE; }

  // SessionId, CreationTime, SessionKind, Request, ApplicationName.
  void Serialize(CArchive& ar) override;

  // ---- fields ----
  DWORD SessionId = 0;
  CTime CreationTime;
  DWORD ClientAddress = 0;  // host order
  DWORD ClientPort = 0;
  // The gateway's address the client reached it on (host order); 0 while
  // unknown, as for a datagram service bound to any address. The one own
  // address a client-named destination may be (engine/outgoing_connect.h).
  DWORD ClientLocalAddress = 0;
  // The gateway's port the client reached; 0 while unknown. With the
  // address, it tells one of the gateway's own relays to this session
  // from a program that shares the relay's port (StandingOfClient).
  DWORD ClientLocalPort = 0;
  // The relay's classifier changes it while a console's activity list
  // reads it.
  std::atomic<int> SessionKind{0};
  std::atomic<int> AuthLevel{0};
  CInterface OutgoingInterface{CInterface::kLan, "0.0.0.0"};
  int InterfaceMethod = 0;
  BOOL TimeOutSessions = FALSE;
  std::atomic<DWORD> IdleDeadline{0};
  std::atomic<bool> InHandshake{false};
  std::atomic<DWORD> HandshakeDeadline{0};
  int TimeoutSeconds = 0;
  int CheckCount = 1;  // engine thread only
  int RequiredLevel = 0;
  std::atomic<int> TerminateCount{0};
  BOOL IsNonProxyRequest = FALSE;
  int NonProxyRequestAction = 0;
  std::string NonProxyRequestHost;
  int NonProxyRequestPort = 0;
  BOOL IsDHCPClient = FALSE;
  std::string NetBIOSName;
  std::string MACAddress;
  std::shared_ptr<CRight> Rights;
  int LogOptions = 0;
  std::shared_ptr<trovane::platform::AppendFile> LogFile;
  std::atomic<BOOL> DialPending{FALSE};

 protected:
  // Guards the values other threads read (see the class comment).
  mutable std::mutex data_mu_;

 private:
  std::atomic<DWORD> first_client_{0};
  std::atomic<bool> first_client_set_{false};
  std::string request_;
  std::string user_name_;
  std::string windows_user_name_ = "N/A";
  std::string application_name_ = "N/A";
  BOOL end_time_set_ = FALSE;
  COleDateTime end_time_;
  std::shared_ptr<CMachine> machine_;
  std::set<std::tuple<SOCKET, DWORD, UINT>> own_services_asked_;  // guarded by data_mu_
};

// The process-wide session counter: the id the next new session takes
// minus one. Incremented only under the machine table's lock.
DWORD LastSessionId();
