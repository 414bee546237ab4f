#include "platform/os/descriptor_budget.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace trovane::platform {

namespace {

// Room below a bound that only accepted connections may take: enough for a
// burst of a client's next connections to be told no by their protocol.
std::uint64_t Headroom(std::uint64_t bound, std::uint64_t divisor, std::uint64_t most) {
  return std::max<std::uint64_t>(1, std::min(most, bound / divisor));
}

struct Stripe {
  std::mutex mu;
  std::unordered_map<std::uint32_t, std::uint64_t> held;  // guarded by mu
  // The datagram sockets among `held`; guarded by mu.
  std::unordered_map<std::uint32_t, std::uint64_t> datagrams;

  std::uint64_t DatagramsOf(std::uint32_t client) const {
    auto it = datagrams.find(client);
    return it != datagrams.end() ? it->second : 0;
  }
};

struct Budget {
  // The shares; each read on its own, as a charge needs only the two bounds
  // and a change never has to be seen by a charge already under way.
  std::atomic<std::uint64_t> limit{0};
  std::atomic<std::uint64_t> reserve{0};
  std::atomic<std::uint64_t> clients{0};
  std::atomic<std::uint64_t> per_client{0};
  std::atomic<std::uint64_t> per_client_datagrams{0};
  std::atomic<int> client_percent{0};
  std::atomic<std::uint64_t> clients_held{0};
  std::atomic<std::uint64_t> clients_datagrams{0};  // part of clients_held
  static constexpr std::size_t kStripes = 64;
  std::array<Stripe, kStripes> stripes;

  Stripe& StripeOf(std::uint32_t client) {
    // Neighbouring addresses of one subnet spread over every stripe.
    return stripes[(client * 2654435761u) >> 26];
  }
};

Budget& TheBudget() {
  static Budget* budget = new Budget;  // sockets close during the process's exit
  return *budget;
}

// The consoles' addresses, oldest first; innermost, never held with a
// stripe's lock.
std::mutex g_admitted_mu;
std::deque<std::uint32_t>& Admitted() {
  static auto* admitted = new std::deque<std::uint32_t>;
  return *admitted;
}
constexpr std::size_t kAdmittedKept = 256;
constexpr std::uint32_t kLoopbackConsole = 0x7F000001;  // 127.0.0.1

bool MayUseReserve(std::uint32_t client) {
  if (client == kLoopbackConsole) return true;
  std::lock_guard<std::mutex> lock(g_admitted_mu);
  const std::deque<std::uint32_t>& admitted = Admitted();
  return std::find(admitted.begin(), admitted.end(), client) != admitted.end();
}

thread_local const ClientDescriptorScope* t_scope = nullptr;
thread_local bool t_into_reserve = false;
thread_local DescriptorRefusal t_last_refusal;

// A quarter of a bound, at least 1; 0 (no bound) stays 0.
std::uint64_t DatagramAllowance(std::uint64_t bound) {
  return bound == 0 ? 0 : std::max<std::uint64_t>(1, bound / 4);
}

}  // namespace

DescriptorShares DeriveDescriptorShares(std::uint64_t limit, int client_percent) {
  DescriptorShares shares;
  shares.limit = limit;
  shares.client_percent = std::clamp(client_percent, 1, 100);
  shares.reserve = std::min<std::uint64_t>(
      std::clamp<std::uint64_t>(limit / 16, kDescriptorReserveFloor, 4096), limit / 2);
  shares.clients = limit - shares.reserve;
  shares.per_client =
      std::max<std::uint64_t>(1, shares.clients * static_cast<std::uint64_t>(shares.client_percent) / 100);
  shares.per_client_datagrams = DatagramAllowance(shares.per_client);
  return shares;
}

void SetDescriptorShares(const DescriptorShares& shares) {
  Budget& b = TheBudget();
  b.limit = shares.limit;
  b.reserve = shares.reserve;
  b.clients = shares.clients;
  b.per_client = shares.per_client;
  // Shares made by hand without a datagram allowance get the derived one.
  b.per_client_datagrams = shares.per_client_datagrams != 0
                               ? shares.per_client_datagrams
                               : DatagramAllowance(shares.per_client);
  b.client_percent = shares.client_percent;
}

DescriptorShares CurrentDescriptorShares() {
  Budget& b = TheBudget();
  DescriptorShares shares;
  shares.limit = b.limit.load();
  shares.reserve = b.reserve.load();
  shares.clients = b.clients.load();
  shares.per_client = b.per_client.load();
  shares.per_client_datagrams = b.per_client_datagrams.load();
  shares.client_percent = b.client_percent.load();
  return shares;
}

ClientDescriptorScope::ClientDescriptorScope(std::uint32_t client,
                                             DescriptorRefusalObserver* observer, bool connected)
    : client_(client), observer_(observer), connected_(connected), previous_(t_scope) {
  t_scope = this;
}

ClientDescriptorScope::~ClientDescriptorScope() { t_scope = previous_; }

std::uint32_t ClientOfThisThread() { return t_scope != nullptr ? t_scope->client_ : 0; }

bool ClientOfThisThreadIsConnected() { return t_scope != nullptr && t_scope->connected_; }

ReserveAdmissionScope::ReserveAdmissionScope(bool admit) : previous_(t_into_reserve) {
  t_into_reserve = admit;
}

ReserveAdmissionScope::~ReserveAdmissionScope() { t_into_reserve = previous_; }

void AdmitIntoReserve(std::uint32_t client) {
  std::lock_guard<std::mutex> lock(g_admitted_mu);
  std::deque<std::uint32_t>& admitted = Admitted();
  auto it = std::find(admitted.begin(), admitted.end(), client);
  if (it != admitted.end()) admitted.erase(it);
  admitted.push_back(client);
  if (admitted.size() > kAdmittedKept) admitted.pop_front();
}

DescriptorCharge::DescriptorCharge(DescriptorCharge&& other) noexcept
    : client_(other.client_),
      count_(std::exchange(other.count_, 0)),
      datagram_(other.datagram_),
      pooled_(other.pooled_) {}

DescriptorCharge& DescriptorCharge::operator=(DescriptorCharge&& other) noexcept {
  if (this != &other) {
    Release();
    client_ = other.client_;
    count_ = std::exchange(other.count_, 0);
    datagram_ = other.datagram_;
    pooled_ = other.pooled_;
  }
  return *this;
}

bool DescriptorCharge::ChargeOpened(int count, bool report) {
  const ClientDescriptorScope* scope = t_scope;
  if (scope == nullptr || count <= 0) return true;
  return Charge(scope->client_, count, false, false, report ? scope->observer_ : nullptr);
}

bool DescriptorCharge::ChargeOpenedDatagram(bool report) {
  const ClientDescriptorScope* scope = t_scope;
  if (scope == nullptr) return true;
  if (scope->connected_) {
    return Charge(scope->client_, 1, false, false, report ? scope->observer_ : nullptr);
  }
  return ChargeDatagram(scope->client_, report ? scope->observer_ : nullptr);
}

bool DescriptorCharge::ChargeAccepted(std::uint32_t peer) {
  const ClientDescriptorScope* scope = t_scope;
  if (scope != nullptr) return Charge(scope->client_, 1, false, false, scope->observer_);
  return Charge(peer, 1, true, t_into_reserve && MayUseReserve(peer), nullptr);
}

bool DescriptorCharge::ChargePooled(int count) {
  Release();
  if (count <= 0) return true;
  Budget& b = TheBudget();
  const auto n = static_cast<std::uint64_t>(count);
  const std::uint64_t clients = b.clients.load(std::memory_order_relaxed);
  const std::uint64_t before = b.clients_held.fetch_add(n);
  if (clients != 0 && before + n > clients - Headroom(clients, 32, 256)) {
    b.clients_held.fetch_sub(n);
    DescriptorRefusal refusal;
    refusal.all_clients = true;
    refusal.held = before;
    refusal.bound = clients;
    t_last_refusal = refusal;
    return false;
  }
  client_ = 0;
  count_ = count;
  pooled_ = true;
  return true;
}

bool DescriptorCharge::Charge(std::uint32_t client, int count, bool accepted, bool into_reserve,
                              DescriptorRefusalObserver* observer) {
  Release();
  Budget& b = TheBudget();
  const auto n = static_cast<std::uint64_t>(count);
  DescriptorRefusal refusal;
  refusal.client = client;
  bool refused = false;
  const std::uint64_t clients = b.clients.load(std::memory_order_relaxed);
  const std::uint64_t before = b.clients_held.fetch_add(n);
  if (clients != 0) {
    const std::uint64_t cut = into_reserve ? clients + b.reserve.load() / 4
                              : accepted   ? clients
                                           : clients - Headroom(clients, 32, 256);
    if (before + n > cut) {
      refused = true;
      refusal.all_clients = true;
      refusal.held = before;
      refusal.bound = clients;
    }
  }
  if (!refused) {
    const std::uint64_t per_client = b.per_client.load(std::memory_order_relaxed);
    Stripe& stripe = b.StripeOf(client);
    std::lock_guard<std::mutex> lock(stripe.mu);
    std::uint64_t& held = stripe.held[client];
    const std::uint64_t cut =
        per_client == 0 ? 0 : accepted ? per_client : per_client - Headroom(per_client, 16, 64);
    // The address's datagram sockets have their own allowance: what a
    // forger spends there never keeps the address's streams out.
    const std::uint64_t streams = held - std::min(held, stripe.DatagramsOf(client));
    if (per_client != 0 && streams + n > cut) {
      refused = true;
      refusal.held = streams;
      refusal.bound = per_client;
      if (held == 0) stripe.held.erase(client);
    } else {
      held += n;
    }
  }
  if (refused) {
    b.clients_held.fetch_sub(n);
    t_last_refusal = refusal;
    if (observer != nullptr) observer->OnDescriptorRefused(refusal);
    return false;
  }
  client_ = client;
  count_ = count;
  return true;
}

bool DescriptorCharge::ChargeDatagram(std::uint32_t client, DescriptorRefusalObserver* observer) {
  Release();
  Budget& b = TheBudget();
  DescriptorRefusal refusal;
  refusal.client = client;
  refusal.datagrams = true;
  bool refused = false;
  const std::uint64_t clients = b.clients.load(std::memory_order_relaxed);
  const std::uint64_t before = b.clients_held.fetch_add(1);
  const std::uint64_t datagrams_before = b.clients_datagrams.fetch_add(1);
  if (clients != 0) {
    const std::uint64_t all_datagrams = DatagramAllowance(clients);
    if (before + 1 > clients - Headroom(clients, 32, 256)) {
      refused = true;
      refusal.datagrams = false;
      refusal.held = before;
      refusal.bound = clients;
    } else if (datagrams_before + 1 > all_datagrams) {
      refused = true;
      refusal.held = datagrams_before;
      refusal.bound = all_datagrams;
    }
    refusal.all_clients = refused;
  }
  if (!refused) {
    const std::uint64_t per_client = b.per_client.load(std::memory_order_relaxed);
    const std::uint64_t allowance = b.per_client_datagrams.load(std::memory_order_relaxed);
    Stripe& stripe = b.StripeOf(client);
    std::lock_guard<std::mutex> lock(stripe.mu);
    const std::uint64_t held = stripe.held.count(client) != 0 ? stripe.held[client] : 0;
    const std::uint64_t datagrams = stripe.DatagramsOf(client);
    if (allowance != 0 && datagrams + 1 > allowance) {
      refused = true;
      refusal.held = datagrams;
      refusal.bound = allowance;
    } else if (per_client != 0 && held + 1 > per_client - Headroom(per_client, 16, 64)) {
      // Within the share as a whole, too: datagram sockets made while the
      // address's streams hold most of it stop there.
      refused = true;
      refusal.datagrams = false;
      refusal.held = held;
      refusal.bound = per_client;
    } else {
      ++stripe.held[client];
      ++stripe.datagrams[client];
    }
  }
  if (refused) {
    b.clients_held.fetch_sub(1);
    b.clients_datagrams.fetch_sub(1);
    t_last_refusal = refusal;
    if (observer != nullptr) observer->OnDescriptorRefused(refusal);
    return false;
  }
  client_ = client;
  count_ = 1;
  datagram_ = true;
  return true;
}

void DescriptorCharge::Release() {
  if (count_ == 0) return;
  Budget& b = TheBudget();
  const auto n = static_cast<std::uint64_t>(std::exchange(count_, 0));
  const bool datagram = std::exchange(datagram_, false);
  if (std::exchange(pooled_, false)) {
    b.clients_held.fetch_sub(n);
    return;
  }
  {
    Stripe& stripe = b.StripeOf(client_);
    std::lock_guard<std::mutex> lock(stripe.mu);
    auto it = stripe.held.find(client_);
    if (it != stripe.held.end()) {
      it->second -= std::min(it->second, n);
      if (it->second == 0) stripe.held.erase(it);
    }
    if (datagram) {
      auto d = stripe.datagrams.find(client_);
      if (d != stripe.datagrams.end()) {
        d->second -= std::min(d->second, n);
        if (d->second == 0) stripe.datagrams.erase(d);
      }
    }
  }
  b.clients_held.fetch_sub(n);
  if (datagram) b.clients_datagrams.fetch_sub(n);
}

DescriptorRefusal LastDescriptorRefusal() { return t_last_refusal; }

std::uint64_t DescriptorsHeldBy(std::uint32_t client) {
  Stripe& stripe = TheBudget().StripeOf(client);
  std::lock_guard<std::mutex> lock(stripe.mu);
  auto it = stripe.held.find(client);
  return it != stripe.held.end() ? it->second : 0;
}

std::uint64_t DatagramSocketsHeldBy(std::uint32_t client) {
  Stripe& stripe = TheBudget().StripeOf(client);
  std::lock_guard<std::mutex> lock(stripe.mu);
  return stripe.DatagramsOf(client);
}

std::uint64_t DescriptorsHeldByScopeClient() {
  const ClientDescriptorScope* scope = t_scope;
  return scope != nullptr ? DescriptorsHeldBy(scope->client_) : 0;
}

std::uint64_t StreamDescriptorsHeldByScopeClient() {
  const ClientDescriptorScope* scope = t_scope;
  if (scope == nullptr) return 0;
  Stripe& stripe = TheBudget().StripeOf(scope->client_);
  std::lock_guard<std::mutex> lock(stripe.mu);
  auto it = stripe.held.find(scope->client_);
  const std::uint64_t held = it != stripe.held.end() ? it->second : 0;
  return held - std::min(held, stripe.DatagramsOf(scope->client_));
}

std::uint64_t DescriptorsHeldByClients() { return TheBudget().clients_held.load(); }

std::uint64_t DatagramSocketsHeldByClients() { return TheBudget().clients_datagrams.load(); }

bool ClientsDatagramAllowanceFull() {
  Budget& b = TheBudget();
  const std::uint64_t clients = b.clients.load(std::memory_order_relaxed);
  return clients != 0 && b.clients_datagrams.load() >= DatagramAllowance(clients);
}

}  // namespace trovane::platform
