#include "proxies/www/mime_types.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"

namespace {

class MimeTypes : public testing::Test {
 protected:
  void SetUp() override { DeleteRegTree("MimeTypes"); }
  void TearDown() override { DeleteRegTree("MimeTypes"); }
};

TEST_F(MimeTypes, BuiltInTableByExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"README", "text/plain"},
      {"/", "text/html"},
      {"/pub/photo.JPG", "image/jpeg"},
      {"a.htm", "text/html"},
      {"archive.tar.gz", "application/x-gzip"},
      {"old.Z", "application/x-compress"},
      {"old.z", "application/unknown"},
      {"x.zip", "application/x-zip-compressed"},
      {"x.mpe", "video/mpeg"},
      {"x.unknownext", "application/unknown"},
      {"/dir.d/file", "application/unknown"},
      {"trailingdot.", "application/unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMimeType(c.name), c.type) << c.name;
}

TEST_F(MimeTypes, TheSectionOverridesAndExtends) {
  WriteRegString("MimeTypes", "htm", "text/x-own");
  WriteRegString("MimeTypes", "webp", "image/webp");
  WriteRegString("MimeTypes", "NoExtension", "application/x-none");
  WriteRegString("MimeTypes", "DefaultMimeType", "application/x-default");
  EXPECT_EQ(GetMimeType("a.htm"), "text/x-own");
  EXPECT_EQ(GetMimeType("a.html"), "text/html");
  EXPECT_EQ(GetMimeType("b.webp"), "image/webp");
  EXPECT_EQ(GetMimeType("Makefile"), "application/x-none");
  EXPECT_EQ(GetMimeType("c.qqq"), "application/x-default");
}

}  // namespace
