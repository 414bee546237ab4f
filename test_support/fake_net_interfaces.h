// An interface list for tests: answers with the addresses the test gave it
// (or fails, or throws, as the test asks) and installs itself in place of
// the system's for its lifetime.
#pragma once

#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/os/net_interfaces.h"

namespace trovane::test_support {

class FakeNetInterfaces : public trovane::platform::NetInterfaceSource {
 public:
  enum class Answer { kList, kFail, kThrow };

  FakeNetInterfaces() { trovane::platform::SetNetInterfaceSourceForTesting(this); }
  ~FakeNetInterfaces() override { trovane::platform::SetNetInterfaceSourceForTesting(nullptr); }

  // The next questions get `list`.
  void Set(std::vector<trovane::platform::NetInterfaceAddress> list) {
    std::lock_guard<std::mutex> lock(mu_);
    list_ = std::move(list);
    answer_ = Answer::kList;
  }
  // The next questions fail (after putting `partial` into the answer, which
  // the caller must not keep) or throw, as an unreadable system list would.
  void Fail(std::vector<trovane::platform::NetInterfaceAddress> partial = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    list_ = std::move(partial);
    answer_ = Answer::kFail;
  }
  void Throw() {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = Answer::kThrow;
  }

  bool ListAddresses(std::vector<trovane::platform::NetInterfaceAddress>& out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (answer_ == Answer::kThrow) throw std::runtime_error("netlink");
    out.insert(out.end(), list_.begin(), list_.end());
    return answer_ == Answer::kList;
  }

 private:
  std::mutex mu_;
  std::vector<trovane::platform::NetInterfaceAddress> list_;
  Answer answer_ = Answer::kList;
};

}  // namespace trovane::test_support
