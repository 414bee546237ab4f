// CHTTPHeader: one header line of a request or response, and the small
// list operations the WWW session does on its header lists. Names are
// compared without regard to case everywhere; a list keeps the order of
// arrival and may hold several records of one name.
#pragma once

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
