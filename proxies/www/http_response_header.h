// The response header of an origin server (or an upstream proxy) as the WWW
// session reads it: where the header ends in what has arrived, and its
// status line and header lines. Pure functions of their input; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "proxies/www/http_header.h"

// The offset just after the first "\r\n\r\n", "\n\n" or "\n\r\n" of `data`
// (whichever ends the header soonest), or -1 when none has arrived yet.
int FindResponseHeaderEnd(const char* data, std::size_t length);

// One pass over the header bytes: the status line's version (up to the
// first space), its code (up to the next space or the line end) and its
// reason (the rest of the line, without CR), then the header lines as
// CHTTPHeaderLineReader reads them. The texts are appended to what the
// strings hold and the records to `headers`. `code` is the status code, or
// 0 when its text is not 1 to 9 decimal digits.
void ParseResponseText(const char* data, std::size_t length, std::string& version,
                       std::string& reason, CHTTPHeaderList& headers, unsigned& code);
