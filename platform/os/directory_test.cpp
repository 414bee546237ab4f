#include "platform/os/directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>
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

TEST(EnsureFolder, MakesAMissingFolderKeepsOneAndRefusesAnythingElse) {
  char tmpl[] = "/tmp/trovane-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  std::string error;

  EXPECT_TRUE(trovane::platform::EnsureFolder(base + "/History", error));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/History"));
  EXPECT_TRUE(trovane::platform::EnsureFolder(base + "/History", error));  // already there

  { std::ofstream(base + "/file") << "x"; }
  EXPECT_FALSE(trovane::platform::EnsureFolder(base + "/file", error));
  EXPECT_EQ(error, std::make_error_code(std::errc::file_exists).message());
  EXPECT_TRUE(std::filesystem::is_regular_file(base + "/file"));  // left as it was

  error.clear();
  EXPECT_FALSE(trovane::platform::EnsureFolder(base + "/missing/History", error));
  EXPECT_EQ(error, std::make_error_code(std::errc::no_such_file_or_directory).message());
  std::filesystem::remove_all(base);
}

}  // namespace
