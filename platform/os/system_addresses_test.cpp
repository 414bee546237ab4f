#include "platform/os/system_addresses.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using trovane::platform::IsSystemAddress;
using trovane::platform::NetworkChangeGeneration;
using trovane::platform::SystemAddressGeneration;

constexpr DWORD kLoopback = 0x7F000001;
constexpr DWORD kAdded = 0x0AC80709;  // 10.200.7.9
constexpr int kNoNamespace = 77;

// Waits (at most five seconds) until the set answers `want` for `address`.
bool SeenWithin(DWORD address, bool want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsSystemAddress(address) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits (at most five seconds) until the change count has moved past `seen`.
bool ChangeSeenAfter(std::uint64_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (NetworkChangeGeneration() != seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// In a network namespace of the child's own, with nothing but a loopback
// interface: each change to it must reach the set. The first failing step
// is the exit code.
int ChildFollowsChanges() {
  if (::unshare(CLONE_NEWNET) != 0) return kNoNamespace;
  if (!Run("ip link set lo up")) return kNoNamespace;
  if (!IsSystemAddress(kLoopback)) return 1;
  if (IsSystemAddress(kAdded)) return 2;
  if (IsSystemAddress(0x0A000001)) return 3;  // an address of no interface
  const std::uint64_t first = SystemAddressGeneration();
  if (!Run("ip addr add 10.200.7.9/32 dev lo")) return 10;
  if (!SeenWithin(kAdded, true)) return 11;
  if (SystemAddressGeneration() == first) return 12;
  if (!Run("ip addr del 10.200.7.9/32 dev lo")) return 20;
  if (!SeenWithin(kAdded, false)) return 21;
  if (!IsSystemAddress(kLoopback)) return 22;
  // An interface that is down keeps its addresses, and the system still
  // takes connections for them: they stay the gateway's own. One that is
  // deleted takes its addresses with it.
  if (!Run("ip link add tv0 type veth peer name tv1")) return kNoNamespace;
  if (!Run("ip addr add 10.200.7.9/24 dev tv0")) return 30;
  if (!Run("ip link set tv0 up")) return 31;
  if (!SeenWithin(kAdded, true)) return 32;
  // A route that comes or goes changes no address, but which interface
  // is the way out: the change count moves for it.
  std::uint64_t changes = NetworkChangeGeneration();
  if (changes == 0) return 40;
  if (!Run("ip route add default via 10.200.7.1 dev tv0")) return 41;
  if (!ChangeSeenAfter(changes)) return 42;
  changes = NetworkChangeGeneration();
  if (!Run("ip route del default")) return 43;
  if (!ChangeSeenAfter(changes)) return 44;
  if (!Run("ip link set tv0 down")) return 33;
  if (!SeenWithin(kAdded, true)) return 35;
  if (!Run("ip link del tv0")) return 36;
  if (!SeenWithin(kAdded, false)) return 37;
  return 0;
}

constexpr const char* kChildVariable = "TROVANE_SYSTEM_ADDRESSES_CHILD";

TEST(SystemAddresses, AddressLinkAndRouteChangesAreSeenAndADownLinkKeepsItsAddresses) {
  // A process of its own, started afresh (a forked copy of this
  // multi-threaded one may not start the set's thread): the namespace and
  // the set go with it, and the test's own process keeps the machine's
  // network.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kChildVariable, "1", 1);
    ::execl("/proc/self/exe", "system_addresses_child",
            "--gtest_filter=SystemAddressesChild.FollowsChangesInANamespaceOfItsOwn",
            static_cast<char*>(nullptr));
    ::_exit(kNoNamespace);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no network namespace of our own";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the step that failed (see the child's steps)";
}

// The child's part of the test above; on its own it does nothing.
TEST(SystemAddressesChild, FollowsChangesInANamespaceOfItsOwn) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by the test above";
  ::_exit(ChildFollowsChanges());
}

TEST(SystemAddresses, TheLoopbackIsOneAndADocumentationAddressIsNot) {
  EXPECT_TRUE(IsSystemAddress(kLoopback));
  EXPECT_FALSE(IsSystemAddress(0xC0000201));  // 192.0.2.1
  EXPECT_GE(SystemAddressGeneration(), 1u);
}

}  // namespace
