// What the tests of a service class's settings share: a fixture whose
// registry section is removed before and after each test, so that what one
// test saved is never what the next one loads, and the check that a class
// can be made by name, as the engine makes its services and their sessions
// from the "Services" section.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "foundation/registry_helpers.h"
#include "platform/classlib/runtime_class.h"

namespace trovane::test_support {

class ServiceSettingsTest : public testing::Test {
 protected:
  // `section` (e.g. "Services\\POP3UnitTest") is the test's own.
  explicit ServiceSettingsTest(const char* section) : section_(section) {}
  void SetUp() override { DeleteRegTree(section_); }
  void TearDown() override { DeleteRegTree(section_); }

 private:
  const char* section_;
};

// Each of `names` is in the class registry and can be made from it.
inline void ExpectCreatableByName(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const CRuntimeClass* cls = FindRuntimeClass(name);
    ASSERT_NE(cls, nullptr) << name;
    EXPECT_TRUE(cls->IsCreatable()) << name;
  }
}

}  // namespace trovane::test_support
