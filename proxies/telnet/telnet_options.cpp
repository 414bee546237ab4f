#include "proxies/telnet/telnet_options.h"

namespace telnet {

namespace {

std::string Command(BYTE command, BYTE option) {
  return std::string{static_cast<char>(kIAC), static_cast<char>(command),
                     static_cast<char>(option)};
}

}  // namespace

std::string CTelnetOptions::Offer() {
  return Command(kWILL, kEchoOption) + Command(kWILL, kSuppressGoAhead) +
         Command(kDO, kSuppressGoAhead);
}

std::string CTelnetOptions::OurSide(State& state, BYTE command, BYTE option) {
  if (command == kDO) {
    // A DO that answers our WILL, or repeats an agreement, is no request.
    const bool ask = state == kNo;
    state = kYes;
    return ask ? Command(kWILL, option) : "";
  }
  const bool acknowledge = state == kYes;
  state = kNo;
  return acknowledge ? Command(kWONT, option) : "";
}

std::string CTelnetOptions::HisSide(State& state, BYTE command, BYTE option) {
  if (command == kWILL) {
    const bool ask = state == kNo;
    state = kYes;
    return ask ? Command(kDO, option) : "";
  }
  const bool acknowledge = state == kYes;
  state = kNo;
  return acknowledge ? Command(kDONT, option) : "";
}

std::string CTelnetOptions::Handle(BYTE command, BYTE option) {
  if (!IsOptionCommand(command)) return "";
  remembered_[option] = command;
  const bool about_us = command == kDO || command == kDONT;
  if (option == kEchoOption && about_us) return OurSide(us_echo_, command, option);
  if (option == kSuppressGoAhead) {
    return about_us ? OurSide(us_sga_, command, option) : HisSide(him_sga_, command, option);
  }
  // Refused: WONT answers DO, DONT answers WILL; nothing answers a WONT or
  // DONT, the option being off already.
  if (command == kWONT || command == kDONT) return "";
  std::set<BYTE>& refused = command == kDO ? refused_ours_ : refused_his_;
  if (!refused.insert(option).second) return "";
  return Command(command == kDO ? kWONT : kDONT, option);
}

}  // namespace telnet
