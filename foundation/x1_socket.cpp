#include "foundation/x1_socket.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/dns_cache.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/os/clock.h"
#include "platform/os/host_lookup.h"
#include "platform/os/reactor.h"
#include "platform/os/threads.h"

namespace {

// A line stops growing here: a peer that never sends LF must not make the
// gateway buffer without end.
constexpr std::size_t kMaxLineLength = 64 * 1024;
constexpr int kReadLinePeek = 255;
constexpr int kSendFileBlock = 64 * 1024;  // the platform's allocation granularity
constexpr int kExactPassSize = 512;

std::atomic<X1HostResolver> g_resolver{nullptr};

// The creation of the window happens once even when two threads make their
// first sockets at the same moment.
std::mutex g_window_creation;

[[noreturn]] void ThrowLastError() { throw X1SocketException(WSAGetLastError()); }

bool IsUnaddressed(const sockaddr_in& from) { return (ntohl(from.sin_addr.s_addr) >> 24) == 0; }

// A dotted address, in host order. "255.255.255.255" is one too, although
// inet_addr answers it with INADDR_NONE.
bool ParseDotted(const char* text, DWORD* address) {
  if (text == nullptr) return false;
  in_addr_t a = winsock::inet_addr(text);
  if (a == INADDR_NONE && std::strcmp(text, "255.255.255.255") != 0) return false;
  *address = ntohl(a);
  return true;
}

DWORD BuiltInResolver(const char* host) {
  HOSTENT* h = winsock::gethostbyname(host);
  if (h == nullptr || h->h_addr_list[0] == nullptr) throw X1SocketException(WSAEINVAL);
  in_addr a;
  std::memcpy(&a, h->h_addr_list[0], sizeof a);
  return ntohl(a.s_addr);
}

sockaddr_in AddressOf(DWORD address, UINT port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// Every "%s" of an administrator's text replaced by `value`. The text is
// never used as a format: a stray "%n" or "%d" in it stays as it is.
std::string ReplacePercentS(const std::string& text, const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += value;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void SetX1HostResolver(X1HostResolver resolver) { g_resolver.store(resolver); }

BYTE X1CipherState::Next() {
  i = static_cast<BYTE>(i + 1);
  j = static_cast<BYTE>(j + s[i]);
  std::swap(s[i], s[j]);
  return s[static_cast<BYTE>(s[i] + s[j])];
}

X1Socket::X1Socket() = default;

X1Socket::~X1Socket() {
  ForgetRelay();
  if (Socket == INVALID_SOCKET) return;
  try {
    Close();
  } catch (const X1SocketException&) {
  }
}

// ---- life cycle ----

void X1Socket::Register() {
  X1SocketWindow& window = X1SocketWindow::Instance();
  if (Callback != nullptr) {
    window.RegisterObjectSocket(Socket, this);
  } else {
    window.RegisterThreadSocket(Socket, OwnerThread);
  }
}

void X1Socket::Create(int type) {
  AsyncOn = FALSE;
  X1SocketWindow& window = X1SocketWindow::Instance();
  bool made_window = false;
  {
    std::lock_guard<std::mutex> lock(g_window_creation);
    if (!window.Created) {
      window.CreateWindow();
      made_window = true;
    }
  }
  if (made_window) ::Sleep(1000);
  SOCKET s = winsock::socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) ThrowLastError();
  Socket = s;
  type_known_for_ = s;
  datagram_ = type == SOCK_DGRAM;
  Register();
}

void X1Socket::Attach(SOCKET s) {
  ForgetRelay();
  AsyncOn = FALSE;
  Socket = s;
  if (s != INVALID_SOCKET) Register();
}

int X1Socket::Close() {
  if (Socket == INVALID_SOCKET) return -1;
  ForgetRelay();
  X1SocketWindow::Instance().Unregister(Socket);
  ULONG blocking = 0;
  winsock::ioctlsocket(Socket, FIONBIO, &blocking);  // fails while events are selected: no matter
  if (winsock::closesocket(Socket) == SOCKET_ERROR) ThrowLastError();
  Socket = INVALID_SOCKET;
  return 0;
}

void X1Socket::CloseFromAnyThread(SOCKET s) {
  if (s == INVALID_SOCKET) return;
  X1SocketWindow::Instance().Unregister(s);
  winsock::closesocket(s);
}

void X1Socket::ShutDown(int how) {
  // The end of the stream comes after what a relay still holds for it.
  if (how != SD_RECEIVE) SendBacklogWaiting();
  if (winsock::shutdown(Socket, how) == SOCKET_ERROR) ThrowLastError();
}

void X1Socket::Bind(X1SocketDoorKey key, UINT port, const char* address) {
  DWORD a = INADDR_ANY;
  if (address != nullptr && !ParseDotted(address, &a)) {
    WSASetLastError(WSAEINVAL);
    ThrowLastError();
  }
  BindAddress(key, port, a);
}

void X1Socket::BindAddress(X1SocketDoorKey, UINT port, DWORD address) {
  ForgetAddresses();
  sockaddr_in a = AddressOf(address, port);
  if (winsock::bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
    ThrowLastError();
  }
}

int X1Socket::Listen(int backlog) {
  ForgetAddresses();
  if (winsock::listen(Socket, backlog) == SOCKET_ERROR) ThrowLastError();
  return 0;
}

SOCKET X1Socket::Accept() {
  SOCKET s = winsock::accept(Socket, nullptr, nullptr);
  if (s == INVALID_SOCKET) ThrowLastError();
  return s;
}

SOCKET X1Socket::AcceptIfQueued() {
  SOCKET s = winsock::accept(Socket, nullptr, nullptr);
  if (s == INVALID_SOCKET && WSAGetLastError() != WSAEWOULDBLOCK) ThrowLastError();
  return s;
}

void X1Socket::SetBroadcast(BOOL on) {
  int value = on ? 1 : 0;
  if (winsock::setsockopt(Socket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value),
                          sizeof value) == SOCKET_ERROR) {
    ThrowLastError();
  }
}

void X1Socket::BindToInterface(const std::string& name) {
  if (winsock::setsockopt(Socket, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                          static_cast<socklen_t>(name.size())) == SOCKET_ERROR) {
    ThrowLastError();
  }
}

void X1Socket::SetReceiveDestination(BOOL on) {
  int value = on ? 1 : 0;
  if (winsock::setsockopt(Socket, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&value),
                          sizeof value) == SOCKET_ERROR) {
    ThrowLastError();
  }
}

BOOL X1Socket::LimitUnsentBytes(int bytes) {
  return winsock::setsockopt(Socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                             reinterpret_cast<const char*>(&bytes), sizeof bytes) == SOCKET_ERROR
             ? FALSE
             : TRUE;
}

void X1Socket::SetCallback(X1SocketCallback callback, DWORD_PTR data) {
  Callback = callback;
  CallbackData = data;
}

void X1Socket::SetAsyncEvents(long mask) {
  long old = EventMask;
  EventMask = mask;
  if (AsyncOn && mask != old) {
    if (winsock::WSAAsyncSelect(Socket, X1SocketWindow::Instance().GetSafeHwnd(),
                                WM_X1SOCKET_NOTIFY, SelectedEvents()) == SOCKET_ERROR) {
      ThrowLastError();
    }
  }
}

void X1Socket::EnableAsync() {
  if (AsyncOn) return;
  if (winsock::WSAAsyncSelect(Socket, X1SocketWindow::Instance().GetSafeHwnd(), WM_X1SOCKET_NOTIFY,
                              SelectedEvents()) == SOCKET_ERROR) {
    ThrowLastError();
  }
  AsyncOn = TRUE;
}

void X1Socket::DisableAsync() {
  if (!AsyncOn) return;
  if (winsock::WSAAsyncSelect(Socket, X1SocketWindow::Instance().GetSafeHwnd(), WM_X1SOCKET_NOTIFY,
                              0) == SOCKET_ERROR) {
    ThrowLastError();
  }
  ULONG blocking = 0;
  if (winsock::ioctlsocket(Socket, FIONBIO, &blocking) == SOCKET_ERROR) ThrowLastError();
  AsyncOn = FALSE;
}

// ---- connecting ----

DWORD X1Socket::ResolveForConnect(const char* host) {
  DWORD address;
  if (ParseDotted(host, &address)) return address;
  if (host == nullptr) throw X1SocketException(WSAEINVAL);
  X1HostResolver resolver = g_resolver.load();
  return resolver != nullptr ? resolver(host) : BuiltInResolver(host);
}

void X1Socket::BindForConnect(X1SocketDoorKey key, DWORD address) {
  int on = 1;
  if (winsock::setsockopt(Socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT,
                          reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
    ThrowLastError();
  }
  BindAddress(key, 0, address);
}

void X1Socket::DoConnect(DWORD address, UINT port) {
  ForgetAddresses();
  sockaddr_in a = AddressOf(address, port);
  if (winsock::ConnectWatchingClient(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a,
                                     WatchWhileConnecting.socket,
                                     WatchWhileConnecting.keep_waiting) == SOCKET_ERROR) {
    ThrowLastError();
  }
}

void X1Socket::Connect(X1SocketDoorKey, const char* host, UINT port) {
  DoConnect(ResolveForConnect(host), port);
  if (SecureEnabled) ClientHandshake();
}

void X1Socket::ConnectAddress(X1SocketDoorKey, DWORD address, UINT port) {
  DoConnect(address, port);
  if (SecureEnabled) ClientHandshake();
}

int X1Socket::ConnectNonBlocking(X1SocketDoorKey, const char* host, UINT port) {
  ForgetAddresses();
  sockaddr_in a = AddressOf(ResolveForConnect(host), port);
  if (winsock::connect(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return WSAEWOULDBLOCK;
  throw X1SocketException(error);
}

// ---- sending ----

BYTE* X1Socket::EnsureWorkBuffer() {
  if (!WorkBuffer) WorkBuffer.reset(new BYTE[kCipherPiece]);
  return WorkBuffer.get();
}

void X1Socket::Encrypt(const BYTE* data, int length) {
  BYTE* out = EnsureWorkBuffer();
  for (int k = 0; k < length; ++k) out[k] = data[k] ^ NextSendKeyByte();
}

void X1Socket::Decrypt(BYTE* buffer, int length) {
  const BYTE* in = EnsureWorkBuffer();
  for (int k = 0; k < length; ++k) buffer[k] = in[k] ^ NextReceiveKeyByte();
}

int X1Socket::Send(const void* data, int length, int flags) {
  if (length < 0) throw X1SocketException(WSAEINVAL);
  if (length == 0) return 0;
  if (!CipherActive) return RawSend(data, length, flags);
  const BYTE* bytes = static_cast<const BYTE*>(data);
  for (int offset = 0; offset < length; offset += kCipherPiece) {
    int piece = std::min(kCipherPiece, length - offset);
    Encrypt(bytes + offset, piece);
    // The keystream has moved on by the whole piece, so the whole piece must
    // go out, or the peer's decipher would run out of step for good.
    int sent = 0;
    while (sent < piece) {
      try {
        sent += RawSend(WorkBuffer.get() + sent, piece - sent, flags);
      } catch (const X1SocketException& e) {
        if (e.ErrorCode != WSAEWOULDBLOCK) throw;
        WSAPOLLFD entry{Socket, POLLOUT, 0};
        if (winsock::WSAPoll(&entry, 1, -1) == SOCKET_ERROR) ThrowLastError();
      }
    }
  }
  return length;
}

int X1Socket::RawSend(const void* data, int length, int flags) {
  if (length < 0) throw X1SocketException(WSAEINVAL);
  if (length == 0) return 0;
  if (flags == 0) flags = DefaultSendFlags;
  // Bytes a relay held for this socket were sent before these.
  SendBacklogWaiting();
  const bool was_on = AsyncOn;
  if (was_on) DisableAsync();
  int n = winsock::send(Socket, static_cast<const char*>(data), length, flags);
  // Notifications come back on whatever the send gave: a failure must not
  // leave the socket blocking and silent, with its owner never told of the
  // close that follows.
  const int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  if (was_on) {
    if (n == SOCKET_ERROR) {
      try {
        EnableAsync();
      } catch (const X1SocketException&) {
      }
    } else {
      EnableAsync();
    }
  }
  if (n == SOCKET_ERROR) throw X1SocketException(error);
  BytesSent.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
  return n;
}

int X1Socket::SendTo(X1SocketDoorKey, const void* data, int length, UINT port, DWORD address) {
  if (length < 0) throw X1SocketException(WSAEINVAL);
  if (length == 0) return 0;
  sockaddr_in to = AddressOf(address, port);
  if (address == INADDR_BROADCAST && broadcast_on_for_ != Socket) {
    SetBroadcast(TRUE);
    broadcast_on_for_ = Socket;
  }
  auto send_one = [&](const void* bytes, int n) {
    int sent = winsock::sendto(Socket, static_cast<const char*>(bytes), n, DefaultSendFlags,
                               reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent == SOCKET_ERROR) ThrowLastError();
    BytesSent.fetch_add(static_cast<DWORD>(sent), std::memory_order_relaxed);
    return sent;
  };
  if (!CipherActive) return send_one(data, length);
  const BYTE* bytes = static_cast<const BYTE*>(data);
  int total = 0;
  for (int offset = 0; offset < length; offset += kCipherPiece) {
    int piece = std::min(kCipherPiece, length - offset);
    Encrypt(bytes + offset, piece);
    total += send_one(WorkBuffer.get(), piece);
  }
  return total;
}

int X1Socket::SendBatch(X1SocketDoorKey key, winsock::OutgoingDatagram* datagrams, int count) {
  if (count <= 0) return 0;
  if (CipherActive) {
    int sent = 0;
    for (int i = 0; i < count; ++i) {
      winsock::OutgoingDatagram& d = datagrams[i];
      try {
        d.sent = SendTo(key, d.buffer, d.length, ntohs(d.to.sin_port), ntohl(d.to.sin_addr.s_addr));
        d.error = 0;
        ++sent;
      } catch (const X1SocketException& e) {
        d.sent = SOCKET_ERROR;
        d.error = e.ErrorCode;
      }
    }
    return sent;
  }
  const int sent = winsock::sendto_batch(Socket, datagrams, count);
  if (sent == SOCKET_ERROR) ThrowLastError();
  DWORD bytes = 0;
  for (int i = 0; i < count; ++i) {
    if (datagrams[i].sent > 0) bytes += static_cast<DWORD>(datagrams[i].sent);
  }
  BytesSent.fetch_add(bytes, std::memory_order_relaxed);
  return sent;
}

int X1Socket::SendToHost(X1SocketDoorKey key, const void* data, int length, UINT port,
                         const char* host) {
  if (length == 0) return 0;
  DWORD address;
  if (ParseDotted(host, &address)) {
    if (address == 0) address = INADDR_BROADCAST;
  } else {
    HOSTENT* h = host != nullptr ? winsock::gethostbyname(host) : nullptr;
    if (h == nullptr || h->h_addr_list[0] == nullptr) {
      std::string text = ReplacePercentS(
          GetSocketErrorsString("HostnameLookupFailed", "Host name lookup for '%s' failed"),
          host != nullptr ? host : "");
      WSASetLastError(WSAEINVAL);
      throw X1SocketException(WSAEINVAL, text);
    }
    in_addr a;
    std::memcpy(&a, h->h_addr_list[0], sizeof a);
    address = ntohl(a.s_addr);
  }
  return SendTo(key, data, length, port, address);
}

int X1Socket::SendFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    text.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(needed));
  }
  va_end(args);
  return Send(text.data(), static_cast<int>(text.size()), 0);
}

int X1Socket::SendFile(std::FILE* file) {
  if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0) {
    throw X1SocketException(0, "The file to send could not be read");
  }
  std::vector<char> block(kSendFileBlock);
  int total = 0;
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), file);
    if (n == 0) {
      if (std::ferror(file)) throw X1SocketException(0, "The file to send could not be read");
      return total;
    }
    total += Send(block.data(), static_cast<int>(n), 0);
    if (n < block.size() && std::ferror(file)) {
      throw X1SocketException(0, "The file to send could not be read");
    }
  }
}

// ---- receiving ----

bool X1Socket::IsDatagram() {
  if (type_known_for_ != Socket) {
    int type = 0;
    socklen_t len = sizeof type;
    datagram_ = winsock::getsockopt(Socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                                    &len) == 0 &&
                type == SOCK_DGRAM;
    type_known_for_ = Socket;
  }
  return datagram_;
}

bool X1Socket::DatagramWaiting() {
  WSAPOLLFD entry{Socket, POLLIN, 0};
  int r = winsock::WSAPoll(&entry, 1, 0);
  if (r == SOCKET_ERROR) ThrowLastError();
  if (entry.revents & POLLNVAL) {
    WSASetLastError(WSAENOTSOCK);
    ThrowLastError();
  }
  // An ICMP report on a connected socket is waiting too: the receive
  // must take it and report it (10054).
  return r > 0 && (entry.revents & (POLLIN | POLLERR)) != 0;
}

ULONG X1Socket::BytesAvailable() {
  ULONG pending = 0;
  if (winsock::ioctlsocket(Socket, FIONREAD, &pending) == SOCKET_ERROR) ThrowLastError();
  return pending;
}

int X1Socket::RawReceive(void* buffer, int size, int flags) {
  if (Socket == INVALID_SOCKET) return 0;
  if (size < 0) throw X1SocketException(WSAEINVAL);
  if (AsyncOn && !IsDatagram() && size > 0) {
    // A selected stream socket never blocks, so the receive alone tells
    // what the count would: an empty socket answers 0. The system hands out
    // what came before a reset ahead of the reset itself, so a connection
    // error means nothing was pending, and is left to the close
    // notification, as the count's 0 left it.
    const int n = winsock::recv(Socket, static_cast<char*>(buffer), size, flags);
    if (n == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAENOTSOCK || error == WSAEINTR) throw X1SocketException(error);
      return 0;
    }
    if ((flags & MSG_PEEK) == 0) BytesReceived.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
    return n;
  }
  ULONG pending = BytesAvailable();
  if (pending == 0) {
    // An empty datagram counts 0 but is still waiting: it must be taken, or
    // it would hide every datagram behind it. (Counted again, in case one
    // arrived between the two looks.)
    if (!IsDatagram() || !DatagramWaiting()) return 0;
    pending = BytesAvailable();
  }
  int want = static_cast<int>(std::min<ULONG>(static_cast<ULONG>(size), pending));
  const bool was_off = !AsyncOn;
  if (was_off) EnableAsync();
  int n = winsock::recv(Socket, static_cast<char*>(buffer), want, flags);
  int error = WSAGetLastError();
  if (was_off) DisableAsync();
  if (n == SOCKET_ERROR) throw X1SocketException(error);
  if ((flags & MSG_PEEK) == 0) BytesReceived.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
  return n;
}

int X1Socket::Receive(void* buffer, int size, int flags) {
  if (!CipherActive) return RawReceive(buffer, size, flags);
  int n = RawReceive(EnsureWorkBuffer(), std::min(size, kCipherPiece), flags);
  Decrypt(static_cast<BYTE*>(buffer), n);
  return n;
}

int X1Socket::ReceiveFrom(void* buffer, int size, UINT& port, std::string& address) {
  DWORD destination = 0;
  UINT interface_index = 0;
  return ReceiveFromWithDestination(buffer, size, port, address, destination, interface_index);
}

int X1Socket::ReceiveFromWithDestination(void* buffer, int size, UINT& port, std::string& address,
                                         DWORD& destination, UINT& interface_index) {
  destination = 0;
  interface_index = 0;
  if (Socket == INVALID_SOCKET) return 0;
  if (size < 0) throw X1SocketException(WSAEINVAL);
  if (BytesAvailable() == 0 && !(IsDatagram() && DatagramWaiting())) return 0;
  char* target = static_cast<char*>(buffer);
  if (CipherActive) {
    target = reinterpret_cast<char*>(EnsureWorkBuffer());
    size = std::min(size, kCipherPiece);
  }
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  in_addr to{};
  unsigned index = 0;
  int n = winsock::recvfrom_destination(Socket, target, size, 0, reinterpret_cast<sockaddr*>(&from),
                                        &fromlen, &to, &index);
  if (n == SOCKET_ERROR) ThrowLastError();
  if ((!AcceptsUnaddressedSenders && IsUnaddressed(from)) ||
      !AdmitsClient(ntohl(from.sin_addr.s_addr))) {
    address.clear();
    port = 0;
    return 0;
  }
  destination = ntohl(to.s_addr);
  interface_index = index;
  port = ntohs(from.sin_port);
  address = winsock::inet_ntoa(from.sin_addr);
  BytesReceived.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
  if (CipherActive) Decrypt(static_cast<BYTE*>(buffer), n);
  return n;
}

int X1Socket::ReceiveBatch(winsock::DatagramSlot* slots, int count) {
  if (Socket == INVALID_SOCKET || count <= 0) return 0;
  if (CipherActive) {
    UINT port = 0;
    std::string address;
    int n = 0;
    try {
      n = ReceiveFrom(slots[0].buffer, slots[0].size, port, address);
    } catch (const X1SocketException& e) {
      if (e.ErrorCode != WSAEMSGSIZE) throw;
      n = -1;
    }
    if (n == 0 && address.empty()) return 0;
    slots[0].length = n;
    slots[0].from = sockaddr_in{};
    slots[0].from.sin_family = AF_INET;
    slots[0].from.sin_port = htons(static_cast<std::uint16_t>(port));
    slots[0].from.sin_addr.s_addr = winsock::inet_addr(address.c_str());
    return 1;
  }
  const int got = winsock::recvfrom_batch(Socket, slots, count);
  if (got == SOCKET_ERROR) ThrowLastError();
  DWORD bytes = 0;
  for (int i = 0; i < got; ++i) {
    if (slots[i].length >= 0 &&
        ((!AcceptsUnaddressedSenders && IsUnaddressed(slots[i].from)) ||
         !AdmitsClient(ntohl(slots[i].from.sin_addr.s_addr)))) {
      slots[i].length = -1;
    }
    if (slots[i].length > 0) bytes += static_cast<DWORD>(slots[i].length);
  }
  BytesReceived.fetch_add(bytes, std::memory_order_relaxed);
  return got;
}

int X1Socket::Peek(void* buffer, int size) { return RawReceive(buffer, size, MSG_PEEK); }

int X1Socket::RelayTo(X1Socket& to, winsock::SplicePipe& pipe, int max, RelayWait wait) {
  if (max <= 0 || Socket == INVALID_SOCKET) return 0;
  const bool hold = wait == RelayWait::kNever && CanHoldRelay(to);
  if (hold && to.HasRelayBacklog()) {
    HoldReadsFor(to);
    return 0;
  }
  if (CipherActive || to.CipherActive) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min(max, kCipherPiece)));
    int n = Receive(buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n > 0) {
      if (hold) {
        to.SendRelayed(*this, buffer.data(), n);
      } else {
        to.Send(buffer.data(), n, 0);
      }
    }
    return n;
  }
  if (!hold) {
    // What an earlier holding relay kept goes first.
    to.SendBacklogWaiting();
    int n = winsock::SpliceStream(Socket, to.Socket, pipe, max);
    if (n == SOCKET_ERROR) ThrowLastError();
    BytesReceived.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
    to.BytesSent.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
    return n;
  }
  int n = winsock::SpliceStreamHolding(Socket, to.Socket, pipe, max, to.relay_backlog_);
  if (n == SOCKET_ERROR) ThrowLastError();
  BytesReceived.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
  const int held = static_cast<int>(to.relay_backlog_.size());
  to.BytesSent.fetch_add(static_cast<DWORD>(n - held), std::memory_order_relaxed);
  if (held > 0) {
    to.Reselect();
    HoldReadsFor(to);
  }
  return n;
}

bool X1Socket::CanHoldRelay(const X1Socket& to) const {
  // Without notifications on both sides nothing would say when to go on.
  return AsyncOn && to.AsyncOn && Socket != INVALID_SOCKET && to.Socket != INVALID_SOCKET;
}

void X1Socket::SendRelayed(X1Socket& from, const void* data, int length) {
  if (length <= 0) return;
  if (!from.CanHoldRelay(*this)) {
    Send(data, length, 0);
    return;
  }
  const bool had_backlog = !relay_backlog_.empty();
  const char* bytes = static_cast<const char*>(data);
  if (CipherActive) {
    // The keystream moves on as the bytes are enciphered, so a held piece
    // is kept enciphered and goes out unchanged.
    for (int offset = 0; offset < length; offset += kCipherPiece) {
      const int piece = std::min(kCipherPiece, length - offset);
      Encrypt(reinterpret_cast<const BYTE*>(bytes + offset), piece);
      relay_backlog_.append(reinterpret_cast<const char*>(WorkBuffer.get()),
                            static_cast<std::size_t>(piece));
    }
  } else {
    relay_backlog_.append(bytes, static_cast<std::size_t>(length));
  }
  SendBacklogPart();
  if (relay_backlog_.empty()) {
    if (had_backlog) ReleaseSource();
    return;
  }
  if (!had_backlog) Reselect();
  from.HoldReadsFor(*this);
}

int X1Socket::SendBacklogPart() {
  int sent = 0;
  while (!relay_backlog_.empty() && Socket != INVALID_SOCKET) {
    const int want = static_cast<int>(std::min<std::size_t>(relay_backlog_.size(), 1 << 30));
    int n = winsock::send(Socket, relay_backlog_.data(), want, DefaultSendFlags);
    if (n == SOCKET_ERROR) {
      // The failed send armed FD_WRITE again: it tells when there is room.
      if (WSAGetLastError() == WSAEWOULDBLOCK) break;
      ThrowLastError();
    }
    BytesSent.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
    relay_backlog_.erase(0, static_cast<std::size_t>(n));
    sent += n;
  }
  return sent;
}

int X1Socket::FlushRelayBacklog() {
  if (relay_backlog_.empty()) return 0;
  const int sent = SendBacklogPart();
  if (relay_backlog_.empty()) {
    Reselect();  // FD_WRITE off again
    ReleaseSource();
  }
  return sent;
}

void X1Socket::SendBacklogWaiting() {
  if (relay_backlog_.empty() || Socket == INVALID_SOCKET) return;
  const bool was_on = AsyncOn;
  if (was_on) DisableAsync();
  // A blocking socket's send takes every byte before it returns.
  int n = winsock::send(Socket, relay_backlog_.data(), static_cast<int>(relay_backlog_.size()),
                        DefaultSendFlags);
  const int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  if (n != SOCKET_ERROR) {
    BytesSent.fetch_add(static_cast<DWORD>(n), std::memory_order_relaxed);
    relay_backlog_.clear();
  }
  if (was_on) {
    try {
      EnableAsync();
    } catch (const X1SocketException&) {
      if (n != SOCKET_ERROR) throw;
    }
  }
  if (n == SOCKET_ERROR) throw X1SocketException(error);
  ReleaseSource();
}

void X1Socket::HoldReadsFor(X1Socket& to) {
  if (held_by_ == &to) return;
  if (held_by_ != nullptr) held_by_->relay_source_ = nullptr;
  held_by_ = &to;
  to.relay_source_ = this;
  Reselect();
}

void X1Socket::ReleaseSource() {
  X1Socket* source = relay_source_;
  if (source == nullptr) return;
  relay_source_ = nullptr;
  source->held_by_ = nullptr;
  source->Reselect();
}

long X1Socket::SelectedEvents() const {
  long events = EventMask;
  if (held_by_ != nullptr) events &= ~(FD_READ | FD_OOB | FD_CLOSE);
  if (!relay_backlog_.empty()) events |= FD_WRITE;
  return events;
}

void X1Socket::Reselect() {
  if (!AsyncOn || Socket == INVALID_SOCKET) return;
  if (winsock::WSAAsyncSelect(Socket, X1SocketWindow::Instance().GetSafeHwnd(), WM_X1SOCKET_NOTIFY,
                              SelectedEvents()) == SOCKET_ERROR) {
    ThrowLastError();
  }
}

void X1Socket::ForgetRelay() {
  relay_backlog_.clear();
  if (relay_source_ != nullptr) {
    try {
      ReleaseSource();
    } catch (const X1SocketException&) {
      // The source is gone too; its own close tells its owner.
    }
  }
  if (held_by_ != nullptr) {
    held_by_->relay_source_ = nullptr;
    held_by_ = nullptr;
  }
}

int X1Socket::ReadLine(std::string& line, DWORD timeout_ms) {
  line.clear();
  const DWORD polls = timeout_ms / 10;
  if (polls == 0) return 0;
  // The limit bounds the whole call: a peer that trickles bytes without an
  // LF cannot hold the thread past it.
  const DWORD deadline = ::GetTickCount() + polls * 10;
  char buf[kReadLinePeek];
  try {
    for (;;) {
      if (line.size() >= kMaxLineLength) break;
      if (BytesAvailable() == 0) {
        DWORD now = ::GetTickCount();
        if (trovane::platform::TickReached(now, deadline)) break;
        WSAPOLLFD entry{Socket, POLLIN, 0};
        int r = winsock::WSAPoll(&entry, 1, static_cast<INT>(deadline - now));
        if (r <= 0) break;  // the time ran out (or the wait failed)
        // Readable with nothing pending: the peer has closed, and nothing
        // more can come before the time runs out.
        if (BytesAvailable() == 0) break;
        continue;
      }
      if (trovane::platform::TickReached(::GetTickCount(), deadline)) break;
      std::size_t room = std::min<std::size_t>(kReadLinePeek, kMaxLineLength - line.size());
      int peeked = Peek(buf, static_cast<int>(room));
      if (peeked <= 0) continue;
      const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(peeked));
      int take = lf != nullptr ? static_cast<int>(static_cast<const char*>(lf) - buf) + 1 : peeked;
      int got = Receive(buf, take, 0);
      line.append(buf, static_cast<std::size_t>(got));
      if (got > 0 && buf[got - 1] == '\n') return got;
    }
  } catch (const X1SocketException&) {
    // A failing socket ends the line like a time-out.
  }
  return static_cast<int>(line.size());
}

int X1Socket::ReceiveWithin(void* buffer, int count, DWORD timeout_ms) {
  if (count <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  int got = 0;
  const DWORD deadline = ::GetTickCount() + timeout_ms;
  while (got < count) {
    if (BytesAvailable() == 0) {
      DWORD now = ::GetTickCount();
      if (trovane::platform::TickReached(now, deadline)) break;
      WSAPOLLFD entry{Socket, POLLIN, 0};
      int r = winsock::WSAPoll(&entry, 1, static_cast<INT>(deadline - now));
      if (r == SOCKET_ERROR) ThrowLastError();
      if (r == 0) break;
      // Readable with nothing pending: the peer has closed.
      if (BytesAvailable() == 0) break;
    }
    int n = Receive(out + got, count - got, 0);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

int X1Socket::ReceiveExact(void* buffer, int count, DWORD /*unused_timeout*/) {
  if (count <= 0) return 0;
  DisableAsync();
  char* out = static_cast<char*>(buffer);
  int remaining = count;
  bool first = true;
  while (remaining > 0) {
    int pass = remaining >= kExactPassSize ? kExactPassSize : remaining;
    int wait_seconds = pass / 100 + (first ? 5 : 0);
    first = false;
    WSAPOLLFD entry{Socket, POLLIN, 0};
    int r = winsock::WSAPoll(&entry, 1, wait_seconds * 1000);
    if (r == SOCKET_ERROR) ThrowLastError();
    if (r == 0) break;
    int n = Receive(out + (count - remaining), pass, 0);
    if (n == 0) break;  // readable but nothing came: the peer has closed
    remaining -= n;
  }
  EnableAsync();
  return count - remaining;
}

// ---- addresses ----

sockaddr_in X1Socket::LocalOf() {
  if (local_known_for_ == Socket && Socket != INVALID_SOCKET) return local_;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (winsock::getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &len) == SOCKET_ERROR) {
    ThrowLastError();
  }
  // An unbound or wildcard address may still be settled by a later connect
  // or send: only a specific address and port are final.
  if (a.sin_port != 0 && a.sin_addr.s_addr != 0) {
    local_ = a;
    local_known_for_ = Socket;
  }
  return a;
}

sockaddr_in X1Socket::PeerOf() {
  if (peer_known_for_ == Socket && Socket != INVALID_SOCKET) return peer_;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (winsock::getpeername(Socket, reinterpret_cast<sockaddr*>(&a), &len) == SOCKET_ERROR) {
    ThrowLastError();
  }
  peer_ = a;
  peer_known_for_ = Socket;
  return a;
}

std::string X1Socket::GetLocalAddressString() { return winsock::inet_ntoa(LocalOf().sin_addr); }
DWORD X1Socket::GetLocalAddress() { return ntohl(LocalOf().sin_addr.s_addr); }
UINT X1Socket::GetLocalPort() { return ntohs(LocalOf().sin_port); }
std::string X1Socket::GetPeerAddressString() { return winsock::inet_ntoa(PeerOf().sin_addr); }
DWORD X1Socket::GetPeerAddress() { return ntohl(PeerOf().sin_addr.s_addr); }
UINT X1Socket::GetPeerPort() { return ntohs(PeerOf().sin_port); }

BOOL X1Socket::GetPeerHostName(DWORD address, std::string& name) {
  if (CDNSCache::LookupByAddress(address, name)) return TRUE;
  CAsyncHostLookup::Start(address, static_cast<DWORD>(Socket));
  return FALSE;
}

void X1Socket::OnAccept() {}
void X1Socket::OnRead() {}
void X1Socket::OnWrite() {}
void X1Socket::OnClose() {}
