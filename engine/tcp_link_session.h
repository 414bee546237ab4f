// CTCPLinkSession: relays bytes, urgent data included, between two TCP
// connections that are already open: one to a client application and one
// to the host it wanted to reach. The connection redirector hands both
// over; from then on the link session runs like every TCP session, on a
// thread of its own, with its own client machine entry, access check, log
// lines and history record, and it lets the activity classifier describe
// the traffic, whose recognised protocol becomes the session's kind and
// description.
//
// Threads: the caller makes the session, gives it the two handles
// (SetSockets), its logging and rights, and starts it; everything after
// runs on the session's thread, which alone touches both sockets. The
// session lives on independently of the session that made it.
#pragma once

#include <string>

#include "engine/tcp_relay_session.h"

class CTCPLinkSession : public CTCPRelaySession {
  DECLARE_SERIAL(CTCPLinkSession)

 public:
  // Urgent data: TCP marks one byte at a time.
  static constexpr int kUrgentChunk = 2048;

  CTCPLinkSession() : CTCPLinkSession("", "") {}
  CTCPLinkSession(const std::string& application_name, const std::string& user_name);
  // Closes a server-side handle that was never attached.
  ~CTCPLinkSession() override;

  // Takes both handles (the client application's and the remote host's),
  // which the session attaches on its own thread. Before Start.
  void SetSockets(SOCKET client_side, SOCKET server_side);

  // Attaches both connections, joins the client machine, checks access and
  // describes the link. Replaces the TCP session's start.
  BOOL InitInstance() override;
  // Read, close and urgent-data notifications of both sockets; the read
  // and close ones run the relay.
  BOOL OnThreadMessage(const MSG& msg) override;
  void OnRead(SOCKET socket, int error) override;
  // Urgent data waiting on `socket`: passed on as urgent data.
  virtual void OnOutOfBand(SOCKET socket, int error);

  SOCKET ServerHandle = INVALID_SOCKET;
};
