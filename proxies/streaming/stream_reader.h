// CStreamReader: the bytes of one TCP socket that a protocol has read but
// not yet handled. A control message is handled only once it is whole:
// the reader takes what the socket holds, and when a message has begun
// but its rest has not arrived it waits for the rest a bounded time, so a
// message split over several segments reads the same as one sent at once,
// and a peer that stops half-way cannot hold the session.
//
// Threads: the owner's (the session thread that owns the socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/x1_socket.h"
#include "platform/os/win_types.h"

class CStreamReader {
 public:
  // How long the rest of a begun message may take to arrive.
  static constexpr DWORD kRestWaitMs = 5000;

  // `capacity` is the most the reader holds (the largest message it must
  // take whole).
  CStreamReader(X1Socket& socket, std::size_t capacity);

  // Takes what the socket holds, as much as fits. Every call receives, so
  // the socket's read notification comes again while data remains. Returns
  // the bytes taken. Throws X1SocketException.
  int Fill();
  // Whether at least `count` bytes are held, after waiting up to
  // kRestWaitMs in all for the missing ones. FALSE when the time ran out or
  // the peer closed first. `count` above the capacity is always FALSE.
  bool Need(std::size_t count);

  std::size_t Size() const { return held_.size(); }
  bool Empty() const { return held_.empty(); }
  const unsigned char* Data() const {
    return reinterpret_cast<const unsigned char*>(held_.data());
  }
  // The first `count` held bytes, removed.
  std::string Take(std::size_t count);
  // Everything held, removed.
  std::string TakeAll();
  // One whole control message that opens with its length: a `prefix`-byte
  // (2 or 4) big-endian count of the bytes after the prefix, which
  // `length_ok` must accept. TRUE with the message, prefix included, in
  // `message`; FALSE with what was wrong in `fault` (the message is
  // incomplete, or its length is refused). Waits as Need does.
  bool TakeLengthPrefixed(std::size_t prefix, const std::function<bool(std::uint32_t)>& length_ok,
                          std::string& message, std::string& fault);

 private:
  X1Socket& socket_;
  std::size_t capacity_;
  std::string held_;
};
