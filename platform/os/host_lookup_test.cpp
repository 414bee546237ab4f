// Host-name look-ups. Only loopback names and addresses are used, which
// /etc/hosts answers, so no query ever reaches a name server.
#include "platform/os/host_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>
#include <string>

#include "platform/os/threads.h"
#include "test_support/fake_host_resolver.h"
#include "test_support/loopback_sockets.h"
#include "test_support/wait_for.h"

namespace {

using namespace trovane::test_support;

constexpr UINT kLookupDone = WM_USER + 13;

struct alignas(alignof(std::max_align_t)) HostBuffer {
  char bytes[MAXGETHOSTSTRUCT];
};

bool WaitLookup(HWND hwnd, MSG* out, DWORD ms = 5000) {
  return trovane::test_support::WaitFor(
      [&] { return PeekMessage(out, hwnd, kLookupDone, kLookupDone, PM_REMOVE) != FALSE; },
      std::chrono::milliseconds(ms));
}

HANDLE StartReverse(HWND hwnd, const char* dotted, HostBuffer* buf, int buflen = MAXGETHOSTSTRUCT) {
  in_addr a{};
  a.s_addr = winsock::inet_addr(dotted);
  return winsock::WSAAsyncGetHostByAddr(hwnd, kLookupDone, reinterpret_cast<const char*>(&a),
                                        sizeof a, AF_INET, buf->bytes, buflen);
}

TEST(HostLookup, ReverseLookupOfLoopbackNamesLocalhost) {
  EventLog window;
  HostBuffer buf;
  HANDLE h = StartReverse(window.hwnd(), "127.0.0.1", &buf);
  ASSERT_NE(nullptr, h);
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
  EXPECT_EQ(reinterpret_cast<WPARAM>(h), msg.wParam);
  ASSERT_EQ(0, WSAGETASYNCERROR(msg.lParam));
  auto* host = reinterpret_cast<HOSTENT*>(buf.bytes);
  EXPECT_STREQ("localhost", host->h_name);
  EXPECT_EQ(AF_INET, host->h_addrtype);
  ASSERT_NE(nullptr, host->h_addr_list[0]);
  in_addr a;
  std::memcpy(&a, host->h_addr_list[0], sizeof a);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), a.s_addr);
  // Every pointer points into the caller's buffer.
  EXPECT_GE(host->h_name, buf.bytes);
  EXPECT_LT(host->h_name, buf.bytes + sizeof buf.bytes);
}

TEST(HostLookup, ForwardLookupOfLocalhostGivesLoopback) {
  EventLog window;
  HostBuffer buf;
  HANDLE h = winsock::WSAAsyncGetHostByName(window.hwnd(), kLookupDone, "localhost", buf.bytes,
                                            sizeof buf.bytes);
  ASSERT_NE(nullptr, h);
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
  ASSERT_EQ(0, WSAGETASYNCERROR(msg.lParam));
  auto* host = reinterpret_cast<HOSTENT*>(buf.bytes);
  in_addr a;
  std::memcpy(&a, host->h_addr_list[0], sizeof a);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), a.s_addr);
}

TEST(HostLookup, TooSmallBufferFailsWithNoBufsAndTellsTheSizeNeeded) {
  EventLog window;
  HostBuffer buf;
  ASSERT_NE(nullptr, StartReverse(window.hwnd(), "127.0.0.1", &buf, 16));
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
  EXPECT_EQ(WSAENOBUFS, WSAGETASYNCERROR(msg.lParam));
  EXPECT_GT(WSAGETASYNCBUFLEN(msg.lParam), 16);
}

TEST(HostLookup, CancelledLookupPostsNothingAndLeavesTheBuffer) {
  EventLog window;
  HostBuffer buf;
  std::memset(buf.bytes, 0x5A, sizeof buf.bytes);
  HANDLE h = StartReverse(window.hwnd(), "127.0.0.1", &buf);
  ASSERT_NE(nullptr, h);
  MSG msg;
  if (winsock::WSACancelAsyncRequest(h) == 0) {
    EXPECT_FALSE(WaitLookup(window.hwnd(), &msg, 300));
    for (char c : buf.bytes) ASSERT_EQ(0x5A, static_cast<unsigned char>(c));
  } else {
    // It completed first: its message is on its way.
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_TRUE(WaitLookup(window.hwnd(), &msg));
  }
  EXPECT_EQ(SOCKET_ERROR, winsock::WSACancelAsyncRequest(h)) << "a handle cancels once";
}

TEST(HostLookup, CancelOfUnknownHandleFails) {
  EXPECT_EQ(SOCKET_ERROR, winsock::WSACancelAsyncRequest(reinterpret_cast<HANDLE>(0x7777777)));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST(HostLookup, BadArgumentsFailAtOnce) {
  EventLog window;
  HostBuffer buf;
  in_addr a{};
  EXPECT_EQ(nullptr, winsock::WSAAsyncGetHostByAddr(window.hwnd(), kLookupDone,
                                                    reinterpret_cast<const char*>(&a), 4,
                                                    AF_INET6, buf.bytes, sizeof buf.bytes));
  EXPECT_EQ(WSAEAFNOSUPPORT, WSAGetLastError());
  EXPECT_EQ(nullptr, winsock::WSAAsyncGetHostByAddr(window.hwnd(), kLookupDone, nullptr, 4,
                                                    AF_INET, buf.bytes, sizeof buf.bytes));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(nullptr, winsock::WSAAsyncGetHostByAddr(nullptr, kLookupDone,
                                                    reinterpret_cast<const char*>(&a), 4, AF_INET,
                                                    buf.bytes, sizeof buf.bytes));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(nullptr, winsock::WSAAsyncGetHostByAddr(window.hwnd(), kLookupDone,
                                                    reinterpret_cast<const char*>(&a), 4, AF_INET,
                                                    buf.bytes + 1, 100));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError()) << "a misaligned buffer";
}

TEST(Gethostbyname, ResolvesLocalhostAndDottedAddresses) {
  for (const char* name : {"localhost", "127.0.0.1"}) {
    HOSTENT* h = winsock::gethostbyname(name);
    ASSERT_NE(nullptr, h) << name;
    in_addr a;
    std::memcpy(&a, h->h_addr_list[0], sizeof a);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), a.s_addr) << name;
  }
}

class NotAHostNameTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NotAHostNameTest, FailsWithoutAQuery) {
  EXPECT_FALSE(trovane::platform::IsAcceptableHostName(GetParam().c_str()));
  EXPECT_EQ(nullptr, winsock::gethostbyname(GetParam().c_str()));
  EXPECT_EQ(WSAHOST_NOT_FOUND, WSAGetLastError());
  EventLog window;
  HostBuffer buf;
  ASSERT_NE(nullptr, winsock::WSAAsyncGetHostByName(window.hwnd(), kLookupDone, GetParam().c_str(),
                                                    buf.bytes, sizeof buf.bytes));
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
  EXPECT_EQ(WSAHOST_NOT_FOUND, WSAGETASYNCERROR(msg.lParam));
}

INSTANTIATE_TEST_SUITE_P(Names, NotAHostNameTest,
                         ::testing::Values("", "white space", "percent%sformat", "semi;colon",
                                           "new\nline", "quote'd", std::string(256, 'a')));

TEST(HostNameCheck, AcceptsLettersDigitsDashDotUnderscoreUpTo255) {
  EXPECT_TRUE(trovane::platform::IsAcceptableHostName("localhost"));
  EXPECT_TRUE(trovane::platform::IsAcceptableHostName("mail-1.example_host.org."));
  EXPECT_TRUE(trovane::platform::IsAcceptableHostName(std::string(255, 'a').c_str()));
  EXPECT_FALSE(trovane::platform::IsAcceptableHostName(nullptr));
  EXPECT_FALSE(trovane::platform::IsAcceptableHostName("caf\xc3\xa9"));
}

}  // namespace

namespace {

using trovane::test_support::FakeHostResolver;

TEST(HostResolverSeam, InstalledResolverAnswersBothKindsOfLookUp) {
  FakeHostResolver resolver;
  resolver.AddName("gateway.test", "10.77.0.1");
  resolver.AddName("gateway.test", "10.77.0.1");  // a duplicate is given once
  resolver.AddName("gateway.test", "10.77.0.9");
  HOSTENT* h = winsock::gethostbyname("gateway.test");
  ASSERT_NE(nullptr, h);
  ASSERT_NE(nullptr, h->h_addr_list[0]);
  ASSERT_NE(nullptr, h->h_addr_list[1]);
  EXPECT_EQ(nullptr, h->h_addr_list[2]);
  in_addr a;
  std::memcpy(&a, h->h_addr_list[1], sizeof a);
  EXPECT_EQ(winsock::inet_addr("10.77.0.9"), a.s_addr);
  EXPECT_EQ(nullptr, winsock::gethostbyname("unknown.test"));
  EXPECT_EQ(WSAHOST_NOT_FOUND, WSAGetLastError());
  EXPECT_EQ(2, resolver.name_questions.load());

  resolver.AddAddress("10.77.0.1", "gateway.test");
  EventLog window;
  HostBuffer buf;
  ASSERT_NE(nullptr, StartReverse(window.hwnd(), "10.77.0.1", &buf));
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
  ASSERT_EQ(0, WSAGETASYNCERROR(msg.lParam));
  EXPECT_STREQ("gateway.test", reinterpret_cast<HOSTENT*>(buf.bytes)->h_name);
}

// A name with more addresses than the caller's buffer holds is answered
// with the first ones that fit, never an error; the blocking look-up gets
// them all.
TEST(HostResolverSeam, AnAnswerLongerThanTheBufferIsCutToFit) {
  FakeHostResolver resolver;
  constexpr int kAddresses = 300;
  for (int i = 0; i < kAddresses; ++i) {
    resolver.AddName("many.test", "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  }
  EventLog window;
  HostBuffer buf;
  ASSERT_NE(nullptr, winsock::WSAAsyncGetHostByName(window.hwnd(), kLookupDone, "many.test",
                                                    buf.bytes, MAXGETHOSTSTRUCT));
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
  ASSERT_EQ(0, WSAGETASYNCERROR(msg.lParam));
  EXPECT_LE(WSAGETASYNCBUFLEN(msg.lParam), MAXGETHOSTSTRUCT);
  auto* host = reinterpret_cast<HOSTENT*>(buf.bytes);
  int kept = 0;
  for (char** a = host->h_addr_list; *a != nullptr; ++a, ++kept) {
    in_addr address;
    std::memcpy(&address, *a, sizeof address);
    ASSERT_EQ(winsock::inet_addr(("10.78.0." + std::to_string(kept + 1)).c_str()), address.s_addr);
  }
  EXPECT_GT(kept, 50);
  EXPECT_LT(kept, kAddresses);
  HOSTENT* whole = winsock::gethostbyname("many.test");
  ASSERT_NE(nullptr, whole);
  int all = 0;
  while (whole->h_addr_list[all] != nullptr) ++all;
  EXPECT_EQ(kAddresses, all);
}

TEST(HostResolverSeam, ReverseNameThatIsNoHostNameFailsTheLookUp) {
  FakeHostResolver resolver;
  resolver.AddAddress("10.77.0.2", "evil\r\nname%n");
  EventLog window;
  HostBuffer buf;
  ASSERT_NE(nullptr, StartReverse(window.hwnd(), "10.77.0.2", &buf));
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
  EXPECT_EQ(WSAHOST_NOT_FOUND, WSAGETASYNCERROR(msg.lParam));
}

// A name that exists but leads to a name this layer does not pass on
// (odd but legal bytes in a label) fails as an unusable answer, never as a
// name that does not exist: a client told so would believe it.
TEST(HostResolverSeam, AnAnswerNamingAnOddNameIsAFailureNotAnAbsentName) {
  FakeHostResolver names;
  names.AddName("asked.test", "10.77.0.7");
  class Canonical : public trovane::platform::HostResolverWrapper {
   public:
    using HostResolverWrapper::HostResolverWrapper;
    int ResolveName(const std::string& name, std::string& canonical,
                    std::vector<in_addr>& addresses) override {
      const int r = HostResolverWrapper::ResolveName(name, canonical, addresses);
      canonical = official;
      return r;
    }
    std::string official;
  } wrapper(names);
  trovane::platform::SetHostResolverForTesting(&wrapper);
  struct Case {
    std::string official;
    int error;
  };
  const Case cases[] = {
      {"real.example.test", 0},
      {"white space.test", WSANO_RECOVERY},
      {"tab\there.test", WSANO_RECOVERY},
      {"caf\xc3\xa9.test", WSANO_RECOVERY},
      {"\x80.test", WSANO_RECOVERY},
      {"x\xffy.test", WSANO_RECOVERY},
      {"percent%s.test", WSANO_RECOVERY},
  };
  EventLog window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.official);
    wrapper.official = c.official;
    HOSTENT* h = winsock::gethostbyname("asked.test");
    EXPECT_EQ(c.error == 0, h != nullptr);
    if (h == nullptr) {
      EXPECT_EQ(c.error, WSAGetLastError());
    }
    HostBuffer buf;
    ASSERT_NE(nullptr, winsock::WSAAsyncGetHostByName(window.hwnd(), kLookupDone, "asked.test",
                                                      buf.bytes, sizeof buf.bytes));
    MSG msg;
    ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
    EXPECT_EQ(c.error, WSAGETASYNCERROR(msg.lParam));
  }
  trovane::platform::SetHostResolverForTesting(&names);  // `names` uninstalls at its end
}

// A test replaces one of the resolver's calls and keeps the other: the
// wrapper forwards what it does not override.
TEST(HostResolverSeam, AWrapperForwardsWhatItDoesNotReplace) {
  FakeHostResolver names;
  names.AddName("gateway.test", "10.77.0.3");
  names.AddAddress("10.77.0.3", "gateway.test");
  class NoReverse : public trovane::platform::HostResolverWrapper {
   public:
    using HostResolverWrapper::HostResolverWrapper;
    int ResolveAddress(in_addr, std::string&) override { return WSANO_DATA; }
  };
  NoReverse wrapper(names);
  trovane::platform::SetHostResolverForTesting(&wrapper);
  HOSTENT* h = winsock::gethostbyname("gateway.test");
  EXPECT_NE(nullptr, h);
  EventLog window;
  HostBuffer buf;
  ASSERT_NE(nullptr, StartReverse(window.hwnd(), "10.77.0.3", &buf));
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg));
  EXPECT_EQ(WSANO_DATA, WSAGETASYNCERROR(msg.lParam));
  trovane::platform::SetHostResolverForTesting(&names);  // `names` uninstalls at its end
  EXPECT_EQ(1, names.name_questions.load());
  EXPECT_EQ(0, names.address_questions.load());
}

}  // namespace

// Names whose server never answers hold their workers; a name that answers
// at once still gets one of its own and is answered at once.
TEST(HostResolverSeam, AQuickNameIsAnsweredWhileHundredsOfSlowOnesArePending) {
  FakeHostResolver names;
  names.AddName("quick.test", "10.77.0.5");
  class Slow : public trovane::platform::HostResolverWrapper {
   public:
    using HostResolverWrapper::HostResolverWrapper;
    int ResolveName(const std::string& name, std::string& canonical,
                    std::vector<in_addr>& addresses) override {
      if (name.rfind("slow", 0) == 0) {
        std::unique_lock<std::mutex> lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        return WSATRY_AGAIN;
      }
      return HostResolverWrapper::ResolveName(name, canonical, addresses);
    }
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool released = false;
  } slow(names);
  trovane::platform::SetHostResolverForTesting(&slow);
  EventLog window;
  constexpr int kSlow = 300;
  std::vector<HostBuffer> buffers(kSlow + 1);
  for (int i = 0; i < kSlow; ++i) {
    const std::string name = "slow" + std::to_string(i) + ".test";
    ASSERT_NE(nullptr, winsock::WSAAsyncGetHostByName(window.hwnd(), kLookupDone, name.c_str(),
                                                      buffers[i].bytes, MAXGETHOSTSTRUCT));
  }
  {
    std::unique_lock<std::mutex> lock(slow.mu);
    EXPECT_TRUE(slow.cv.wait_for(lock, std::chrono::seconds(10), [&] { return slow.waiting == kSlow; }));
  }
  const auto started = std::chrono::steady_clock::now();
  HANDLE quick = winsock::WSAAsyncGetHostByName(window.hwnd(), kLookupDone, "quick.test",
                                                buffers[kSlow].bytes, MAXGETHOSTSTRUCT);
  ASSERT_NE(nullptr, quick);
  MSG msg;
  ASSERT_TRUE(WaitLookup(window.hwnd(), &msg, 2000));
  EXPECT_EQ(quick, reinterpret_cast<HANDLE>(msg.wParam));
  EXPECT_EQ(0, WSAGETASYNCERROR(msg.lParam));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(slow.mu);
    slow.released = true;
  }
  slow.cv.notify_all();
  int failed = 0;
  while (failed < kSlow && WaitLookup(window.hwnd(), &msg)) ++failed;
  EXPECT_EQ(kSlow, failed);
  trovane::platform::SetHostResolverForTesting(nullptr);
}
