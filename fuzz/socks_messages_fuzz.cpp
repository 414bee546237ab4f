// The SOCKS proxy's readers: each message kind on the whole input, and the
// order a session reads them in (greeting, login, request) on one stream,
// each taking the bytes the one before left.
#include <cstdint>
#include <string>

#include "proxies/socks/socks_messages.h"

namespace {

void CheckUsed(socks::Parse result, std::size_t used, std::size_t size) {
  if (result == socks::Parse::kComplete && (used == 0 || used > size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t used = 0;
  socks::Greeting greeting;
  CheckUsed(socks::ParseGreeting(in, greeting, used), used, size);
  socks::Login login;
  CheckUsed(socks::ParseLogin(in, login, used), used, size);
  socks::ParseSocks4Head(in);
  socks::Request request4;
  CheckUsed(socks::ParseSocks4Request(in, request4, used), used, size);
  socks::Request request5;
  CheckUsed(socks::ParseSocks5Request(in, request5, used), used, size);
  socks::UdpHeader udp;
  if (socks::ParseUdpHeader(data, size, udp) && udp.size > size) __builtin_trap();

  // One SOCKS 5 conversation.
  std::string rest = in;
  used = 0;
  if (socks::ParseGreeting(rest, greeting, used) != socks::Parse::kComplete) return 0;
  rest.erase(0, used);
  if (socks::ParseLogin(rest, login, used) == socks::Parse::kComplete) rest.erase(0, used);
  socks::Request request;
  if (socks::ParseSocks5Request(rest, request, used) == socks::Parse::kComplete) {
    socks::Socks5Reply(socks::kSucceeded, request.address, request.port);
    socks::DottedText(request.address);
  }
  return 0;
}
