#include "platform/os/directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/os/errors.h"

namespace {

TEST(CreateDirectory, MakesAFolderOnceAndNamesWhyItCannot) {
  char tmpl[] = "/tmp/trovane-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;

  EXPECT_TRUE(CreateDirectory((base + "/Audit").c_str(), nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/Audit"));

  EXPECT_FALSE(CreateDirectory((base + "/Audit").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  EXPECT_FALSE(CreateDirectory((base + "/missing/Audit").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  EXPECT_FALSE(CreateDirectory("", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  std::filesystem::remove_all(base);
}

}  // namespace
