// A folder that stands for /proc/net and /sys/class/net, for tests of the
// MIB-II tables: the test writes the kernel's files (dev, tcp, route) and
// each interface's sysfs values, and points MibRoots at the folder.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/os/mib_tables.h"
#include "test_support/temp_home.h"

namespace trovane::test_support {

struct MibFixtureLink {
  std::string name;
  int ifindex;
  int arphrd_type;
  int mtu;
  std::string address;    // "aa:bb:cc:dd:ee:ff"
  std::string flags;      // sysfs form, "0x1003"
  std::string operstate;  // "up", "down", "unknown"
  std::string speed;      // Mb/s, "-1", or "" for no file
};

class MibFixture {
 public:
  MibFixture() : dir_("trovane-mib") {
    ::mkdir((dir_.path() + "/net").c_str(), 0755);
    ::mkdir((dir_.path() + "/sys").c_str(), 0755);
    Write("net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
          "drop fifo colls carrier compressed\n");
    Write("net/tcp",
          "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
          "timeout inode\n");
    Write("net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    Write("net/if_inet4", "");
  }

  trovane::platform::MibRoots Roots() const {
    trovane::platform::MibRoots roots;
    roots.net = dir_.path() + "/net";
    roots.sys_class_net = dir_.path() + "/sys";
    roots.fixture = true;
    return roots;
  }

  // Adds a link: its sysfs folder and its line of counters in dev.
  void AddLink(const MibFixtureLink& link, const std::string& counters =
                                               "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0") {
    const std::string base = "sys/" + link.name;
    ::mkdir((dir_.path() + "/" + base).c_str(), 0755);
    Write(base + "/ifindex", std::to_string(link.ifindex) + "\n");
    Write(base + "/type", std::to_string(link.arphrd_type) + "\n");
    Write(base + "/mtu", std::to_string(link.mtu) + "\n");
    Write(base + "/address", link.address + "\n");
    Write(base + "/flags", link.flags + "\n");
    Write(base + "/operstate", link.operstate + "\n");
    Write(base + "/tx_queue_len", "1000\n");
    if (!link.speed.empty()) Write(base + "/speed", link.speed + "\n");
    Append("net/dev", "  " + link.name + ": " + counters + "\n");
  }

  // Replaces the file whole (written aside, then renamed over it), as the
  // kernel's files change: a reader on another thread never sees it cut
  // short or empty half-way through a rewrite.
  void Write(const std::string& rel, const std::string& text) {
    const std::string path = dir_.path() + "/" + rel;
    std::ofstream(path + ".new", std::ios::trunc) << text;
    std::rename((path + ".new").c_str(), path.c_str());
  }
  void Append(const std::string& rel, const std::string& text) {
    std::ofstream(dir_.path() + "/" + rel, std::ios::app) << text;
  }

 private:
  TempDir dir_;
};

}  // namespace trovane::test_support
