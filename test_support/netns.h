// A network namespace of a test's own, on a thread of its own: the thread
// leaves the process's namespace, so the sockets it makes and the commands
// it starts (ip route ..., ip link ...) see only the namespace's
// interfaces and routes, while the rest of the test program stays where it
// was. Nothing the thread does there reaches the machine's own network.
// Needs the right to make namespaces (root); a test skips without it.
#pragma once

#include <sched.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace trovane::test_support {

class NetnsThread {
 public:
  // Runs `body` on a new thread inside a new network namespace whose
  // loopback is up, and waits for it. False, without running `body`, when
  // the namespace cannot be made; `why` then says so.
  static bool Run(const std::function<void()>& body, std::string* why) {
    bool made = false;
    std::thread thread([&] {
      // Only this thread moves: a namespace is a property of the task.
      if (::unshare(CLONE_NEWNET) != 0) {
        *why = "cannot make a network namespace here (unshare: needs root)";
        return;
      }
      if (Shell("ip link set lo up") != 0) {
        *why = "cannot configure the namespace (ip from iproute2 is missing)";
        return;
      }
      made = true;
      body();
    });
    thread.join();
    return made;
  }

  // Runs `command` on the calling thread, which must be a NetnsThread's: the
  // command starts inside its namespace. Its exit status, -1 when it did not
  // end normally.
  static int Shell(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace trovane::test_support
