#include "platform/os/nat_driver_nftables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/os/byte_order.h"
#include "platform/os/errors.h"
#include "platform/os/event_log.h"

#ifdef TROVANE_HAVE_NFTABLES
#include <nftables/libnftables.h>
#endif

namespace trovane::platform {

namespace {

constexpr char kTable[] = "ip trovane_nat";

std::string Dotted(DWORD a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// The attributes of one nesting level, by type (the last of a type wins).
struct Attribute {
  const BYTE* data = nullptr;
  std::size_t length = 0;
  const BYTE* whole = nullptr;  // with its head
  std::size_t whole_length = 0;
};

bool ReadAttributes(const BYTE* p, std::size_t length, std::map<int, Attribute>& out) {
  while (length >= sizeof(nlattr)) {
    nlattr head;
    std::memcpy(&head, p, sizeof head);
    if (head.nla_len < sizeof(nlattr) || head.nla_len > length) return false;
    Attribute a;
    a.data = p + NLA_HDRLEN;
    a.length = head.nla_len - NLA_HDRLEN;
    a.whole = p;
    a.whole_length = head.nla_len;
    out[head.nla_type & NLA_TYPE_MASK] = a;
    const std::size_t step = NLA_ALIGN(head.nla_len);
    if (step >= length) break;
    p += step;
    length -= step;
  }
  return true;
}

bool Be32Of(const std::map<int, Attribute>& attrs, int type, DWORD& value) {
  auto it = attrs.find(type);
  if (it == attrs.end() || it->second.length < 4) return false;
  value = trovane::byte_order::Be32(it->second.data);
  return true;
}

bool Be16Of(const std::map<int, Attribute>& attrs, int type, WORD& value) {
  auto it = attrs.find(type);
  if (it == attrs.end() || it->second.length < 2) return false;
  value = trovane::byte_order::Be16(it->second.data);
  return true;
}

// The netmask of the interface address `address`, as a prefix length; 32
// when no interface has it.
int PrefixOf(DWORD address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 32;
  int prefix = 32;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr) {
      continue;
    }
    if (ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) != address) continue;
    const DWORD mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    prefix = __builtin_popcount(mask);
    break;
  }
  ::freeifaddrs(list);
  return prefix;
}

std::string InterfaceOf(DWORD address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string name;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) == address) {
      name = i->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  return name;
}

#ifdef TROVANE_HAVE_NFTABLES

class NftablesNatDriver : public NatDriver {
 public:
  ~NftablesNatDriver() override { Stop(); }

  // Opens the event socket and makes the driver's table empty; false with
  // the reason.
  bool Open(DWORD* error) {
    events_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    requests_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (events_ < 0 || requests_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      *error = SetLastErrorFromErrno();
      return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_DESTROY;
    if (::bind(events_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      *error = errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : SetLastErrorFromErrno();
      return false;
    }
    int size = 1 << 20;
    ::setsockopt(events_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    nft_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (nft_ == nullptr) {
      *error = ERROR_NOT_SUPPORTED;
      return false;
    }
    nft_ctx_buffer_output(nft_);
    nft_ctx_buffer_error(nft_);
    if (!Run(NftablesNatScript(0, 32, {}, {}))) {
      *error = ERROR_ACCESS_DENIED;
      return false;
    }
    table_made_ = true;
    reader_ = std::thread([this] { ReadEvents(); });
    return true;
  }

  DWORD OnHandshake(const NatHandshake& handshake, WORD& major, WORD& minor) override {
    std::lock_guard<std::mutex> lock(mu_);
    internal_ = handshake.internal_address;
    prefix_ = PrefixOf(internal_);
    major = kNatDriverMajor;
    minor = kNatDriverMinor;
    return 0;
  }

  DWORD OnEnableProtocol(bool on, DWORD protocol) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (protocol != IPPROTO_ICMP && protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) {
      return ERROR_NOT_SUPPORTED;
    }
    if (on) protocols_.insert(protocol);
    else protocols_.erase(protocol);
    return ApplyLocked() ? 0 : ERROR_GEN_FAILURE;
  }

  DWORD OnInterfaceTable(const std::vector<NatRouteEntry>& entries) override {
    std::lock_guard<std::mutex> lock(mu_);
    external_.clear();
    for (const NatRouteEntry& e : entries) {
      // The controller marks the way out (kind 2) by the engine's rule for
      // the Internet's side, whatever the interface's address.
      if (e.interface_kind != 2 || e.interface_address == 0) continue;
      const std::string name = InterfaceOf(e.interface_address);
      if (!name.empty()) external_.insert(name);
    }
    return ApplyLocked() ? 0 : ERROR_GEN_FAILURE;
  }

  DWORD OnDriverOption(DWORD, DWORD) override { return 0; }

  DWORD OnRemoveMapping(DWORD id) override {
    std::vector<BYTE> tuple;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = tuples_.find(id);
      if (it == tuples_.end()) return ERROR_FILE_NOT_FOUND;
      tuple = it->second;
      tuples_.erase(it);
    }
    return DeleteConntrack(id, tuple) ? 0 : ERROR_FILE_NOT_FOUND;
  }

  void OnClose() override { Stop(); }

 private:
  bool Run(const std::string& script) {
    return nft_run_cmd_from_buffer(nft_, script.c_str()) == 0;
  }

  bool ApplyLocked() {
    if (internal_ == 0) return true;
    const DWORD mask = prefix_ == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_);
    const std::vector<std::string> names(external_.begin(), external_.end());
    const std::vector<DWORD> protocols(protocols_.begin(), protocols_.end());
    if (ftp_helper_ && protocols_.count(IPPROTO_TCP) != 0) {
      if (Run(NftablesNatScript(internal_ & mask, prefix_, names, protocols, true))) return true;
      // A kernel without the FTP helper (nf_conntrack_ftp) refuses the
      // whole transaction: translate without it rather than not at all.
      const char* why = nft_ctx_get_error_buffer(nft_);
      ftp_helper_ = false;
      const std::string text =
          "The kernel's FTP connection-tracking helper (nf_conntrack_ftp) could not be used - "
          "active-mode FTP through NAT will fail, as its PORT commands are not translated: " +
          std::string(why != nullptr ? why : "");
      const char* strings[] = {text.c_str()};
      HANDLE source = RegisterEventSource(nullptr, "Trovane NAT Driver");
      if (source != nullptr) {
        ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(source);
      }
    }
    return Run(NftablesNatScript(internal_ & mask, prefix_, names, protocols, false));
  }

  bool InternalLocked(DWORD address) const {
    if (internal_ == 0) return false;
    const DWORD mask = prefix_ == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_);
    return (address & mask) == (internal_ & mask);
  }

  void ReadEvents() {
    std::vector<BYTE> buffer(1 << 16);
    for (;;) {
      pollfd fds[2] = {{events_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::recv(events_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == ENOBUFS) continue;  // an overrun loses events, not the socket
        return;
      }
      std::size_t left = static_cast<std::size_t>(n);
      const BYTE* p = buffer.data();
      while (left >= sizeof(nlmsghdr)) {
        nlmsghdr head;
        std::memcpy(&head, p, sizeof head);
        if (head.nlmsg_len < sizeof head || head.nlmsg_len > left) break;
        ConntrackEvent event;
        if (ParseConntrackEvent(p, head.nlmsg_len, event)) Handle(event, p, head.nlmsg_len);
        const std::size_t step = NLMSG_ALIGN(head.nlmsg_len);
        if (step >= left) break;
        p += step;
        left -= step;
      }
    }
  }

  void Handle(const ConntrackEvent& event, const BYTE* message, std::size_t length) {
    std::vector<BYTE> record;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (event.is_new) {
        if (!event.source_translated || !InternalLocked(event.source)) return;
        tuples_[event.id] = OriginalTuple(message, length);
        record = NatNewMappingRecord(event.id, event.protocol, event.source, event.source_port,
                                     event.destination, event.destination_port);
      } else {
        if (tuples_.erase(event.id) == 0) return;
        record = NatMappingClosedRecord(event.id);
      }
    }
    SendReport(record);
  }

  // The CTA_TUPLE_ORIG attribute of an event, head and all, to name the
  // connection again in a delete request.
  static std::vector<BYTE> OriginalTuple(const BYTE* message, std::size_t length) {
    const std::size_t skip = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    std::map<int, Attribute> attrs;
    if (length < skip || !ReadAttributes(message + skip, length - skip, attrs)) return {};
    auto it = attrs.find(CTA_TUPLE_ORIG);
    if (it == attrs.end()) return {};
    return std::vector<BYTE>(it->second.whole, it->second.whole + it->second.whole_length);
  }

  bool DeleteConntrack(DWORD id, const std::vector<BYTE>& tuple) {
    if (tuple.empty()) return false;
    std::vector<BYTE> message(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
    message.insert(message.end(), tuple.begin(), tuple.end());
    message.resize(NLMSG_ALIGN(message.size()));
    nlattr id_head{static_cast<__u16>(NLA_HDRLEN + 4), CTA_ID};
    const DWORD id_be = htonl(id);
    const BYTE* h = reinterpret_cast<const BYTE*>(&id_head);
    message.insert(message.end(), h, h + sizeof id_head);
    const BYTE* v = reinterpret_cast<const BYTE*>(&id_be);
    message.insert(message.end(), v, v + 4);
    nlmsghdr head{};
    head.nlmsg_len = static_cast<__u32>(message.size());
    head.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
    head.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    head.nlmsg_seq = ++sequence_;
    std::memcpy(message.data(), &head, sizeof head);
    nfgenmsg family{};
    family.nfgen_family = AF_INET;
    family.version = NFNETLINK_V0;
    std::memcpy(message.data() + NLMSG_HDRLEN, &family, sizeof family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(requests_, message.data(), message.size(), 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return false;
    }
    BYTE answer[4096];
    pollfd fd{requests_, POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) return false;
    const ssize_t n = ::recv(requests_, answer, sizeof answer, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr))) return false;
    nlmsgerr error;
    std::memcpy(&error, answer + NLMSG_HDRLEN, sizeof error);
    return error.error == 0;
  }

  void Stop() {
    std::thread reader;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      reader = std::move(reader_);
    }
    if (wake_[1] >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &byte, 1);
    }
    if (reader.joinable()) reader.join();
    // Translation ends with the driver: the connections it translated lose
    // their translation too, not only the new ones.
    std::map<DWORD, std::vector<BYTE>> tuples;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tuples.swap(tuples_);
    }
    for (const auto& [id, tuple] : tuples) DeleteConntrack(id, tuple);
    if (nft_ != nullptr) {
      if (table_made_) Run(std::string("delete table ") + kTable + "\n");
      nft_ctx_free(nft_);
      nft_ = nullptr;
    }
    for (int* fd : {&events_, &requests_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  std::mutex mu_;
  bool stopped_ = false;
  int events_ = -1;
  int requests_ = -1;
  int wake_[2] = {-1, -1};
  nft_ctx* nft_ = nullptr;
  bool table_made_ = false;
  std::thread reader_;
  DWORD sequence_ = 0;
  // guarded by mu_
  DWORD internal_ = 0;
  int prefix_ = 32;
  std::set<DWORD> protocols_;
  // Cleared for good once the kernel refused the FTP helper.
  bool ftp_helper_ = true;
  std::set<std::string> external_;
  std::map<DWORD, std::vector<BYTE>> tuples_;
};

#endif  // TROVANE_HAVE_NFTABLES

}  // namespace

bool ParseConntrackEvent(const BYTE* message, std::size_t length, ConntrackEvent& out) {
  if (length < NLMSG_HDRLEN + sizeof(nfgenmsg)) return false;
  nlmsghdr head;
  std::memcpy(&head, message, sizeof head);
  if (head.nlmsg_len > length || (head.nlmsg_type >> 8) != NFNL_SUBSYS_CTNETLINK) return false;
  const int type = head.nlmsg_type & 0xFF;
  if (type != IPCTNL_MSG_CT_NEW && type != IPCTNL_MSG_CT_DELETE) return false;
  nfgenmsg family;
  std::memcpy(&family, message + NLMSG_HDRLEN, sizeof family);
  if (family.nfgen_family != AF_INET) return false;
  const std::size_t skip = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  std::map<int, Attribute> top, tuple, ip, proto;
  if (head.nlmsg_len < skip || !ReadAttributes(message + skip, head.nlmsg_len - skip, top)) {
    return false;
  }
  auto orig = top.find(CTA_TUPLE_ORIG);
  if (orig == top.end() || !ReadAttributes(orig->second.data, orig->second.length, tuple)) {
    return false;
  }
  auto ip_attr = tuple.find(CTA_TUPLE_IP);
  auto proto_attr = tuple.find(CTA_TUPLE_PROTO);
  if (ip_attr == tuple.end() || proto_attr == tuple.end() ||
      !ReadAttributes(ip_attr->second.data, ip_attr->second.length, ip) ||
      !ReadAttributes(proto_attr->second.data, proto_attr->second.length, proto)) {
    return false;
  }
  ConntrackEvent e;
  e.is_new = type == IPCTNL_MSG_CT_NEW;
  if (!Be32Of(top, CTA_ID, e.id) || !Be32Of(ip, CTA_IP_V4_SRC, e.source) ||
      !Be32Of(ip, CTA_IP_V4_DST, e.destination)) {
    return false;
  }
  auto number = proto.find(CTA_PROTO_NUM);
  if (number == proto.end() || number->second.length < 1) return false;
  e.protocol = number->second.data[0];
  Be16Of(proto, CTA_PROTO_SRC_PORT, e.source_port);
  Be16Of(proto, CTA_PROTO_DST_PORT, e.destination_port);
  DWORD status = 0;
  if (Be32Of(top, CTA_STATUS, status)) e.source_translated = (status & IPS_SRC_NAT) != 0;
  out = e;
  return true;
}

std::string NftablesNatScript(DWORD internal_prefix, int prefix_length,
                              const std::vector<std::string>& external_interfaces,
                              const std::vector<DWORD>& protocols, bool ftp_helper) {
  // Made, deleted and made again in one transaction: whatever an earlier
  // run left in the table goes, and no packet sees a half-written chain.
  std::string script = std::string("table ") + kTable + " {}\ndelete table " + kTable +
                       "\ntable " + kTable + " {\n";
  if (!external_interfaces.empty() && !protocols.empty()) {
    std::string names, numbers;
    for (const std::string& name : external_interfaces) {
      names += (names.empty() ? "\"" : ", \"") + name + "\"";
    }
    for (DWORD p : protocols) numbers += (numbers.empty() ? "" : ", ") + std::to_string(p);
    const std::string from =
        "ip saddr " + Dotted(internal_prefix) + "/" + std::to_string(prefix_length);
    const bool tcp = std::find(protocols.begin(), protocols.end(), DWORD{IPPROTO_TCP}) !=
                     protocols.end();
    if (ftp_helper && tcp) {
      // The helper follows the control connection, so that the kernel
      // rewrites the client's PORT command (and PASV answers) for the
      // translated address and expects the data connection it announces.
      script += "  ct helper ftp-standard {\n"
                "    type \"ftp\" protocol tcp;\n"
                "  }\n"
                "  chain prerouting {\n"
                "    type filter hook prerouting priority filter; policy accept;\n"
                "    " + from + " tcp dport 21 ct helper set \"ftp-standard\"\n"
                "  }\n";
    }
    script += "  chain postrouting {\n"
              "    type nat hook postrouting priority srcnat; policy accept;\n"
              "    " + from + " oifname { " + names + " } meta l4proto { " + numbers +
              " } masquerade\n"
              "  }\n";
  }
  script += "}\n";
  return script;
}

std::shared_ptr<NatDriver> OpenNftablesNatDriver(DWORD* error) {
#ifdef TROVANE_HAVE_NFTABLES
  auto driver = std::make_shared<NftablesNatDriver>();
  if (!driver->Open(error)) return nullptr;
  return driver;
#else
  *error = ERROR_NOT_SUPPORTED;
  return nullptr;
#endif
}

}  // namespace trovane::platform
