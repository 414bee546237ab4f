// Archive images in the console's requests: read whole out of the request
// first, then loaded into a scratch object to see that they are sound, and
// only then into the live object, so that a malformed image never leaves a
// table half replaced.
#pragma once

#include <optional>
#include <vector>

#include "platform/os/win_types.h"

class CObject;
class CRemoteMessage;

namespace remote_images {

// The image at the read position (uint32 length, then the bytes); nullopt
// when the length passes the end of the request.
std::optional<std::vector<BYTE>> ReadImage(CRemoteMessage& message);
// Loads the image into `object` (its Serialize); FALSE when the archive
// refused it or the image has bytes left over.
BOOL Load(const std::vector<BYTE>& image, CObject& object);
// The object's image.
std::vector<BYTE> Store(CObject& object);

}  // namespace remote_images
