#include "platform/os/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry_test_util.h"

namespace trovane::platform {
namespace {

using namespace registry_testing;

using Registry = registry_testing::RegistryHome;

TEST_F(Registry, NamesMatchWithoutRegardToCaseAndKeepTheirFirstSpelling) {
  HKEY parent = Key("Vorn");
  HKEY alpha = Key("Vorn\\Alpha");
  ASSERT_EQ(SetDword(alpha, "PortNumber", 80), ERROR_SUCCESS);

  HKEY again = nullptr;
  DWORD how = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\VORN\\alpha", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &again, &how),
            ERROR_SUCCESS);
  open_.push_back(again);
  EXPECT_EQ(how, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(GetDword(again, "PORTNUMBER"), 80u);

  // Writing under another spelling replaces the value but not its name.
  ASSERT_EQ(SetDword(again, "portnumber", 8080), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(alpha, "PortNumber"), 8080u);
  EXPECT_EQ(ValueNames(alpha), std::vector<std::string>{"PortNumber"});
  EXPECT_EQ(SubKeys(parent), std::vector<std::string>{"Alpha"});
}

TEST_F(Registry, SubKeysEnumerateInCaseInsensitiveNameOrder) {
  HKEY parent = Key("Order");
  // '_' sorts after the letters once names are compared in upper case.
  for (const char* n : {"beta", "Alpha", "_under", "ALPHA2", "gamma", "Zeta", "a_b", "ab"}) {
    Key(std::string("Order\\") + n);
  }
  EXPECT_EQ(SubKeys(parent), (std::vector<std::string>{"ab", "Alpha", "ALPHA2", "a_b", "beta",
                                                        "gamma", "Zeta", "_under"}));
}

TEST_F(Registry, ValuesEnumerateInTheOrderTheyWereFirstSet) {
  HKEY k = Key("Values");
  for (const char* n : {"Zulu", "Alpha", "Mike"}) ASSERT_EQ(SetDword(k, n, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, "alpha", 2), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(k), (std::vector<std::string>{"Zulu", "Alpha", "Mike"}));

  ASSERT_EQ(RegDeleteValue(k, "ZULU"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, "Zulu", 3), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(k), (std::vector<std::string>{"Alpha", "Mike", "Zulu"}));
}

TEST_F(Registry, DeletingTheKeyAtAnIndexLetsTheNextKeyTakeThatIndex) {
  HKEY parent = Key("List");
  for (const char* n : {"A", "B", "C", "D", "E"}) Key(std::string("List\\") + n);

  // Deleting at index 1 again and again takes everything after the first.
  std::vector<std::string> deleted;
  char name[64];
  for (;;) {
    DWORD size = sizeof(name);
    LONG r = RegEnumKeyEx(parent, 1, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    deleted.emplace_back(name);
    ASSERT_EQ(RegDeleteKey(parent, name), ERROR_SUCCESS);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"B", "C", "D", "E"}));
  EXPECT_EQ(SubKeys(parent), std::vector<std::string>{"A"});
}

// A walk by index remembers where it got to, to find the next row without
// counting the rows before it. Whatever changes the listing between two
// calls (this handle, another one, this thread's rolled-back scope, another
// connection as another process would write), the next index is still
// counted against the listing as it is at that call.
TEST_F(Registry, AWalkByIndexSeesEveryChangeMadeBetweenTwoCalls) {
  struct Case {
    const char* what;
    bool values;  // walks the values of "Walk" (else its sub-keys)
    std::function<void(HKEY walked, HKEY other)> change;
    std::string at_three;  // what index 3 names after the change
  };
  auto raw = [](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(RegistryStorePath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  auto add = [](HKEY k, const char* name) {
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyEx(k, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
  };
  const std::vector<Case> cases = {
      {"nothing", false, [](HKEY, HKEY) {}, "D"},
      {"a key added before the last one read, by the walking handle", false,
       [&](HKEY w, HKEY) { add(w, "AA"); }, "C"},
      {"a key added after it, by another handle", false, [&](HKEY, HKEY o) { add(o, "CC"); },
       "CC"},
      {"a key before it deleted by another handle", false,
       [](HKEY, HKEY o) { ASSERT_EQ(RegDeleteKey(o, "A"), ERROR_SUCCESS); }, "E"},
      {"the key last read deleted", false,
       [](HKEY w, HKEY) { ASSERT_EQ(RegDeleteKey(w, "C"), ERROR_SUCCESS); }, "E"},
      {"a value set below a sub-key", false,
       [](HKEY, HKEY o) {
         HKEY b = nullptr;
         ASSERT_EQ(RegOpenKeyEx(o, "B", 0, KEY_ALL_ACCESS, &b), ERROR_SUCCESS);
         ASSERT_EQ(SetDword(b, "V", 1), ERROR_SUCCESS);
         RegCloseKey(b);
       },
       "D"},
      {"a key added before it by another connection", false,
       [&](HKEY, HKEY) {
         raw("INSERT INTO keys(parent, name, fold) SELECT id, 'A0', 'A0' FROM keys"
             " WHERE fold = 'WALK'");
       },
       "C"},
      {"a key deleted before it by another connection", false,
       [&](HKEY, HKEY) {
         raw("DELETE FROM keys WHERE fold = 'B' AND parent = (SELECT id FROM keys"
             " WHERE fold = 'WALK')");
       },
       "E"},
      {"a walk inside a scope that added a key and then rolled back", false,
       [&](HKEY w, HKEY) {
         RegistryTransaction scope;
         add(w, "AA");
         // Reads index 0 to 2 again while "AA" is there: they end at "B".
         char name[64];
         for (DWORD i = 0; i <= 2; ++i) {
           DWORD size = sizeof(name);
           ASSERT_EQ(RegEnumKeyEx(w, i, name, &size, nullptr, nullptr, nullptr, nullptr),
                     ERROR_SUCCESS);
         }
         EXPECT_STREQ(name, "B");
       },
       "D"},
      {"values: nothing", true, [](HKEY, HKEY) {}, "V3"},
      {"values: one before the last read deleted by another handle", true,
       [](HKEY, HKEY o) { ASSERT_EQ(RegDeleteValue(o, "V1"), ERROR_SUCCESS); }, "V4"},
      {"values: one before it set again (keeps its place)", true,
       [](HKEY, HKEY o) { ASSERT_EQ(SetDword(o, "V0", 9), ERROR_SUCCESS); }, "V3"},
      {"values: one before it deleted and set anew (goes last)", true,
       [](HKEY w, HKEY) {
         ASSERT_EQ(RegDeleteValue(w, "V0"), ERROR_SUCCESS);
         ASSERT_EQ(SetDword(w, "V0", 9), ERROR_SUCCESS);
       },
       "V4"},
      {"values: one before it deleted by another connection", true,
       [&](HKEY, HKEY) {
         raw("DELETE FROM vals WHERE fold = 'V2' AND key = (SELECT id FROM keys"
             " WHERE fold = 'WALK')");
       },
       "V4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      HKEY old = Key("Walk");
      char gone[64];
      DWORD size = sizeof(gone);
      while (RegEnumKeyEx(old, 0, gone, &size, nullptr, nullptr, nullptr, nullptr) ==
             ERROR_SUCCESS) {
        ASSERT_EQ(RegDeleteKey(old, gone), ERROR_SUCCESS);
        size = sizeof(gone);
      }
      ASSERT_EQ(RegDeleteKey(old, ""), ERROR_SUCCESS);
    }
    HKEY walked = Key("Walk");
    HKEY other = Key("Walk");
    for (const char* n : {"A", "B", "C", "D", "E"}) add(walked, n);
    for (const char* n : {"V0", "V1", "V2", "V3", "V4"}) ASSERT_EQ(SetDword(walked, n, 1), ERROR_SUCCESS);
    char name[64];
    auto at = [&](HKEY k, DWORD i) -> std::string {
      DWORD size = sizeof(name);
      LONG r = c.values ? RegEnumValue(k, i, name, &size, nullptr, nullptr, nullptr, nullptr)
                        : RegEnumKeyEx(k, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      return r == ERROR_SUCCESS ? std::string(name) : "error " + std::to_string(r);
    };
    for (DWORD i = 0; i <= 2; ++i) ASSERT_EQ(at(walked, i), c.values ? "V" + std::to_string(i)
                                                                     : std::string(1, char('A' + i)));
    c.change(walked, other);
    EXPECT_EQ(at(walked, 3), c.at_three);
    // Asked again, and by a handle that never walked, the same.
    EXPECT_EQ(at(walked, 3), c.at_three);
    HKEY fresh = Key("Walk");
    EXPECT_EQ(at(fresh, 3), c.at_three);
  }
}

TEST_F(Registry, KeyWithSubKeysIsNotDeletedButAKeysValuesGoWithIt) {
  HKEY top = Key("Tree");
  HKEY leaf = Key("Tree\\Leaf");
  ASSERT_EQ(SetDword(top, "Kept", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(leaf, "Gone", 1), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetDword(top, "Kept"), 1u);

  ASSERT_EQ(RegDeleteKey(top, "LEAF"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(top, "Leaf"), ERROR_FILE_NOT_FOUND);
  HKEY fresh = Key("Tree\\Leaf");
  EXPECT_TRUE(ValueNames(fresh).empty());
}

TEST_F(Registry, RootsAndTheirSoftwareKeysCannotBeDeleted) {
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_CONFIG, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "software"), ERROR_ACCESS_DENIED);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, EmptySubKeyDeletesTheKeyItself) {
  HKEY k = Key("Self");
  ASSERT_EQ(RegDeleteKey(k, ""), ERROR_SUCCESS);
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Self", 0, KEY_READ, &probe),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(probe, nullptr);
}

TEST_F(Registry, OverlongNamesAndEmptyPathPartsAreRefused) {
  HKEY k = Key("Names");
  const std::string key255(255, 'k'), key256(256, 'k');
  const std::string val16383(16383, 'v'), val16384(16384, 'v');
  struct Case {
    const char* what;
    LONG got;
    LONG want;
  };
  HKEY out = nullptr;
  auto create = [&](const std::string& sub) {
    LONG r = RegCreateKeyEx(k, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr);
    if (r == ERROR_SUCCESS) RegCloseKey(out);
    return r;
  };
  auto open = [&](const std::string& sub) {
    LONG r = RegOpenKeyEx(k, sub.c_str(), 0, KEY_READ, &out);
    if (r == ERROR_SUCCESS) RegCloseKey(out);
    return r;
  };
  DWORD size = 0;
  const Case cases[] = {
      {"create 255", create(key255), ERROR_SUCCESS},
      {"open 255", open(key255), ERROR_SUCCESS},
      {"create 256", create(key256), ERROR_INVALID_PARAMETER},
      {"create nested 256", create("a\\" + key256), ERROR_INVALID_PARAMETER},
      {"open 256", open(key256), ERROR_INVALID_PARAMETER},
      {"delete 256", RegDeleteKey(k, key256.c_str()), ERROR_INVALID_PARAMETER},
      {"set 16383", SetDword(k, val16383.c_str(), 1), ERROR_SUCCESS},
      {"query 16383", RegQueryValueEx(k, val16383.c_str(), nullptr, nullptr, nullptr, &size),
       ERROR_SUCCESS},
      {"set 16384", SetDword(k, val16384.c_str(), 1), ERROR_INVALID_PARAMETER},
      {"query 16384", RegQueryValueEx(k, val16384.c_str(), nullptr, nullptr, nullptr, &size),
       ERROR_INVALID_PARAMETER},
      {"delete value 16384", RegDeleteValue(k, val16384.c_str()), ERROR_INVALID_PARAMETER},
      {"leading backslash", create("\\a"), ERROR_BAD_PATHNAME},
      {"double backslash", create("a\\\\b"), ERROR_BAD_PATHNAME},
      {"only a backslash", open("\\"), ERROR_BAD_PATHNAME},
      {"trailing backslash", create("a\\b\\"), ERROR_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(open("a\\b"), ERROR_SUCCESS);
}

TEST_F(Registry, QueryReportsTheSizeAndRefusesABufferTooSmall) {
  HKEY k = Key("Query");
  ASSERT_EQ(SetText(k, "Text", "hello"), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueEx(k, "Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);

  BYTE buf[8];
  std::memset(buf, 'x', sizeof(buf));
  size = 5;
  EXPECT_EQ(RegQueryValueEx(k, "Text", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(buf[0], 'x');

  size = 6;
  ASSERT_EQ(RegQueryValueEx(k, "Text", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "hello");

  EXPECT_EQ(RegQueryValueEx(k, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueEx(k, "Text", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(k, "Bad", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

TEST_F(Registry, EveryValueTypeKeepsItsExactBytes) {
  HKEY k = Key("Types");
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  };
  const Case cases[] = {
      {"Sz", REG_SZ, std::string("text\0", 5)},
      {"SzWithoutNul", REG_SZ, "raw"},
      {"Expand", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 10)},
      {"Binary", REG_BINARY, std::string("\x00\xFF\x00\x01", 4)},
      {"Empty", REG_BINARY, ""},
      {"Dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
      {"Multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"", REG_SZ, std::string("default\0", 8)},
      {"OtherType", 11, std::string(8, '\x7F')},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RegSetValueEx(k, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                            static_cast<DWORD>(c.bytes.size())),
              ERROR_SUCCESS)
        << c.name;
  }
  for (const Case& c : cases) {
    BYTE buf[64];
    DWORD type = 0, size = sizeof(buf);
    ASSERT_EQ(RegQueryValueEx(k, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), c.bytes) << c.name;
  }
  // NULL names the default value as "" does.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(k, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
}

TEST_F(Registry, EnumerationBuffersTooSmallGiveMoreData) {
  HKEY k = Key("Enum");
  Key("Enum\\Child");
  ASSERT_EQ(SetText(k, "Name", "0123456789"), ERROR_SUCCESS);

  char name[16];
  DWORD size = 5;  // "Child" needs 6 with its NUL
  EXPECT_EQ(RegEnumKeyEx(k, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  size = 6;
  ASSERT_EQ(RegEnumKeyEx(k, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(name, "Child");
  size = sizeof(name);
  EXPECT_EQ(RegEnumKeyEx(k, 1, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  BYTE data[4];
  DWORD type = 0, data_size = sizeof(data);
  size = sizeof(name);
  EXPECT_EQ(RegEnumValue(k, 0, name, &size, nullptr, &type, data, &data_size), ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 11u);
  size = sizeof(name);
  data_size = 0;
  ASSERT_EQ(RegEnumValue(k, 0, name, &size, nullptr, &type, nullptr, &data_size), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Name");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data_size, 11u);
  size = sizeof(name);
  EXPECT_EQ(RegEnumValue(k, 1, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, HandlesDoOnlyWhatTheyWereOpenedFor) {
  Key("Rights\\Existing");
  HKEY read = Key("Rights", KEY_READ);
  HKEY write = Key("Rights", KEY_SET_VALUE);
  ASSERT_EQ(SetDword(write, "V", 1), ERROR_SUCCESS);

  EXPECT_EQ(SetDword(read, "V", 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(read, "V"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyEx(read, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegCreateKeyEx(read, "Existing", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(sub);
  EXPECT_EQ(GetDword(read, "V"), 1u);

  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(write, "V", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  char name[16];
  size = sizeof(name);
  EXPECT_EQ(RegEnumKeyEx(write, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
}

TEST_F(Registry, HandleOfADeletedKeyReportsKeyDeletedEvenAfterTheNameIsReused) {
  HKEY stale = Key("Doomed");
  ASSERT_EQ(SetDword(stale, "V", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed"), ERROR_SUCCESS);
  HKEY reborn = Key("Doomed");
  ASSERT_EQ(SetDword(reborn, "V", 2), ERROR_SUCCESS);

  DWORD size = 4;
  char name[16];
  HKEY sub = nullptr;
  EXPECT_EQ(RegQueryValueEx(stale, "V", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(stale, "V", 3), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValue(stale, "V"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyEx(stale, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyEx(stale, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyEx(stale, nullptr, 0, KEY_READ, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(GetDword(reborn, "V"), 2u);
}

TEST_F(Registry, ClosedAndUnknownHandlesAreRefused) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(k, "V", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
}

// ---- scoped transactions ----

TEST_F(Registry, ScopeLeftWithoutCommitUndoesItsChanges) {
  HKEY k = Key("Txn");
  ASSERT_EQ(SetDword(k, "Before", 1), ERROR_SUCCESS);
  {
    RegistryTransaction txn;
    ASSERT_EQ(txn.status(), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, "Inside", 2), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(k, "Before"), ERROR_SUCCESS);
    Key("Txn\\Made");
    EXPECT_EQ(GetDword(k, "Inside"), 2u);  // the scope sees its own changes
  }
  EXPECT_EQ(ValueNames(k), std::vector<std::string>{"Before"});
  EXPECT_TRUE(SubKeys(k).empty());
}

TEST_F(Registry, NestedScopesCommitOnlyWithTheOutermost) {
  HKEY k = Key("Nest");
  {
    RegistryTransaction outer;
    ASSERT_EQ(SetDword(k, "Outer", 1), ERROR_SUCCESS);
    {
      RegistryTransaction inner;
      ASSERT_EQ(SetDword(k, "Undone", 1), ERROR_SUCCESS);
    }
    {
      RegistryTransaction inner;
      ASSERT_EQ(SetDword(k, "Joined", 1), ERROR_SUCCESS);
      EXPECT_EQ(inner.Commit(), ERROR_SUCCESS);
    }
    EXPECT_EQ(outer.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(ValueNames(k), (std::vector<std::string>{"Outer", "Joined"}));

  {
    RegistryTransaction outer;
    {
      RegistryTransaction inner;
      ASSERT_EQ(SetDword(k, "Lost", 1), ERROR_SUCCESS);
      EXPECT_EQ(inner.Commit(), ERROR_SUCCESS);
    }
  }
  EXPECT_EQ(GetDword(k, "Lost", 0), 0u);
}

TEST_F(Registry, OtherThreadsSeeAScopeOnlyOnceItCommits) {
  HKEY k = Key("Visible");
  auto seen_elsewhere = [&]() {
    DWORD v = 0;
    std::thread t([&] { v = GetDword(k, "V", 0); });
    t.join();
    return v;
  };
  RegistryTransaction txn;
  ASSERT_EQ(SetDword(k, "V", 7), ERROR_SUCCESS);
  EXPECT_EQ(seen_elsewhere(), 0u);
  ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(seen_elsewhere(), 7u);
}

TEST_F(Registry, WriterOfAnotherThreadWaitsForAnOpenScope) {
  HKEY k = Key("Wait");
  std::atomic<bool> wrote{false};
  std::thread writer;
  {
    RegistryTransaction txn;
    ASSERT_EQ(SetDword(k, "Mine", 1), ERROR_SUCCESS);
    writer = std::thread([&] {
      EXPECT_EQ(SetDword(k, "Theirs", 2), ERROR_SUCCESS);
      wrote = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(wrote.load());
    ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
  }
  writer.join();
  EXPECT_EQ(GetDword(k, "Mine"), 1u);
  EXPECT_EQ(GetDword(k, "Theirs"), 2u);
}

TEST_F(Registry, ManyThreadsWriteAndReadAtOnce) {
  HKEY k = Key("Threads");
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
        if (i % 10 == 0) {
          RegistryTransaction txn;
          EXPECT_EQ(SetDword(k, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
          EXPECT_EQ(txn.Commit(), ERROR_SUCCESS);
        } else {
          EXPECT_EQ(SetDword(k, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
        }
        EXPECT_EQ(GetDword(k, name.c_str()), static_cast<DWORD>(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ValueNames(k).size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- the database file ----

TEST_F(Registry, StoreFileIsPrivateToItsOwner) {
  Key("Private");
  struct stat st;
  ASSERT_EQ(::stat(RegistryStorePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, StoreFileReplacedUnderneathIsOpenedAfresh) {
  HKEY k = Key("Replaced");
  ASSERT_EQ(SetDword(k, "V", 1), ERROR_SUCCESS);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(RegistryStorePath() + suffix);
  }
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Replaced", 0, KEY_READ, &probe),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(RegistryStorePath()));
}

TEST_F(Registry, UnusableStoreFailsEveryCallWithAnError) {
  // A home folder that cannot exist: its parent is a regular file.
  std::ofstream(home_ + "/file") << "x";
  ::setenv("TROVANE_HOME", (home_ + "/file/home").c_str(), 1);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_CANTOPEN);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &k, nullptr),
            ERROR_CANTOPEN);
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, "V", 1), ERROR_CANTOPEN);
  RegistryTransaction txn;
  EXPECT_EQ(txn.status(), ERROR_CANTOPEN);
  EXPECT_EQ(txn.Commit(), ERROR_CANTOPEN);
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A store of several pages, all of it in registry.db: what the damage
// cases below cut into.
std::string WholeStore(HKEY k) {
  for (int i = 0; i < 40; ++i) {
    std::string name = "V" + std::to_string(i);
    EXPECT_EQ(SetText(k, name.c_str(), std::string(1500, static_cast<char>('a' + i % 26))),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(CheckpointRegistryStore(), ERROR_SUCCESS);
  return FileBytes(RegistryStorePath());
}

std::string ForeignDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE notes(text); INSERT INTO notes VALUES('x');", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  std::string bytes = FileBytes(path);
  std::remove(path.c_str());
  return bytes;
}

TEST_F(Registry, DamagedStoreIsRefusedByEveryCallAndNeverWritten) {
  const std::string whole = WholeStore(Key("Whole"));
  ASSERT_GT(whole.size(), 8u * 4096);
  std::string page_overwritten = whole;
  page_overwritten.replace(2 * 4096, 4096, std::string(4096, '\x5A'));
  const struct {
    const char* name;
    std::string db;  // the bytes of registry.db; none: the file is missing
    std::string wal;  // the bytes of registry.db-wal; none: no such file
  } cases[] = {
      {"emptied", "", ""},
      {"cut to its first page", whole.substr(0, 4096), ""},
      {"cut in half", whole.substr(0, whole.size() / 2), ""},
      {"one page overwritten", page_overwritten, ""},
      {"garbage", std::string(8192, '\x5A'), ""},
      {"another program's database", ForeignDatabase(home_ + "/foreign.db"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = home_ + "/" + std::to_string(&c - cases);
    std::filesystem::create_directory(folder);
    ::setenv("TROVANE_HOME", folder.c_str(), 1);
    WriteFile(RegistryStorePath(), c.db);

    EXPECT_EQ(CheckRegistryStore(), ERROR_REGISTRY_CORRUPT);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &k, nullptr),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, "V", 1), ERROR_REGISTRY_CORRUPT);
    {
      RegistryTransaction txn;
      EXPECT_EQ(txn.status(), ERROR_REGISTRY_CORRUPT);
      EXPECT_EQ(txn.Commit(), ERROR_REGISTRY_CORRUPT);
    }
    EXPECT_EQ(CheckpointRegistryStore(), ERROR_REGISTRY_CORRUPT);
    EXPECT_TRUE(FileBytes(RegistryStorePath()) == c.db) << "the damaged store was written";
  }
}

TEST_F(Registry, LogLeftWithoutItsDatabaseIsNotTakenForAFreshStore) {
  const std::string log(5000, '\x17');
  WriteFile(RegistryStorePath() + "-wal", log);
  EXPECT_EQ(CheckRegistryStore(), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, "V", 1), ERROR_REGISTRY_CORRUPT);
  EXPECT_FALSE(std::filesystem::exists(RegistryStorePath()));
  EXPECT_TRUE(FileBytes(RegistryStorePath() + "-wal") == log);
}

TEST_F(Registry, MissingStoreIsMadeWholeInOneStep) {
  EXPECT_EQ(CheckRegistryStore(), ERROR_SUCCESS);
  EXPECT_GT(std::filesystem::file_size(RegistryStorePath()), 0u);
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("registry.db", 0) == 0 && name.find(".new") == std::string::npos)
        << name << " was left behind";
  }
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(Registry, CheckpointLeavesEveryCommittedChangeInTheStoreFileAlone) {
  HKEY k = Key("Saved");
  ASSERT_EQ(SetDword(k, "Plain", 1), ERROR_SUCCESS);
  {
    RegistryTransaction txn;
    ASSERT_EQ(SetText(k, "InScope", "kept"), ERROR_SUCCESS);
    ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
  }
  {
    RegistryTransaction txn;
    EXPECT_EQ(CheckpointRegistryStore(), ERROR_BUSY) << "inside the thread's own scope";
  }
  ASSERT_EQ(CheckpointRegistryStore(), ERROR_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(RegistryStorePath() + "-wal"), 0u);

  // registry.db copied on its own, as a backup is: it holds everything.
  const std::string copy = home_ + "/copy";
  std::filesystem::create_directory(copy);
  std::filesystem::copy_file(RegistryStorePath(), copy + "/registry.db");
  ::setenv("TROVANE_HOME", copy.c_str(), 1);
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Saved", 0, KEY_READ, &again),
            ERROR_SUCCESS);
  EXPECT_EQ(GetDword(again, "Plain"), 1u);
  char text[16] = {};
  DWORD size = sizeof(text);
  EXPECT_EQ(RegQueryValueEx(again, "InScope", nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                            &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, "kept");
  RegCloseKey(again);
}

TEST_F(Registry, CheckpointThatAnOlderReaderHoldsBackSaysSo) {
  HKEY k = Key("Held");
  ASSERT_EQ(SetDword(k, "Before", 1), ERROR_SUCCESS);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(RegistryStorePath().c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM vals;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(SetDword(k, "After", 2), ERROR_SUCCESS);  // newer than the reader's state
  EXPECT_EQ(CheckpointRegistryStore(), ERROR_BUSY);
  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(CheckpointRegistryStore(), ERROR_SUCCESS);
}

// The fixture's home is the test's alone: once the test is done, the home
// the process had before it is the home again, so that the tests after it
// never write into a removed folder.
TEST_F(Registry, SaveWhileAnotherReaderHoldsAnOlderStateAndRestoreOverTheLog) {
  HKEY k = Key("Saved");
  ASSERT_EQ(SetDword(k, "Kept", 1), ERROR_SUCCESS);
  // A reader of another connection holds an older state: the save is
  // still one consistent copy, of what was committed when it began.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(RegistryStorePath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM vals;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string file = home_ + "/backup.db";
  ASSERT_EQ(SaveRegistryStore(file), ERROR_SUCCESS);
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the copy holds stored passwords";

  // Changes after the save wait in the log, which the restore must
  // overwrite together with the file.
  ASSERT_EQ(SetDword(k, "Kept", 2), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, "Later", 3), ERROR_SUCCESS);
  sqlite3_close(other);
  ASSERT_GT(std::filesystem::file_size(RegistryStorePath() + "-wal"), 0u);

  ASSERT_EQ(RestoreRegistryStore(file), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(k, "Kept"), 1u);
  EXPECT_EQ(RegQueryValueEx(k, "Later", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // The store file alone holds the restored state: nothing of it waits in
  // a log that a lost or replaced log file could take along.
  EXPECT_EQ(CheckpointRegistryStore(), ERROR_SUCCESS);
  const std::string again = home_ + "/again.db";
  ASSERT_EQ(SaveRegistryStore(again), ERROR_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(file), std::filesystem::file_size(again));

  // What is not a whole store is refused, and the store stays as it was.
  for (const std::string& bad : {std::string(), std::string("REGEDIT4\n"),
                                 std::string(4096, '\0')}) {
    std::ofstream(home_ + "/bad.db", std::ios::binary | std::ios::trunc) << bad;
    EXPECT_EQ(RestoreRegistryStore(home_ + "/bad.db"), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(GetDword(k, "Kept"), 1u);
  }
  EXPECT_EQ(RestoreRegistryStore(home_ + "/missing.db"), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryHomeFixture, PutsBackTheHomeItReplaced) {
  struct Probe : RegistryHome {
    void TestBody() override {}
    using RegistryHome::SetUp;
    using RegistryHome::TearDown;
  };
  trovane::test_support::ScopedHomeVariable before("/the-home-before");
  {
    Probe probe;
    probe.SetUp();
    EXPECT_STRNE(::getenv("TROVANE_HOME"), "/the-home-before");
    probe.TearDown();
  }
  EXPECT_STREQ(::getenv("TROVANE_HOME"), "/the-home-before");
}

// The descriptors the process holds open on the store's database file.
int StoreDescriptors() {
  int count = 0;
  const std::string store = std::filesystem::canonical(RegistryStorePath()).string();
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() == store) ++count;
  }
  return count;
}

// Hundreds of threads reading at the same moment share a few connections,
// and those stay open once the threads have gone: a connection closed
// while another holds the file's lock would keep its descriptor anyway.
TEST_F(Registry, ACrowdOfThreadsSharesAFewConnections) {
  HKEY k = Key("Crowd");
  ASSERT_EQ(ERROR_SUCCESS, SetDword(k, "Value", 7));
  constexpr int kThreads = 300;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int> read{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (GetDword(k, "Value") == 7) read.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kThreads, read.load()) << "every thread read the value, round " << round;
  }
  EXPECT_LE(StoreDescriptors(), 20) << "descriptors of registry.db after " << kRounds * kThreads
                                    << " threads";
}

}  // namespace
}  // namespace trovane::platform
