#include "platform/os/icmp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/os/errors.h"

namespace trovane::platform {

namespace {

constexpr std::size_t kEchoHeader = 8;  // type, code, checksum, id, sequence

std::atomic<unsigned> g_sequence{0};

// The Internet checksum of RFC 1071.
uint16_t Checksum(const unsigned char* data, std::size_t length) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Closes the descriptor however the echo ends.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

int OpenSocket(bool raw) {
  return ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP);
}

class SocketEcho : public IcmpEcho {
 public:
  explicit SocketEcho(bool raw) : raw_(raw) {}

  bool SendEcho(DWORD address, BYTE ttl, BYTE tos, DWORD timeout_ms) override {
    Descriptor s(OpenSocket(raw_));
    if (s.fd < 0) return false;
    int ttl_value = ttl;
    int tos_value = tos;
    if (::setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl_value, sizeof ttl_value) != 0) return false;
    if (::setsockopt(s.fd, IPPROTO_IP, IP_TOS, &tos_value, sizeof tos_value) != 0) return false;

    // A datagram socket has the kernel choose the identifier (its port) and
    // see only its own replies; a raw socket sees every ICMP message of the
    // host and picks its own by identifier and sequence.
    const unsigned counter = g_sequence.fetch_add(1);
    const uint16_t id = static_cast<uint16_t>((static_cast<unsigned>(::getpid()) * 31u) ^ counter);
    const uint16_t sequence = static_cast<uint16_t>(counter);
    unsigned char request[kEchoHeader] = {ICMP_ECHO, 0, 0, 0,
                                          static_cast<unsigned char>(id >> 8),
                                          static_cast<unsigned char>(id),
                                          static_cast<unsigned char>(sequence >> 8),
                                          static_cast<unsigned char>(sequence)};
    const uint16_t sum = Checksum(request, sizeof request);
    request[2] = static_cast<unsigned char>(sum >> 8);
    request[3] = static_cast<unsigned char>(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    if (::sendto(s.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof request)) {
      return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{s.fd, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      unsigned char reply[512];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t n = ::recvfrom(s.fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from),
                             &from_length);
      if (n < 0) {
        // An ICMP error for our request (unreachable, time exceeded)
        // arrives as an error of a datagram socket.
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      if (from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
      std::size_t offset = 0;
      if (raw_) {
        if (n < 1) continue;
        offset = static_cast<std::size_t>(reply[0] & 0x0F) * 4;  // the IP header comes first
      }
      if (static_cast<std::size_t>(n) < offset + kEchoHeader) continue;
      const unsigned char* icmp = reply + offset;
      if (icmp[0] != ICMP_ECHOREPLY) continue;
      const uint16_t reply_sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
      if (reply_sequence != sequence) continue;
      if (raw_ && static_cast<uint16_t>(icmp[4] << 8 | icmp[5]) != id) continue;
      return true;
    }
  }

 private:
  const bool raw_;
};

}  // namespace

std::unique_ptr<IcmpEcho> OpenSystemIcmpEcho() {
  for (bool raw : {false, true}) {
    Descriptor probe(OpenSocket(raw));
    if (probe.fd >= 0) return std::make_unique<SocketEcho>(raw);
  }
  SetLastErrorFromErrno();
  return nullptr;
}

IcmpSource& SystemIcmp() {
  class System : public IcmpSource {
   public:
    std::unique_ptr<IcmpEcho> Open() override { return OpenSystemIcmpEcho(); }
  };
  static System* system = new System;  // lives as long as the process
  return *system;
}

}  // namespace trovane::platform
