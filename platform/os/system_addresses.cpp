#include "platform/os/system_addresses.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/net_interfaces.h"

namespace trovane::platform {

namespace {

using AddressList = std::vector<DWORD>;  // sorted, no duplicates

// Only an address of this computer can be bound: the answer for one
// address when no set can be kept.
bool ProbeByBind(DWORD address) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  ::close(s);
  return bound;
}

// The set and the thread that keeps it; made on first use and never
// destroyed, so that no session thread sees it go during process exit.
class AddressWatch {
 public:
  static AddressWatch& Instance() {
    static AddressWatch* watch = new AddressWatch;
    return *watch;
  }

  bool Holds(DWORD address) const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (current_) return std::binary_search(current_->begin(), current_->end(), address);
    }
    return ProbeByBind(address);
  }

  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  AddressWatch() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Links too: an interface that goes away takes its addresses without
    // an address report of each.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Subscribed before the first read: a change made meanwhile is
    // reported and read again, never lost between the two.
    Refresh();
    std::thread(&AddressWatch::Run, this).detach();
  }

  void Run() {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS: reports were lost, which only a fresh read makes up for.
      if (n < 0 && errno != ENOBUFS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // One read for every report already queued.
      while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
      Refresh();
    }
  }

  // A list that cannot be read leaves the last one in place (or, before
  // the first, the answers to the system afresh).
  void Refresh() {
    std::vector<NetInterfaceAddress> found;
    if (!SystemNetInterfaces().ListAddresses(found)) return;
    auto fresh = std::make_unique<AddressList>();
    // An interface that is down keeps its addresses' local routes: the
    // system still takes connections for them, so they stay the gateway's
    // own.
    for (const NetInterfaceAddress& a : found) fresh->push_back(a.address);
    std::sort(fresh->begin(), fresh->end());
    fresh->erase(std::unique(fresh->begin(), fresh->end()), fresh->end());
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_ = std::move(fresh);
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  int fd_ = -1;
  // The list is made aside and swapped in whole; the lock is held only for
  // the swap and for one search, never across a read of the system.
  mutable std::mutex mu_;
  std::unique_ptr<const AddressList> current_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace

bool IsSystemAddress(DWORD address) { return AddressWatch::Instance().Holds(address); }

std::uint64_t SystemAddressGeneration() { return AddressWatch::Instance().Generation(); }

}  // namespace trovane::platform
