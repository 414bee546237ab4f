// A resolver for tests: answers from tables the test fills, counts the
// questions it is asked and installs itself for its lifetime, so that no
// look-up of the test reaches the system's resolver. A test destroys it
// only once none of its asynchronous look-ups is still in flight.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/host_lookup.h"

namespace trovane::test_support {

class FakeHostResolver : public trovane::platform::HostResolver {
 public:
  FakeHostResolver() { trovane::platform::SetHostResolverForTesting(this); }
  ~FakeHostResolver() override { trovane::platform::SetHostResolverForTesting(nullptr); }

  // `name` answers `dotted` (added to what it answered before).
  void AddName(const std::string& name, const std::string& dotted) {
    std::lock_guard<std::mutex> lock(mu_);
    in_addr a{};
    a.s_addr = ::inet_addr(dotted.c_str());
    names_[name].push_back(a);
  }
  // `dotted` answers `name` in a reverse look-up.
  void AddAddress(const std::string& dotted, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    addresses_[::inet_addr(dotted.c_str())] = name;
  }

  int ResolveName(const std::string& name, std::string& canonical,
                  std::vector<in_addr>& addresses) override {
    ++name_questions;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = names_.find(name);
    if (it == names_.end()) return WSAHOST_NOT_FOUND;
    canonical = name;
    addresses = it->second;
    return 0;
  }
  int ResolveAddress(in_addr address, std::string& name) override {
    ++address_questions;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = addresses_.find(address.s_addr);
    if (it == addresses_.end()) return WSAHOST_NOT_FOUND;
    name = it->second;
    return 0;
  }

  std::atomic<int> name_questions{0};
  std::atomic<int> address_questions{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<in_addr>> names_;
  std::map<in_addr_t, std::string> addresses_;
};

}  // namespace trovane::test_support
