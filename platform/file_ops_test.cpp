#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"

namespace {

TEST(FileOps, DeletingAndAskingAfterFilesByName) {
  char tmpl[] = "/tmp/trovane-fileops-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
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
  std::filesystem::remove_all(dir);
}

}  // namespace
