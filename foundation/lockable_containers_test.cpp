#include "foundation/lockable_containers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lockable_object.h"
#include "platform/classlib/mem_file.h"

namespace {

using Bytes = std::vector<BYTE>;

std::vector<std::string> g_events;

// An element that counts the live objects and records when it is made and
// deleted; its destructor throws when told to, like an object whose socket
// or file fails to close.
class CTestItem : public CLockableObject {
  DECLARE_SERIAL(CTestItem)

 public:
  CTestItem() {
    ++live;
    g_events.push_back("create");
  }
  explicit CTestItem(int v) : CTestItem() { value = v; }
  ~CTestItem() noexcept(false) override {
    --live;
    g_events.push_back("delete " + std::to_string(value));
    if (throw_on_delete) throw std::runtime_error("close failed");
  }
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << value;
    } else {
      ar >> value;
    }
  }
  int value = 0;
  bool throw_on_delete = false;
  static inline int live = 0;
};
IMPLEMENT_SERIAL(CTestItem, CLockableObject, 1)

// An element of another class, with an image of another shape.
class CTestOther : public CLockableObject {
  DECLARE_SERIAL(CTestOther)

 public:
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << text;
    } else {
      ar >> text;
    }
  }
  std::string text;
};
IMPLEMENT_SERIAL(CTestOther, CLockableObject, 1)

class LockableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    live_before_ = CTestItem::live;
  }
  void TearDown() override { EXPECT_EQ(CTestItem::live, live_before_) << "elements leaked"; }

  static Bytes Store(CObject& object) {
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    object.Serialize(ar);
    ar.Close();
    return file.Detach();
  }

  // Loads `bytes` into `object`; the archive error that left Serialize, or
  // else the one the archive recorded, or none.
  static int Load(const Bytes& bytes, CObject& object) {
    CMemFile file(bytes.data(), bytes.size());
    CArchive ar(&file, CArchive::load);
    try {
      object.Serialize(ar);
    } catch (const CArchiveException& e) {
      return e.m_cause;
    }
    return ar.GetFailure();
  }

  static int ValueAt(CMapStringToOb& map, const std::string& key) {
    CObject* object = nullptr;
    if (!map.Lookup(key, object)) return -1;
    return static_cast<CTestItem*>(object)->value;
  }

  template <class Map>
  static void DeleteMapElements(Map& map) {
    for (auto& entry : map) DeleteElement(entry.second);
    map.RemoveAll();
  }

  int live_before_ = 0;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<BYTE>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

TEST(LockableClasses, EveryContainerIsCreatableByNameWithSchema1) {
  struct Case {
    const char* name;
    const CRuntimeClass* base;
  } cases[] = {
      {"CLockableArray", RUNTIME_CLASS(CObArray)},
      {"CLockableList", RUNTIME_CLASS(CObList)},
      {"CLockableMap", RUNTIME_CLASS(CMapStringToOb)},
      {"CLockableDWORDMap", RUNTIME_CLASS(CMapDWORDToOb)},
      {"CLockableStringMap", RUNTIME_CLASS(CMapStringToString)},
      {"CLockableObject", RUNTIME_CLASS(CObject)},
  };
  for (const Case& c : cases) {
    const CRuntimeClass* cls = FindRuntimeClass(c.name);
    ASSERT_NE(cls, nullptr) << c.name;
    EXPECT_EQ(cls->m_wSchema, 1u) << c.name;
    EXPECT_TRUE(cls->IsDerivedFrom(c.base)) << c.name;
    std::unique_ptr<CObject> object = cls->CreateObject();
    ASSERT_NE(object, nullptr) << c.name;
    EXPECT_STREQ(object->GetRuntimeClass()->m_lpszClassName, c.name);
  }
  EXPECT_EQ(FindRuntimeClass("clockablemap"), nullptr);
}

TEST(LockableLocking, TheHolderMayLockAgainAndMustUnlockTwice) {
  CLockableList list;
  ASSERT_TRUE(list.Lock(30000));
  ASSERT_TRUE(list.Lock(30000));
  std::atomic<bool> taken{false};
  std::thread other([&] {
    list.Lock();
    taken = true;
    list.Unlock();
  });
  EXPECT_TRUE(list.Unlock());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken) << "one Unlock released a lock taken twice";
  EXPECT_TRUE(list.Unlock());
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(list.Unlock()) << "unlocking a mutex the thread does not hold";
}

TEST(LockableLocking, ListAddTailWaitsForTheLock) {
  CLockableList list;
  std::atomic<bool> holding{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    list.Lock();
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    list.Unlock();
  });
  while (!holding) std::this_thread::yield();
  CLockableObject element;
  list.AddTail(&element);
  EXPECT_TRUE(released);
  holder.join();
  EXPECT_EQ(list.GetCount(), 1);
  list.RemoveAll();
}

TEST_F(LockableTest, MapImageHoldsCountKeysClassNamesAndImages) {
  CLockableMap map;
  map.SetAt("A", new CTestItem(5));
  Bytes expected = Concat({{1, 0, 0, 0}, Text("A"), Text("CTestItem"), {5, 0, 0, 0}});
  EXPECT_EQ(Store(map), expected);
  DeleteMapElements(map);
}

TEST_F(LockableTest, MapLoadKeepsNamedObjectsCreatesNewOnesAndDeletesTheRest) {
  CLockableMap image_source;
  image_source.SetAt("A", new CTestItem(10));
  image_source.SetAt("C", new CTestItem(30));
  Bytes image = Store(image_source);
  DeleteMapElements(image_source);

  CLockableMap map;
  auto* a = new CTestItem(1);
  map.SetAt("A", a);
  map.SetAt("B", new CTestItem(2));
  g_events.clear();
  EXPECT_EQ(Load(image, map), CArchiveException::none);

  CObject* now_a = nullptr;
  ASSERT_TRUE(map.Lookup("A", now_a));
  EXPECT_EQ(now_a, a) << "A must keep its object";
  EXPECT_EQ(a->value, 10) << "A must be reloaded from the image";
  EXPECT_EQ(ValueAt(map, "C"), 30);
  EXPECT_EQ(ValueAt(map, "B"), -1);
  EXPECT_EQ(map.GetCount(), 2);
  EXPECT_EQ(g_events, (std::vector<std::string>{"create", "delete 2"}));
  DeleteMapElements(map);
}

TEST_F(LockableTest, MapKeysAreCaseSensitive) {
  CLockableMap image_source;
  image_source.SetAt("bob", new CTestItem(10));
  Bytes image = Store(image_source);
  DeleteMapElements(image_source);

  CLockableMap map;
  map.SetAt("Bob", new CTestItem(1));
  EXPECT_EQ(Load(image, map), CArchiveException::none);
  EXPECT_EQ(ValueAt(map, "bob"), 10);
  EXPECT_EQ(ValueAt(map, "Bob"), -1);
  DeleteMapElements(map);
}

TEST_F(LockableTest, MapLoadOfAnEmptyImageDeletesEveryObject) {
  CLockableMap empty;
  Bytes image = Store(empty);
  CLockableMap map;
  map.SetAt("A", new CTestItem(1));
  map.SetAt("B", new CTestItem(2));
  EXPECT_EQ(Load(image, map), CArchiveException::none);
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(CTestItem::live, live_before_);
}

TEST_F(LockableTest, MapRefusesAnImageOfAnotherClassForAnExistingEntry) {
  // The image gives A first (merged), then B as a CTestOther, while the map
  // holds B as a CTestItem.
  Bytes image = Concat({{3, 0, 0, 0},
                        Text("A"),
                        Text("CTestItem"),
                        {10, 0, 0, 0},
                        Text("B"),
                        Text("CTestOther"),
                        Text("text"),
                        Text("C"),
                        Text("CTestItem"),
                        {30, 0, 0, 0}});
  CLockableMap map;
  map.SetAt("A", new CTestItem(1));
  auto* b = new CTestItem(2);
  map.SetAt("B", b);
  map.SetAt("D", new CTestItem(4));

  EXPECT_EQ(Load(image, map), CArchiveException::badClass);
  EXPECT_EQ(ValueAt(map, "A"), 10) << "entries before the refusal stay merged";
  CObject* now_b = nullptr;
  ASSERT_TRUE(map.Lookup("B", now_b));
  EXPECT_EQ(now_b, b);
  EXPECT_EQ(b->value, 2) << "nothing may be read into the object of another class";
  EXPECT_EQ(ValueAt(map, "C"), -1);
  EXPECT_EQ(ValueAt(map, "D"), 4) << "a refused load removes no key";

  // The lock was released on the way out.
  std::thread other([&] {
    EXPECT_TRUE(map.Lock());
    map.Unlock();
  });
  other.join();
  DeleteMapElements(map);
}

TEST_F(LockableTest, MapRefusesUnknownClassesAndClassesOfAnotherKind) {
  struct Case {
    const char* what;
    const char* class_name;
  } cases[] = {{"unknown class", "CNoSuchClass"},
               {"not of the element class", "CTestOther"},
               {"not creatable", "CObArray"}};
  for (const Case& c : cases) {
    Bytes image = Concat({{1, 0, 0, 0}, Text("X"), Text(c.class_name), Text("text")});
    CLockableMap map(RUNTIME_CLASS(CTestItem));
    map.SetAt("A", new CTestItem(1));
    EXPECT_EQ(Load(image, map), CArchiveException::badClass) << c.what;
    CObject* x = nullptr;
    EXPECT_FALSE(map.Lookup("X", x)) << c.what << ": an entry without an object";
    EXPECT_EQ(ValueAt(map, "A"), 1) << c.what;
    DeleteMapElements(map);
  }
}

TEST_F(LockableTest, MapRefusesACountBeyondTheImage) {
  Bytes image = {0xFF, 0xFF, 0xFF, 0x7F, 0x01, 'A'};
  CLockableMap map;
  EXPECT_EQ(Load(image, map), CArchiveException::endOfFile);
  EXPECT_TRUE(map.IsEmpty());
}

TEST_F(LockableTest, ListLoadDeletesTheOldElementsBeforeCreatingNewOnes) {
  CLockableList source;
  source.AddTail(new CTestItem(7));
  source.AddTail(new CTestItem(8));
  Bytes image = Store(source);
  for (CObject* o : source) DeleteElement(o);
  source.RemoveAll();

  CLockableList list;
  for (int v : {1, 2, 3}) list.AddTail(new CTestItem(v));
  g_events.clear();
  EXPECT_EQ(Load(image, list), CArchiveException::none);
  EXPECT_EQ(g_events,
            (std::vector<std::string>{"delete 1", "delete 2", "delete 3", "create", "create"}));
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(static_cast<CTestItem*>(list.GetHead())->value, 7);
  EXPECT_EQ(static_cast<CTestItem*>(list.GetTail())->value, 8);
  for (CObject* o : list) DeleteElement(o);
}

TEST_F(LockableTest, ListImageIsCountThenDynamicObjects) {
  CLockableList list;
  list.AddTail(new CTestItem(1));
  list.AddTail(new CTestItem(2));
  Bytes expected = Concat({{2, 0},
                           {0xFF, 0xFF, 1, 0, 9, 0},
                           Bytes{'C', 'T', 'e', 's', 't', 'I', 't', 'e', 'm'},
                           {1, 0, 0, 0},
                           {0x01, 0x80},
                           {2, 0, 0, 0}});
  EXPECT_EQ(Store(list), expected);
  for (CObject* o : list) DeleteElement(o);
}

TEST_F(LockableTest, ListLoadGoesOnDeletingWhenADestructorThrows) {
  CLockableList empty;
  Bytes image = Store(empty);
  CLockableList list;
  auto* bad = new CTestItem(2);
  bad->throw_on_delete = true;
  list.AddTail(new CTestItem(1));
  list.AddTail(bad);
  list.AddTail(new CTestItem(3));
  EXPECT_EQ(Load(image, list), CArchiveException::none);
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(LockableTest, ListCatchesArchiveErrorsButTheArchiveKeepsThem) {
  CLockableList source;
  for (int v : {1, 2, 3}) source.AddTail(new CTestItem(v));
  Bytes image = Store(source);
  for (CObject* o : source) DeleteElement(o);
  image.resize(image.size() - 2);  // the third element is cut short

  CLockableList list;
  CMemFile file(image.data(), image.size());
  CArchive ar(&file, CArchive::load);
  EXPECT_NO_THROW(list.Serialize(ar));
  EXPECT_EQ(list.GetCount(), 2) << "the elements read before the error stay";
  EXPECT_EQ(ar.GetFailure(), CArchiveException::endOfFile);
  EXPECT_THROW(ar.Close(), CArchiveException);
  for (CObject* o : list) DeleteElement(o);
}

TEST_F(LockableTest, ListRefusesElementsOfAnotherKindAndNullElements) {
  CLockableList others;
  auto* other = new CTestOther;
  others.AddTail(other);
  Bytes image = Store(others);
  delete other;

  CLockableList list(RUNTIME_CLASS(CTestItem));
  EXPECT_EQ(Load(image, list), CArchiveException::badClass);
  EXPECT_TRUE(list.IsEmpty());

  Bytes null_element = {1, 0, 0, 0};
  EXPECT_EQ(Load(null_element, list), CArchiveException::badClass);
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(LockableTest, DWORDMapRoundTripGivesNewObjectsOfTheSameKeysAndClasses) {
  CLockableDWORDMap source;
  source.SetAt(1, new CTestItem(11));
  source.SetAt(0xFFFFFFFFu, new CTestItem(99));
  auto* other = new CTestOther;
  other->text = "seven";
  source.SetAt(7, other);
  Bytes image = Store(source);

  CLockableDWORDMap map;
  map.SetAt(1, new CTestItem(1));
  map.SetAt(2, new CTestItem(2));
  g_events.clear();
  EXPECT_EQ(Load(image, map), CArchiveException::none);
  // The old objects went before the new ones were made.
  ASSERT_GE(g_events.size(), 3u);
  EXPECT_EQ(g_events[0], "delete 1");
  EXPECT_EQ(g_events[1], "delete 2");
  EXPECT_EQ(g_events[2], "create");
  ASSERT_EQ(map.GetCount(), 3);
  for (const auto& [key, object] : map) {
    CObject* original = nullptr;
    ASSERT_TRUE(source.Lookup(key, original));
    EXPECT_NE(object, original);
    EXPECT_STREQ(object->GetRuntimeClass()->m_lpszClassName,
                 original->GetRuntimeClass()->m_lpszClassName);
  }
  CObject* seven = nullptr;
  ASSERT_TRUE(map.Lookup(7, seven));
  EXPECT_EQ(static_cast<CTestOther*>(seven)->text, "seven");
  CObject* last = nullptr;
  ASSERT_TRUE(map.Lookup(0xFFFFFFFFu, last));
  EXPECT_EQ(static_cast<CTestItem*>(last)->value, 99);
  map.DeleteAll();
  source.DeleteAll();
}

TEST_F(LockableTest, DWORDMapImageHoldsCountKeyClassNameAndImage) {
  CLockableDWORDMap map;
  map.SetAt(0x0A0B0C0D, new CTestItem(3));
  Bytes expected =
      Concat({{1, 0, 0, 0}, {0x0D, 0x0C, 0x0B, 0x0A}, Text("CTestItem"), {3, 0, 0, 0}});
  EXPECT_EQ(Store(map), expected);
  map.DeleteAll();
}

TEST_F(LockableTest, DWORDMapLoadCatchesArchiveErrors) {
  Bytes image = Concat({{2, 0, 0, 0},
                        {1, 0, 0, 0},
                        Text("CTestItem"),
                        {5, 0, 0, 0},
                        {2, 0, 0, 0},
                        Text("CNoSuchClass")});
  CLockableDWORDMap map;
  CMemFile file(image.data(), image.size());
  CArchive ar(&file, CArchive::load);
  EXPECT_NO_THROW(map.Serialize(ar));
  EXPECT_EQ(map.GetCount(), 1);
  EXPECT_EQ(ar.GetFailure(), CArchiveException::badClass);
  map.DeleteAll();
}

TEST_F(LockableTest, DWORDMapKeyNamedTwiceKeepsTheLaterEntryAndDeletesTheEarlier) {
  Bytes image = Concat({{2, 0, 0, 0},
                        {1, 0, 0, 0},
                        Text("CTestItem"),
                        {5, 0, 0, 0},
                        {1, 0, 0, 0},
                        Text("CTestItem"),
                        {6, 0, 0, 0}});
  CLockableDWORDMap map;
  EXPECT_EQ(Load(image, map), CArchiveException::none);
  ASSERT_EQ(map.GetCount(), 1);
  CObject* object = nullptr;
  ASSERT_TRUE(map.Lookup(1, object));
  EXPECT_EQ(static_cast<CTestItem*>(object)->value, 6);
  EXPECT_EQ(CTestItem::live, live_before_ + 1) << "the earlier object must not be left behind";
  map.DeleteAll();
}

TEST_F(LockableTest, DeleteAllDeletesEveryElementWhenADestructorThrows) {
  CLockableDWORDMap map;
  auto* bad = new CTestItem(2);
  bad->throw_on_delete = true;
  map.SetAt(1, new CTestItem(1));
  map.SetAt(2, bad);
  map.SetAt(3, new CTestItem(3));
  map.DeleteAll();
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(g_events.size(), 6u);  // three made, three deleted
}

TEST_F(LockableTest, StringMapLoadReplacesTheWholeMap) {
  CLockableStringMap source;
  source.SetAt("PC1", "bob");
  source.SetAt("PC2", "alice");
  Bytes image = Store(source);
  EXPECT_EQ(image, Concat({{2, 0}, Text("PC1"), Text("bob"), Text("PC2"), Text("alice")}));

  CLockableStringMap map;
  map.SetAt("OLD", "gone");
  map.SetAt("PC1", "carol");
  EXPECT_EQ(Load(image, map), CArchiveException::none);
  EXPECT_EQ(map.GetCount(), 2);
  std::string user;
  EXPECT_TRUE(map.Lookup("PC1", user));
  EXPECT_EQ(user, "bob");
  EXPECT_FALSE(map.Lookup("OLD", user));
}

TEST_F(LockableTest, ArrayRoundTripKeepsEmptyPositionsAndDropsOldElementsWithoutDeleting) {
  CLockableArray source;
  source.Add(new CTestItem(1));
  source.Add(nullptr);
  source.Add(new CTestItem(3));
  Bytes image = Store(source);

  CLockableArray array;
  auto* old = new CTestItem(9);
  array.Add(old);
  int live = CTestItem::live;
  EXPECT_EQ(Load(image, array), CArchiveException::none);
  EXPECT_EQ(CTestItem::live, live + 2) << "the old element is not the array's to delete";
  ASSERT_EQ(array.GetSize(), 3);
  EXPECT_EQ(static_cast<CTestItem*>(array[0])->value, 1);
  EXPECT_EQ(array[1], nullptr);
  EXPECT_EQ(static_cast<CTestItem*>(array[2])->value, 3);
  delete old;
  for (CObject* o : array) DeleteElement(o);
  for (CObject* o : source) DeleteElement(o);
}

TEST_F(LockableTest, ArrayLetsArchiveErrorsPass) {
  Bytes image = {1, 0, 0x05, 0x80};
  CLockableArray array;
  CMemFile file(image.data(), image.size());
  CArchive ar(&file, CArchive::load);
  EXPECT_THROW(array.Serialize(ar), CArchiveException);
  ASSERT_EQ(array.GetSize(), 1);
  EXPECT_EQ(array[0], nullptr);
}

TEST_F(LockableTest, ContainersNestInsideElementImages) {
  // A list of maps of items: every level is read back.
  class Holder {
   public:
    CLockableList list{RUNTIME_CLASS(CLockableMap)};
  } h;
  auto* inner = new CLockableMap(RUNTIME_CLASS(CTestItem));
  inner->SetAt("k", new CTestItem(42));
  h.list.AddTail(inner);
  Bytes image = Store(h.list);

  CLockableList back(RUNTIME_CLASS(CLockableMap));
  EXPECT_EQ(Load(image, back), CArchiveException::none);
  ASSERT_EQ(back.GetCount(), 1);
  auto* map = dynamic_cast<CLockableMap*>(back.GetHead());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(ValueAt(*map, "k"), 42);

  for (auto* m : {inner, map}) {
    DeleteMapElements(*m);
    delete m;
  }
}

}  // namespace
