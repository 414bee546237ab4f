#include "proxies/streaming/stream_reader.h"

#include <algorithm>

#include "platform/classlib/text.h"
#include "proxies/streaming/wire_fields.h"

CStreamReader::CStreamReader(X1Socket& socket, std::size_t capacity)
    : socket_(socket), capacity_(capacity) {}

int CStreamReader::Fill() {
  if (held_.size() >= capacity_) return 0;
  char chunk[2048];
  const int room = static_cast<int>(std::min<std::size_t>(sizeof chunk, capacity_ - held_.size()));
  const int n = socket_.Receive(chunk, room, 0);
  if (n > 0) held_.append(chunk, static_cast<std::size_t>(n));
  return n > 0 ? n : 0;
}

bool CStreamReader::Need(std::size_t count) {
  if (count > capacity_) return false;
  if (held_.size() >= count) return true;
  std::string rest(count - held_.size(), '\0');
  const int got = socket_.ReceiveWithin(rest.data(), static_cast<int>(rest.size()), kRestWaitMs);
  if (got > 0) held_.append(rest.data(), static_cast<std::size_t>(got));
  return held_.size() >= count;
}

std::string CStreamReader::Take(std::size_t count) {
  count = std::min(count, held_.size());
  std::string taken = held_.substr(0, count);
  held_.erase(0, count);
  return taken;
}

std::string CStreamReader::TakeAll() {
  std::string taken;
  taken.swap(held_);
  return taken;
}

bool CStreamReader::TakeLengthPrefixed(std::size_t prefix,
                                       const std::function<bool(std::uint32_t)>& length_ok,
                                       std::string& message, std::string& fault) {
  if (!Need(prefix)) {
    fault = "control message incomplete";
    return false;
  }
  const std::uint32_t length = prefix == 2 ? ReadBE16(Data()) : ReadBE32(Data());
  if (!length_ok(length)) {
    fault = cstr::Format("control message length %u", static_cast<unsigned>(length));
    return false;
  }
  if (!Need(prefix + length)) {
    fault = "control message incomplete";
    return false;
  }
  message = Take(prefix + length);
  return true;
}
