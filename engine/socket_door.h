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
