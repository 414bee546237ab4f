#include "proxies/ftp/line_buffer.h"

CLineBuffer::Result CLineBuffer::Take(std::string& line) {
  const std::size_t end = text_.find('\n', start_);
  const std::size_t length = end == std::string::npos ? text_.size() - start_ : end - start_ + 1;
  if (length > max_line_) return Result::kTooLong;
  if (end == std::string::npos) {
    // Taken lines are dropped once all of them are, so that the buffer
    // holds no more than one line and a read.
    text_.erase(0, start_);
    start_ = 0;
    return Result::kIncomplete;
  }
  line.assign(text_, start_, length);
  start_ = end + 1;
  if (start_ == text_.size()) {
    text_.clear();
    start_ = 0;
  }
  return Result::kLine;
}

void CLineBuffer::Clear() {
  text_.clear();
  start_ = 0;
}
