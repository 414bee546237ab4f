#include "proxies/www/mime_types.h"

#include "foundation/registry_helpers.h"
#include "platform/classlib/text.h"

namespace {

const char kSection[] = "MimeTypes";

struct MimeRow {
  const char* extensions[3];
  const char* type;
};

// Tested in this order.
const MimeRow kTable[] = {
    {{"htm", "html"}, "text/html"},
    {{"txt", "text"}, "text/plain"},
    {{"ief"}, "image/ief"},
    {{"jpg", "jpeg"}, "image/jpeg"},
    {{"gif"}, "image/gif"},
    {{"tif", "tiff"}, "image/tiff"},
    {{"png"}, "image/x-png"},
    {{"pcd"}, "image/x-photo-cd"},
    {{"bmp", "rle"}, "image/x-MS-bmp"},
    {{"rgb"}, "image/x-rgb"},
    {{"xbm"}, "image/x-xbitmap"},
    {{"exe", "bin"}, "application/octet-stream"},
    {{"gz"}, "application/x-gzip"},
    {{"Z"}, "application/x-compress"},
    {{"zip"}, "application/x-zip-compressed"},
    {{"ps", "eps", "ai"}, "application/postscript"},
    {{"hqx"}, "application/mac-binhex40"},
    {{"au", "snd"}, "audio/basic"},
    {{"aif", "aiff"}, "audio/x-aiff"},
    {{"mp2", "mpa", "abs"}, "audio/x-mpeg"},
    {{"ra", "ram"}, "audio/x-pn-realaudio"},
    {{"wav"}, "audio/x-wav"},
    {{"mpg", "mpeg", "mpe"}, "video/mpeg"},
    {{"qt", "mov"}, "video/quicktime"},
    {{"mpv2", "mp2v"}, "video/x-mpeg2"},
    {{"avi"}, "video/x-msvideo"},
    {{"vdo"}, "video/vdo"},
};

bool Matches(const std::string& extension, const char* known) {
  // "Z" (compress) and "z" are different programs' files: only that one is
  // compared exactly.
  if (std::string(known) == "Z") return extension == "Z";
  return cstr::EqualsNoCase(extension, known);
}

}  // namespace

std::string GetMimeType(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    if (name == "/") return "text/html";
    return GetRegString(kSection, "NoExtension", "text/plain");
  }
  const std::string extension = name.substr(dot + 1);
  if (!extension.empty()) {
    std::string configured = GetRegString(kSection, extension.c_str(), "");
    if (!configured.empty()) return configured;
    for (const MimeRow& row : kTable) {
      for (const char* known : row.extensions) {
        if (known != nullptr && Matches(extension, known)) return row.type;
      }
    }
  }
  return GetRegString(kSection, "DefaultMimeType", "application/unknown");
}
