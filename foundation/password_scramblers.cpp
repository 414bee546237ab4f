#include "foundation/password_scramblers.h"

#include <array>
#include <cstring>
#include <random>

#include "foundation/hex_text.h"
#include "foundation/registry_helpers.h"

namespace {

constexpr const char* kSection = "Settings\\PasswordScramblers";

// Built-in keys. Every text-key byte is in 1..31 (see ScrambleString).
constexpr BYTE kDefaultTextKey[32] = {0x13, 0x07, 0x1C, 0x02, 0x19, 0x0B, 0x16, 0x04,
                                      0x1E, 0x0D, 0x11, 0x05, 0x1A, 0x08, 0x15, 0x03,
                                      0x1D, 0x0A, 0x12, 0x06, 0x18, 0x0E, 0x14, 0x01,
                                      0x1B, 0x09, 0x17, 0x0C, 0x1F, 0x0F, 0x10, 0x07};
constexpr BYTE kDefaultBlockKey[16] = {0x5A, 0xC3, 0x91, 0x2E, 0x7B, 0xF4, 0x06, 0xD8,
                                       0x3F, 0xA2, 0x68, 0xE1, 0x14, 0xB7, 0x4D, 0x89};

constexpr std::size_t kBlockSize = 40;
constexpr std::size_t kSeedIndex = 39;

struct Key {
  std::array<BYTE, 64> bytes;
  std::size_t size;
};

Key LoadKey(const char* name, const BYTE* fallback, std::size_t fallback_size, bool text_key) {
  Key key{};
  UINT n = GetRegBinary(kSection, name, key.bytes.data(), static_cast<UINT>(key.bytes.size()));
  bool usable = n >= 8;
  for (UINT i = 0; usable && text_key && i < n; ++i) usable = key.bytes[i] >= 1 && key.bytes[i] <= 31;
  if (usable) {
    key.size = n;
  } else {
    std::memcpy(key.bytes.data(), fallback, fallback_size);
    key.size = fallback_size;
  }
  return key;
}

// The keystream of the block form: an xorshift generator started from the
// seed byte mixed with the block key.
class BlockStream {
 public:
  BlockStream(const Key& key, BYTE seed) : key_(key) {
    state_ = 0x9E3779B9u ^ (seed * 0x01010101u);
    for (std::size_t i = 0; i < key.size; ++i) state_ = (state_ ^ key.bytes[i]) * 16777619u;
    if (state_ == 0) state_ = 1;
  }
  BYTE Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    BYTE out = static_cast<BYTE>((state_ >> 24) ^ key_.bytes[index_ % key_.size]);
    ++index_;
    return out;
  }

 private:
  const Key& key_;
  std::uint32_t state_;
  std::size_t index_ = 0;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void ScrambleString(std::string& text) {
  Key key = LoadKey("TextKey", kDefaultTextKey, sizeof(kDefaultTextKey), true);
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(static_cast<BYTE>(text[i]) ^ key.bytes[i % key.size]);
}

BOOL ScramblePassword(std::string& text) {
  if (text.size() > kMaxBlockPassword) return FALSE;
  Key key = LoadKey("BlockKey", kDefaultBlockKey, sizeof(kDefaultBlockKey), false);
  std::array<BYTE, kBlockSize> block{};
  std::random_device random;
  block[0] = static_cast<BYTE>(text.size());
  std::memcpy(block.data() + 1, text.data(), text.size());
  for (std::size_t i = text.size() + 1; i < kSeedIndex; ++i) block[i] = static_cast<BYTE>(random());
  block[kSeedIndex] = static_cast<BYTE>(random());
  BlockStream stream(key, block[kSeedIndex]);
  for (std::size_t i = 0; i < kSeedIndex; ++i) block[i] ^= stream.Next();
  HexEncodeUpper(block.data(), block.size(), text);
  return TRUE;
}

BOOL UnscramblePassword(std::string& text) {
  if (text.size() != kBlockSize * 2) return FALSE;
  std::array<BYTE, kBlockSize> block{};
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return FALSE;
    block[i] = static_cast<BYTE>(hi * 16 + lo);
  }
  Key key = LoadKey("BlockKey", kDefaultBlockKey, sizeof(kDefaultBlockKey), false);
  BlockStream stream(key, block[kSeedIndex]);
  for (std::size_t i = 0; i < kSeedIndex; ++i) block[i] ^= stream.Next();
  if (block[0] > kMaxBlockPassword) return FALSE;
  text.assign(reinterpret_cast<const char*>(block.data() + 1), block[0]);
  return TRUE;
}
