// CPolicySession: what the access decision and the request criteria ask of
// a session (the session base implements it), and CCacheEntryVariables:
// what a cache-purge criterion asks of a cached object.
#pragma once

#include <string>

#include "platform/classlib/date_time.h"
#include "platform/os/win_types.h"

class CTKDataObject;

// Request variables by number (the display texts are 32000 + number).
namespace request_variable {
inline constexpr int kClientAddress = 0;
inline constexpr int kClientPort = 1;
inline constexpr int kServerName = 2;
inline constexpr int kServerPort = 3;
inline constexpr int kUserName = 4;
inline constexpr int kAuthLevel = 5;
inline constexpr int kUserClientSendTraffic = 6;
inline constexpr int kUserClientRecvTraffic = 7;
inline constexpr int kUserNonClientSendTraffic = 8;
inline constexpr int kUserNonClientRecvTraffic = 9;
inline constexpr int kUserTimeOnLine = 10;
inline constexpr int kUserBalance = 11;
inline constexpr int kHttpProtocol = 12;
inline constexpr int kHttpMethod = 13;
inline constexpr int kHttpResource = 14;
inline constexpr int kHttpURL = 15;
inline constexpr int kHttpPostData = 16;
inline constexpr int kHttpQueryString = 17;
inline constexpr int kHeaderField = 18;
inline constexpr int kPOP3UserName = 19;
inline constexpr int kFTPUserName = 20;
inline constexpr int kVDOLiveFile = 21;
inline constexpr int kSOCKSVersion = 22;
inline constexpr int kSOCKSCommand = 23;
inline constexpr int kSOCKSAddressType = 24;
inline constexpr int kXDMAFileName = 25;
inline constexpr int kSessionDescription = 26;
inline constexpr int kClientNetBIOSName = 27;
inline constexpr int kClientMACAddress = 28;
inline constexpr int kIsNonProxyRequest = 29;
inline constexpr int kIsDHCPClient = 30;
inline constexpr int kHandedOver = 31;
inline constexpr int kMemberOf = 32;
inline constexpr int kDialerOnLine = 33;
inline constexpr int kServerAddress = 34;
inline constexpr int kIPProtocol = 35;
inline constexpr int kClientOSUserName = 36;
inline constexpr int kClientApplication = 37;
inline constexpr int kCount = 38;
}  // namespace request_variable

// Access levels: what a session has proven of its user.
namespace access_level {
inline constexpr int kAnyone = 0;
inline constexpr int kKnown = 1;   // by assumption or a password sent in clear
inline constexpr int kProven = 2;  // password proven by challenge and response
inline constexpr int kRefused = 3;
}  // namespace access_level

// Every call is made on the thread that asks for the decision, which is the
// session's own thread or one that holds the session safely (its machine's
// lock, the engine's accept path); the session does its own locking.
class CPolicySession {
 public:
  CPolicySession() = default;
  CPolicySession(const CPolicySession&) = delete;
  CPolicySession& operator=(const CPolicySession&) = delete;
  // May throw, as CObject's may: sessions are class-library objects too.
  virtual ~CPolicySession() noexcept(false) = default;

  // The name of the session's user (the client machine's user).
  virtual std::string GetUserName() const = 0;
  // The level the session has reached, 0 to 2.
  virtual int GetAuthLevel() const = 0;
  // Lowers the level when an assumed identity gives way to the session's
  // own login.
  virtual void SetAuthLevel(int level) = 0;
  // The client's IPv4 address in host order.
  virtual DWORD GetClientAddress() const = 0;
  // The level the session could still reach by its own login (a Telnet
  // login, the login page); 0 when it has none.
  virtual int GetLoginLevel() = 0;
  // The value of request variable `id`; left unset (no type) when the
  // session has none.
  virtual void GetVariable(int id, CTKDataObject& value) = 0;
  // The value of the named protocol header (variable 18); left unset when
  // there is none.
  virtual void GetHeaderVariable(const std::string& name, CTKDataObject& value) = 0;
  // Records when the session's admitted time ends (`set` FALSE: it does not
  // end by time).
  virtual void SetEndTime(BOOL set, const COleDateTime& time) = 0;
};

// Cache-entry variables by number (the display texts are 32064 + number).
namespace cache_variable {
inline constexpr int kURL = 0;
inline constexpr int kFileName = 1;
inline constexpr int kFileSize = 2;      // bytes
inline constexpr int kContentType = 3;
inline constexpr int kHits = 4;
inline constexpr int kHitBytes = 5;      // hits times the file size
inline constexpr int kEfficiency = 6;    // per cent, relative to the whole cache
inline constexpr int kHoursSinceHit = 7;
inline constexpr int kHoursSinceModified = 8;
}  // namespace cache_variable

// The columns of one cached object as cache-entry variables 0 to 8. Called
// on the thread that walks the cache, under the cache's lock.
class CCacheEntryVariables {
 public:
  CCacheEntryVariables() = default;
  CCacheEntryVariables(const CCacheEntryVariables&) = delete;
  CCacheEntryVariables& operator=(const CCacheEntryVariables&) = delete;
  virtual ~CCacheEntryVariables() = default;

  // The value of cache-entry variable `id`; left unset for an unknown id.
  virtual void GetVariable(int id, CTKDataObject& value) = 0;
};
