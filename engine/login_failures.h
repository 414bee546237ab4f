// The engine's side of the one rule for failed logins (CFailedLogins in
// policy/login_rule.h): whom a session's login counts against, the one line
// an episode of lock-out writes, and the judge a secure channel's server
// side asks. Every door that checks a password (the remote-control and
// mapping secure channels, SOCKS 5, Telnet, the redirector) goes through
// here, so they share one count per client address.
//
// Threads: the session's own thread, the one that runs its login; the delay
// is slept there with no lock held, so it holds no other session up.
#pragma once

#include <functional>

#include "foundation/x1_socket.h"
#include "policy/login_rule.h"

class CSession;

// The client a login of `session` counts against: its address, or when the
// client is one of the gateway's relays the first client's address (a relay
// whose first client is not known counts apart from that address's own
// logins).
LoginSource LoginSourceOf(const CSession& session);

// Records one login of `session`'s client (`password_right` when the name
// and password were right) and, when it starts a lock-out, writes the
// episode's one line in the session's log.
CFailedLogins::Verdict JudgeSessionLogin(CSession& session, bool password_right);

// Waits the verdict's delay before a refusal is answered.
void WaitBeforeRefusal(const CFailedLogins::Verdict& verdict);

// For a proxy whose server checks the password (the FTP and POP3 proxies'
// user@host logins): the gateway counts the server's answers like its own
// logins', so that guessing through the proxy costs what guessing at the
// gateway does. A password on its way to the server counts against the
// client's address until its answer comes (CFailedLogins::BeginServerJudged),
// so parallel connections cannot pass more guesses than the lock-out allows
// while a slow server has not yet refused any. One per session, owned and
// used by the session's own thread; what is still in flight when it goes
// (the session ended before the answer) is released then.
class CServerLoginsInFlight {
 public:
  explicit CServerLoginsInFlight(const CSession& session) : session_(session) {}
  ~CServerLoginsInFlight() { ReleaseAll(); }
  CServerLoginsInFlight(const CServerLoginsInFlight&) = delete;
  CServerLoginsInFlight& operator=(const CServerLoginsInFlight&) = delete;

  // Whether a password of the client may go to the server now; false: it
  // is refused at once, without reaching it (the address is locked out, or
  // has as many in flight as it may). Not a failure by itself, as a client
  // may log in on several connections at once.
  bool Begin();
  bool Pending() const { return count_ > 0; }
  // The server's answer to the oldest password in flight: a refusal counts
  // as a failed login (possibly starting the lock-out, whose line goes in
  // `session`'s log) and is passed on only after the rule's delay; an
  // acceptance clears nothing, as no right password does.
  void Answer(CSession& session, bool accepted);
  // The oldest password in flight had an answer that judges nothing.
  void Unanswered();
  void ReleaseAll();

 private:
  const CSession& session_;
  LoginSource source_;
  int count_ = 0;
};

// The judge for X1Socket::LoginJudge on `session`'s client socket.
std::function<X1Socket::LoginJudgement(BOOL)> SecureChannelLoginJudge(CSession& session);

// Whether `user_name` and `credential` (a password, or the response to
// `challenge` in challenge mode) are right, with no effect on any machine
// or session: what a door judges before CTrovaneEngine::AuthenticateClientUser
// applies the login. Takes the user database's lock; the caller holds none.
bool AreClientCredentialsRight(const std::string& user_name, const std::string& credential,
                               const char* challenge, bool challenge_mode);
