#include "platform/os/directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/os/errors.h"
#include "test_support/temp_home.h"

namespace {

TEST(CreateDirectory, MakesAFolderOnceAndNamesWhyItCannot) {
  trovane::test_support::TempDir folder("trovane-dir");
  const std::string base = folder.path();
  ASSERT_FALSE(base.empty());

  EXPECT_TRUE(CreateDirectory((base + "/Audit").c_str(), nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/Audit"));

  EXPECT_FALSE(CreateDirectory((base + "/Audit").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  EXPECT_FALSE(CreateDirectory((base + "/missing/Audit").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  EXPECT_FALSE(CreateDirectory("", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
