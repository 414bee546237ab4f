// The texts of the pages and programs the WWW session serves itself: links
// and padding of directory listings, the login page's markers and the
// variables a CGI program gets. Pure functions; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "proxies/www/http_header.h"

// `name` as one segment of a URL path: every byte other than letters,
// digits and "-._~" as "%hh", so that spaces, "#", "?", "%" and "+" in a
// name survive the browser and the gateway's decoding.
std::string EncodeUrlSegment(const std::string& name);

// The spaces that bring `name` to 20 characters in a listing; none when it
// is longer.
std::string ListingPadding(const std::string& name);

// The values the login page's markers stand for; each is HTML-escaped when
// it goes into the page.
struct LoginPageValues {
  std::string Url;       // ##URL##
  std::string Port;      // ##PORT##
  std::string UserName;  // ##USERNAME##
  std::string Trovane;   // ##TROVANE##
};

// One template line as the page carries it, "\r\n" included: its trailing
// white space trimmed and, of the markers "##URL##", "##PORT##",
// "##USERNAME##" and "##TROVANE##" (looked for in this order), the last
// one found replaced by its value, each replacement built from the line as
// read (so a line carries one marker).
std::string FillLoginTemplateLine(const std::string& line, const LoginPageValues& values);

// What a CGI program is told of its request besides the headers.
struct CgiRequest {
  std::string QueryString;
  std::string Method;
  std::string RemoteAddress;
  std::string ServerName;
  unsigned ServerPort = 0;
  std::string Protocol;
  std::string PathInfo;
  std::string PathTranslated;
  std::string ScriptName;
};

// The CGI/1.1 variables of a request: the request's own, "Vorn Trovane
// Engine" and "CGI/1.1", and one "HTTP_" variable per header with its name
// in upper case and "-" as "_". "Content-Type" and "Content-Length" go in
// CONTENT_TYPE and CONTENT_LENGTH only. The gateway's own credentials
// ("Proxy-Authorization") never reach a program, nor does a "Proxy"
// header, which as HTTP_PROXY would choose the program's own proxy;
// "Authorization", which the gateway does not check for its web server,
// reaches the program that does the login itself as HTTP_AUTHORIZATION
// together with AUTH_TYPE (its scheme). Headers whose names are no HTTP
// tokens are left out.
std::vector<std::pair<std::string, std::string>> BuildCgiVariables(const CgiRequest& request,
                                                                   const CHTTPHeaderList& headers);
