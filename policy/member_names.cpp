#include "policy/member_names.h"

BOOL IsValidMemberName(const std::string& name, std::string* error) {
  auto refuse = [&](const char* why) {
    if (error != nullptr) *error = why;
    return FALSE;
  };
  if (name.empty()) return refuse("A user or group name must not be empty");
  if (name.size() > kMaxMemberName) {
    return refuse("A user or group name must not be longer than 200 characters");
  }
  if (name.find('\\') != std::string::npos || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return refuse("A user or group name must not contain \"\\\", \"/\" or \"..\"");
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      return refuse("A user or group name must not contain control characters");
    }
  }
  return TRUE;
}
