// CHTTPHeader: one header line of a request or response, and the small
// list operations the WWW session does on its header lists. Names are
// compared without regard to case everywhere; a list keeps the order of
// arrival and may hold several records of one name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CHTTPHeader {
  std::string Name;
  std::string Value;
};

using CHTTPHeaderList = std::vector<CHTTPHeader>;

// Appends a record.
void AddHeader(CHTTPHeaderList& list, const std::string& name, const std::string& value);
// Removes the first record of that name; false when there was none.
bool RemoveHeader(CHTTPHeaderList& list, const std::string& name);
// Removes every record of that name; the number removed.
int RemoveAllHeaders(CHTTPHeaderList& list, const std::string& name);
// The value of the first record of that name, or "" when there is none.
std::string GetHeader(const CHTTPHeaderList& list, const std::string& name);
// Whether a record of that name exists.
bool HasHeader(const CHTTPHeaderList& list, const std::string& name);
// Sets the value of every record of that name, or appends one when there is
// none.
void SetHeader(CHTTPHeaderList& list, const std::string& name, const std::string& value);

// Removes what concerns only the connection it came on: every record that
// a "Connection" or "Proxy-Connection" record names (its comma-separated
// options, any case), then those records themselves. The fields that say
// where a message goes and where its body ends ("Host", "Content-Length",
// "Transfer-Encoding") stay even when named: the gateway relays the body
// as it came, so dropping them would let the next hop read it otherwise.
// The number of records removed.
int RemoveHopByHopHeaders(CHTTPHeaderList& list);

// Builds a header list from the header lines of a request or response, fed
// one byte at a time from the start of the first header line on. A line
// "name: value" adds a record (the value without its leading white space);
// a line without ":" runs on into the name of the next line; a line that
// begins with a space or tab continues the value of the record before it,
// joined by one space, so that a folded header never turns into a name of
// its own. CR bytes are skipped; the blank line that ends the header adds
// nothing.
class CHTTPHeaderLineReader {
 public:
  explicit CHTTPHeaderLineReader(CHTTPHeaderList& list) : list_(list) {}

  void Put(char c);

 private:
  enum class State { kName, kValue, kContinuation };

  CHTTPHeaderList& list_;
  State state_ = State::kName;
  bool line_start_ = true;
  std::string name_;
  std::string value_;
};

enum class ContentLength {
  kAbsent,   // no "Content-Length" record
  kValid,    // every record gives the same decimal number
  kInvalid,  // a record that is no decimal number within range, or two that differ
};

// The "Content-Length" of a header list. A length is decimal digits only
// (white space around them aside) and below 2^63; several records must
// agree, since a server and this gateway reading different ones would
// disagree on where the body ends.
ContentLength ReadContentLength(const CHTTPHeaderList& list, std::uint64_t& length);
