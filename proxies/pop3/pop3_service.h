// CPOP3Service: the POP3 proxy. A mail client on the private network logs
// in with "USER mailbox#server[:port]" and reads that mailbox through the
// gateway; the service makes one CPOP3Session per accepted connection and
// holds the delimiter between mailbox and server.
//
// Threads: as CTCPService; sessions take a copy of the delimiter when they
// are made.
#pragma once

#include <memory>
#include <string>

#include "engine/tcp_service.h"

class CPOP3Service : public CTCPService {
  DECLARE_SERIAL(CPOP3Service)

 public:
  static constexpr char kDefaultDelimiter = '#';

  // Name and description "POP3 Proxy server", port 110, service kind 3.
  CPOP3Service();

  // The CTCPService image, then the delimiter as one byte.
  void Serialize(CArchive& ar) override;
  // "Delimiter": a DWORD holding the character (sign-extended); its low
  // byte is read back, 35 ('#') when missing.
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // A new CPOP3Session on the accepted handle. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;

  char Delimiter = kDefaultDelimiter;
};
