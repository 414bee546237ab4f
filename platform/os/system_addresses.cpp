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

// The subnet's directed broadcast of an interface address; 0 for none (a
// point-to-point /31 or a host /32, loopback, no mask).
DWORD DirectedBroadcast(const NetInterfaceAddress& a) {
  if (a.loopback || a.netmask == 0 || (~a.netmask) <= 1) return 0;
  return a.address | ~a.netmask;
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

  bool HoldsBroadcast(DWORD address) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (current_) return std::binary_search(broadcasts_->begin(), broadcasts_->end(), address);
    }
    // No set kept: the system's list afresh.
    std::vector<NetInterfaceAddress> found;
    if (!SystemNetInterfaces().ListAddresses(found)) return false;
    return std::any_of(found.begin(), found.end(), [&](const NetInterfaceAddress& a) {
      return DirectedBroadcast(a) == address && address != 0;
    });
  }

  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  std::uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  AddressWatch() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Links too: an interface that goes away takes its addresses without
    // an address report of each. Routes only move the change count: the
    // default route decides which interface is the Internet's.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Subscribed before the first read: a change made meanwhile is
    // reported and read again, never lost between the two.
    Refresh();
    changes_.store(1, std::memory_order_release);
    std::thread(&AddressWatch::Run, this).detach();
  }

  // Whether a batch of reports may have changed the address set: any but
  // a route report (and one that cannot be parsed counts).
  static bool ReportsAddresses(const char* buffer, ssize_t n) {
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) return true;
    }
    return left != 0;
  }

  void Run() {
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS: reports were lost, which only a fresh read makes up for.
      if (n < 0 && errno != ENOBUFS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      bool addresses = n < 0 || ReportsAddresses(buffer, n);
      // One read for every report already queued.
      while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        addresses = addresses || ReportsAddresses(buffer, n);
      }
      if (addresses) Refresh();
      // After the refresh: whoever sees the count move finds the set new.
      changes_.fetch_add(1, std::memory_order_acq_rel);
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
    auto broadcasts = std::make_unique<AddressList>();
    for (const NetInterfaceAddress& a : found) {
      fresh->push_back(a.address);
      if (const DWORD b = DirectedBroadcast(a); b != 0) broadcasts->push_back(b);
    }
    for (AddressList* list : {fresh.get(), broadcasts.get()}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_ = std::move(fresh);
      broadcasts_ = std::move(broadcasts);
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  int fd_ = -1;
  // The list is made aside and swapped in whole; the lock is held only for
  // the swap and for one search, never across a read of the system.
  mutable std::mutex mu_;
  std::unique_ptr<const AddressList> current_;
  std::unique_ptr<const AddressList> broadcasts_;  // swapped with current_
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> changes_{0};  // batches of reports taken in
};

}  // namespace

bool IsSystemAddress(DWORD address) { return AddressWatch::Instance().Holds(address); }

bool IsSystemBroadcastAddress(DWORD address) {
  return AddressWatch::Instance().HoldsBroadcast(address);
}

std::uint64_t SystemAddressGeneration() { return AddressWatch::Instance().Generation(); }

std::uint64_t NetworkChangeGeneration() { return AddressWatch::Instance().Changes(); }

}  // namespace trovane::platform
