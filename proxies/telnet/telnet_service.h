// CTelnetService: the Telnet proxy. A client's Telnet program meets a
// small line-oriented front end on the gateway (an optional login against
// the user database, then a prompt for a host and port) and is then
// connected through; the service makes one CTelnetSession per accepted
// connection and holds the prompt and whether a login is offered.
//
// Threads: as CTCPService; sessions take copies of both settings.
#pragma once

#include <memory>
#include <string>

#include "engine/tcp_service.h"

class CTelnetService : public CTCPService {
  DECLARE_SERIAL(CTelnetService)

 public:
  static constexpr const char* kDefaultPrompt = "Trovane>";

  // Name and description "Telnet Proxy server", port 23, service kind 4.
  CTelnetService();

  // The CTCPService image, then the prompt and the login flag.
  void Serialize(CArchive& ar) override;
  // "Prompt" (string, default "Trovane>") and "EnableLogin" (DWORD,
  // default 1).
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // A new CTelnetSession on the accepted handle. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;

  std::string Prompt = kDefaultPrompt;
  BOOL EnableLogin = TRUE;
};
