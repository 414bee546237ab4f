#include "platform/os/computer_name.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/os/errors.h"

using trovane::platform::SetLastErrorFromErrno;

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  std::string name(host, ::strnlen(host, sizeof host));
  name = name.substr(0, name.find('.')).substr(0, 15);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (*size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}
