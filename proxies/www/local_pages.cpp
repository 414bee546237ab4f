#include "proxies/www/local_pages.h"

#include <cctype>
#include <cstdio>

#include "platform/classlib/text.h"
#include "proxies/www/http_error_page.h"

namespace {

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

}  // namespace

std::string EncodeUrlSegment(const std::string& name) {
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      out += hex;
    }
  }
  return out;
}

std::string ListingPadding(const std::string& name) {
  return name.size() < 20 ? std::string(20 - name.size(), ' ') : std::string();
}

std::string FillLoginTemplateLine(const std::string& raw, const LoginPageValues& values) {
  std::string line = raw;
  cstr::TrimRight(line);
  const std::pair<const char*, const std::string*> markers[] = {
      {"##URL##", &values.Url},
      {"##PORT##", &values.Port},
      {"##USERNAME##", &values.UserName},
      {"##TROVANE##", &values.Trovane},
  };
  std::string out = line;
  for (const auto& [marker, value] : markers) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    out = line.substr(0, at) + HtmlEscape(*value) + line.substr(at + std::string(marker).size());
  }
  return out + "\r\n";
}

std::vector<std::pair<std::string, std::string>> BuildCgiVariables(const CgiRequest& request,
                                                                   const CHTTPHeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> v;
  v.emplace_back("QUERY_STRING", request.QueryString);
  v.emplace_back("REQUEST_METHOD", request.Method);
  const std::string type = GetHeader(headers, "Content-Type");
  if (!type.empty()) v.emplace_back("CONTENT_TYPE", type);
  const std::string length = GetHeader(headers, "Content-Length");
  if (!length.empty()) v.emplace_back("CONTENT_LENGTH", length);
  v.emplace_back("REMOTE_ADDR", request.RemoteAddress);
  v.emplace_back("SERVER_NAME", request.ServerName);
  v.emplace_back("SERVER_PORT", cstr::Format("%u", request.ServerPort));
  v.emplace_back("SERVER_PROTOCOL", request.Protocol);
  v.emplace_back("SERVER_SOFTWARE", "Vorn Trovane Engine");
  v.emplace_back("GATEWAY_INTERFACE", "CGI/1.1");
  if (!request.PathInfo.empty()) {
    v.emplace_back("PATH_INFO", request.PathInfo);
    v.emplace_back("PATH_TRANSLATED", request.PathTranslated);
  }
  v.emplace_back("SCRIPT_NAME", request.ScriptName);
  for (const CHTTPHeader& h : headers) {
    if (h.Name.empty()) continue;
    bool token = true;
    for (char c : h.Name) token = token && IsTokenChar(c);
    if (!token) continue;
    // A "Proxy" header would become HTTP_PROXY, which HTTP libraries in
    // the program take as the proxy for its own outgoing requests: a
    // client could send them through a server of its choice.
    if (cstr::EqualsNoCase(h.Name, "Content-Type") || cstr::EqualsNoCase(h.Name, "Content-Length") ||
        cstr::EqualsNoCase(h.Name, "Proxy-Authorization") ||
        cstr::EqualsNoCase(h.Name, "Proxy")) {
      continue;
    }
    if (cstr::EqualsNoCase(h.Name, "Authorization")) {
      std::string scheme = h.Value;
      cstr::TrimLeft(scheme);
      scheme = scheme.substr(0, scheme.find(' '));
      v.emplace_back("AUTH_TYPE", scheme);
    }
    std::string name = "HTTP_" + h.Name;
    cstr::MakeUpper(name);
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    v.emplace_back(name, h.Value);
  }
  return v;
}
