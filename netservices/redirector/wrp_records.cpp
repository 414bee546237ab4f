#include "netservices/redirector/wrp_records.h"

#include "foundation/ipv4_address.h"
#include "netservices/redirector/wrp_protocol.h"

void CWRPSocketRecord::SetClientAddress(DWORD address, int port) {
  Flags = 0;
  ClientPort = port;
  ClientAddress = address;
  ClientAddressText = FormatDottedQuad(address);
  Socket.Create(Protocol == wrp::kUdp ? SOCK_DGRAM : SOCK_STREAM);
}

CWRPPendingAccept::~CWRPPendingAccept() {
  if (Accepted != INVALID_SOCKET) X1Socket::CloseFromAnyThread(Accepted);
}
