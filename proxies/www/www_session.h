// CWWWSession: one connection to the WWW proxy. It reads one request from
// the client, parses it, and forwards it to the server (directly or by the
// service's connect method), answers it itself (error pages, redirects,
// the gateway's internal resources), or opens a CONNECT tunnel; the
// response is relayed back with its header rebuilt as HTTP/1.0, and the
// cache (when one is installed) is asked before and fed during the relay.
// One request per connection: the session ends when either side closes.
//
// Threads: all fields belong to the session's own thread (Parts of the
// base are read by other threads as CSession says). The cache fields are
// touched only through the installed CSessionCache, on this thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/http_hand_over.h"
#include "engine/login_failures.h"
#include "engine/two_end_tcp_session.h"
#include "foundation/byte_buffer.h"
#include "foundation/x1_socket.h"
#include "platform/os/child_process.h"
#include "platform/os/file_ops.h"
#include "proxies/www/http_error_page.h"
#include "proxies/www/http_header.h"
#include "proxies/www/www_server_settings.h"

class CCacheEntry;
struct CgiRequest;
class CCacheFile;
class CService;
class X1SocketException;

// CacheState values.
namespace cache_state {
inline constexpr int kFetch = 0;
inline constexpr int kSendCached = 2;
inline constexpr int kAnswerNotModified = 3;
inline constexpr int kFetchConditionally = 4;
inline constexpr int kPassConditional = 5;
}  // namespace cache_state

// FTPLastCommand values: the FTP command last sent for an ftp:// URL.
namespace ftp_command {
inline constexpr int kNone = 0;
inline constexpr int kNoop = 1;
inline constexpr int kUser = 2;
inline constexpr int kPass = 3;
inline constexpr int kPasv = 4;
inline constexpr int kCwd = 5;
inline constexpr int kPwd = 6;
inline constexpr int kList = 7;
inline constexpr int kTypeImage = 8;
inline constexpr int kRetr = 9;
inline constexpr int kStor = 10;
inline constexpr int kSize = 11;
inline constexpr int kSyst = 12;
inline constexpr int kQuit = 13;
}  // namespace ftp_command

// FTPTransferMode values.
namespace ftp_mode {
inline constexpr int kListing = 0;
inline constexpr int kDownload = 1;
inline constexpr int kUpload = 2;
}  // namespace ftp_mode

class CWWWSession : public CTwoEndTCPSession, public WWWServerSettings, public CHTTPHandOver {
  DECLARE_SERIAL(CWWWSession)

 public:
  // Every read from a socket of the session takes at most this many bytes:
  // large enough that a relay costs a few system calls per 64 KiB, and the
  // buffer lives on the heap with the session.
  static constexpr int kReceiveBufferSize = 64 * 1024;
  // A server response header larger than this is passed on unchanged
  // rather than collected without bound.
  static constexpr int kMaxResponseHeader = 64 * 1024;
  // What a response may have queued for the client and not yet sent. The
  // body then goes out as the client's window opens, by the relay's own
  // sends, instead of piling up in the kernel behind a window that opens
  // only as the client reads (where each of the client's acknowledgements
  // has to push the next part of it).
  static constexpr int kResponseUnsentLimit = 16 * 1024;
  // How long the gateway's own answer waits for the client to close after
  // the sending side was shut down.
  static constexpr DWORD kDrainMs = 2000;

  CWWWSession();
  explicit CWWWSession(SOCKET accepted);
  ~CWWWSession() override;

  // ---- the session's virtual operations ----
  BOOL OnThreadMessage(const MSG& msg) override;
  // 2 when UseJavaClient is set (the login page can raise the level), else 0.
  int GetLoginLevel() override;
  // The base's non-proxy settings, then the web-server settings of a
  // CWWWService.
  void CopyNonProxySettings(CService& service) override;
  // Reads what the client sent, then sends the access-denied page.
  void OnAccessDenied() override;
  // The value of the first request header of that name (any case), or "".
  void GetHeaderVariable(const std::string& name, CTKDataObject& value) override;
  // 12 to 17 the request's parts, 18 unset, 31 HandedOver; the rest from
  // the base.
  void GetVariable(int id, CTKDataObject& value) override;
  // Adopts the connection a SOCKS session handed over.
  void Initialize() override;
  // Releases the cache's hold on the session and empties the header lists.
  void OnExit() override;
  void OnRead(SOCKET socket, int error) override;
  // A close of a tunnel's side whose bytes are being relayed ends that
  // direction only (CRelayEnds); the tunnel ends once both have. A request
  // the session forwards itself ends with the client's close, as a client
  // that goes away and one that only shuts its sending side look the same.
  void OnClose(SOCKET socket, int error) override;

  // ---- operations ----

  // ---- CHTTPHandOver: a conversation handed over by a SOCKS session ----
  void SetDefaultMapping(int action, const std::string& host, int port,
                         BOOL cache_non_proxy) override;
  void SetHandedOver(SOCKET server, const std::string& host, int port) override;
  void SetLoginFrom(CService& service) override;

  // 1 when the request header is complete, 0 while more must come (or the
  // session has been ended), -1 when the header passed its size limit or
  // holds a bare CR.
  int ReceiveRequest();
  // 1 go on by Scheme, 0 malformed, -1 already answered (end with code 0),
  // -2 refused and answered (the access check, or a body in a transfer
  // coding); the session has been ended.
  int ParseRequest();
  void HTTPProcessRequest();
  void SSLPreProcessRequest();
  // 1 when the response header is complete (or the response is passed on
  // unchanged), else 0.
  int HTTPReceiveResponse();
  void ParseResponseHeader();
  void ProcessResponse();
  // Whether bytes were read from ServerSocket into ReceiveBuffer.
  BOOL ReadServerData();
  // ReceiveBuffer's ReceivedCount bytes (no more than the rest of an
  // announced body): to the cache file while Caching, then to the client.
  // Ends the session once the whole announced body has gone.
  void RelayServerData();
  // Client bytes to the server while ServerSocket is open.
  void RelayClientData();
  // Whether the response body passes to the client unread: nothing stores
  // it, so it moves by the splice relay.
  BOOL RelaysServerDataUnread();
  // Whether a tunnel relays what comes from `socket` (either side): the
  // client's bytes from the moment the request has gone on, the server's
  // once its answer (an upstream proxy's) has been read.
  BOOL TunnelRelays(SOCKET socket);
  // The close of `socket`, a side TunnelRelays, passed on; ends the session
  // once both sides have closed.
  void EndTunnelDirection(SOCKET socket, int error);
  // Up to `max` bytes of the response body (no more than the rest of an
  // announced one) from ServerSocket straight to the client; ends the
  // session once the whole announced body has gone. The bytes moved.
  int SpliceServerData(int max);
  // A handed-over request may use the cache only when the server
  // connection it came with goes to the address its host resolves to:
  // otherwise a SOCKS client could store any site's page under another's
  // name.
  BOOL HandedOverRequestMayUseCache();

  // Sends `page` (with `description` in place of its own text when given)
  // and closes ClientSocket; socket failures are swallowed. The caller ends
  // the session.
  void SendErrorPage(HttpErrorPage page, const std::string* description = nullptr,
                     int socket_error = 0);
  void SendSocketErrorPage(const X1SocketException& e);
  // Charges a file about to be opened for sending to the session's client;
  // false, with the client answered 503, when it has no room left.
  bool ChargeServedFile(trovane::platform::DescriptorCharge& charge);
  // Ends an answer of the gateway's own (an error page, a redirect, a
  // cached copy): the sending side is shut down, and what the client still
  // sends is read and dropped until it closes or kDrainMs have passed.
  // Closing with unread bytes (an upload no server will take) would reset
  // the connection, and the reset can destroy the answer at the client
  // before it was read. Socket failures are swallowed.
  void DrainClient();

  // ---- the local web server, its listings, CGI and the login page ----

  // A file of the web server (a folder's default document, else its
  // listing when allowed) or an internal resource, or the
  // file-access-denied page. `path` is decoded.
  void ServeFile(const std::string& path);
  // The header a GET of `path` would have, without the body.
  void HeadFile(const std::string& path);
  // The HTML listing of the folder `directory` (ending in "/"): folders
  // first, then files.
  void BrowseDirectory(const std::string& directory);
  void SendDirectoryHeader(const std::string& directory);
  void SendDirectoryEntry(const trovane::platform::DirectoryEntry& entry);
  // The icon address of a listing line ("" as name for a folder).
  std::string GetIconURL(const std::string& name, BOOL is_directory);
  void SendListingFooter();
  // Runs the CGI program the request names; its output becomes the
  // response. Ends the session itself on every failure.
  void RunCGI();
  // The variables the program gets in its environment.
  std::vector<std::pair<std::string, std::string>> SetCGIEnvironment(const CgiRequest& request);
  // Ends a CGI program that still runs (and reaps it).
  void EndCGIProgram();
  // The login page from the template "Java\Client.htm"; ends the session.
  void SendJavaClientPage();

  // ---- ftp:// URLs ----

  void FTPProcessRequest();
  // 1 when a complete reply is in FTPReplyLine and ResponseCode.
  int ReadFTPResponse();
  // One step of the FTP client by FTPLastCommand and ResponseCode.
  void ProcessFTPResponse();
  void SendFTPCommand(int number, const std::string& argument);
  // Reads what the data connection has of a listing and sends its lines;
  // the bytes read.
  int ParseFTPListing();
  void SendFTPListingHeader();
  void SendFTPListingEntry(const std::string& name, const std::string& rest, BOOL is_directory);

  // The request header lists (names in any case).
  void AddRequestHeader(const std::string& name, const std::string& value);
  void RemoveRequestHeader(const std::string& name);
  std::string GetRequestHeader(const std::string& name);
  void SetRequestHeader(const std::string& name, const std::string& value);
  void AddResponseHeader(const std::string& name, const std::string& value);
  void RemoveResponseHeader(const std::string& name);
  std::string GetResponseHeader(const std::string& name);
  void FreeHeaders();

  // Whether `address` (host order) reaches this computer: loopback, the
  // unspecified address, one of the engine's own interfaces, or any
  // address the system has on one of its interfaces. Any thread.
  static BOOL IsGatewayAddress(DWORD address);

  // ---- fields ----
  std::unique_ptr<BYTE[]> ReceiveBuffer;
  int ReceivedCount = 0;
  BOOL RequestComplete = FALSE;
  BOOL Relaying = FALSE;
  BOOL InterpretResponse = TRUE;
  CByteBuffer RequestBuffer;
  CByteBuffer ResponseBuffer;
  std::string Method;
  int Scheme = 0;
  std::string SchemeText;
  std::string Resource;
  std::string Version;
  CHTTPHeaderList RequestHeaders;
  std::string URL;
  std::string PostData;
  std::string QueryString;
  std::string ResponseVersion;
  int ResponseCode = 0;
  std::string ResponseReason;
  CHTTPHeaderList ResponseHeaders;
  // Held and released by the installed cache (CSessionCache).
  CCacheEntry* CacheEntry = nullptr;
  CCacheFile* CacheFile = nullptr;
  int CacheState = cache_state::kFetch;
  BOOL StoreResponse = FALSE;
  BOOL Caching = FALSE;
  X1Socket DataSocket;
  std::string FTPUser = "anonymous";
  std::string FTPPassword = "Fenrick@";
  std::string FTPReplyLine;
  std::string FTPListingLine;
  std::string FTPFileSize = "Unknown";
  int FTPLastCommand = 0;
  int FTPTransferMode = 0;
  int FTPPendingCode = 0;
  std::string FTPMessage;
  std::string FTPIconURL;
  DWORD UploadLength = 0;
  BOOL ListingHeaderSent = FALSE;
  BOOL FTPCredentialsGiven = FALSE;
  // A password of an ftp:// URL on its way to the server: it counts
  // against the client's address as a login at the gateway would, so that
  // URLs cannot guess an FTP server's password in parallel through us.
  CServerLoginsInFlight FTPPasswordsInFlight{*this};
  BOOL ClientDataPending = FALSE;
  BOOL ForwardClientData = FALSE;
  // Bytes of the request's body (its Content-Length) not yet read from the
  // client; nothing after them is forwarded.
  ULONGLONG RequestBodyLeft = 0;
  // The response body's length is known (ReadResponseBodyLength), and the
  // bytes of it not yet relayed.
  BOOL ResponseLengthKnown = FALSE;
  ULONGLONG ResponseBodyLeft = 0;
  // The SOCKS hand-over.
  SOCKET HandedOverSocket = INVALID_SOCKET;
  BOOL HandedOver = FALSE;
  std::string HandedOverHost;
  int HandedOverPort = 0;
  int LoginPagePort = 80;
  SOCKET CGISocket = INVALID_SOCKET;
  std::unique_ptr<trovane::platform::ChildProcess> CGIProcess;
  // The download's response header has gone to the client.
  BOOL FTPHeaderSent = FALSE;

 private:
  void OnClientRead();
  // Part of OnRead: the parsed request by its scheme.
  void DispatchRequest();
  // The requests the gateway answers itself (its web server and internal
  // resources).
  void ServeLocalRequest();
  // Sends one of the files below the program's "Resources" and "Java"
  // folders named by the path after "trovane-internal", or the
  // file-access-denied page.
  void ServeInternalResource(const std::string& path);
  // The real path of `path` when it lies inside ServerRoot after every
  // link is followed and is a file (or, with `want_directory`, a folder);
  // "" otherwise and always while ServerRoot is empty.
  std::string ResolveServedPath(const std::string& path, BOOL want_directory);
  // The file a GET of the decoded `path` serves (the path itself, else the
  // folder's default document) with its MIME type; "" when none.
  std::string FindServedFile(const std::string& path, std::string& mime);
  // The file's header (304 when the client's copy is current) and, with
  // `with_body`, its bytes.
  void SendServedFile(const std::string& file_name, const std::string& mime, BOOL with_body);
  // The FTP client's pieces: the control connection's replies, the data
  // connection of a 227 reply, the download header (once the server said
  // "150"), the upload, the listing lines, and the end of either
  // connection.
  void OnFTPControlRead();
  void OpenFTPDataConnection();
  void SendFTPDownloadHeader();
  void AwaitFTPDownloadHeader();
  void StartFTPUpload();
  void FTPUploadStep();
  void FinishFTPUpload();
  void OnFTPDataRead();
  void SendFTPListingLine();
  void OnFTPClose(SOCKET socket, int error);
  // Sends `page`, says QUIT to the FTP server and ends the session.
  void EndFTPWithPage(HttpErrorPage page);
  // The host-name completion of a dotless name that does not resolve; TRUE
  // when a redirect was sent (the session has been ended).
  BOOL CompleteHostName();
  // A target that is this computer reaches only the address the client
  // came in on. Returns the host text to connect to.
  std::string ApplyOwnAddressRule(const char* breach_line);
  void Send(const std::string& text);
  // Sends `text` as the whole of the gateway's own answer, then DrainClient.
  void AnswerClient(const std::string& text);
  void SendToClient(const void* data, int length);
  // Passes what the server sent so far unchanged (a response whose header
  // never ended).
  void FlushUnparsedResponse();
  // ReceiveBuffer's ReceivedCount bytes to the cache file and the client.
  void SendServerData();
  // TRUE with the length of the body that follows the response header sent
  // to the client, when the response says it: none after HEAD, 204 and 304,
  // else its Content-Length. FALSE when only the server's close ends it.
  BOOL ReadResponseBodyLength(ULONGLONG& length);
  // The response has ended (`what` says how, for the log): the cache entry
  // is committed, both connections are closed and the session ends.
  void EndResponse(const char* what);

  std::string request_description_;
  int client_pending_reads_ = 0;
};
