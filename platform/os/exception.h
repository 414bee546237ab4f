// The common base of the class library's exceptions (archive and file
// errors here; socket errors and the like elsewhere), so that code which must
// survive any of them can catch one type.
#pragma once

#include <exception>
#include <string>

class CException : public std::exception {
 public:
  explicit CException(std::string message) : message_(std::move(message)) {}

  // The text that logs and the administration program show for the error.
  virtual std::string GetErrorMessage() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
