// CLineBuffer: the text a peer sent on a line-oriented control connection
// and not yet handled, taken out one line at a time. A read may carry
// several lines or part of one; every line is handed out on its own, in
// order, so that a command or reply that arrives behind another in the
// same read is never handled as part of it.
//
// Each line is bounded: a peer that sends more than the bound without a
// line feed is refused instead of being buffered without end.
//
// Threads: none of its own; one owner at a time (a session's thread).
#pragma once

#include <cstddef>
#include <string>

class CLineBuffer {
 public:
  // The longest line a peer may send, its line feed included.
  static constexpr std::size_t kDefaultMaxLine = 8192;

  // What Take found.
  enum class Result {
    kLine,        // a whole line, its line feed included
    kIncomplete,  // no line feed yet; wait for more text
    kTooLong,     // the line in hand is longer than the bound
  };

  explicit CLineBuffer(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  void Append(const char* data, std::size_t length) { text_.append(data, length); }
  // The next line, with its line feed (and CR when the peer sent one), into
  // `line`. Once it answers kTooLong it answers so until Clear.
  Result Take(std::string& line);
  // The bytes received and not yet taken.
  std::size_t Pending() const { return text_.size() - start_; }
  // The text not yet taken, left in the buffer.
  std::string Rest() const { return text_.substr(start_); }
  void Clear();

 private:
  std::size_t max_line_;
  std::string text_;
  std::size_t start_ = 0;  // where the first line not yet taken begins
};
