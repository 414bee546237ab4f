// CActivityClassifier: tells administrators what a relayed TCP connection
// is for. A relay session that carries an arbitrary protocol (a port
// mapping, a redirected connection) shows each relayed chunk to the
// classifier, which recognises HTTP, SMTP, POP3, FTP and NNTP from the
// first bytes of each side, collects a few values from the commands and
// replies (user, mailbox, sender, recipient, subject, file, message
// numbers) and builds a one-line description with a session kind. The
// session copies both into itself whenever OnClientData reports a change.
//
// What the classifier never does: show a password (an FTP PASS is shown as
// "PASS ********", and ACCT and SITE, whose arguments may carry one,
// likewise; a POP3 one only as its command), or let a control
// character (CR, LF, TAB ...) into a description, which goes into log
// lines and lists one line per session. Commands of the line protocols are
// read line by line, so that a client that pipelines "USER a\r\nPASS s" in
// one chunk, or splits a line over two chunks, is read as the server reads
// it.
//
// Threads: a plain object embedded in its relay session and used only on
// that session's thread.
#pragma once

#include <map>
#include <string>

class CTwoEndTCPSession;

class CActivityClassifier {
 public:
  // Protocols.
  static constexpr int kUnknown = 0;
  static constexpr int kHTTP = 1;
  static constexpr int kSMTP = 2;
  static constexpr int kPOP3 = 3;
  static constexpr int kFTP = 4;
  static constexpr int kNNTP = 5;
  // The session kinds it reports.
  static constexpr int kKindWWW = 5;
  static constexpr int kKindFTP = 6;
  static constexpr int kKindPOP3 = 7;
  static constexpr int kKindSMTP = 8;
  static constexpr int kKindNNTP = 9;
  // The most of one chunk that is examined; the rest of a larger one is not.
  static constexpr int kChunkSize = 1024;

  CActivityClassifier() = default;

  // Server name and port := the session's ServerName and ServerPort.
  void SetServer(const CTwoEndTCPSession& session);
  void SetServer(const std::string& name, int port);

  // Examines a chunk the client sent. TRUE when the description (and the
  // kind) changed. An empty chunk (a read that found nothing) is ignored.
  bool OnClientData(const void* data, int length);
  // Examines a chunk the server sent; only feeds values. Always FALSE.
  bool OnServerData(const void* data, int length);

  int Kind() const { return kind_; }
  int Protocol() const { return protocol_; }
  const std::string& Description() const { return description_; }
  bool WatchingClient() const { return watch_client_; }
  bool WatchingServer() const { return watch_server_; }
  const std::string& ServerName() const { return server_name_; }

 private:
  enum Speaker { kNobody = 0, kClient = 1, kServer = 2 };

  // The chunk as text: at most kChunkSize - 1 bytes, up to its first NUL.
  static std::string TakeChunk(const void* data, int length);
  int ClassifyProtocol(bool from_client, const std::string& chunk);
  bool IsComplete() const;
  bool ParseHttpRequest(const std::string& chunk, std::string& description);

  // One complete command line (without its line end) of SMTP, POP3 or FTP.
  bool OnSMTPLine(const std::string& line);
  bool OnPOP3Line(const std::string& line);
  bool OnFTPLine(const std::string& line);
  // Message text of SMTP: the header fields that describe the mail.
  bool OnSMTPData(const std::string& text);
  bool DescribeSMTPIfComplete();
  void SetDescription(const std::string& text);

  bool Has(const char* name) const { return values_.count(name) != 0; }
  const std::string& Value(const char* name) const;

  int protocol_ = kUnknown;
  bool watch_client_ = true;
  bool watch_server_ = true;
  int first_speaker_ = kNobody;
  bool first_client_chunk_ = true;
  int kind_ = 0;
  std::string server_name_;
  int server_port_ = 0;
  std::string description_;
  std::map<std::string, std::string> values_;
  // The start of a command line whose end has not arrived yet.
  std::string partial_line_;
};
