#include "netservices/dns/dns_session.h"

#include <algorithm>
#include <cstring>

#include "engine/dhcp_lease_table.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/text.h"
#include "platform/os/clock.h"
#include "platform/os/descriptor_budget.h"
#include "platform/os/host_lookup.h"
#include "policy/user.h"

IMPLEMENT_DYNAMIC(CDNSSession, CUDPSession)

namespace {

constexpr int kHeaderSize = 12;
constexpr int kMaxLabelsAndPointers = 255;
constexpr int kTypeA = 1;
constexpr int kTypeCNAME = 5;
constexpr int kTypeOPT = 41;
// The reply's OPT record: the root, type, UDP size, extended code and
// version, flags, no data.
constexpr int kOptRecordSize = 11;
constexpr int kClassIN = 1;

struct Named {
  int value;
  const char* text;
};

constexpr Named kOpcodeTexts[] = {
    {1, "Received unsupported DNS OPCODE - OPCODE_IQUERY"},
    {2, "Received unsupported DNS OPCODE - OPCODE_STATUS"},
    {5, "Received unsupported DNS OPCODE - OPCODE_WINS_REGISTRATION"},
    {6, "Received unsupported DNS OPCODE - OPCODE_WINS_RELEASE"},
    {7, "Received unsupported DNS OPCODE - OPCODE_WINS_WACK"},
    {8, "Received unsupported DNS OPCODE - OPCODE_WINS_REFRESH"},
};

constexpr Named kTypeTexts[] = {
    {2, "TYPE_NS"},     {3, "TYPE_MD"},     {4, "TYPE_MF"},      {5, "TYPE_CNAME"},
    {6, "TYPE_SOA"},    {7, "TYPE_MB"},     {8, "TYPE_MG"},      {9, "TYPE_MR"},
    {10, "TYPE_NULL"},  {11, "TYPE_WKS"},   {12, "TYPE_PTR"},    {13, "TYPE_HINFO"},
    {14, "TYPE_MINFO"}, {15, "TYPE_MX"},    {16, "TYPE_TXT"},    {252, "QTYPE_AXFR"},
    {253, "QTYPE_MAILB"}, {254, "QTYPE_MAILA"}, {255, "QTYPE_ALL"},
};

const char* Find(const Named* table, std::size_t count, int value) {
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].value == value) return table[i].text;
  }
  return nullptr;
}

void Put16(unsigned char* at, int value) {
  at[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
  at[1] = static_cast<unsigned char>(value & 0xFF);
}

// 127.0.0.1, host order, as BuildAnswer takes a single address.
constexpr DWORD kLoopbackAnswer = 0x7F000001;

bool IsLocalhostName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return cstr::EqualsNoCase(name, "localhost");
}

// The lease address of the client called `name` while its lease is bound,
// through the lease table's name index (upper-cased names) and its address map, whose key is
// the address of the lease both point at.
BOOL FindLeaseAddress(CDhcpLeaseTable& leases, const std::string& name, DWORD& address) {
  std::string key = name;
  cstr::MakeUpper(key);
  CScopedLock by_address(leases.LeasesByAddress);
  CObject* lease = nullptr;
  {
    CScopedLock by_name(leases.LeasesByName);
    if (!leases.LeasesByName.Lookup(key, lease) || lease == nullptr) return FALSE;
  }
  // An offer, a released or a run-out lease names nobody: anyone may send
  // a DISCOVER with any name.
  if (!static_cast<CDHCPLease*>(lease)->NamesHost()) return FALSE;
  for (auto& [leased, object] : leases.LeasesByAddress) {
    if (object == lease) {
      address = leased;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

CDNSSession::CDNSSession() { SessionKind = 2; }

CDNSSession::CDNSSession(CUDPService* service, SOCKET socket) : CUDPSession(service, socket) {
  SessionKind = 2;
}

CDNSSession::~CDNSSession() {
  if (TaskHandle != nullptr) winsock::WSACancelAsyncRequest(TaskHandle);
}

void CDNSSession::OnTerminate(DWORD code) {
  if (TaskHandle != nullptr) {
    winsock::WSACancelAsyncRequest(TaskHandle);
    TaskHandle = nullptr;
  }
  CUDPSession::OnTerminate(code);
}

std::string CDNSSession::EncodeName(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const std::size_t length = dot - start;
    if (length == 0 || length > 63) {
      // An empty label is only allowed as the trailing dot of the root or
      // of a fully qualified name.
      if (length == 0 && dot + 1 >= name.size()) break;
      return std::string();
    }
    out.push_back(static_cast<char>(length));
    out.append(name, start, length);
    start = dot + 1;
  }
  out.push_back('\0');
  if (out.size() > 255) return std::string();
  return out;
}

BOOL CDNSSession::ParseQuestion(std::string& name, int& type, int& query_class, int& end) {
  name.clear();
  question_exact_ = true;
  int at = kHeaderSize;
  int resume = -1;  // where the question goes on after its first pointer
  for (int steps = 0;; ++steps) {
    if (steps > kMaxLabelsAndPointers || at >= MessageLength) return FALSE;
    const int length = Message[at];
    if (length == 0) {
      if (resume < 0) resume = at + 1;
      break;
    }
    if ((length & 0xC0) != 0) {
      if (at + 1 >= MessageLength) return FALSE;
      if (resume < 0) resume = at + 2;
      at = ((length << 8) | Message[at + 1]) & 0x3FFF;
      continue;
    }
    if (at + 1 + length > MessageLength) return FALSE;
    if (!name.empty()) name.push_back('.');
    const char* label = reinterpret_cast<const char*>(Message + at + 1);
    // Joined with dots, a label that holds one (or a NUL, where the name's
    // text would end) would read as another name.
    if (std::memchr(label, '.', static_cast<std::size_t>(length)) != nullptr ||
        std::memchr(label, '\0', static_cast<std::size_t>(length)) != nullptr) {
      question_exact_ = false;
    }
    name.append(label, static_cast<std::size_t>(length));
    if (name.size() > 255) return FALSE;
    at += 1 + length;
  }
  if (resume + 4 > MessageLength) return FALSE;
  type = (Message[resume] << 8) | Message[resume + 1];
  query_class = (Message[resume + 2] << 8) | Message[resume + 3];
  end = resume + 4;
  return TRUE;
}

void CDNSSession::SetReplyHeader(int code, int answers) {
  // QR, AA; TC only when this reply is cut.
  Message[2] = static_cast<unsigned char>((Message[2] & ~0x02) | 0x84);
  Message[3] = static_cast<unsigned char>(0x80 | (code & 0x0F));  // RA, RCODE
  Put16(Message + 6, answers);
  Put16(Message + 8, 0);
  Put16(Message + 10, 0);
}

void CDNSSession::ReadEdns(int end) {
  reply_limit_ = kPlainReplyLimit;
  edns_ = false;
  if (MessageLength < kHeaderSize) return;
  const int records = ((Message[6] << 8) | Message[7]) + ((Message[8] << 8) | Message[9]) +
                      ((Message[10] << 8) | Message[11]);
  int at = end;
  for (int i = 0; i < records && i < 64; ++i) {
    // Owner names of a query's records: the root (OPT) or a plain name.
    while (at < MessageLength && Message[at] != 0 && (Message[at] & 0xC0) == 0) {
      at += 1 + Message[at];
    }
    if (at >= MessageLength) return;
    at += (Message[at] & 0xC0) != 0 ? 2 : 1;
    if (at + 10 > MessageLength) return;
    const int type = (Message[at] << 8) | Message[at + 1];
    const int size = (Message[at + 2] << 8) | Message[at + 3];
    const int version = Message[at + 5];
    const int rdlength = (Message[at + 8] << 8) | Message[at + 9];
    if (type == kTypeOPT && version == 0) {
      edns_ = true;
      reply_limit_ = std::clamp(size, kPlainReplyLimit, kMessageSize);
      return;
    }
    at += 10 + rdlength;
  }
}

void CDNSSession::SendError(int code) {
  if (MessageLength < kHeaderSize) {
    // Too short for a header: the query's bytes with what header they
    // have, so the client can still match the reply by its ID.
    if (MessageLength < 4) {
      MessageLength = 0;
      return;
    }
    Message[2] = static_cast<unsigned char>(Message[2] | 0x84);
    Message[3] = static_cast<unsigned char>(0x80 | (code & 0x0F));
    return;
  }
  SetReplyHeader(code, 0);
  // The question alone is echoed; without a readable question the reply is
  // the header with no question.
  if (question_end_ <= kHeaderSize) Put16(Message + 4, 0);
  MessageLength = question_end_;
}

namespace {

std::string Folded(std::string name) {
  cstr::MakeUpper(name);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The labels of a dotted name, without the root's empty one.
std::vector<std::string> Labels(const std::string& name) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

}  // namespace

// Where the names already in the reply are, for the compression of the
// names written after them (RFC 1035 4.1.4): every suffix of every name
// written in full, under its folded text.
struct CDNSSession::NameTable {
  std::vector<std::pair<std::string, int>> suffixes;

  int Find(const std::string& folded) const {
    for (const auto& [text, offset] : suffixes) {
      if (text == folded) return offset;
    }
    return -1;
  }
};

int CDNSSession::WriteName(const std::string& name, NameTable& table, int at, int limit) {
  const std::vector<std::string> labels = Labels(name);
  // The longest suffix already written ends the name with a pointer; the
  // labels before it are written out, and become suffixes of their own.
  std::size_t first_written = labels.size();
  int pointer = -1;
  std::string suffix;
  for (std::size_t i = labels.size(); i-- > 0;) {
    suffix = Folded(labels[i]) + (suffix.empty() ? "" : "." + suffix);
    const int found = table.Find(suffix);
    if (found < 0) break;
    pointer = found;
    first_written = i;
  }
  std::vector<std::pair<std::string, int>> added;
  int out = at;
  for (std::size_t i = 0; i < first_written; ++i) {
    const std::string& label = labels[i];
    if (label.empty() || label.size() > 63) return -1;
    if (out + 1 + static_cast<int>(label.size()) > limit) return -1;
    std::string rest;
    for (std::size_t j = i; j < labels.size(); ++j) rest += (j > i ? "." : "") + labels[j];
    if (out < 0x4000) added.emplace_back(Folded(rest), out);
    Message[out++] = static_cast<unsigned char>(label.size());
    std::memcpy(Message + out, label.data(), label.size());
    out += static_cast<int>(label.size());
  }
  if (pointer >= 0) {
    if (out + 2 > limit) return -1;
    Put16(Message + out, 0xC000 | pointer);
    out += 2;
  } else {
    if (out + 1 > limit) return -1;
    Message[out++] = 0;
  }
  if (out - at > 255 + 1) return -1;
  for (auto& entry : added) table.suffixes.push_back(std::move(entry));
  return out;
}

BOOL CDNSSession::AppendRecord(const std::string& owner, int type, const std::string* target,
                               const DWORD* address, NameTable& table) {
  const int limit = reply_limit_ - (edns_ ? kOptRecordSize : 0);
  NameTable before = table;
  int at = WriteName(owner, table, MessageLength, limit);
  if (at < 0 || at + 10 > limit) {
    table = std::move(before);
    return FALSE;
  }
  Put16(Message + at, type);
  Put16(Message + at + 2, kClassIN);
  std::memset(Message + at + 4, 0, 4);  // TTL 0: clients keep no copy
  const int rdata = at + 10;
  int end;
  if (target != nullptr) {
    end = WriteName(*target, table, rdata, limit);
  } else {
    end = rdata + 4 <= limit ? rdata + 4 : -1;
    if (end > 0) std::memcpy(Message + rdata, address, 4);
  }
  if (end < 0) {
    table = std::move(before);
    return FALSE;
  }
  Put16(Message + at + 8, end - rdata);
  MessageLength = end;
  return TRUE;
}

void CDNSSession::BuildAnswer(const std::vector<std::string>& aliases,
                              const std::vector<DWORD>& addresses) {
  MessageLength = question_end_;
  if (EncodeName(QueryName).empty()) {
    MessageLength = 0;
    return;
  }
  for (const std::string& alias : aliases) {
    if (EncodeName(alias).empty()) {
      MessageLength = 0;
      return;
    }
  }
  // Every owner name is the question's name or one written before it in
  // the reply: a pointer of two bytes, so that an A record takes 16 bytes
  // and a name of thirty addresses fits the 512 bytes of a plain reply.
  NameTable table;
  {
    // The question's own labels, as the client spelled them; a question
    // that is itself a pointer is not pointed to.
    std::vector<std::pair<std::string, int>> labels;
    int at = kHeaderSize;
    while (at < question_end_ && Message[at] != 0 && (Message[at] & 0xC0) == 0) {
      labels.emplace_back(std::string(reinterpret_cast<const char*>(Message + at + 1), Message[at]),
                          at);
      at += 1 + Message[at];
    }
    if (at < question_end_ && Message[at] == 0) {
      for (std::size_t i = 0; i < labels.size(); ++i) {
        std::string rest;
        for (std::size_t j = i; j < labels.size(); ++j) {
          rest += (j > i ? "." : "") + labels[j].first;
        }
        table.suffixes.emplace_back(Folded(rest), labels[i].second);
      }
    }
  }
  int answers = 0;
  bool truncated = false;
  std::string owner = QueryName;
  for (const std::string& alias : aliases) {
    if (!AppendRecord(owner, kTypeCNAME, &alias, nullptr, table)) {
      truncated = true;
      break;
    }
    ++answers;
    owner = alias;
  }
  if (!truncated) {
    for (const DWORD& address : addresses) {
      // As many whole records as fit, and no TC: the proxy has no TCP for
      // a client to ask again over, and a client that honours TC would
      // otherwise fail the name. The addresses that fit are an answer any
      // client uses.
      if (!AppendRecord(owner, kTypeA, nullptr, &address, table)) break;
      ++answers;
    }
  }
  SetReplyHeader(0, answers);
  if (edns_) {
    unsigned char* opt = Message + MessageLength;
    opt[0] = 0;
    Put16(opt + 1, kTypeOPT);
    Put16(opt + 3, kMessageSize);
    std::memset(opt + 5, 0, 6);  // extended code, version 0, flags, RDLENGTH 0
    MessageLength += kOptRecordSize;
    Put16(Message + 10, 1);
  }
}

void CDNSSession::BuildAnswer(const std::string& name, DWORD address_host_order) {
  std::vector<std::string> aliases;
  if (Folded(name) != Folded(QueryName)) aliases.push_back(name);
  BuildAnswer(aliases, std::vector<DWORD>{htonl(address_host_order)});
}

std::vector<std::string> CDNSSession::AliasChain(const std::string& asked, const char* official,
                                                 char** aliases) {
  // The resolver lists the owners of the CNAME records in order, the name
  // asked for (or the name its search domain made of it) first; the hosts
  // file lists a line's other names, among them the one asked for.
  std::vector<std::string> names;
  for (char** alias = aliases; alias != nullptr && *alias != nullptr; ++alias) {
    names.emplace_back(*alias);
  }
  if (official != nullptr) names.emplace_back(official);
  const std::string folded = Folded(asked);
  std::size_t after = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Folded(names[i]) == folded) after = i + 1;
  }
  std::vector<std::string> chain;
  for (std::size_t i = after; i < names.size(); ++i) {
    const std::string& previous = chain.empty() ? asked : chain.back();
    if (Folded(names[i]) != Folded(previous)) chain.push_back(names[i]);
  }
  return chain;
}

void CDNSSession::BuildAnswerFromHost() {
  auto* host = reinterpret_cast<HOSTENT*>(HostBuffer);
  std::vector<DWORD> addresses;
  if (host->h_addr_list != nullptr && host->h_length == 4) {
    for (char** a = host->h_addr_list; *a != nullptr; ++a) {
      DWORD address = 0;
      std::memcpy(&address, *a, 4);
      addresses.push_back(address);
    }
  }
  if (addresses.empty()) {
    SetReplyHeader(0, 0);
    MessageLength = question_end_;
    return;
  }
  const std::vector<std::string> chain = AliasChain(QueryName, host->h_name, host->h_aliases);
  std::vector<DWORD> host_order;
  for (DWORD address : addresses) host_order.push_back(ntohl(address));
  CDNSCache::AddAll(QueryName.c_str(), host_order, chain, LookupSourcesVersion);
  BuildAnswer(chain, addresses);
}

void CDNSSession::OnLookupDone(int error) {
  if (error == 0) {
    BuildAnswerFromHost();
  } else if (error == WSANO_DATA) {
    // The name exists but has no address: an empty answer, not an error.
    SetReplyHeader(0, 0);
    MessageLength = question_end_;
  } else if (error == WSAHOST_NOT_FOUND) {
    SendError(kNameError);
  } else {
    SendError(kServerFailure);
  }
}

BOOL CDNSSession::LookupLocally(DWORD& address) {
  CTrovaneEngine& engine = GetEngine();
  if (engine.SysInfo.IsOwnName(QueryName)) {
    if (LocalAddress != 0) {
      address = LocalAddress;
      return TRUE;
    }
    DWORD toward = 0;
    if (engine.GetLocalAddressFor(ClientAddress, 0, toward, 0) && toward != 0) {
      address = toward;
      return TRUE;
    }
  }
  // A client's DHCP host name answers only for itself, a name of one label:
  // a client calling itself "www.example.com" takes no outside name over.
  if (QueryName.find('.') == std::string::npos) {
    return FindLeaseAddress(engine.Leases(), QueryName, address);
  }
  return FALSE;
}

BOOL CDNSSession::ProcessQuery() {
  try {
    if (MessageLength < kHeaderSize) {
      SendError(kFormatError);
      return FALSE;
    }
    // A response is never answered: two gateways would echo each other.
    if ((Message[2] & 0x80) != 0) {
      MessageLength = 0;
      return FALSE;
    }
    const int opcode = (Message[2] >> 3) & 0x0F;
    if (opcode != 0) {
      if (const char* text = Find(kOpcodeTexts, std::size(kOpcodeTexts), opcode)) {
        WriteSessionLog(log_level::kError, "%s", text);
      }
      question_end_ = kHeaderSize;
      std::string name;
      int type = 0;
      int query_class = 0;
      int end = 0;
      if (ParseQuestion(name, type, query_class, end)) question_end_ = end;
      SendError(kNotImplemented);
      return FALSE;
    }
    std::string name;
    int type = 0;
    int query_class = 0;
    int end = 0;
    if (!ParseQuestion(name, type, query_class, end)) {
      SendError(kFormatError);
      return FALSE;
    }
    question_end_ = end;
    ReadEdns(end);
    // Only the first question is answered, so the reply holds that one.
    Put16(Message + 4, 1);
    if (query_class != kClassIN) {
      SendError(kFormatError);
      return FALSE;
    }
    if (type != kTypeA) {
      if (const char* text = Find(kTypeTexts, std::size(kTypeTexts), type)) {
        WriteSessionLog(log_level::kError, "Received unsupported DNS Query - %s for %s", text,
                        name.c_str());
      }
      SendError(kNotImplemented);
      return FALSE;
    }
    if (ParseDottedQuad(name.c_str()) != 0xFFFFFFFFu || name == "255.255.255.255") {
      SendError(kNameError);
      return FALSE;
    }
    // A name this proxy cannot ask for as it is: never answered for
    // another one.
    if (!question_exact_) {
      SendError(kServerFailure);
      return FALSE;
    }
    QueryName = name;
    // As "%s" would show it: up to a NUL byte a label may hold.
    SetRequest("DNS: Address lookup for " + std::string(name.c_str()));
    GetEngine().NotifySessionAdded(*this);
    WriteUserLog(audit_level::kRequested, "%s", GetRequest().c_str());
    WriteSessionLog(log_level::kRequested, "%s", "");
    // This machine on every machine, whatever a cache or a resolver holds.
    if (IsLocalhostName(QueryName)) {
      BuildAnswer(QueryName, kLoopbackAnswer);
      return FALSE;
    }
    std::vector<DWORD> cached;
    std::vector<std::string> aliases;
    if (CDNSCache::LookupAllByName(QueryName, cached, aliases)) {
      for (DWORD& address : cached) address = htonl(address);
      BuildAnswer(aliases, cached);
      return FALSE;
    }
    DWORD address = 0;
    if (LookupLocally(address)) {
      BuildAnswer(QueryName, address);
      return FALSE;
    }
    if (AllowAutodial == 1) GetEngine().EnsureConnection(*this);
    {
      // The look-up counts against this client's look-ups in flight: one
      // past its bound makes its oldest fail (SERVFAIL), so a forger using
      // its address delays none of its real queries behind names that
      // never answer. A query relayed by one of the gateway's own sockets
      // (a UDP mapping, a SOCKS association, the redirector) counts against
      // the first client it came from: counted against the relay's own
      // address, every client behind that relay would share one bound, and
      // one of them flooding it would make the others' names fail.
      trovane::platform::ClientDescriptorScope for_client(LoggedClientAddress(), nullptr);
      LookupSourcesVersion = CDNSCache::SourcesVersion();
      TaskHandle = winsock::WSAAsyncGetHostByName(CallbackWindow, kLookupDoneMessage,
                                                  QueryName.c_str(), HostBuffer, kHostBufferSize);
    }
    if (TaskHandle == nullptr) {
      SendError(kServerFailure);
      return FALSE;
    }
    SessionSocket = reinterpret_cast<SOCKET>(TaskHandle);
    LookupStartedTick = GetTickCount();
    return TRUE;
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kDebug, "%s", e.ErrorText.c_str());
    SendError(kServerFailure);
  } catch (...) {
    SendError(kServerFailure);
  }
  return FALSE;
}
