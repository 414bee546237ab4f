// CRemoteMessage: a remote-control stream cut into arbitrary pieces is
// reassembled message by message, and each whole message is read with the
// readers the command handlers use, in an order the input picks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/remote_message.h"
#include "foundation/tk_data_object.h"
#include "platform/os/exception.h"
#include "platform/os/win_types.h"

namespace {

void ReadMessage(CRemoteMessage& m, FuzzedDataProvider& in) {
  m.PrepareReply();
  const int steps = in.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < steps; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: {
        const std::string text = m.ReadString(in.ConsumeBool());
        m.WriteString(text.c_str());
        break;
      }
      case 1:
        m.WriteLong(m.ReadLong(in.ConsumeBool()));
        break;
      case 2: {
        std::vector<BYTE> out(64);
        const int count = in.ConsumeIntegralInRange<int>(-2, 64);
        m.ReadBytes(out.data(), count, in.ConsumeBool());
        if (count > 0) m.WriteBytes(out.data(), count);
        break;
      }
      case 3:
        m.WriteShort(static_cast<WORD>(m.NextStringLength()));
        break;
      case 4: {
        // Images name the class they expect; a typed value is the one this
        // layer knows.
        std::unique_ptr<CObject> object(m.ReadObject(RUNTIME_CLASS(CTKDataObject)));
        if (object) m.WriteObject(object.get());
        break;
      }
      case 5: {
        CTKDataObject value;
        try {
          m.ReadSerialized(value);
          m.WriteSerialized(value);
        } catch (const CException&) {
        }
        break;
      }
      case 6:
        m.ResetReadPosition();
        break;
      default:
        m.CopyRequestToReply();
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CRemoteMessage message;
  // The stream is the front of the input; the back steers the pieces and
  // the readers.
  const std::vector<std::uint8_t> stream =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, size));
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t piece =
        std::min<std::size_t>(stream.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 4096));
    std::size_t fed = 0;
    while (fed < piece) {
      if (!message.AddReceivedData(stream.data() + at + fed,
                                   static_cast<std::int32_t>(piece - fed))) {
        if (message.IsBroken()) return 0;
        fed = piece;
        break;
      }
      fed += static_cast<std::size_t>(message.LastConsumed());
      ReadMessage(message, in);
      CRemoteMessage copy;
      copy.CopyFrom(message);
      message.Reset();
    }
    at += piece;
  }
  return 0;
}
