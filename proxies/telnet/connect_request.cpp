#include "proxies/telnet/connect_request.h"

#include "platform/classlib/text.h"

namespace telnet {

ConnectRequest SplitConnectRequest(const std::string& line) {
  ConnectRequest request;
  std::string text = line;
  cstr::TrimLeft(text);
  cstr::TrimRight(text);
  std::size_t split = text.rfind(':');
  if (split == std::string::npos) split = text.rfind(' ');
  if (split == std::string::npos) {
    request.Host = text;
    return request;
  }
  request.Host = text.substr(0, split);
  cstr::TrimRight(request.Host);
  unsigned long value = 0;
  std::size_t i = split + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= 65535; ++i) {
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  request.Port = static_cast<UINT>(value);
  if (value == 0 || value > 65535) request.ValidPort = FALSE;
  return request;
}

}  // namespace telnet
