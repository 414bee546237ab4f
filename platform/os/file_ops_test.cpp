#include "platform/os/file_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/os/errors.h"
#include "test_support/temp_home.h"

namespace {

TEST(FileOps, DeletingAndAskingAfterFilesByName) {
  trovane::test_support::TempDir folder("trovane-fileops");
  const std::string dir = folder.path();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/a.tkc";
  std::ofstream(file) << "x";

  EXPECT_TRUE(FileExists(file.c_str()));
  EXPECT_FALSE(FileExists(dir.c_str()));  // a directory is not a file
  EXPECT_FALSE(FileExists(nullptr));
  EXPECT_TRUE(DeleteFile(file.c_str()));
  EXPECT_FALSE(FileExists(file.c_str()));
  EXPECT_FALSE(DeleteFile(file.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFile(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FileOps, ListingADirectoryGivesItsRegularFilesOnly) {
  trovane::test_support::TempDir folder("trovane-fileops");
  const std::string dir = folder.path();
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/b.tkc") << "x";
  std::ofstream(dir + "/a.txt") << "x";
  std::filesystem::create_directory(dir + "/sub.tkc");
  std::ofstream(dir + "/sub.tkc/inner.tkc") << "x";
  std::filesystem::create_symlink(dir + "/a.txt", dir + "/link.tkc");

  std::vector<std::string> names{"stale"};
  ASSERT_TRUE(ListFiles(dir.c_str(), names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.tkc"}));

  EXPECT_FALSE(ListFiles((dir + "/missing").c_str(), names));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(ListFiles(nullptr, names));
}

}  // namespace
