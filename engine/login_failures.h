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

// The client a login of `session` counts against: its address, apart from
// that address's own logins when the client is one of the gateway's relays.
LoginSource LoginSourceOf(const CSession& session);

// Records one login of `session`'s client (`password_right` when the name
// and password were right) and, when it starts a lock-out, writes the
// episode's one line in the session's log.
CFailedLogins::Verdict JudgeSessionLogin(CSession& session, bool password_right);

// Waits the verdict's delay before a refusal is answered.
void WaitBeforeRefusal(const CFailedLogins::Verdict& verdict);

// The judge for X1Socket::LoginJudge on `session`'s client socket.
std::function<X1Socket::LoginJudgement(BOOL)> SecureChannelLoginJudge(CSession& session);

// Whether `user_name` and `credential` (a password, or the response to
// `challenge` in challenge mode) are right, with no effect on any machine
// or session: what a door judges before CTrovaneEngine::AuthenticateClientUser
// applies the login. Takes the user database's lock; the caller holds none.
bool AreClientCredentialsRight(const std::string& user_name, const std::string& credential,
                               const char* challenge, bool challenge_mode);
