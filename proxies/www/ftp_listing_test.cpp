#include "proxies/www/ftp_listing.h"

#include <gtest/gtest.h>

namespace {

TEST(FtpListing, LinesGiveTheirNameRestAndKind) {
  const struct {
    const char* line;
    const char* name;
    const char* rest;
    BOOL directory;
  } cases[] = {
      {"-rw-r--r--    1 0        0            1234 Jan 01 12:00 readme.txt", "readme.txt",
       "-rw-r--r--    1 0        0            1234 Jan 01 12:00", FALSE},
      {"drwxr-xr-x    2 ftp      ftp          4096 Dec 18  2026 pub", "pub",
       "drwxr-xr-x    2 ftp      ftp          4096 Dec 18  2026", TRUE},
      // Names with spaces stay whole.
      {"-rw-r--r--   1 user group 5 Mar  3 09:15 my holiday photo.jpg", "my holiday photo.jpg",
       "-rw-r--r--   1 user group 5 Mar  3 09:15", FALSE},
      // A link shows its own name, as a folder.
      {"lrwxrwxrwx    1 0 0 7 Jan 01 12:00 latest -> release", "latest",
       "lrwxrwxrwx    1 0 0 7 Jan 01 12:00", TRUE},
      // DOS listings, "<DIR>" in any case.
      {"12-18-26  10:00AM       <DIR>          Program Files", "Program Files",
       "12-18-26  10:00AM       \"DIR\"", TRUE},
      {"12-18-26  10:00AM       <dir>          old", "old", "12-18-26  10:00AM       \"dir\"", TRUE},
      {"12-18-26  10:00AM                 2048 notes.txt", "notes.txt",
       "12-18-26  10:00AM                 2048", FALSE},
      // A file whose name holds "total" is a file like any other.
      {"-rw-r--r-- 1 u g 9 Jan 01 12:00 Totals.txt", "Totals.txt", "-rw-r--r-- 1 u g 9 Jan 01 12:00",
       FALSE},
      // Neither shape: the text after the last space.
      {"some odd line", "line", "some odd", FALSE},
      // Markup in a name is the listing's text, escaped by the page.
      {"-rw-r--r-- 1 u g 9 Jan 01 12:00 <b>x</b>", "<b>x</b>", "-rw-r--r-- 1 u g 9 Jan 01 12:00",
       FALSE},
  };
  for (const auto& c : cases) {
    FtpListingEntry entry;
    ASSERT_TRUE(ParseFtpListingLine(c.line, entry)) << c.line;
    EXPECT_EQ(c.name, entry.Name) << c.line;
    EXPECT_EQ(c.rest, entry.Rest) << c.line;
    EXPECT_EQ(c.directory, entry.IsDirectory) << c.line;
  }
}

TEST(FtpListing, LinesNamingNoEntryAreSkipped) {
  for (const char* line : {"", "   ", "\r", "total 12", "TOTAL 0", "nospace"}) {
    FtpListingEntry entry;
    EXPECT_FALSE(ParseFtpListingLine(line, entry)) << '"' << line << '"';
  }
}

TEST(FtpListing, PassiveRepliesGiveAddressAndPort) {
  DWORD address = 0;
  UINT port = 0;
  ASSERT_TRUE(ParsePassiveReply("227 Entering Passive Mode (127,0,0,1,195,80).\r\n", address, port));
  EXPECT_EQ(0x7F000001u, address);
  EXPECT_EQ(195u * 256 + 80, port);
  for (const char* bad : {"227 Entering Passive Mode (127,0,0,1,195).", "227 no numbers",
                          "227 (300,0,0,1,1,1)", "227 (1,2,3,4,5,256)"}) {
    EXPECT_FALSE(ParsePassiveReply(bad, address, port)) << bad;
  }
}

TEST(FtpListing, ANamedUsersPathIsTakenRelativeToTheLoginDirectory) {
  EXPECT_EQ("/home/ann", PwdReplyDirectory("257 \"/home/ann\" is the current directory\r\n"));
  EXPECT_EQ("/users/ann", PwdReplyDirectory("257 \"C:\\users\\ann\"\r\n"));
  EXPECT_EQ("", PwdReplyDirectory("257 no quotes\r\n"));
  const struct {
    const char* resource;
    const char* directory;
    BOOL credentials;
    const char* expected;
  } cases[] = {
      {"/docs/a.txt", "/home/ann", TRUE, "docs/a.txt"},
      {"/home/ann/docs", "/home/ann", TRUE, "/home/ann/docs"},
      {"/HOME/ANN/docs", "/home/ann", TRUE, "/HOME/ANN/docs"},
      {"/docs/a.txt", "/home/ann", FALSE, "/docs/a.txt"},
      {"/docs/a.txt", "/", TRUE, "/docs/a.txt"},
      {"", "/home/ann", TRUE, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, ResourceForLoginDirectory(c.resource, c.directory, c.credentials))
        << c.resource;
  }
}

}  // namespace
