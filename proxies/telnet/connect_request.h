// The line a Telnet proxy client types at the prompt: a host, optionally
// followed by a port after a colon or a blank ("host:2323", "host 2323").
#pragma once

#include <string>

#include "platform/os/win_types.h"

namespace telnet {

inline constexpr UINT kDefaultPort = 23;
// The longest line the front end collects: far beyond any host name, and a
// bound on what a client that never ends its line can make it hold.
inline constexpr std::size_t kMaxLineLength = 8192;

struct ConnectRequest {
  std::string Host;
  UINT Port = kDefaultPort;
  // FALSE when a port was given that is not from 1 to 65535 (its leading
  // digits are taken, none giving 0).
  BOOL ValidPort = TRUE;
};

// Splits at the last ':', or without one at the last blank; with neither
// the whole line is the host and the port is 23. White space around the
// line and the host is dropped.
ConnectRequest SplitConnectRequest(const std::string& line);

}  // namespace telnet
