// The one exception type of the network layer, and the texts of its codes.
#pragma once

#include <exception>
#include <string>

#include "platform/os/win_types.h"

// Thrown by value and caught by reference. Its text is fit to show to a user
// or a client: when the thrower gives none, the text comes from an
// administrator's override in the registry (section
// "ErrorStrings\SocketErrors", value named by the code in unsigned decimal),
// else from a short built-in table, else "Socket Error <code>". The text is
// chosen once, in the constructor; the registry is read each time, nothing
// is cached. Constructing one never throws anything else.
class X1SocketException : public std::exception {
 public:
  // `code`: a Windows Sockets error (10000 and above), a secure-channel login
  // code (100 to 110), or 0 for a failure of the system's own.
  explicit X1SocketException(int code);

  // A text given by the thrower is used unchanged, even when it is empty.
  X1SocketException(int code, std::string text);

  const char* what() const noexcept override { return ErrorText.c_str(); }

  int ErrorCode;
  std::string ErrorText;
};

// The string value `name` of the section "ErrorStrings\SocketErrors" below
// the application key, or `default_text` when the section or value is
// missing or cannot be read. Any thread.
std::string GetSocketErrorsString(const std::string& name, const std::string& default_text);

// Replaces the reader behind GetSocketErrorsString for the rest of the
// process (nullptr restores the registry). Tests only.
using SocketErrorsReader = std::string (*)(const std::string& name,
                                           const std::string& default_text);
void SetSocketErrorsReaderForTesting(SocketErrorsReader reader);
