// CWWWService: the gateway's HTTP proxy service. Beside what every TCP
// service has it holds how requests addressed to the gateway itself are
// served (its small web server, CGI programs, the login page) and whether
// such requests may use the cache; it makes one CWWWSession per accepted
// connection.
//
// Threads: as CTCPService. The settings are read on the engine thread when
// a session is configured (and by the SOCKS hand-over under the service
// manager's lock); sessions take copies, so later changes do not reach
// running sessions.
#pragma once

#include <memory>
#include <string>

#include "engine/tcp_service.h"
#include "proxies/www/www_server_settings.h"

class CWWWService : public CTCPService, public WWWServerSettings {
  DECLARE_SERIAL(CWWWService)

 public:
  // Name and description "WWW Proxy server", port 80, service kind 2.
  CWWWService();

  // The CTCPService image, then the eleven web-server settings in their
  // declared order.
  void Serialize(CArchive& ar) override;
  void SaveSettings(const std::string& section) override;
  // Missing values get their defaults ("index.html" and "cgi-bin" for
  // DefaultFilename and CGILabel, 0 or "" for the rest).
  void LoadSettings(const std::string& section) override;
  // "index.html" and "cgi-bin" for DefaultFilename and CGILabel.
  void SetClassDefaults() override;
  // A new CWWWSession on the accepted handle. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;
};
