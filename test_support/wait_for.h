// Waiting for something to happen, in place of sleeping for a while and
// hoping it did: polls a condition until it holds or a deadline of real
// time passes.
#pragma once

#include <chrono>
#include <functional>

namespace trovane::test_support {

using namespace std::chrono_literals;

// Polls `predicate` (about every millisecond) until it returns true, or
// until `timeout` of real time has passed; returns its last answer, so a
// condition that comes true exactly at the deadline still counts.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace trovane::test_support
