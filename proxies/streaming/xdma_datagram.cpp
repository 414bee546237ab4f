#include "proxies/streaming/xdma_datagram.h"

#include <cstdlib>
#include <cstring>

namespace xdma {

std::uint32_t TargetPort(std::uint32_t named_port) {
  std::string text = std::to_string(named_port);
  if (!text.empty() && text.back() == '4') text.pop_back();
  return text.empty() ? 0 : static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

bool IsWellFormed(const char* data, std::size_t length, bool needs_name) {
  if (length < kMinimumLength) return false;
  if (!needs_name || data[0] != kWithFileName) return true;
  if (length <= kFileNameOffset) return false;
  return std::memchr(data + kFileNameOffset, '\0', length - kFileNameOffset) != nullptr;
}

std::string FileName(const char* data, std::size_t length) {
  if (length <= kFileNameOffset) return "";
  const char* start = data + kFileNameOffset;
  const void* nul = std::memchr(start, '\0', length - kFileNameOffset);
  if (nul == nullptr) return "";
  return std::string(start, static_cast<const char*>(nul));
}

}  // namespace xdma
