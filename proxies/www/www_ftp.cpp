// ftp:// URLs for a browser that uses the WWW proxy: the session becomes an
// FTP client. It logs in (anonymously unless the URL names a user), finds
// out whether the path is a folder or a file, and answers with an HTML
// listing, the file's bytes, or, for PUT, stores the request body. Each
// step is driven by the server's reply to the last command sent.
//
// The data connection goes to the host the control connection reached,
// whatever address the passive reply names, so that a server cannot turn
// the gateway against a third host; the password never reaches a log.
#include <cerrno>
#include <cstdlib>
#include <new>

#include "engine/service.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/text_conversions.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/date_time.h"
#include "platform/classlib/text.h"
#include "platform/os/clock.h"
#include "platform/os/threads.h"
#include "proxies/www/ftp_listing.h"
#include "proxies/www/http_date.h"
#include "proxies/www/local_pages.h"
#include "proxies/www/mime_types.h"
#include "proxies/www/www_session.h"

namespace {

constexpr DWORD kNoAddress = 0xFFFFFFFF;
const char kDefaultAnonymousPassword[] = "Fenrick@";
// How long one reply line of the server may take.
constexpr DWORD kReplyTimeoutMs = 30000;
// One read of a data connection.
constexpr int kDataReadSize = 8096;

unsigned ThreadId() { return static_cast<unsigned>(GetCurrentThreadId()); }

int ReplyCode(const std::string& line) {
  if (line.size() < 3) return 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
  }
  return std::atoi(line.substr(0, 3).c_str());
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos;
}

// A path with each segment %-encoded and its "/" kept.
std::string EncodePath(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out += EncodeUrlSegment(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

bool IsDecimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void CWWWSession::FTPProcessRequest() {
  // A folder or file is fetched by GET and stored by PUT; the FTP client
  // has nothing else to offer.
  if (!cstr::EqualsNoCase(Method, "GET") && !cstr::EqualsNoCase(Method, "PUT")) {
    SendErrorPage(HttpErrorPage::kMethodNotImplemented);
    Terminate(exit_code::kNormal);
    return;
  }
  // What the server is asked for is the decoded path; a line break in it,
  // the user or the password would end the command early and start
  // another.
  // The anonymous password (by custom an address to reach the user by)
  // is the administrator's to choose.
  if (!FTPCredentialsGiven) {
    FTPPassword = GetRegString("Settings", "AnonymousFTPPassword", kDefaultAnonymousPassword);
  }
  std::string path;
  UrlDecode(Resource, path);
  std::string user;
  std::string password;
  UrlDecode(FTPUser, user);
  UrlDecode(FTPPassword, password);
  if (HasLineBreak(path) || HasLineBreak(user) || HasLineBreak(password)) {
    WriteSessionLog(log_level::kError, "Malformed Request");
    SendErrorPage(HttpErrorPage::kMalformedRequest);
    Terminate(exit_code::kError);
    return;
  }
  Resource = path;
  FTPUser = user;
  FTPPassword = password;
  try {
    CTrovaneEngine& engine = GetEngine();
    engine.EnsureConnection(*this);
    if (ServerAddress == kNoAddress) {
      ServerAddress = engine.ResolveHost(ServerName);
      if (!CheckAccess(FALSE)) return;
    }
    if (HandedOverSocket == INVALID_SOCKET) {
      const std::string host = ApplyOwnAddressRule(
          "FTP request attempted connection back to ourselves on another interface - possible "
          "security breach attempt - denied");
      if (ServerSocket.Socket != INVALID_SOCKET) ServerSocket.Close();
      ServerSocket.Create(SOCK_STREAM);
      ConnectToServer(ServerSocket, host, ServerPort);
    }
    ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
    ServerSocket.EnableAsync();
  } catch (const X1SocketException& e) {
    SendSocketErrorPage(e);
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWWWSession::FTPProcessRequest() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (const std::bad_alloc&) {
    WriteSessionLog(log_level::kError,
                    "Caught memory exception in CWWWSession::FTPProcessRequest() - terminating");
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CWWWSession::FTPProcessRequest() - terminating");
    Terminate(exit_code::kError);
  }
}

void CWWWSession::OnFTPControlRead() {
  while (!IsTerminated() && ServerSocket.Socket != INVALID_SOCKET &&
         ServerSocket.BytesAvailable() > 0) {
    if (ReadFTPResponse() == 1) ProcessFTPResponse();
    if (ResponseCode == 226) break;
  }
}

int CWWWSession::ReadFTPResponse() {
  if (ResponseCode == 226) return 0;
  FTPReplyLine.clear();
  if (ServerSocket.BytesAvailable() == 0) return 0;
  std::string line;
  ServerSocket.ReadLine(line, kReplyTimeoutMs);
  if (line.find('\n') == std::string::npos) {
    SendErrorPage(HttpErrorPage::kGatewayTimeout);
    Terminate(exit_code::kError);
    return 0;
  }
  FTPReplyLine = line;
  if (line.size() >= 4 && line[3] == '-') {
    // A multi-line reply: its text is what a listing shows as the
    // server's message.
    if (FTPPendingCode == 0) {
      FTPMessage.clear();
      FTPPendingCode = ReplyCode(line);
    }
    FTPMessage += line.substr(4);
    ResponseCode = FTPPendingCode;
    return 0;
  }
  const int code = ReplyCode(line);
  if (FTPPendingCode != 0 && code != FTPPendingCode) {
    FTPMessage += line;
    return 0;
  }
  ResponseCode = code;
  FTPPendingCode = 0;
  std::string shown = line;
  cstr::TrimRight(shown);
  WriteSessionLog(log_level::kDebug, "FTP Response (Thread %x): %s", ThreadId(), shown.c_str());
  return 1;
}

void CWWWSession::SendFTPCommand(int number, const std::string& argument) {
  std::string text;
  switch (number) {
    case ftp_command::kUser: text = "USER " + argument + "\r\n"; break;
    case ftp_command::kPass: text = "PASS " + argument + "\r\n"; break;
    case ftp_command::kPasv: text = "PASV\r\n"; break;
    case ftp_command::kCwd: text = "CWD " + argument + "\r\n"; break;
    case ftp_command::kPwd: text = "PWD\r\n"; break;
    case ftp_command::kList: text = "LIST\r\n"; break;
    case ftp_command::kTypeImage: text = "TYPE I\r\n"; break;
    case ftp_command::kRetr: text = "RETR " + argument + "\r\n"; break;
    case ftp_command::kStor: text = "STOR " + argument + "\r\n"; break;
    case ftp_command::kSize: text = "SIZE " + argument + "\r\n"; break;
    case ftp_command::kSyst: text = "SYST\r\n"; break;
    case ftp_command::kQuit: text = "QUIT\r\n"; break;
    default:
      text = "NOOP\r\n";
      number = ftp_command::kNoop;
      break;
  }
  FTPLastCommand = number;
  // The password is the user's secret: the log shows that one was sent.
  const std::string shown = number == ftp_command::kPass ? std::string("PASS ********")
                                                          : text.substr(0, text.size() - 2);
  WriteSessionLog(log_level::kDebug, "FTP Command (Thread %x): %s", ThreadId(), shown.c_str());
  ServerSocket.Send(text.data(), static_cast<int>(text.size()), 0);
}

void CWWWSession::EndFTPWithPage(HttpErrorPage page) {
  SendErrorPage(page);
  try {
    if (ServerSocket.Socket != INVALID_SOCKET) SendFTPCommand(ftp_command::kQuit, "");
  } catch (const X1SocketException&) {
  }
  Terminate(exit_code::kNormal);
}

void CWWWSession::ProcessFTPResponse() {
  const std::string resource_or_root = Resource.empty() ? std::string("/") : Resource;
  const bool put = cstr::EqualsNoCase(Method, "PUT");
  auto logged_in = [&] {
    if (put) {
      FTPTransferMode = ftp_mode::kUpload;
      SendFTPCommand(ftp_command::kPasv, "");
    } else {
      SendFTPCommand(ftp_command::kPwd, "");
    }
  };
  // A 4xx or 5xx reply refuses the command: the transfer cannot go on, and
  // the client must hear so now rather than at its time-out (a server that
  // will not create a file says 553, a full disk 452, not only 550).
  const bool refused = ResponseCode >= 400 && ResponseCode < 600;
  switch (FTPLastCommand) {
    case ftp_command::kNone:
      if (ResponseCode == 220) SendFTPCommand(ftp_command::kUser, FTPUser);
      return;
    case ftp_command::kUser:
      if (ResponseCode == 331) {
        // The URL's own password is the client's guess; an address locked
        // out, or with as many in flight as would lock it out, has it
        // refused here, and it never reaches the server.
        if (FTPCredentialsGiven && !FTPPasswordsInFlight.Begin()) {
          EndFTPWithPage(HttpErrorPage::kAnonymousAccessDenied);
          return;
        }
        SendFTPCommand(ftp_command::kPass, FTPPassword);
      }
      // A server that needs no password for the user goes on at once.
      if (ResponseCode == 230) logged_in();
      if (ResponseCode == 530) EndFTPWithPage(HttpErrorPage::kAnonymousAccessDenied);
      return;
    case ftp_command::kPass:
      if (FTPPasswordsInFlight.Pending()) {
        if (ResponseCode == 230 || ResponseCode == 202) {
          FTPPasswordsInFlight.Answer(*this, true);
        } else if (ResponseCode == 530) {
          FTPPasswordsInFlight.Answer(*this, false);
        } else {
          FTPPasswordsInFlight.Unanswered();
        }
      }
      if (ResponseCode == 230) logged_in();
      if (ResponseCode == 530) EndFTPWithPage(HttpErrorPage::kAnonymousAccessDenied);
      return;
    case ftp_command::kSyst:
      if (!Resource.empty()) {
        SendFTPCommand(ftp_command::kCwd, Resource);
      } else {
        SendFTPCommand(ftp_command::kPasv, "");
      }
      return;
    case ftp_command::kCwd:
      if (ResponseCode == 250) SendFTPCommand(ftp_command::kPasv, "");
      if (ResponseCode == 550) {
        FTPTransferMode = ftp_mode::kDownload;
        SendFTPCommand(ftp_command::kPasv, "");
      }
      return;
    case ftp_command::kPwd:
      if (ResponseCode == 257) {
        Resource = ResourceForLoginDirectory(Resource, PwdReplyDirectory(FTPReplyLine),
                                             FTPCredentialsGiven);
      }
      SendFTPCommand(ftp_command::kSyst, "");
      return;
    case ftp_command::kPasv:
      if (ResponseCode == 227) OpenFTPDataConnection();
      if (refused && put) EndFTPWithPage(HttpErrorPage::kFileAccessDenied);
      return;
    case ftp_command::kTypeImage:
      if (refused && put) EndFTPWithPage(HttpErrorPage::kFileAccessDenied);
      if (ResponseCode != 200) return;
      if (FTPTransferMode == ftp_mode::kDownload) {
        SendFTPCommand(ftp_command::kSize, resource_or_root);
      } else if (FTPTransferMode == ftp_mode::kUpload) {
        SendFTPCommand(ftp_command::kStor, Resource);
      }
      return;
    case ftp_command::kSize:
      if (ResponseCode == 213) {
        FTPFileSize = FTPReplyLine.size() > 4 ? FTPReplyLine.substr(4) : "";
        cstr::TrimRight(FTPFileSize);
      }
      SendFTPCommand(ftp_command::kRetr, resource_or_root);
      return;
    case ftp_command::kRetr:
      if (ResponseCode == 150 || ResponseCode == 125) SendFTPDownloadHeader();
      if (refused) EndFTPWithPage(HttpErrorPage::kFileAccessDenied);
      return;
    case ftp_command::kStor:
      if (refused) EndFTPWithPage(HttpErrorPage::kFileAccessDenied);
      if (ResponseCode == 125 || ResponseCode == 150 || ResponseCode == 200) StartFTPUpload();
      return;
    default:
      return;
  }
}

void CWWWSession::OpenFTPDataConnection() {
  DWORD named = 0;
  UINT port = 0;
  if (!ParsePassiveReply(FTPReplyLine, named, port)) return;
  // The host the control connection reached: directly its peer, through a
  // SOCKS server or tunnel the server's own address or name.
  std::string host;
  if (ConnectMethod == connect_method::kDirect) {
    host = ServerSocket.GetPeerAddressString();
  } else {
    host = ServerAddress != kNoAddress ? FormatDottedQuad(ServerAddress) : ServerName;
  }
  if (FormatDottedQuad(named) != host) {
    WriteSessionLog(log_level::kDebug,
                    "FTP server named %s for its data connection - connecting to %s",
                    FormatDottedQuad(named).c_str(), host.c_str());
  }
  if (DataSocket.Socket != INVALID_SOCKET) DataSocket.Close();
  DataSocket.Create(SOCK_STREAM);
  ConnectToServer(DataSocket, host, port);
  DataSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
  DataSocket.EnableAsync();
  if (FTPTransferMode == ftp_mode::kListing) {
    SendFTPCommand(ftp_command::kList, "");
  } else {
    SendFTPCommand(ftp_command::kTypeImage, "");
  }
}

void CWWWSession::SendFTPDownloadHeader() {
  if (FTPHeaderSent) return;
  FTPHeaderSent = TRUE;
  std::string header = cstr::Format(
      "HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\n",
      FormatGmtDate(CTime::GetCurrentTime()).c_str(), "Trovane Engine",
      GetMimeType(Resource).c_str());
  // A length the server did not tell is no length: the end of the
  // connection ends the body.
  if (IsDecimal(FTPFileSize)) header += "Content-Length: " + FTPFileSize + "\r\n";
  header += "\r\n";
  Send(header);
}

void CWWWSession::AwaitFTPDownloadHeader() {
  // The data connection may report before the control connection's
  // "150": its bytes wait until the header has gone.
  const DWORD start = GetTickCount();
  while (!FTPHeaderSent && !IsTerminated() && ServerSocket.Socket != INVALID_SOCKET) {
    if (ServerSocket.BytesAvailable() == 0) {
      const DWORD spent = GetTickCount() - start;
      if (spent >= kReplyTimeoutMs) break;
      WSAPOLLFD entry{ServerSocket.Socket, POLLIN, 0};
      if (winsock::WSAPoll(&entry, 1, static_cast<INT>(kReplyTimeoutMs - spent)) <= 0) break;
      if (ServerSocket.BytesAvailable() == 0) break;  // closed
    }
    OnFTPControlRead();
  }
  if (!FTPHeaderSent && !IsTerminated()) {
    SendErrorPage(HttpErrorPage::kGatewayTimeout);
    Terminate(exit_code::kError);
  }
}

void CWWWSession::StartFTPUpload() {
  if (!cstr::EqualsNoCase(Method, "PUT")) return;
  UploadLength = static_cast<DWORD>(std::strtoul(GetRequestHeader("Content-Length").c_str(),
                                                 nullptr, 10));
  // The body that came with the header, then what the client sends: the
  // upload starts however the body arrived.
  if (ReceivedCount > 0) {
    DataSocket.Send(ReceiveBuffer.get(), ReceivedCount, 0);
    ReceivedCount = 0;
  }
  ForwardClientData = TRUE;
  if (ClientDataPending) {
    ClientDataPending = FALSE;
    FTPUploadStep();
    return;
  }
  if (RequestBodyLeft == 0) FinishFTPUpload();
}

void CWWWSession::FTPUploadStep() {
  if (FTPTransferMode != ftp_mode::kUpload || DataSocket.Socket == INVALID_SOCKET) return;
  for (int i = 0; i < 8 && RequestBodyLeft > 0; ++i) {
    const int want = static_cast<int>(
        std::min<std::uint64_t>(RequestBodyLeft, static_cast<std::uint64_t>(kDataReadSize)));
    const int n = ClientSocket.Receive(ReceiveBuffer.get(), want, 0);
    if (n <= 0) break;
    RequestBodyLeft -= static_cast<std::uint64_t>(n);
    DataSocket.Send(ReceiveBuffer.get(), n, 0);
    if (n < want) break;
  }
  if (RequestBodyLeft == 0) FinishFTPUpload();
}

void CWWWSession::FinishFTPUpload() {
  ForwardClientData = FALSE;
  DataSocket.Close();
  // The client hears of success only once the server has the file.
  int code = 0;
  const DWORD start = GetTickCount();
  while (!IsTerminated() && ServerSocket.Socket != INVALID_SOCKET &&
         GetTickCount() - start < kReplyTimeoutMs) {
    WSAPOLLFD entry{ServerSocket.Socket, POLLIN, 0};
    if (ServerSocket.BytesAvailable() == 0 &&
        (winsock::WSAPoll(&entry, 1, static_cast<INT>(kReplyTimeoutMs)) <= 0 ||
         ServerSocket.BytesAvailable() == 0)) {
      break;
    }
    if (ReadFTPResponse() == 1) {
      code = ResponseCode;
      break;
    }
  }
  if (IsTerminated()) return;
  if (code == 226 || code == 250) {
    try {
      AnswerClient("HTTP/1.0 200 OK\r\n\r\n");
      CloseSessionSocket(ClientSocket, client_handle_);
    } catch (...) {
    }
    WriteSessionLog(log_level::kDebug, "Stored %s by FTP in thread %x", Resource.c_str(),
                    ThreadId());
    SendFTPCommand(ftp_command::kQuit, "");
    Terminate(exit_code::kNormal);
    return;
  }
  WriteSessionLog(log_level::kError, "FTP server did not store %s", Resource.c_str());
  EndFTPWithPage(HttpErrorPage::kFileAccessDenied);
}

void CWWWSession::OnFTPDataRead() {
  if (FTPTransferMode == ftp_mode::kListing) {
    if (!ListingHeaderSent) {
      SendFTPListingHeader();
      ListingHeaderSent = TRUE;
    }
    ParseFTPListing();
    return;
  }
  if (FTPTransferMode != ftp_mode::kDownload) return;
  if (!FTPHeaderSent) AwaitFTPDownloadHeader();
  if (IsTerminated()) return;
  for (int i = 0; i < 8 && DataSocket.Socket != INVALID_SOCKET; ++i) {
    const int n = DataSocket.Receive(ReceiveBuffer.get(), kReceiveBufferSize, 0);
    if (n <= 0) break;
    SendToClient(ReceiveBuffer.get(), n);
    if (n < kReceiveBufferSize) break;
  }
}

int CWWWSession::ParseFTPListing() {
  if (DataSocket.Socket == INVALID_SOCKET) return 0;
  const int n = DataSocket.Receive(ReceiveBuffer.get(), kDataReadSize, 0);
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>(ReceiveBuffer[static_cast<std::size_t>(i)]);
    if (c != '\n') {
      FTPListingLine += c;
      continue;
    }
    SendFTPListingLine();
  }
  return n;
}

void CWWWSession::SendFTPListingLine() {
  FtpListingEntry entry;
  if (ParseFtpListingLine(FTPListingLine, entry)) {
    FTPIconURL = GetIconURL(entry.IsDirectory ? "" : entry.Name, entry.IsDirectory);
    SendFTPListingEntry(entry.Name, entry.Rest, entry.IsDirectory);
  }
  FTPListingLine.clear();
}

void CWWWSession::SendFTPListingEntry(const std::string& name, const std::string& rest,
                                      BOOL is_directory) {
  const std::string link = EncodeUrlSegment(name) + (is_directory ? "/" : "");
  Send("<A HREF=\"" + HtmlEscape(link) + "\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" +
       HtmlEscape(FTPIconURL) + "\"><B>" + HtmlEscape(name) + "</B></A>" + ListingPadding(name) +
       "\t" + HtmlEscape(rest) + "\r\n");
}

void CWWWSession::SendFTPListingHeader() {
  const std::string path = Resource.empty() ? std::string("/") : Resource;
  Send(cstr::Format("HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\n"
                    "Content-Type: text/html\r\n\r\n",
                    FormatGmtDate(CTime::GetCurrentTime()).c_str(), "Trovane Engine"));
  std::string banner;
  if (!FTPMessage.empty()) {
    std::string message = FTPMessage;
    cstr::TrimRight(message);
    banner = "<HR><FONT SIZE=3>" + HtmlEscape(message) + "</FONT><HR>";
  }
  std::string base = "ftp://";
  if (FTPCredentialsGiven) {
    base += EncodeUrlSegment(FTPUser) + ":" + EncodeUrlSegment(FTPPassword) + "@";
  }
  base += ServerName;
  if (ServerPort != 21) base += cstr::Format(":%u", static_cast<unsigned>(ServerPort));
  if (path[0] != '/') base += "/";
  base += EncodePath(path);
  if (base.back() != '/') base += "/";
  const std::string shown = HtmlEscape(path);
  Send("<HTML><HEAD><TITLE>Directory of " + shown + "</TITLE><BASE HREF=\"" + HtmlEscape(base) +
       "\"></HEAD><BODY BGCOLOR=white>\r\n<H2>Directory of " + shown + "</H2><PRE>" + banner +
       "</PRE>\r\n");
  Send("<PRE><A HREF=\"../\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" +
       HtmlEscape(GetIconURL("", TRUE)) + "\"><B>Parent directory</B></A>\r\n");
}

void CWWWSession::OnFTPClose(SOCKET socket, int error) {
  if (socket == ServerSocket.Socket) {
    if (ResponseCode == 530) SendErrorPage(HttpErrorPage::kAnonymousAccessDenied);
    if (!IsTerminated() && ClientSocket.Socket != INVALID_SOCKET && ClientSocket.BytesSent == 0) {
      // The server went away before anything could be answered.
      SendSocketErrorPage(error != 0 ? X1SocketException(error)
                                     : X1SocketException(0, "No response from server"));
    }
    if (DataSocket.Socket != INVALID_SOCKET) DataSocket.Close();
    CloseSessionSocket(ClientSocket, client_handle_);
    ServerSocket.Close();
    WriteSessionLog(log_level::kDebug, "Server closed connection in thread %x", ThreadId());
    Terminate(exit_code::kNormal);
    return;
  }
  if (socket != DataSocket.Socket) return;
  WriteSessionLog(log_level::kDebug, "Server closed FTP data socket in thread %x", ThreadId());
  if (FTPTransferMode == ftp_mode::kListing) {
    if (!ListingHeaderSent) {
      SendFTPListingHeader();
      ListingHeaderSent = TRUE;
    }
    while (ParseFTPListing() > 0) {
    }
    if (!FTPListingLine.empty()) SendFTPListingLine();
    SendListingFooter();
  } else if (FTPTransferMode == ftp_mode::kDownload) {
    if (!FTPHeaderSent) AwaitFTPDownloadHeader();
    if (IsTerminated()) return;
    for (;;) {
      const int n = DataSocket.Receive(ReceiveBuffer.get(), kReceiveBufferSize, 0);
      if (n <= 0) break;
      SendToClient(ReceiveBuffer.get(), n);
    }
  } else {
    return;  // an upload's data connection is closed by the gateway
  }
  SendFTPCommand(ftp_command::kQuit, "");
  DataSocket.Close();
  try {
    DrainClient();
  } catch (...) {
  }
  CloseSessionSocket(ClientSocket, client_handle_);
  Terminate(exit_code::kNormal);
}
