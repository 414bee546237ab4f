// The key to X1Socket's raw binds, connects and sends, for the engine's
// doors alone (engine/outgoing_connect.h, engine/client_bind.h) and the
// engine's own sockets that name no client's target. Nothing above the
// engine includes this header (scripts/check_layers.sh), so a service
// family cannot make the key and its raw call does not compile.
#pragma once

#include "foundation/x1_socket.h"

class X1SocketDoor {
 public:
  static X1SocketDoorKey Key() { return X1SocketDoorKey(); }
};

// Binds one of the gateway's own sockets at an address and port the
// administrator configured (a service's binding) or the engine chose (a
// relay's other end): the engine's alone, as a family could pass a
// client's port here (families use engine/client_bind.h's GatewayBinding).
void BindGatewaySocket(X1Socket& socket, UINT port, DWORD address);
