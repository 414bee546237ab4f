#include "platform/os/file_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/os/file.h"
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

TEST(FileOps, WholeFilesAreReadAndWrittenAsBytes) {
  char tmpl[] = "/tmp/trovane-fileops-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/export.reg";
  const std::string bytes("line\r\n\0binary\xff", 15);

  ASSERT_TRUE(trovane::platform::WriteWholeFile(file, bytes));
  std::string read = "stale";
  ASSERT_TRUE(trovane::platform::ReadWholeFile(file, read));
  EXPECT_EQ(read, bytes);
  ASSERT_TRUE(trovane::platform::WriteWholeFile(file, "short"));  // truncates
  ASSERT_TRUE(trovane::platform::ReadWholeFile(file, read));
  EXPECT_EQ(read, "short");

  errno = 0;
  EXPECT_FALSE(trovane::platform::ReadWholeFile(dir + "/missing", read));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(read.empty());
  errno = 0;
  EXPECT_FALSE(trovane::platform::WriteWholeFile(dir + "/missing/x", "x"));
  EXPECT_EQ(errno, ENOENT);
  std::filesystem::remove_all(dir);
}

TEST(FileOps, RealPathSizeAndTimeOfAFile) {
  char tmpl[] = "/tmp/trovane-fileops-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = trovane::platform::CanonicalPath(tmpl);
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/a.gif") << "12345";
  std::filesystem::create_directory(dir + "/sub");
  std::filesystem::create_symlink(dir + "/a.gif", dir + "/sub/link.gif");

  EXPECT_EQ(trovane::platform::CanonicalPath(dir + "/sub/../sub/link.gif"), dir + "/a.gif");
  EXPECT_EQ(trovane::platform::CanonicalPath(dir + "/missing"), "");
  EXPECT_TRUE(trovane::platform::IsRegularFile(dir + "/sub/link.gif"));
  EXPECT_FALSE(trovane::platform::IsRegularFile(dir + "/sub"));
  EXPECT_FALSE(trovane::platform::IsRegularFile(dir + "/missing"));
  EXPECT_EQ(trovane::platform::FileSizeOf(dir + "/a.gif"), 5u);
  EXPECT_EQ(trovane::platform::FileSizeOf(dir + "/missing"), UINTMAX_MAX);
  const std::time_t now = std::time(nullptr);
  const std::time_t written = trovane::platform::FileWriteTimeOf(dir + "/a.gif");
  EXPECT_LE(written, now + 1);
  EXPECT_GE(written, now - 60);

  trovane::platform::StdioFile file = trovane::platform::OpenFileForReading(dir + "/a.gif");
  ASSERT_TRUE(file);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, file.get()), 5u);
  EXPECT_STREQ(buf, "12345");
  EXPECT_FALSE(trovane::platform::OpenFileForReading(dir + "/missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(FileOps, ADirectoryDoesNotOpenAsAFile) {
  trovane::test_support::TempDir folder("trovane-fileops");
  const std::string dir = folder.path();
  errno = 0;
  EXPECT_EQ(nullptr, trovane::platform::OpenFileForReading(dir));
  EXPECT_EQ(EISDIR, errno);
  CFile file;
  CFileException error(0, 0, "");
  EXPECT_FALSE(file.Open(dir, CFile::modeRead, &error));
  EXPECT_EQ(EISDIR, error.m_lOsError);
  std::ofstream(dir + "/f.txt") << "x";
  EXPECT_NE(nullptr, trovane::platform::OpenFileForReading(dir + "/f.txt"));
  EXPECT_TRUE(file.Open(dir + "/f.txt", CFile::modeRead));
}

TEST(FileOps, ADirectoryListingHoldsItsEntriesWithKindSizeAndFlags) {
  trovane::test_support::TempDir folder("trovane-fileops");
  const std::string dir = folder.path();
  std::ofstream(dir + "/data.bin") << "12345";
  std::ofstream(dir + "/.hidden") << "";
  std::filesystem::create_directory(dir + "/sub");
  std::filesystem::create_directory_symlink(dir + "/sub", dir + "/link");
  std::vector<trovane::platform::DirectoryEntry> entries;
  ASSERT_TRUE(trovane::platform::ListDirectory(dir, entries));
  auto find = [&](const std::string& name) -> const trovane::platform::DirectoryEntry* {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  };
  ASSERT_EQ(6u, entries.size());
  for (const char* name : {".", "..", "sub", "link"}) {
    ASSERT_NE(nullptr, find(name)) << name;
    EXPECT_TRUE(find(name)->is_directory) << name;
    EXPECT_FALSE(find(name)->hidden) << name;
  }
  ASSERT_NE(nullptr, find("data.bin"));
  EXPECT_FALSE(find("data.bin")->is_directory);
  EXPECT_EQ(5u, find("data.bin")->size);
  ASSERT_NE(nullptr, find(".hidden"));
  EXPECT_TRUE(find(".hidden")->hidden);
  EXPECT_FALSE(trovane::platform::ListDirectory(dir + "/missing", entries));
}

}  // namespace
