// CDHCPService: the DHCP server of the private network on UDP port 67.
// Answers DISCOVER with OFFER and REQUEST with ACK or NAK, and acts on
// DECLINE and RELEASE; its database decides what to offer and the
// engine's lease table keeps the leases. Replies are written in place
// into the received message.
//
// Threads: every message is handled on the service thread (CUDPService),
// one at a time. The database is replaced whole: a load (Serialize from a
// console's image, LoadSettings) builds a new one and swaps it in under
// database_mu_; a message holds the database it started with, through
// shared ownership, until its reply is written, so nothing it points into
// is freed under it. The leases of the scopes the new database lacks leave
// the lease table on the service thread, between two messages.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/udp_service.h"
#include "netservices/dhcp/dhcp_database.h"
#include "netservices/dhcp/dhcp_message.h"

class CDHCPService : public CUDPService {
  DECLARE_SERIAL(CDHCPService)

 public:
  CDHCPService();

  void Serialize(CArchive& ar) override;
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

 private:
  // The interface address of the socket a message came in on.
  DWORD InterfaceAddressOf(SOCKET socket);
  void WriteReplyOptions(CDHCPReplyBuilder& reply, BYTE type, const CDHCPLease& lease,
                         const CDhcpRequest& request, DWORD interface_address);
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
  std::set<DWORD> relays_logged_;
};
