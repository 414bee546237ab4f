// The tests' key to X1Socket's raw binds, connects and sends: a test drives
// a socket directly, where the gateway's own code passes the engine's doors.
#pragma once

#include "foundation/x1_socket.h"

struct X1SocketTestKey {
  static X1SocketDoorKey Get() { return X1SocketDoorKey(); }
};

inline X1SocketDoorKey TestKey() { return X1SocketTestKey::Get(); }
