// CProtocolMessage: a stream cut into arbitrary pieces, and single
// datagrams, read with the readers of the discovery, dialer-monitor and
// redirector protocols in an order the input picks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/protocol_message.h"

namespace {

void ReadMessage(CProtocolMessage& m, FuzzedDataProvider& in) {
  m.PrepareReply();
  const int steps = in.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < steps; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        m.PutU32(m.GetU32());
        break;
      case 1:
        m.PutU16(m.GetU16());
        break;
      case 2:
        m.PutU8(m.GetU8());
        break;
      case 3: {
        BYTE out[CProtocolMessage::kMaxSize];
        const int count = in.ConsumeIntegralInRange<int>(-2, CProtocolMessage::kMaxSize);
        m.GetBytes(out, count);
        if (count > 0) m.PutBytes(out, count);
        break;
      }
      case 4: {
        char out[CProtocolMessage::kMaxSize + 1];
        WORD room = in.ConsumeIntegralInRange<WORD>(0, CProtocolMessage::kMaxSize);
        const int needed = m.NextStringSize();
        if (m.GetString(out, &room) == 0 && needed > 0) m.PutString(out);
        break;
      }
      default: {
        CProtocolMessage copy;
        copy.CopyFrom(m);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool datagrams = in.ConsumeBool();
  const std::vector<std::uint8_t> stream =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, size));
  CProtocolMessage message;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t piece =
        std::min<std::size_t>(stream.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 1024));
    if (datagrams) {
      if (message.AppendDatagram(stream.data() + at, static_cast<int>(piece))) {
        ReadMessage(message, in);
        message.Reset();
      }
      at += piece;
      continue;
    }
    std::size_t fed = 0;
    while (fed < piece) {
      if (!message.Append(stream.data() + at + fed, static_cast<int>(piece - fed))) {
        if (message.IsBroken()) return 0;
        break;
      }
      fed += static_cast<std::size_t>(message.LastConsumed());
      ReadMessage(message, in);
      message.Reset();
    }
    at += piece;
  }
  return 0;
}
