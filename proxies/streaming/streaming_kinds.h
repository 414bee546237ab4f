// The service and session kind codes of the streaming family.
#pragma once

namespace streaming_kind {
inline constexpr int kRealAudioService = 10;
inline constexpr int kVDOLiveService = 11;
inline constexpr int kXDMAService = 13;
inline constexpr int kRealAudioSession = 11;
inline constexpr int kVDOLiveSession = 12;
inline constexpr int kXDMASession = 15;
}  // namespace streaming_kind

// What a name look-up gives when the name does not resolve (yet).
inline constexpr unsigned long kUnresolvedAddress = 0xFFFFFFFFul;
