#include "platform/os/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "test_support/child_process_test_key.h"
#include "test_support/loopback_sockets.h"
#include "test_support/temp_home.h"
#include "test_support/wait_for.h"

namespace {

using trovane::platform::ChildProcess;
using trovane::platform::ChildProcessOptions;
using trovane::test_support::Pair;
using trovane::test_support::SendText;
using trovane::test_support::WaitFor;

// What the program writes until it closes its end (or ten seconds pass).
std::string ReadAll(SOCKET s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    WSAPOLLFD entry{s, POLLIN, 0};
    if (winsock::WSAPoll(&entry, 1, 100) <= 0) continue;
    const int n = winsock::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs `script` with /bin/sh over the program's end of a fresh pair and
// returns what it wrote; the program's end is closed here once it runs.
std::string RunShell(const std::string& script, ChildProcessOptions options = {},
                     const std::string& input = "") {
  Pair pair;
  options.program = "/bin/sh";
  options.arguments = {"-c", script};
  options.stdio = pair.server;
  ChildProcess child;
  EXPECT_TRUE(child.Start(ChildProcessTestKey::Key(), options)) << std::strerror(errno);
  winsock::closesocket(pair.server);
  pair.server = INVALID_SOCKET;
  if (!input.empty()) SendText(pair.client, input);
  return ReadAll(pair.client);
}

TEST(ChildProcess, TheSocketIsStandardInputOutputAndError) {
  EXPECT_EQ("got:hello\nerr\n", RunShell("read x; echo got:$x; echo err >&2", {}, "hello\n"));
}

TEST(ChildProcess, NoOtherDescriptorOfTheStarterReachesTheProgram) {
  // A descriptor left inheritable on purpose: only the standard three may
  // be open in the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  EXPECT_EQ("0\n1\n2\n", RunShell("ls /proc/$$/fd"));
  ::close(leaked);
}

TEST(ChildProcess, TheEnvironmentIsTheGivenVariablesOnly) {
  // Nothing of the starter's own environment (its PATH, its home folder)
  // reaches the program.
  ::setenv("TROVANE_CHILD_INHERITED", "kept", 1);
  ChildProcessOptions options;
  options.variables = {{"QUERY_STRING", "a=1&b=two words"}, {"PATH", "/usr/bin:/bin"},
                       {"BAD=NAME", "x"}};
  EXPECT_EQ("PATH=/usr/bin:/bin\nPWD=\nQUERY_STRING=a=1&b=two words\n",
            RunShell("/usr/bin/env | /usr/bin/sort | /bin/sed 's/^PWD=.*/PWD=/'", options));
}

TEST(ChildProcess, AsRootTheProgramRunsAsTheNamedAccountWithNoOtherGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can change a program's account";
  ChildProcessOptions options;
  options.user = "nobody";
  options.group = "nogroup";
  const std::string ids = RunShell("/usr/bin/id -u; /usr/bin/id -g; /usr/bin/id -G", options);
  EXPECT_EQ("65534\n65534\n65534\n", ids);
}

TEST(ChildProcess, AsRootAnAccountThatDoesNotResolveRunsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can change a program's account";
  struct Case {
    const char* user;
    const char* group;
    int error;
  };
  const Case cases[] = {
      {"trovane-no-such-user", "nogroup", ENOENT},
      {"nobody", "trovane-no-such-group", ENOENT},
      {"nobody", "", EINVAL},
      {"", "nogroup", EINVAL},
      // Named, root's own account is refused: only naming none keeps it.
      {"root", "nogroup", EPERM},
      {"nobody", "root", EPERM},
  };
  for (const Case& c : cases) {
    Pair pair;
    ChildProcessOptions options;
    options.program = "/bin/true";
    options.stdio = pair.server;
    options.user = c.user;
    options.group = c.group;
    ChildProcess child;
    errno = 0;
    EXPECT_FALSE(child.Start(ChildProcessTestKey::Key(), options)) << c.user << ":" << c.group;
    EXPECT_EQ(errno, c.error) << c.user << ":" << c.group;
    EXPECT_EQ(child.Pid(), -1);
  }
}

TEST(ChildProcess, RunsInTheFolderItIsGiven) {
  trovane::test_support::TempDir folder("trovane-child");
  ChildProcessOptions options;
  options.working_directory = folder.path();
  char real[4096];
  ASSERT_NE(nullptr, ::realpath(folder.path().c_str(), real));
  EXPECT_EQ(std::string(real) + "\n", RunShell("pwd -P", options));
}

TEST(ChildProcess, AProgramThatCannotRunIsReportedAndLeavesNothingRunning) {
  trovane::test_support::TempDir folder("trovane-child");
  const std::string not_executable = folder.path() + "/data.txt";
  ASSERT_EQ(0, ::close(::open(not_executable.c_str(), O_CREAT | O_WRONLY, 0644)));
  const struct {
    std::string program;
    int error;
  } cases[] = {{"/nonexistent/program", ENOENT}, {not_executable, EACCES}};
  for (const auto& c : cases) {
    Pair pair;
    ChildProcessOptions options;
    options.program = c.program;
    options.stdio = pair.server;
    ChildProcess child;
    errno = 0;
    EXPECT_FALSE(child.Start(ChildProcessTestKey::Key(), options)) << c.program;
    EXPECT_EQ(c.error, errno) << c.program;
    EXPECT_FALSE(child.Running());
  }
  ChildProcessOptions no_socket;
  no_socket.program = "/bin/true";
  no_socket.stdio = INVALID_SOCKET;
  ChildProcess child;
  EXPECT_FALSE(child.Start(ChildProcessTestKey::Key(), no_socket));
}

TEST(ChildProcess, KillEndsARunningProgramAndReapsIt) {
  Pair pair;
  ChildProcessOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"60"};
  options.stdio = pair.server;
  ChildProcess child;
  ASSERT_TRUE(child.Start(ChildProcessTestKey::Key(), options));
  const pid_t pid = child.Pid();
  EXPECT_TRUE(child.Running());
  const auto start = std::chrono::steady_clock::now();
  child.Kill();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(child.Running());
  // Reaped: the process id names no process, not even a zombie.
  EXPECT_NE(0, ::kill(pid, 0));
  EXPECT_EQ(ESRCH, errno);
}

TEST(ChildProcess, AProgramThatEndsByItselfIsReaped) {
  Pair pair;
  ChildProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "exit 3"};
  options.stdio = pair.server;
  ChildProcess child;
  ASSERT_TRUE(child.Start(ChildProcessTestKey::Key(), options));
  const pid_t pid = child.Pid();
  EXPECT_TRUE(WaitFor([&] { return !child.Running(); }));
  EXPECT_TRUE(WIFEXITED(child.ExitStatus()));
  EXPECT_EQ(3, WEXITSTATUS(child.ExitStatus()));
  EXPECT_NE(0, ::kill(pid, 0));
}

}  // namespace
