#include "policy/login_rule.h"

#include <algorithm>
#include <iterator>

#include "policy/group_member_database.h"
#include "policy/user.h"

bool IsLoginAllowed(const std::string& user_name, const std::string& password, LoginRoute route) {
  if (!password.empty() || !CGroupMemberDatabase::IsBuiltInName(user_name)) return true;
  return user_name == CUser::kAdministrator && route == LoginRoute::kLocalRemoteControl;
}

bool CFailedLogins::Lapsed(const Entry& entry, std::uint64_t now) const {
  return entry.in_flight == 0 && now >= entry.locked_until &&
         now - entry.window_start >= limits_.window_ms;
}

std::uint64_t CFailedLogins::Now() const {
  return clock_ != nullptr ? clock_->NowMs() : trovane::platform::CurrentClock().NowMs();
}

void CFailedLogins::MakeRoom(std::uint64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = Lapsed(it->second, now) ? entries_.erase(it) : std::next(it);
  }
  while (entries_.size() >= limits_.max_sources && !entries_.empty()) {
    // An entry with passwords in flight goes last: forgetting it would
    // let its address pass more to a server than the bound.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const bool busy = it->second.in_flight > 0;
      const bool oldest_busy = oldest->second.in_flight > 0;
      if (busy != oldest_busy ? oldest_busy : it->second.last < oldest->second.last) oldest = it;
    }
    entries_.erase(oldest);
  }
}

CFailedLogins::Verdict CFailedLogins::Judge(const LoginSource& source, bool password_right) {
  const std::uint64_t now = Now();
  std::lock_guard<std::mutex> guard(lock_);
  return JudgeLocked(source, password_right, now);
}

bool CFailedLogins::BeginServerJudged(const LoginSource& source) {
  const std::uint64_t now = Now();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(source);
  if (it != entries_.end()) {
    const Entry& entry = it->second;
    if (now < entry.locked_until) return false;
    const bool window_live = entry.failures > 0 && now - entry.window_start < limits_.window_ms;
    const int failures = window_live ? entry.failures : 0;
    if (failures + entry.in_flight >= limits_.failures_to_lock) return false;
  } else {
    if (entries_.size() >= limits_.max_sources) MakeRoom(now);
    it = entries_.emplace(source, Entry{}).first;
  }
  ++it->second.in_flight;
  it->second.last = now;
  return true;
}

CFailedLogins::Verdict CFailedLogins::EndServerJudged(const LoginSource& source,
                                                      ServerAnswer answer) {
  const std::uint64_t now = Now();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(source);
  if (it != entries_.end() && it->second.in_flight > 0) --it->second.in_flight;
  if (answer == ServerAnswer::kNone) return Verdict{};
  return JudgeLocked(source, answer == ServerAnswer::kAccepted, now);
}

CFailedLogins::Verdict CFailedLogins::JudgeLocked(const LoginSource& source, bool password_right,
                                                  std::uint64_t now) {
  Verdict verdict;
  auto it = entries_.find(source);
  if (it != entries_.end() && now < it->second.locked_until) {
    verdict.locked_out = true;
    verdict.failures = it->second.failures;
    return verdict;
  }
  if (password_right) {
    verdict.accepted = true;
    return verdict;
  }
  if (it == entries_.end()) {
    if (entries_.size() >= limits_.max_sources) MakeRoom(now);
    it = entries_.emplace(source, Entry{}).first;
  }
  Entry& entry = it->second;
  if (entry.failures == 0 || now - entry.window_start >= limits_.window_ms) {
    entry.failures = 0;
    entry.window_start = now;
  }
  ++entry.failures;
  entry.last = now;
  verdict.failures = entry.failures;
  if (entry.failures >= limits_.failures_to_lock) {
    entry.locked_until = now + limits_.lockout_ms;
    // The next episode starts counting afresh once this one ends.
    entry.failures = 0;
    entry.window_start = entry.locked_until;
    verdict.lockout_started = true;
    verdict.lockout_seconds = static_cast<DWORD>((limits_.lockout_ms + 999) / 1000);
    verdict.delay_ms = limits_.max_delay_ms;
    return verdict;
  }
  std::uint64_t delay = limits_.first_delay_ms;
  for (int i = 1; i < entry.failures && delay < limits_.max_delay_ms; ++i) delay *= 2;
  verdict.delay_ms = static_cast<DWORD>(std::min<std::uint64_t>(delay, limits_.max_delay_ms));
  return verdict;
}

bool CFailedLogins::IsLockedOut(const LoginSource& source) const {
  const std::uint64_t now = Now();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(source);
  return it != entries_.end() && now < it->second.locked_until;
}

std::size_t CFailedLogins::SourceCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

CFailedLogins& FailedLogins() {
  static CFailedLogins table;
  return table;
}
