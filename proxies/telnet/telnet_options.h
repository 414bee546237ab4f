// The option negotiation of the Telnet proxy's front end, before a server
// connection exists: the gateway offers to echo and to suppress go-ahead,
// and asks the client to suppress go-ahead; every other option is refused.
// Replies follow the rules that keep two peers from looping (RFC 1143): a
// request that only confirms what was offered or agreed gets no answer, a
// refusal of an enabled option is acknowledged once, an unsupported WILL
// is answered DONT and an unsupported DO is answered WONT, and a WONT or
// DONT of an option that is off needs no answer. Pure state, no sockets.
#pragma once

#include <map>
#include <set>
#include <string>

#include "platform/os/win_types.h"

namespace telnet {

inline constexpr BYTE kSE = 240;
inline constexpr BYTE kSB = 250;
inline constexpr BYTE kWILL = 251;
inline constexpr BYTE kWONT = 252;
inline constexpr BYTE kDO = 253;
inline constexpr BYTE kDONT = 254;
inline constexpr BYTE kIAC = 255;
inline constexpr BYTE kEchoOption = 1;
inline constexpr BYTE kSuppressGoAhead = 3;

// Whether `command` is one of WILL, WONT, DO and DONT (it takes an option).
inline bool IsOptionCommand(BYTE command) { return command >= kWILL && command <= kDONT; }

class CTelnetOptions {
 public:
  // IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD, IAC DO SUPPRESS-GO-AHEAD:
  // what the gateway sends first. The options start as asked for.
  static std::string Offer();

  // The reply due to the client's `command` about `option` ("" when none
  // is), with the state changed accordingly; the command is remembered.
  std::string Handle(BYTE command, BYTE option);

  // Whether the gateway echoes what the client types (until the client
  // says DONT ECHO).
  BOOL Echo() const { return us_echo_ != kNo ? TRUE : FALSE; }
  // The client's last command for each option it spoke of, to be repeated
  // to the Telnet server once it is connected.
  const std::map<BYTE, BYTE>& Remembered() const { return remembered_; }

 private:
  enum State { kNo, kYes, kWantYes };

  // Our side of an option we may enable (we WILL): DO and DONT.
  static std::string OurSide(State& state, BYTE command, BYTE option);
  // The client's side of an option we want (it WILL): WILL and WONT.
  static std::string HisSide(State& state, BYTE command, BYTE option);

  State us_echo_ = kWantYes;
  State us_sga_ = kWantYes;
  State him_sga_ = kWantYes;
  // Unsupported options already refused: each is refused once, so that a
  // client that keeps asking cannot make the gateway answer for ever.
  std::set<BYTE> refused_ours_;  // DO answered WONT
  std::set<BYTE> refused_his_;   // WILL answered DONT
  std::map<BYTE, BYTE> remembered_;
};

}  // namespace telnet
