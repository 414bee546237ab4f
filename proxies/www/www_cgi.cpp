// CGI programs of the local web server: a program below "CGIRoot", reached
// through the path label "CGILabel", runs with a loopback connection as
// its standard input, output and error. The request body goes to it; what
// it writes comes back as a server response (it writes its own status line
// and header). Each program has its own connection and environment, so
// sessions may run programs at once; the session's end kills a program
// that still runs.
#include <cerrno>
#include <cstring>

#include "engine/client_bind.h"
#include "engine/program_door.h"
#include "engine/service.h"
#include "foundation/ipv4_address.h"
#include "foundation/text_conversions.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/child_process.h"
#include "platform/os/file_ops.h"
#include "platform/os/threads.h"
#include "proxies/www/local_pages.h"
#include "proxies/www/www_session.h"

namespace {

constexpr char kCGISearchPath[] = "/usr/local/bin:/usr/bin:/bin";

// A folder setting as the CGI code uses it: backslashes as "/" and a
// trailing "/".
std::string AsFolder(const std::string& setting) {
  std::string folder = setting;
  BackslashToSlash(folder);
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

void CWWWSession::RunCGI() {
  if (!EnableCGI) {
    SendErrorPage(HttpErrorPage::kCgiDisabled);
    Terminate(exit_code::kNormal);
    return;
  }
  std::string path;
  UrlDecode(Resource, path);
  const std::string cgi_root = AsFolder(CGIRoot);
  const std::string label = AsFolder(CGILabel);
  const std::string server_root = AsFolder(ServerRoot);
  // The text after "/" and the label: the program's name, then what the
  // program gets as PATH_INFO.
  std::string rest = path.size() > label.size() + 1 ? path.substr(label.size() + 1) : "";
  std::string path_info;
  std::string path_translated;
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    path_info = rest.substr(slash + 1);
    path_translated = server_root + path_info;
    rest = rest.substr(0, slash);
  }
  const std::string program = cgi_root + rest;
  // The program must be a file of the CGI folder itself, after following
  // links: no setting left empty, no name that leads elsewhere.
  const std::string base = trovane::platform::CanonicalPath(cgi_root);
  const std::string real = trovane::platform::CanonicalPath(program);
  const bool inside = !CGIRoot.empty() && !rest.empty() && !base.empty() && !real.empty() &&
                      real.compare(0, base.size() + 1, base + "/") == 0 &&
                      trovane::platform::IsRegularFile(real);
  if (!inside) {
    WriteSessionLog(log_level::kError, "CGI program %s is not a program of the CGI folder",
                    program.c_str());
    SendErrorPage(HttpErrorPage::kFileAccessDenied);
    Terminate(exit_code::kNormal);
    return;
  }
  try {
    // The session's end is ServerSocket; the program's end comes from a
    // listener that lives only while the two are joined.
    X1Socket listener;
    listener.Create(SOCK_STREAM);
    BindGatewaySocket(listener, GatewayBinding::Loopback());
    listener.Listen(5);
    if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
    ServerSocket.Create(SOCK_STREAM);
    // The gateway's own pair of sockets, never a client's choice.
    ConnectOutgoing(*this, ServerSocket, ConfiguredTarget::OwnListener(listener));
    CGISocket = listener.Accept();
    listener.Close();
    ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ServerSocket.EnableAsync();

    trovane::platform::ChildProcessOptions options;
    options.program = real;
    options.stdio = CGISocket;
    options.working_directory = real.substr(0, real.rfind('/') + 1);
    CgiRequest request;
    request.QueryString = QueryString;
    request.Method = Method;
    request.RemoteAddress = FormatDottedQuad(ClientAddress);
    request.ServerName = ClientSocket.GetLocalAddressString();
    request.ServerPort = ClientSocket.GetLocalPort();
    request.Protocol = Version;
    request.PathInfo = path_info;
    request.PathTranslated = path_translated;
    request.ScriptName = program;
    options.variables = SetCGIEnvironment(request);
    // The CGI variables and a search path of the system's own folders are
    // all the program gets of an environment.
    options.variables.emplace_back("PATH", kCGISearchPath);
    // The door runs it as nobody when the values are empty.
    options.user = CGIUser;
    options.group = CGIGroup;

    // The body that came with the header waits in the connection for the
    // program's standard input; the rest follows as the client sends it.
    ForwardClientData = TRUE;
    if (ReceivedCount > 0) {
      ServerSocket.Send(ReceiveBuffer.get(), ReceivedCount, 0);
      ReceivedCount = 0;
    }
    if (RequestBodyLeft == 0) ForwardClientData = FALSE;
    if (ForwardClientData && ClientDataPending) {
      ClientDataPending = FALSE;
      RelayClientData();
    }

    CGIProcess = std::make_unique<trovane::platform::ChildProcess>();
    const bool started = StartSessionProgram(*this, *CGIProcess, options);
    const int error = errno;
    winsock::closesocket(CGISocket);
    CGISocket = INVALID_SOCKET;
    if (!started) {
      WriteSessionLog(log_level::kError, "CGI program %s could not be started: %s",
                      program.c_str(), std::strerror(error));
      ServerSocket.Close();
      SendErrorPage(HttpErrorPage::kFileAccessDenied);
      Terminate(exit_code::kNormal);
      return;
    }
    WriteSessionLog(log_level::kDebug, "Started CGI program %s in thread %x\n", program.c_str(),
                    static_cast<unsigned>(GetCurrentThreadId()));
  } catch (const X1SocketException& e) {
    if (CGISocket != INVALID_SOCKET) {
      winsock::closesocket(CGISocket);
      CGISocket = INVALID_SOCKET;
    }
    SendSocketErrorPage(e);
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWWWSession::RunCGI() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  }
}

std::vector<std::pair<std::string, std::string>> CWWWSession::SetCGIEnvironment(
    const CgiRequest& request) {
  return BuildCgiVariables(request, RequestHeaders);
}

void CWWWSession::EndCGIProgram() {
  if (CGISocket != INVALID_SOCKET) {
    winsock::closesocket(CGISocket);
    CGISocket = INVALID_SOCKET;
  }
  if (CGIProcess) CGIProcess->Kill();
}
