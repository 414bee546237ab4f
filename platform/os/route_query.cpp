#include "platform/os/route_query.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace trovane::platform {

namespace {

// The interface index of the route's answer; 0 when there is none.
int RoutedInterfaceIndex(DWORD destination, DWORD source) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return 0;
  timeval deadline{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  struct {
    nlmsghdr head;
    rtmsg route;
    char attributes[64];
  } request{};
  request.head.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.head.nlmsg_type = RTM_GETROUTE;
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.head.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  auto add = [&](unsigned short type, DWORD address) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.head.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof(in_addr_t));
    const in_addr_t value = htonl(address);
    std::memcpy(RTA_DATA(attribute), &value, sizeof value);
    request.head.nlmsg_len = NLMSG_ALIGN(request.head.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  };
  add(RTA_DST, destination);
  request.route.rtm_dst_len = 32;
  if (source != 0) {
    add(RTA_SRC, source);
    request.route.rtm_src_len = 32;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int index = 0;
  if (::sendto(fd, &request, request.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) >= 0) {
    alignas(nlmsghdr) char reply[4096];
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    int length = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); got > 0 && NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type != RTM_NEWROUTE) break;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
      int left = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_OIF) std::memcpy(&index, RTA_DATA(a), sizeof index);
      }
      break;
    }
  }
  ::close(fd);
  return index;
}

}  // namespace

bool RouteInterfaceAddresses(DWORD destination, DWORD source, std::vector<DWORD>& out) {
  out.clear();
  const int index = RoutedInterfaceIndex(destination, source);
  if (index <= 0) return false;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    // An address's label ("eth0:1") names its interface before the colon.
    const char* label = a->ifa_name;
    const std::size_t base = std::strcspn(label, ":");
    if (std::strlen(name) != base || std::strncmp(label, name, base) != 0) continue;
    out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace trovane::platform
