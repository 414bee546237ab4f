// The login page: the answer to a request that needs a login the client
// has not made, built from the template "Java\Client.htm" of the program's
// folder with the request's address, the remote-control port, the user's
// name and the gateway's own address put in at its markers.
#include "engine/product.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "platform/classlib/text.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
#include "proxies/www/local_pages.h"
#include "proxies/www/www_session.h"

namespace {

// The session's exit code when the template is missing.
constexpr DWORD kNoLoginTemplate = 7;
// The port the login page names when no remote-control service exists.
constexpr unsigned kDefaultRemoteControlPort = 808;

}  // namespace

void CWWWSession::SendJavaClientPage() {
  std::string text;
  if (!trovane::platform::ReadWholeFile(trovane::platform::HomeFolder() + "/Java/Client.htm",
                                        text)) {
    WriteSessionLog(log_level::kError, "The login page template Java\\Client.htm cannot be read");
    // The client learns that the request was refused rather than seeing
    // the connection drop.
    SendErrorPage(HttpErrorPage::kAccessDenied);
    Terminate(kNoLoginTemplate);
    return;
  }
  LoginPageValues values;
  values.Url = SchemeText + "://";
  if (IsNonProxyRequest) {
    if (HandedOver) {
      values.Url += cstr::Format("%s:%u", HandedOverHost.c_str(), static_cast<unsigned>(HandedOverPort));
    } else {
      values.Url += ClientSocket.GetLocalAddressString();
      if (ClientSocket.GetLocalPort() != 80) {
        values.Url += cstr::Format(":%u", ClientSocket.GetLocalPort());
      }
    }
    values.Url += Resource.empty() ? "/" : Resource;
  } else {
    values.Url += URL;
  }
  // The page sends the browser back where it was going, query and all.
  if (!QueryString.empty()) values.Url += "?" + QueryString;
  unsigned port = kDefaultRemoteControlPort;
  if (CService* remote = GetEngine().ServiceManager.FindByKind(0)) {
    port = static_cast<unsigned>(remote->PortNumber);
  }
  values.Port = cstr::Format("%u", port);
  values.UserName = GetUserName();
  values.Trovane = cstr::Format("%s:%u", ClientSocket.GetLocalAddressString().c_str(),
                                HandedOver ? static_cast<unsigned>(LoginPagePort)
                                           : ClientSocket.GetLocalPort());
  try {
    std::string page = cstr::Format(
        "HTTP/1.0 202 OK\r\nServer: %s\r\nPragma: no-cache\r\nContent-type: text/html\r\n\r\n",
        kProductName);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      page += FillLoginTemplateLine(text.substr(start, end - start), values);
      start = end + 1;
    }
    AnswerClient(page);
    CloseSessionSocket(ClientSocket, client_handle_);
  } catch (...) {
    // The client went away; the session ends either way.
  }
  Terminate(exit_code::kNormal);
}
