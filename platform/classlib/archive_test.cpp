#include "platform/classlib/archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/classlib/mem_file.h"
#include "platform/os/file.h"
#include "test_support/temp_home.h"

namespace {

using Bytes = std::vector<BYTE>;

// A small serializable class whose objects count their constructions, so
// that a test can tell that a refused image created nothing.
class CTestPoint : public CObject {
  DECLARE_SERIAL(CTestPoint)

 public:
  CTestPoint() { ++constructed; }
  CTestPoint(int px, int py) : x(px), y(py) { ++constructed; }
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << x << y;
    } else {
      ar >> x >> y;
    }
  }
  int x = 0;
  int y = 0;
  static inline int constructed = 0;
};
IMPLEMENT_SERIAL(CTestPoint, CObject, 1)

// A class of another kind than CTestPoint.
class CTestNode : public CObject {
  DECLARE_SERIAL(CTestNode)

 public:
  CTestNode() = default;
  explicit CTestNode(std::string node_name) : name(std::move(node_name)) {}
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << name;
      ar.WriteObject(child.get());
      ar.WriteObject(point.get());
    } else {
      ar >> name;
      child.reset(static_cast<CTestNode*>(ar.ReadNewObject(RUNTIME_CLASS(CTestNode)).release()));
      point.reset(static_cast<CTestPoint*>(ar.ReadNewObject(RUNTIME_CLASS(CTestPoint)).release()));
    }
  }
  std::string name;
  std::unique_ptr<CTestNode> child;
  std::unique_ptr<CTestPoint> point;
};
IMPLEMENT_SERIAL(CTestNode, CObject, 1)

// Has a run-time class but cannot be created by name.
class CTestNotCreatable : public CObject {
  DECLARE_DYNAMIC(CTestNotCreatable)
};
IMPLEMENT_DYNAMIC(CTestNotCreatable, CObject)

Bytes Store(const std::function<void(CArchive&)>& write, UINT buffer_size = 4096) {
  CMemFile file;
  CArchive ar(&file, CArchive::store, buffer_size);
  write(ar);
  ar.Close();
  return file.Detach();
}

// Loads `bytes` with `read`; returns the cause of the CArchiveException it
// threw, or none.
int Load(const Bytes& bytes, const std::function<void(CArchive&)>& read) {
  CMemFile file(bytes.data(), bytes.size());
  CArchive ar(&file, CArchive::load);
  try {
    read(ar);
  } catch (const CArchiveException& e) {
    return e.m_cause;
  }
  return CArchiveException::none;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes ClassTag(const std::string& name, WORD schema = 1) {
  return Concat({{0xFF, 0xFF, static_cast<BYTE>(schema), static_cast<BYTE>(schema >> 8),
                  static_cast<BYTE>(name.size()), 0x00},
                 Text(name)});
}

Bytes PointImage(int x, int y) {
  return {static_cast<BYTE>(x), 0, 0, 0, static_cast<BYTE>(y), 0, 0, 0};
}

TEST(ArchiveEncoding, IntegersAreLittleEndianOfTheirWidth) {
  struct Case {
    const char* what;
    std::function<void(CArchive&)> write;
    Bytes expected;
  } cases[] = {
      {"BYTE", [](CArchive& ar) { ar << static_cast<BYTE>(0xAB); }, {0xAB}},
      {"char", [](CArchive& ar) { ar << 'A'; }, {0x41}},
      {"WORD", [](CArchive& ar) { ar << static_cast<WORD>(0x1234); }, {0x34, 0x12}},
      {"short", [](CArchive& ar) { ar << static_cast<short>(-2); }, {0xFE, 0xFF}},
      {"LONG", [](CArchive& ar) { ar << static_cast<LONG>(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"DWORD", [](CArchive& ar) { ar << static_cast<DWORD>(0x01020304); }, {4, 3, 2, 1}},
      {"BOOL", [](CArchive& ar) { ar << static_cast<BOOL>(TRUE); }, {1, 0, 0, 0}},
      {"float", [](CArchive& ar) { ar << 1.0f; }, {0x00, 0x00, 0x80, 0x3F}},
      {"double", [](CArchive& ar) { ar << 1.0; }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  for (const Case& c : cases) EXPECT_EQ(Store(c.write), c.expected) << c.what;
}

TEST(ArchiveEncoding, IntegersReadBackWithSign) {
  Bytes bytes = Store([](CArchive& ar) {
    ar << static_cast<short>(-2) << static_cast<LONG>(-123456) << 0xFFFFFFFFu << -0.5;
  });
  short s = 0;
  LONG l = 0;
  DWORD d = 0;
  double f = 0;
  EXPECT_EQ(Load(bytes, [&](CArchive& ar) { ar >> s >> l >> d >> f; }), CArchiveException::none);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(l, -123456);
  EXPECT_EQ(d, 0xFFFFFFFFu);
  EXPECT_EQ(f, -0.5);
}

TEST(ArchiveEncoding, StringLengthPrefixChangesFormAtItsBoundaries) {
  struct Case {
    std::size_t length;
    Bytes prefix;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {0xFFFD, {0xFF, 0xFD, 0xFF}},
      {0xFFFE, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {0x10000, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    std::string text(c.length, 'x');
    Bytes bytes = Store([&](CArchive& ar) { ar << text; });
    ASSERT_EQ(bytes.size(), c.prefix.size() + c.length) << c.length;
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.prefix.size()), c.prefix) << c.length;
    std::string back = "old";
    EXPECT_EQ(Load(bytes, [&](CArchive& ar) { ar >> back; }), CArchiveException::none);
    EXPECT_EQ(back, text) << c.length;
  }
}

TEST(ArchiveEncoding, StringHasNoTerminator) {
  EXPECT_EQ(Store([](CArchive& ar) { ar << std::string("abc"); }), Bytes({3, 'a', 'b', 'c'}));
}

TEST(ArchiveEncoding, CountIsAWordBelowFFFFThenEscapesToADword) {
  struct Case {
    DWORD count;
    Bytes expected;
  } cases[] = {
      {0, {0x00, 0x00}},
      {0xFFFE, {0xFE, 0xFF}},
      {0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {0x12345, {0xFF, 0xFF, 0x45, 0x23, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes bytes = Store([&](CArchive& ar) { ar.WriteCount(c.count); });
    EXPECT_EQ(bytes, c.expected) << c.count;
    // Reading checks one byte per element against what remains.
    bytes.resize(bytes.size() + c.count, 0);
    DWORD back = 0;
    EXPECT_EQ(Load(bytes, [&](CArchive& ar) { back = ar.ReadCount(); }), CArchiveException::none);
    EXPECT_EQ(back, c.count);
  }
}

TEST(ArchiveObjects, ClassIsNamedOnceThenReferencedAndObjectsAreBackReferenced) {
  CTestPoint a(1, 2);
  CTestPoint b(3, 4);
  Bytes bytes = Store([&](CArchive& ar) {
    ar.WriteObject(&a);  // class index 1, object index 2
    ar.WriteObject(&b);  // class reference, object index 3
    ar.WriteObject(&a);  // object reference
    ar.WriteObject(nullptr);
  });
  Bytes expected = Concat({ClassTag("CTestPoint"),
                           PointImage(1, 2),
                           {0x01, 0x80},
                           PointImage(3, 4),
                           {0x02, 0x00},
                           {0x00, 0x00}});
  EXPECT_EQ(bytes, expected);

  // Each archive counts from 1 again.
  EXPECT_EQ(Store([&](CArchive& ar) { ar.WriteObject(&b); }),
            Concat({ClassTag("CTestPoint"), PointImage(3, 4)}));
}

TEST(ArchiveObjects, ReadingGivesNewObjectsBackReferencesAndNull) {
  CTestPoint a(1, 2);
  CTestPoint b(3, 4);
  Bytes bytes = Store([&](CArchive& ar) {
    ar.WriteObject(&a);
    ar.WriteObject(&b);
    ar.WriteObject(&a);
    ar.WriteObject(nullptr);
  });
  std::unique_ptr<CObject> first, second;
  CObject* again = nullptr;
  CObject* none = &a;
  EXPECT_EQ(Load(bytes,
                 [&](CArchive& ar) {
                   first.reset(ar.ReadObject(RUNTIME_CLASS(CTestPoint)));
                   second.reset(ar.ReadObject(RUNTIME_CLASS(CTestPoint)));
                   again = ar.ReadObject(RUNTIME_CLASS(CTestPoint));
                   none = ar.ReadObject(RUNTIME_CLASS(CTestPoint));
                 }),
            CArchiveException::none);
  auto* p = dynamic_cast<CTestPoint*>(first.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->x, 1);
  EXPECT_EQ(p->y, 2);
  EXPECT_EQ(static_cast<CTestPoint*>(second.get())->x, 3);
  EXPECT_EQ(again, first.get());
  EXPECT_EQ(none, nullptr);
}

TEST(ArchiveObjects, IndexesFrom7FFFUseTheDwordEscape) {
  // 32766 points take the indexes 2 to 32767 (0x7FFF); the class of the
  // first node then gets 32768 and the node 32769.
  std::vector<std::unique_ptr<CTestPoint>> points;
  for (int i = 0; i < 32766; ++i) points.push_back(std::make_unique<CTestPoint>(0, 0));
  CTestNode n1("a");
  CTestNode n2("b");
  Bytes bytes = Store([&](CArchive& ar) {
    for (auto& p : points) ar.WriteObject(p.get());
    ar.WriteObject(&n1);
    ar.WriteObject(&n2);
    ar.WriteObject(points.back().get());   // object index 0x7FFF
    ar.WriteObject(points.front().get());  // object index 2
  });
  Bytes tail = Concat({ClassTag("CTestNode"),
                       {0x01, 'a', 0x00, 0x00, 0x00, 0x00},
                       {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x80},
                       {0x01, 'b', 0x00, 0x00, 0x00, 0x00},
                       {0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x00},
                       {0x02, 0x00}});
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(Bytes(bytes.end() - static_cast<std::ptrdiff_t>(tail.size()), bytes.end()), tail);

  // And they read back to the same objects.
  std::vector<std::unique_ptr<CObject>> read;
  CObject* last_again = nullptr;
  CObject* first_again = nullptr;
  std::unique_ptr<CObject> m1, m2;
  EXPECT_EQ(Load(bytes,
                 [&](CArchive& ar) {
                   for (std::size_t i = 0; i < points.size(); ++i) {
                     read.emplace_back(ar.ReadObject(RUNTIME_CLASS(CTestPoint)));
                   }
                   m1.reset(ar.ReadObject(RUNTIME_CLASS(CTestNode)));
                   m2.reset(ar.ReadObject(RUNTIME_CLASS(CTestNode)));
                   last_again = ar.ReadObject(nullptr);
                   first_again = ar.ReadObject(nullptr);
                 }),
            CArchiveException::none);
  EXPECT_EQ(static_cast<CTestNode*>(m2.get())->name, "b");
  EXPECT_EQ(last_again, read.back().get());
  EXPECT_EQ(first_again, read.front().get());
}

TEST(ArchiveObjects, NestedObjectsRoundTrip) {
  CTestNode root("root");
  root.point = std::make_unique<CTestPoint>(7, 8);
  root.child = std::make_unique<CTestNode>("child");
  root.child->child = std::make_unique<CTestNode>("grandchild");
  root.child->child->point = std::make_unique<CTestPoint>(9, 10);
  Bytes bytes = Store([&](CArchive& ar) { ar.WriteObject(&root); });

  std::unique_ptr<CObject> back;
  EXPECT_EQ(Load(bytes, [&](CArchive& ar) { back = ar.ReadNewObject(RUNTIME_CLASS(CTestNode)); }),
            CArchiveException::none);
  auto* r = dynamic_cast<CTestNode*>(back.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "root");
  ASSERT_NE(r->point, nullptr);
  EXPECT_EQ(r->point->y, 8);
  ASSERT_NE(r->child, nullptr);
  EXPECT_EQ(r->child->name, "child");
  EXPECT_EQ(r->child->point, nullptr);
  ASSERT_NE(r->child->child, nullptr);
  EXPECT_EQ(r->child->child->name, "grandchild");
  EXPECT_EQ(r->child->child->point->x, 9);
  EXPECT_EQ(r->child->child->child, nullptr);
}

TEST(ArchiveObjects, RefusedImagesThrowAndCreateNothing) {
  struct Case {
    const char* what;
    Bytes bytes;
    const CRuntimeClass* expected;
    int cause;
  } cases[] = {
      {"unknown class", Concat({ClassTag("CNoSuchClass"), PointImage(1, 2)}),
       RUNTIME_CLASS(CObject), CArchiveException::badClass},
      {"class of another kind", Concat({ClassTag("CTestPoint"), PointImage(1, 2)}),
       RUNTIME_CLASS(CTestNode), CArchiveException::badClass},
      {"class that cannot be created", ClassTag("CTestNotCreatable", kNotSerializableSchema),
       nullptr, CArchiveException::badClass},
      {"class names are case-sensitive", Concat({ClassTag("ctestpoint"), PointImage(1, 2)}),
       nullptr, CArchiveException::badClass},
      {"other schema", Concat({ClassTag("CTestPoint", 2), PointImage(1, 2)}), nullptr,
       CArchiveException::badSchema},
      {"class name too long", ClassTag(std::string(65, 'C')), nullptr, CArchiveException::badClass},
      {"class index never defined", {0x05, 0x80}, nullptr, CArchiveException::badIndex},
      {"class index zero", {0x00, 0x80}, nullptr, CArchiveException::badIndex},
      {"object index never defined", {0x05, 0x00}, nullptr, CArchiveException::badIndex},
      {"big class index never defined",
       {0xFF, 0x7F, 0x09, 0x00, 0x00, 0x80},
       nullptr,
       CArchiveException::badIndex},
  };
  for (const Case& c : cases) {
    int before = CTestPoint::constructed;
    std::unique_ptr<CObject> object;
    EXPECT_EQ(Load(c.bytes, [&](CArchive& ar) { object.reset(ar.ReadObject(c.expected)); }),
              c.cause)
        << c.what;
    EXPECT_EQ(object, nullptr) << c.what;
    EXPECT_EQ(CTestPoint::constructed, before) << c.what;
  }
}

TEST(ArchiveObjects, ObjectReferenceToAClassEntryIsRefused) {
  // Index 1 is the class, index 2 the object; an object reference to 1 must
  // not hand out the class record as an object.
  Bytes bytes = Concat({ClassTag("CTestPoint"), PointImage(1, 2), {0x01, 0x00}});
  std::unique_ptr<CObject> first;
  CObject* second = nullptr;
  EXPECT_EQ(Load(bytes,
                 [&](CArchive& ar) {
                   first.reset(ar.ReadObject(nullptr));
                   second = ar.ReadObject(nullptr);
                 }),
            CArchiveException::badIndex);
  EXPECT_EQ(second, nullptr);
}

TEST(ArchiveObjects, BackReferenceWhereANewObjectIsRequiredIsRefused) {
  CTestPoint a(1, 2);
  Bytes bytes = Store([&](CArchive& ar) {
    ar.WriteObject(&a);
    ar.WriteObject(&a);
  });
  std::unique_ptr<CObject> first, second;
  EXPECT_EQ(Load(bytes,
                 [&](CArchive& ar) {
                   first = ar.ReadNewObject(nullptr);
                   second = ar.ReadNewObject(nullptr);
                 }),
            CArchiveException::badIndex);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  // Nor may a plain read refer to an object that has an owner already.
  EXPECT_EQ(Load(bytes,
                 [&](CArchive& ar) {
                   first = ar.ReadNewObject(nullptr);
                   ar.ReadObject(nullptr);
                 }),
            CArchiveException::badIndex);
}

TEST(ArchiveObjects, WritingAnObjectThatCannotBeCreatedIsRefused) {
  CTestNotCreatable object;
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  try {
    ar.WriteObject(&object);
    FAIL() << "no exception";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::badClass);
  }
}

Bytes NestedNodes(int depth) {
  // Each node: its name (empty), its child, no point.
  Bytes bytes = Concat({ClassTag("CTestNode"), {0x00}});
  for (int i = 1; i < depth; ++i) bytes = Concat({bytes, {0x01, 0x80, 0x00}});
  for (int i = 0; i < depth; ++i) bytes = Concat({bytes, {0x00, 0x00, 0x00, 0x00}});
  return bytes;
}

TEST(ArchiveObjects, NestingIsLimited) {
  std::unique_ptr<CObject> object;
  EXPECT_EQ(Load(NestedNodes(CArchive::kMaxNesting),
                 [&](CArchive& ar) { object = ar.ReadNewObject(nullptr); }),
            CArchiveException::none);
  EXPECT_NE(object, nullptr);
  object.reset();
  EXPECT_EQ(Load(NestedNodes(CArchive::kMaxNesting + 1),
                 [&](CArchive& ar) { object = ar.ReadNewObject(nullptr); }),
            CArchiveException::genericException);
  EXPECT_EQ(object, nullptr);
}

TEST(ArchiveBounds, EveryTruncationOfAnImageIsRefused) {
  CTestNode root("root");
  root.point = std::make_unique<CTestPoint>(7, 8);
  root.child = std::make_unique<CTestNode>(std::string(300, 'n'));
  Bytes full = Store([&](CArchive& ar) {
    ar.WriteObject(&root);
    ar << std::string(70000, 's');
    ar.WriteCount(3);
  });
  for (std::size_t cut = 0; cut < full.size(); cut += cut < 400 ? 1 : 997) {
    Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    std::unique_ptr<CObject> object;
    std::string text;
    int cause = Load(part, [&](CArchive& ar) {
      object = ar.ReadNewObject(nullptr);
      ar >> text;
      ar.ReadCount();
    });
    ASSERT_EQ(cause, CArchiveException::endOfFile) << "cut at " << cut;
  }
}

TEST(ArchiveBounds, LengthsAndCountsBeyondTheDataAreRefusedBeforeAllocating) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::function<void(CArchive&)> read;
  } cases[] = {
      {"string of 2^31 bytes",
       {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 'x'},
       [](CArchive& ar) {
         std::string s;
         ar >> s;
       }},
      {"string one byte short",
       {0x03, 'a', 'b'},
       [](CArchive& ar) {
         std::string s;
         ar >> s;
       }},
      {"count of 2^32-1",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       [](CArchive& ar) { ar.ReadCount(); }},
      {"count above the bytes left",
       {0x03, 0x00, 0x00, 0x00},
       [](CArchive& ar) { ar.ReadCount(); }},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Load(c.bytes, c.read), CArchiveException::endOfFile) << c.what;
}

TEST(ArchiveBounds, WideCharacterTextIsRefused) {
  EXPECT_EQ(Load({0xFF, 0xFE, 0xFF, 0x01, 'a', 0x00},
                 [](CArchive& ar) {
                   std::string s;
                   ar >> s;
                 }),
            CArchiveException::genericException);
}

TEST(ArchiveFailure, AFailureCaughtInsideStaysWithTheArchive) {
  // "abc" claims four bytes; after the refusal the DWORD that follows must
  // not be read as if nothing had happened.
  Bytes bytes = {0x04, 'a', 'b', 'c'};
  CMemFile file(bytes.data(), bytes.size());
  CArchive ar(&file, CArchive::load);
  std::string s;
  EXPECT_THROW(ar >> s, CArchiveException);
  EXPECT_EQ(ar.GetFailure(), CArchiveException::endOfFile);
  BYTE b = 0;
  EXPECT_THROW(ar >> b, CArchiveException);
  try {
    ar.Close();
    FAIL() << "Close reported no failure";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
  }
}

TEST(ArchiveFailure, AStoreThatFailedWritesNothingMoreAndCloseReportsIt) {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  ar << static_cast<DWORD>(1);
  CTestNotCreatable object;
  try {
    ar.WriteObject(&object);
  } catch (const CArchiveException&) {
    // swallowed, as a container's Serialize does
  }
  EXPECT_THROW(ar << static_cast<BYTE>(2), CArchiveException);
  EXPECT_THROW(ar.Close(), CArchiveException);
  EXPECT_EQ(file.GetLength(), 0u);
}

TEST(ArchiveModes, ReadingWhileStoringAndWritingWhileLoadingAreRefused) {
  CMemFile out;
  CArchive store(&out, CArchive::store);
  BYTE b = 0;
  try {
    store >> b;
    FAIL();
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::writeOnly);
  }
  Bytes bytes = {1};
  CMemFile in(bytes.data(), bytes.size());
  CArchive load(&in, CArchive::load);
  try {
    load << b;
    FAIL();
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::readOnly);
  }
}

TEST(ArchiveModes, BytesReachTheFileOnlyWhenFlushedOrClosed) {
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    ar << static_cast<DWORD>(1);
  }
  EXPECT_EQ(file.GetLength(), 0u);
  {
    CArchive ar(&file, CArchive::store);
    ar << static_cast<DWORD>(1);
    ar.Flush();
  }
  EXPECT_EQ(file.GetLength(), 4u);
}

class ArchiveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    ASSERT_FALSE(dir_.empty());
  }
  trovane::test_support::TempDir folder_{"trovane-archive"};
  std::string dir_;
};

TEST_F(ArchiveFileTest, RecordsWrittenToAFileReadBackUntilTheEnd) {
  std::string path = dir_ + "/records.idx";
  {
    CFile file;
    ASSERT_TRUE(file.Open(path, CFile::modeCreate | CFile::modeWrite));
    // A small buffer makes strings and objects straddle buffer fills.
    CArchive ar(&file, CArchive::store, 16);
    for (int i = 0; i < 50; ++i) {
      CTestPoint p(i, -i);
      ar << std::string(static_cast<std::size_t>(i * 7), 'a' + i % 26);
      p.Serialize(ar);
    }
    ar.Close();
  }
  CFile file;
  ASSERT_TRUE(file.Open(path, CFile::modeRead));
  CArchive ar(&file, CArchive::load, 16);
  int records = 0;
  while (ar.BytesRemaining() > 0) {
    std::string s;
    CTestPoint p;
    ar >> s;
    p.Serialize(ar);
    EXPECT_EQ(s, std::string(static_cast<std::size_t>(records * 7), 'a' + records % 26));
    EXPECT_EQ(p.y, -records);
    ++records;
  }
  EXPECT_EQ(records, 50);
}

TEST_F(ArchiveFileTest, OpeningAMissingFileForReadingFails) {
  CFile file;
  CFileException error(CFileException::none, 0, "");
  EXPECT_FALSE(file.Open(dir_ + "/missing", CFile::modeRead, &error));
  EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
}

}  // namespace
