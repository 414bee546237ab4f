// CDNSSession: one DNS query of a client of the private network, from its
// datagram to its reply. The query stays in Message and is rewritten there
// into the reply: the header changed, the question echoed, the answer
// records behind the question (any records the client sent after its
// question, such as the EDNS OPT record, are left out of the reply, so
// that the reply's counts describe what it holds).
//
// Only standard queries for IPv4 addresses (class IN, type A) are
// answered; everything else gets an error code. A query whose answer needs
// the system's resolver is pending until the look-up completes: it is then
// filed in its service's session map under its TaskHandle.
//
// Threads: the service thread only (see CUDPSession); Terminate may come
// from elsewhere, and OnTerminate cancels a pending look-up, so that the
// look-up never writes into HostBuffer after the session is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/udp_session.h"

class CDNSSession : public CUDPSession {
  DECLARE_DYNAMIC(CDNSSession)

 public:
  // The largest query taken and the largest reply given.
  static constexpr int kMessageSize = 4096;
  // Room for the host entry of every address a reply of kMessageSize holds.
  static constexpr int kHostBufferSize = 8192;
  // The largest reply to a client that sent no EDNS OPT record (RFC 1035's
  // plain UDP size); a client's OPT record raises it to the size it gives,
  // up to kMessageSize. The proxy has no TCP: a reply is a complete answer
  // holding the whole records that fit, never TC.
  static constexpr int kPlainReplyLimit = 512;
  // Thread message (and window message) of a completed host look-up.
  static constexpr UINT kLookupDoneMessage = WM_USER + 9;
  // A look-up still running after this answers its query with "server
  // failure": before the client's own time-out (5 s for most resolvers),
  // so the client learns of it rather than asks again and again.
  static constexpr DWORD kLookupTimeoutMs = 4000;

  // Response codes.
  static constexpr int kFormatError = 1;
  static constexpr int kServerFailure = 2;
  static constexpr int kNameError = 3;
  static constexpr int kNotImplemented = 4;

  CDNSSession();
  // The query of a client of `service` that arrived on its socket `socket`.
  CDNSSession(CUDPService* service, SOCKET socket);
  ~CDNSSession() override;

  // Cancels a pending look-up, then the base's end.
  void OnTerminate(DWORD code) override;

  // Works out the reply to the MessageLength bytes of Message. TRUE when it
  // waits for a host look-up (TaskHandle set); FALSE when Message holds the
  // reply, or MessageLength <= 0 when nothing is to be sent.
  BOOL ProcessQuery();

  // Reads the first question: its name (dotted), type and class, and the
  // offset just past it. FALSE when the name or its two words would run
  // past the datagram, or the name takes more than 255 labels and
  // pointers (a loop of compression pointers ends there).
  BOOL ParseQuestion(std::string& name, int& type, int& query_class, int& end);
  // Whether the last question's labels, joined with dots, are that name
  // exactly: none holds a dot or a NUL byte.
  bool question_exact_ = true;
  // The reply: the header and question of the query, then one CNAME
  // record per alias of the chain (the name asked for to aliases[0], that
  // to aliases[1], ...), then one A record per address (network order) of
  // the chain's last name. Owner names point back at where the name
  // already stands; the reply stays within the client's reply limit,
  // holding as many whole records as fit (and the OPT record of the reply
  // when the query had one).
  void BuildAnswer(const std::vector<std::string>& aliases, const std::vector<DWORD>& addresses);
  // The same for one address of `name` (a CNAME to it first when it is not
  // the name asked for).
  void BuildAnswer(const std::string& name, DWORD address_host_order);
  // The CNAME chain a look-up of `asked` found: the names after `asked`,
  // the last `official`, from a host entry's official name and aliases.
  static std::vector<std::string> AliasChain(const std::string& asked, const char* official,
                                             char** aliases);
  // The reply from the completed look-up in HostBuffer; the name asked for
  // is cached with every address.
  void BuildAnswerFromHost();
  // The reply with response code `code` and no records.
  void SendError(int code);
  // `name` in label form, ending with its zero byte; an empty name (or ".")
  // is the root, the zero byte alone. Empty when a label is longer than 63
  // bytes or the whole longer than 255.
  static std::string EncodeName(const std::string& name);

  // Completion of the look-up: `error` is the error part of the result.
  void OnLookupDone(int error);

  unsigned char Message[kMessageSize] = {};
  int MessageLength = 0;
  alignas(void*) char HostBuffer[kHostBufferSize] = {};
  HANDLE TaskHandle = nullptr;
  DWORD LookupStartedTick = 0;  // when TaskHandle was set
  // The name cache's sources version when the look-up started: its answer
  // is cached only when the hosts file has not changed since.
  std::uint64_t LookupSourcesVersion = 0;
  DWORD AllowAutodial = 1;
  std::string QueryName;
  // The service's callback window, where look-ups report.
  HWND CallbackWindow = nullptr;
  // The address of the service socket the query came in on (host order), 0
  // when it listens on every address.
  DWORD LocalAddress = 0;

 private:
  // The end of the question (the reply is cut there), 12 when no question
  // could be read.
  int question_end_ = 12;
  // The reply's size limit, from the query's EDNS OPT record (RFC 6891)
  // or kPlainReplyLimit; whether the query had one (the reply then has one).
  int reply_limit_ = kPlainReplyLimit;
  bool edns_ = false;
  BOOL LookupLocally(DWORD& address);
  // Reads the query's OPT record, if any, behind the question ending at
  // `end`: sets reply_limit_ and edns_.
  void ReadEdns(int end);
  void SetReplyHeader(int code, int answers);
  struct NameTable;
  // Writes `name` at `at`, compressed against `table` (which learns its
  // suffixes); the offset past it, or -1 when it would pass `limit` or a
  // label is empty or longer than 63 bytes.
  int WriteName(const std::string& name, NameTable& table, int at, int limit);
  // Appends a record of `owner`: a CNAME to `target`, or an A record of
  // `address` (network order). FALSE, with nothing written, when it does
  // not fit the reply limit (less the OPT record's room).
  BOOL AppendRecord(const std::string& owner, int type, const std::string* target,
                    const DWORD* address, NameTable& table);
};
