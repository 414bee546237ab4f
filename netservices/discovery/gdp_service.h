// CGDPService: gateway discovery on UDP port 368. Client software on the
// private network broadcasts a request naming what it looks for (a proxy
// service of a protocol and version, or the NAT gateway); the gateway
// answers with its address, the port of a running service that fits, its
// priority and its computer name. Several gateways may answer one
// broadcast: a reply may be held back by a random delay that grows with
// Priority and DelayRange, so that the client hears the preferred gateway
// first.
//
// Each datagram is one message; a datagram that is not exactly one whole
// message is ignored. A reply goes to the datagram's source, or to the
// reply address the request names when that address is on the same private
// network as the gateway's address that took the request. A sender the
// service's access right refuses gets no answer.
//
// Threads: everything runs on the service thread (datagrams, the 100 ms
// timer and the pending replies).
#pragma once

#include <list>
#include <string>

#include "engine/udp_service.h"
#include "foundation/protocol_message.h"

namespace gdp {
inline constexpr UINT kPort = 368;
inline constexpr WORD kRequestFlags = 0x0100;
inline constexpr WORD kFindCommand = 1;
inline constexpr WORD kFindService = 1;
inline constexpr WORD kFindNat = 2;
inline constexpr UINT kTimerMs = 100;

// The delay of a reply in milliseconds: a 15-bit random value divided by
// 32 (0 to 1023), times DelayRange + Priority - 1.
int ReplyDelayMs(unsigned random15, DWORD delay_range, DWORD priority);
// Whether a reply may go to `reply_address` rather than the request's
// source: both it and the gateway's `local` address are private addresses
// of the same private network block.
BOOL IsSamePrivateNetwork(DWORD reply_address, DWORD local);
}  // namespace gdp

class CGDPService : public CUDPService {
  DECLARE_SERIAL(CGDPService)

 public:
  CGDPService();
  ~CGDPService() override;

  void Serialize(CArchive& ar) override;
  BOOL IsInternalService() override { return TRUE; }
  BOOL IsBindingOptionSupported(int option) override { return option == 1 || option == 2; }
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  BOOL OnThreadMessage(const MSG& msg) override;
  void OnThreadStart() override;
  void OnThreadExit() override;
  void OnRead(SOCKET socket, int error) override;

  // Handles the one whole request in Message that came in on `socket` from
  // `source` (host order) and `source_port`.
  void ProcessRequest(X1Socket& socket, DWORD source, UINT source_port);
  // The gateway's address on the network `socket` serves.
  DWORD GatewayAddressOf(X1Socket& socket);
  // Sends the held-back replies whose time has come.
  void SendDueReplies();

  DWORD Priority = 1;
  DWORD DelayRange = 0;

 private:
  struct PendingReply {
    DWORD due = 0;
    std::string bytes;
    SOCKET socket = INVALID_SOCKET;
    DWORD address = 0;
    UINT port = 0;
    // Who asked, on which of the gateway's addresses: the answer goes
    // where the door lets an answer to that asker go.
    DWORD asker = 0;
    UINT asker_port = 0;
    DWORD local = 0;
  };
  CProtocolMessage Message;
  UINT_PTR timer_id_ = 0;
  std::list<PendingReply> pending_;
};
