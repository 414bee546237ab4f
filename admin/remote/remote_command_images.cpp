#include "admin/remote/remote_command_images.h"

#include "foundation/remote_message.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/classlib/runtime_class.h"

namespace remote_images {

std::optional<std::vector<BYTE>> ReadImage(CRemoteMessage& message) {
  if (message.ReceivedLength() - message.ReadPosition() < 4) return std::nullopt;
  const DWORD count = message.ReadLong();
  if (static_cast<std::int64_t>(count) > message.ReceivedLength() - message.ReadPosition()) {
    return std::nullopt;
  }
  std::vector<BYTE> image(count);
  message.ReadBytes(image.data(), static_cast<std::int32_t>(count));
  return image;
}

BOOL Load(const std::vector<BYTE>& image, CObject& object) {
  try {
    CMemFile file(image.data(), image.size());
    CArchive ar(&file, CArchive::load);
    object.Serialize(ar);
    const bool whole = ar.BytesRemaining() == 0;
    ar.Close();
    return whole ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

std::vector<BYTE> Store(CObject& object) {
  CMemFile file(1024);
  CArchive ar(&file, CArchive::store, 128);
  object.Serialize(ar);
  ar.Close();
  return file.GetData();
}

}  // namespace remote_images
