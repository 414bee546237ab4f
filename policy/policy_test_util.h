// Shared by the policy tests: a home folder and registry of their own, a
// fake engine with a real user database, a fake session, a fixed local
// time, and helpers for archive images.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ipv4_address.h"
#include "foundation/local_time.h"
#include "foundation/registry_helpers.h"
#include "foundation/system_event_sink.h"
#include "foundation/tk_data_object.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/threads.h"
#include "policy/group.h"
#include "policy/group_member_database.h"
#include "policy/policy_engine.h"
#include "policy/policy_session.h"
#include "policy/right.h"
#include "policy/user.h"
#include "test_support/fake_local_clock.h"
#include "test_support/temp_home.h"

namespace policy_testing {

using Bytes = std::vector<BYTE>;

// ---- archive images ----

inline Bytes Store(CObject& object) {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  object.Serialize(ar);
  ar.Close();
  return file.Detach();
}

// Loads `bytes` into `object`; the cause of the CArchiveException it
// raised (also one a container caught and the archive kept), or none.
inline int Load(CObject& object, const Bytes& bytes) {
  CMemFile file(bytes.data(), bytes.size());
  CArchive ar(&file, CArchive::load);
  try {
    object.Serialize(ar);
    ar.Close();
  } catch (const CArchiveException& e) {
    return e.m_cause;
  }
  return CArchiveException::none;
}

// Builds an expected image byte by byte in the archive's encoding.
class Image {
 public:
  Image& Byte(BYTE b) {
    bytes_.push_back(b);
    return *this;
  }
  Image& Word(WORD w) { return Byte(static_cast<BYTE>(w)).Byte(static_cast<BYTE>(w >> 8)); }
  Image& Dword(DWORD d) { return Word(static_cast<WORD>(d)).Word(static_cast<WORD>(d >> 16)); }
  Image& Int(int v) { return Dword(static_cast<DWORD>(v)); }
  Image& Double(double v) {
    unsigned long long bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return Dword(static_cast<DWORD>(bits)).Dword(static_cast<DWORD>(bits >> 32));
  }
  // Strings below 255 bytes: a one-byte length.
  Image& Str(const std::string& s) {
    Byte(static_cast<BYTE>(s.size()));
    for (char c : s) Byte(static_cast<BYTE>(c));
    return *this;
  }
  Image& Count(DWORD n) {
    if (n < 0xFFFF) return Word(static_cast<WORD>(n));
    return Word(0xFFFF).Dword(n);
  }
  Image& Currency(LONGLONG count) {
    const auto bits = static_cast<ULONGLONG>(count);
    return Int(0).Dword(static_cast<DWORD>(bits >> 32)).Dword(static_cast<DWORD>(bits));
  }
  Image& Date(double days) { return Int(0).Double(days); }
  // A class met for the first time: 0xFFFF, schema 1, name length, name.
  Image& NewClass(const std::string& name) {
    Word(0xFFFF).Word(1).Word(static_cast<WORD>(name.size()));
    for (char c : name) Byte(static_cast<BYTE>(c));
    return *this;
  }
  Image& ClassRef(WORD index) { return Word(static_cast<WORD>(0x8000 | index)); }
  Image& NoObject() { return Word(0); }
  // A typed value's image: type, DWORD, int, double, text.
  Image& Value(int type, DWORD dw, int n, double d, const std::string& s) {
    return Int(type).Dword(dw).Int(n).Double(d).Str(s);
  }
  Image& Append(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// ---- the engine and its time ----

class FakeEngine : public CPolicyEngine {
 public:
  CGroupMemberDatabase& GetUserDatabase() override { return *Database; }
  CRight* GetDefaultRight(int type) override {
    auto it = Defaults.find(type);
    return it != Defaults.end() ? it->second.get() : nullptr;
  }
  BOOL IsProfileOnLine(const std::string& profile) override {
    return OnLine.count(profile) != 0 ? TRUE : FALSE;
  }

  // Held by pointer: the class library's objects may throw from their
  // destructors, an engine may not.
  std::unique_ptr<CGroupMemberDatabase> Database = std::make_unique<CGroupMemberDatabase>();
  std::map<int, std::unique_ptr<CRight>> Defaults;
  std::set<std::string> OnLine;
};

// 1999-09-05 was a Sunday; these name the days of that week.
inline COleDateTime Day(int day_of_week, int hour = 0, int minute = 0, int second = 0) {
  return COleDateTime(1999, 9, 4 + day_of_week, hour, minute, second);  // 1 Sunday .. 7 Saturday
}
inline COleDateTime TimeOfDay(int hour, int minute = 0, int second = 0) {
  COleDateTime t;
  t.SetTime(hour, minute, second);
  return t;
}

// A home folder, registry and engine of its own per test, and a local time
// that stands still at `now_` until the test moves it.
class PolicyTest : public ::testing::Test {
 protected:
  // The fake engine's destructor may throw, as every engine's may; a test
  // fixture's may not.
  ~PolicyTest() noexcept override = default;

  void SetUp() override {
    home_dir_.emplace("trovane-policy");
    home_ = home_dir_->path();
    ASSERT_FALSE(home_.empty());
    SetRegistryRoot("Vorn Software", "Trovane");
    SetPolicyEngine(&engine_);
    local_clock_.emplace(now_);
  }
  void TearDown() override {
    local_clock_.reset();
    SetPolicyEngine(nullptr);
    engine_.Database->DeleteAll();
    home_dir_.reset();
  }

  CGroupMemberDatabase& Database() { return *engine_.Database; }

  CUser* AddUser(const std::string& name, BOOL enabled = TRUE) {
    auto user = std::make_unique<CUser>(name, "", "", "");
    user->AccountEnabled = enabled;
    EXPECT_TRUE(Database().AddMember(std::move(user))) << name;
    return static_cast<CUser*>(Database().FindUser(name, FALSE));
  }
  CGroup* AddGroup(const std::string& name, const std::vector<std::string>& members) {
    auto group = std::make_unique<CGroup>(name, "");
    for (const std::string& m : members) {
      CFilterComponent* member = Database().FindMember(m);
      EXPECT_NE(member, nullptr) << m;
      if (member != nullptr) group->AddMember(*member);
    }
    EXPECT_TRUE(Database().AddMember(std::move(group))) << name;
    return static_cast<CGroup*>(Database().FindUser(name, TRUE));
  }

  // The sub-keys and value names of a section below the application key.
  static std::vector<std::string> SubKeysOf(const std::string& section);
  static std::vector<std::string> ValuesOf(const std::string& section);
  static bool SectionExists(const std::string& section) {
    HKEY app = OpenAppKey();
    BOOL exists = RegKeyExists(app, section.c_str());
    RegCloseKey(app);
    return exists != FALSE;
  }

  FakeEngine engine_;
  COleDateTime now_ = Day(3, 10);  // Tuesday 7 September 1999, 10:00
  std::optional<trovane::test_support::FakeLocalClock> local_clock_;
  std::optional<trovane::test_support::TempHome> home_dir_;
  std::string home_;
};

inline std::vector<std::string> PolicyTest::SubKeysOf(const std::string& section) {
  std::vector<std::string> out;
  HKEY app = OpenAppKey();
  HKEY key = nullptr;
  if (RegOpenKeyEx(app, section.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char name[600];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof(name);
      if (RegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        break;
      }
      out.emplace_back(name, size);
    }
    RegCloseKey(key);
  }
  RegCloseKey(app);
  return out;
}

inline std::vector<std::string> PolicyTest::ValuesOf(const std::string& section) {
  std::vector<std::string> out;
  HKEY app = OpenAppKey();
  HKEY key = nullptr;
  if (RegOpenKeyEx(app, section.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char name[600];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof(name);
      if (RegEnumValue(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        break;
      }
      out.emplace_back(name, size);
    }
    RegCloseKey(key);
  }
  RegCloseKey(app);
  return out;
}

// ---- a session ----

struct Variable {
  int type = CTKDataObject::kNone;
  int n = 0;
  DWORD dw = 0;
  std::string s;
};
inline Variable Text(std::string s) { return Variable{CTKDataObject::kString, 0, 0, std::move(s)}; }
inline Variable Int(int n) { return Variable{CTKDataObject::kInt, n, 0, ""}; }
inline Variable Dword(DWORD d) { return Variable{CTKDataObject::kDWORD, 0, d, ""}; }

class FakeSession : public CPolicySession {
 public:
  std::string GetUserName() const override { return user; }
  int GetAuthLevel() const override { return level; }
  void SetAuthLevel(int l) override { level = l; }
  DWORD GetClientAddress() const override { return address; }
  int GetLoginLevel() override { return login_level; }
  void GetVariable(int id, CTKDataObject& value) override {
    auto it = variables.find(id);
    if (it != variables.end()) {
      Fill(it->second, value);
    } else if (id == request_variable::kClientAddress) {
      value.SetString(FormatDottedQuad(address));
    } else if (id == request_variable::kUserName) {
      value.SetString(user);
    } else if (id == request_variable::kAuthLevel) {
      value.SetInt(level);
    } else if (id == request_variable::kServerAddress) {
      value.SetString("255.255.255.255");
    }
  }
  void GetHeaderVariable(const std::string& name, CTKDataObject& value) override {
    auto it = headers.find(name);
    if (it != headers.end()) value.SetString(it->second);
  }
  void SetEndTime(BOOL set, const COleDateTime& time) override {
    end_calls++;
    end_set = set;
    end_time = time;
  }

  static void Fill(const Variable& v, CTKDataObject& value) {
    switch (v.type) {
      case CTKDataObject::kString:
        value.SetString(v.s);
        break;
      case CTKDataObject::kInt:
        value.SetInt(v.n);
        break;
      case CTKDataObject::kDWORD:
        value.SetDWORD(v.dw);
        break;
      default:
        break;
    }
  }

  std::string user = "Guest";
  int level = 0;
  DWORD address = 0xC0A80105;  // 192.168.1.5
  int login_level = 0;
  std::map<int, Variable> variables;
  std::map<std::string, std::string> headers;
  int end_calls = 0;
  BOOL end_set = FALSE;
  COleDateTime end_time;
};

// ---- system events ----

// Takes the system events posted while it lives: it is the process's sink
// for that time and puts the one before it back at the end.
class SystemEvents : public CSystemEventSink {
 public:
  SystemEvents() { previous_ = SetSystemEventSink(this); }
  ~SystemEvents() override { SetSystemEventSink(previous_); }
  struct Event {
    int category;
    int code;
    std::string source;
    std::string text;
    std::string user;
  };
  DWORD PostSystemEvent(int category, int code, const char* source, const char* text,
                        const char* user) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(Event{category, code, source != nullptr ? source : "",
                            text != nullptr ? text : "", user != nullptr ? user : ""});
    return 0;
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  CSystemEventSink* previous_ = nullptr;
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace policy_testing
