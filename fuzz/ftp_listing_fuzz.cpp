// The FTP server texts the WWW session reads for ftp:// URLs: every line of
// the input as a listing line, and the input's lines as passive-mode and
// working-directory replies.
#include <cstdint>
#include <string>

#include "proxies/www/ftp_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  std::string directory = "/";
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    FtpListingEntry entry;
    ParseFtpListingLine(line, entry);
    DWORD address = 0;
    UINT port = 0;
    if (ParsePassiveReply(line, address, port) && port > 65535) __builtin_trap();
    const std::string pwd = PwdReplyDirectory(line);
    ResourceForLoginDirectory(entry.Name, pwd.empty() ? directory : pwd, (line.size() & 1) != 0);
    if (!pwd.empty()) directory = pwd;
    start = end + 1;
  }
  return 0;
}
