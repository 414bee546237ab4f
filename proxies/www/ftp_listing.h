// The texts an FTP server sends that the WWW session reads when it fetches
// ftp:// URLs for a browser: directory listing lines, the passive-mode
// reply and the working-directory reply. Pure functions; any thread.
#pragma once

#include <string>

#include "platform/os/win_types.h"

struct FtpListingEntry {
  std::string Name;
  // The line before the name, with "<" and ">" as double quotes.
  std::string Rest;
  BOOL IsDirectory = FALSE;
};

// Reads one listing line (its CR and LF already removed). FALSE for a line
// that names no entry: a blank line, the "total" line of a Unix listing,
// one without any space. Unix listings ("drwxr-xr-x 2 user group 4096 Jan
// 1 12:00 name") take the name after the eighth field, DOS listings
// ("01-02-03 10:00AM <DIR> name") after the third, so that names with
// spaces stay whole; a listing of neither shape takes the text after the
// last space. A link ("l" first) is shown as a directory under its own
// name, without the " -> target".
BOOL ParseFtpListingLine(const std::string& line, FtpListingEntry& entry);

// The six numbers of a 227 reply ("Entering Passive Mode
// (h1,h2,h3,h4,p1,p2)"): the address (host order) and the port. FALSE when
// fewer than six numbers are found or one of them is above 255.
BOOL ParsePassiveReply(const std::string& line, DWORD& address, UINT& port);

// The directory of a 257 reply: the text between its first pair of double
// quotes, backslashes as "/", a drive prefix up to the first ":" dropped;
// "" when it has no quoted text.
std::string PwdReplyDirectory(const std::string& line);

// `resource` as the FTP path to ask for once the login directory is known:
// a user's URL path is taken relative to that user's login directory (its
// leading "/" removed) when the URL carried a user, the login directory is
// not "/" and the path does not already begin with it (any case).
std::string ResourceForLoginDirectory(const std::string& resource, const std::string& directory,
                                      BOOL credentials_given);
