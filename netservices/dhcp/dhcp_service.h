// CDHCPService: the DHCP server of the private network on UDP port 67.
// Answers DISCOVER with OFFER and REQUEST with ACK or NAK, and acts on
// DECLINE and RELEASE; its database decides what to offer and the
// engine's lease table keeps the leases. Replies are written in place
// into the received message.
//
// Threads: the service thread (CUDPService) reads each message and sends
// its reply; the message thread, the service's own, handles the messages
// one at a time in between. An offer may first ping its address for up to
// two seconds, and a stop or start of the service, which runs on the
// service thread while the console's change waits for it, must not wait
// behind that ping: the service thread only ever reads and sends. A reply
// whose service has stopped meanwhile is not sent. The database is
// replaced whole: a load (Serialize from a console's image, LoadSettings)
// builds a new one and swaps it in under database_mu_; a message holds the
// database it started with, through shared ownership, until its reply is
// written, so nothing it points into is freed under it. The leases of the
// scopes the new database lacks leave the lease table on the message
// thread, between two messages.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/outgoing_connect.h"
#include "engine/udp_service.h"
#include "netservices/dhcp/dhcp_database.h"
#include "netservices/dhcp/dhcp_message.h"

class CDHCPService : public CUDPService {
  DECLARE_SERIAL(CDHCPService)

 public:
  CDHCPService();
  // Ends the message thread, after the message in hand.
  ~CDHCPService() override;

  void Serialize(CArchive& ar) override;
  // Waits for the message in hand (its offer may ping for seconds) and
  // runs `load` before the next one.
  void BetweenOwnWork(const std::function<void()>& load) override;
  BOOL IsInternalService() override { return TRUE; }
  // One specific interface (1) or chosen interfaces (2).
  BOOL IsBindingOptionSupported(int option) override;
  // A LAN adapter.
  BOOL IsBindableInterface(CInterface& interface) override;
  // Also reports a server that has no private interface to serve while
  // public address allocation is denied.
  void ValidateBindings() override;
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  void OnRead(SOCKET socket, int error) override;
  // A machine asks for its address from 0.0.0.0.
  BOOL AnswersUnaddressedClients() override { return TRUE; }

  // Handles one message that came in on the interface `interface_address`
  // from `source`; fills `packet` with the reply and returns its length and
  // destination, or 0 for no reply. The service thread's step, open to
  // tests.
  int HandleMessage(BYTE* packet, int length, DWORD interface_address, DWORD source,
                    DWORD& reply_address, UINT& reply_port);

  // The database now in force. Any thread; the caller's reference keeps
  // it alive past a swap.
  std::shared_ptr<CDHCPDatabase> CurrentDatabase() const;
  // Swaps `database` in (see the class comment). Any thread.
  void InstallDatabase(std::shared_ptr<CDHCPDatabase> database);

  DWORD AllowAllocatePublicIPs = 0;

  // A received message, or a change to run between two messages.
  struct MessageJob {
    std::vector<BYTE> packet;
    DWORD interface_address = 0;
    DWORD source = 0;
    DatagramSource from;  // `source` as the socket read it, for the reply
    SOCKET socket = INVALID_SOCKET;
    DWORD allow_public = 0;  // AllowAllocatePublicIPs when it came in
    std::function<void()> change;
  };
  // Queues the message `job` for the message thread, which the first
  // message starts (service thread; open to tests). A message beyond
  // kMaxQueuedMessages is dropped: a client asks again.
  void QueueJob(MessageJob job);

 private:
  // The interface address of the socket a message came in on.
  DWORD InterfaceAddressOf(SOCKET socket);
  void WriteReplyOptions(CDHCPReplyBuilder& reply, BYTE type, const CDHCPLease& lease,
                         const CDhcpRequest& request, DWORD interface_address);
  // HandleMessage with the public-address setting given (the message
  // thread's copy of it).
  int HandleMessage(BYTE* packet, int length, DWORD interface_address, DWORD source,
                    DWORD allow_public, DWORD& reply_address, UINT& reply_port);
  // A refused client: a debug line and a failed-authorisation line.
  void LogRefusal(const CDhcpRequest& request, DWORD source, const std::string& text);
  // Remembers on the lease the relay agent the message came through (a
  // relayed client's unicast renewal keeps the one it had).
  void NoteRelay(CDHCPLease& lease, DWORD relay, DWORD source);
  void LogNoOffer(const CDhcpRequest& request, CDHCPDatabase::NoOffer why, bool discover);

  mutable std::mutex database_mu_;
  std::shared_ptr<CDHCPDatabase> database_ = std::make_shared<CDHCPDatabase>();
  // The database of the message being handled. Service thread.
  std::shared_ptr<CDHCPDatabase> message_database_;

  BYTE packet_[dhcp_wire::kPacketSize] = {};
  std::set<DWORD> relays_logged_;  // message thread

  // Runs `change` where no message is being handled meanwhile: on the
  // message thread between two messages, or, before that thread exists, on
  // the service thread (here while that does not run).
  void RunBetweenMessages(std::function<void()> change);
  bool QueueChangeIfHandling(const std::function<void()>& change);
  void RunMessages();
  static constexpr std::size_t kMaxQueuedMessages = 64;
  // Held by the message thread while it handles a message or a change,
  // and by a load of the service's settings, which a message reads. Taken
  // before the service map's lock, never while holding it (a message holds
  // it through its ping); recursive, as an image load takes it around the
  // Serialize that takes it too.
  std::recursive_mutex handling_mu_;
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<MessageJob> jobs_;  // guarded by jobs_mu_
  bool jobs_ending_ = false;     // guarded by jobs_mu_
  std::thread message_thread_;   // started under jobs_mu_, joined by the destructor
};
