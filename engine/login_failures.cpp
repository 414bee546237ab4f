#include "engine/login_failures.h"

#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "platform/os/clock.h"
#include "policy/user.h"

LoginSource LoginSourceOf(const CSession& session) {
  LoginSource source;
  source.address = session.ClientAddress;
  if (StandingOfClient(session) != ClientStanding::kOwnRelay) return source;
  // A relayed login is the first client's guess, however many of the
  // gateway's relays it went through: counted against that client, so a
  // chain neither spreads its guesses over entries of their own nor shares
  // one with every other client's chain. Only a relay whose first client is
  // not known keeps an entry apart, never the relay address's own.
  const DWORD first = session.FirstClientKnown() ? session.GetClientAddress() : 0;
  if (first != 0) {
    source.address = first;
  } else {
    source.relayed = true;
  }
  return source;
}

namespace {

void WriteLockoutLine(CSession& session, const LoginSource& source,
                      const CFailedLogins::Verdict& verdict) {
  session.WriteSessionLog(log_level::kFailedAuthorisation,
                          "Logins from %s%s refused for %u seconds after %d failed logins",
                          FormatDottedQuad(source.address).c_str(),
                          source.relayed ? " (through the gateway)" : "",
                          static_cast<unsigned>(verdict.lockout_seconds), verdict.failures);
}

}  // namespace

CFailedLogins::Verdict JudgeSessionLogin(CSession& session, bool password_right) {
  const LoginSource source = LoginSourceOf(session);
  const CFailedLogins::Verdict verdict = FailedLogins().Judge(source, password_right);
  if (verdict.lockout_started) WriteLockoutLine(session, source, verdict);
  return verdict;
}

void WaitBeforeRefusal(const CFailedLogins::Verdict& verdict) {
  if (verdict.delay_ms > 0) Sleep(verdict.delay_ms);
}

bool CServerLoginsInFlight::Begin() {
  // What is in flight is all counted against the one source it began with.
  if (count_ == 0) source_ = LoginSourceOf(session_);
  if (!FailedLogins().BeginServerJudged(source_)) return false;
  ++count_;
  return true;
}

void CServerLoginsInFlight::Answer(CSession& session, bool accepted) {
  if (count_ == 0) return;
  --count_;
  const CFailedLogins::Verdict verdict = FailedLogins().EndServerJudged(
      source_, accepted ? CFailedLogins::ServerAnswer::kAccepted
                        : CFailedLogins::ServerAnswer::kRefused);
  if (verdict.lockout_started) WriteLockoutLine(session, source_, verdict);
  if (!accepted) WaitBeforeRefusal(verdict);
}

void CServerLoginsInFlight::Unanswered() {
  if (count_ == 0) return;
  --count_;
  FailedLogins().EndServerJudged(source_, CFailedLogins::ServerAnswer::kNone);
}

void CServerLoginsInFlight::ReleaseAll() {
  while (count_ > 0) Unanswered();
}

std::function<X1Socket::LoginJudgement(BOOL)> SecureChannelLoginJudge(CSession& session) {
  return [&session](BOOL password_right) {
    const CFailedLogins::Verdict verdict = JudgeSessionLogin(session, password_right != FALSE);
    X1Socket::LoginJudgement judgement;
    judgement.accepted = verdict.accepted ? TRUE : FALSE;
    judgement.locked_out = verdict.locked_out ? TRUE : FALSE;
    judgement.extra_delay_ms = verdict.delay_ms;
    return judgement;
  };
}

bool AreClientCredentialsRight(const std::string& user_name, const std::string& credential,
                               const char* challenge, bool challenge_mode) {
  CTrovaneEngine& engine = GetEngine();
  CScopedLock lock(engine.UserDatabase);
  auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(user_name, FALSE));
  if (user == nullptr) return false;
  if (!challenge_mode) return user->CheckPassword(credential, LoginRoute::kNetwork) != FALSE;
  return challenge != nullptr &&
         user->CheckChallengeResponse(challenge, credential, LoginRoute::kNetwork) != FALSE;
}
