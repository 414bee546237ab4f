// The Linux NAT driver: translation by the kernel's own netfilter.
//
// The interface table the gateway pushes becomes one nftables table of the
// driver's own, "ip trovane_nat", with a postrouting chain that masquerades
// what leaves the private network (the handshake's internal interface and
// its prefix) through each interface of the table whose address is public,
// for the protocols switched on. Each push replaces the whole table in one
// transaction; closing the driver deletes it, and nothing else of the
// host's rule set is ever touched. Forwarding itself (net.ipv4.ip_forward)
// is the system's setting; the driver does not change it.
//
// The kernel's connection-tracking events (netlink, the new and destroy
// groups) become the reports: a new connection from the private network
// that the kernel translates is a new mapping whose id is the connection's
// conntrack id, its end a closed mapping. Removing a mapping deletes its
// connection-tracking entry, so the kernel forgets the translation; closing
// the driver removes every one it reported. The driver reports no kind-3
// record: the kernel has no line to ask for.
//
// FTP carries addresses inside its control connection (PORT, PASV): the
// table also sets the kernel's FTP connection-tracking helper on the
// private network's connections to port 21, so that the kernel rewrites
// them along with the packets. A kernel without that helper refuses it;
// the driver then writes a warning to the event log (source "Trovane NAT
// Driver") and translates without it.
//
// Opening needs CAP_NET_ADMIN (ERROR_ACCESS_DENIED otherwise), and a build
// with libnftables (ERROR_NOT_SUPPORTED otherwise). The events are read on a
// thread of the driver, which its close ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/os/nat_driver.h"

namespace trovane::platform {

// Opens the backend; nullptr with the reason in `*error`.
std::shared_ptr<NatDriver> OpenNftablesNatDriver(DWORD* error);

// One connection-tracking event as the driver reads it (host order).
struct ConntrackEvent {
  bool is_new = false;  // false: destroyed
  DWORD id = 0;
  DWORD protocol = 0;
  DWORD source = 0, destination = 0;  // the original direction
  WORD source_port = 0, destination_port = 0;
  bool source_translated = false;  // the kernel rewrites the source (IPS_SRC_NAT)
};

// Reads one netlink message of the ctnetlink subsystem; false for any other
// message, an IPv6 one or one whose attributes do not hold together.
bool ParseConntrackEvent(const BYTE* message, std::size_t length, ConntrackEvent& out);

// The nftables script of one push: the table made afresh with the chain
// that masquerades `protocols` from `internal_prefix`/`prefix_length` out
// of `external_interfaces` (names), and with `ftp_helper` and TCP among
// them the kernel's FTP helper on the private network's connections to
// port 21. With no protocol or no interface the table is made empty.
std::string NftablesNatScript(DWORD internal_prefix, int prefix_length,
                              const std::vector<std::string>& external_interfaces,
                              const std::vector<DWORD>& protocols, bool ftp_helper = true);

}  // namespace trovane::platform
