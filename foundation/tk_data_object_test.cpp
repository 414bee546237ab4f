#include "foundation/tk_data_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/registry_test_util.h"

namespace {

std::unique_ptr<CTKDataObject> Int(int v) {
  auto d = std::make_unique<CTKDataObject>();
  d->SetInt(v);
  return d;
}
std::unique_ptr<CTKDataObject> Dword(DWORD v) {
  auto d = std::make_unique<CTKDataObject>();
  d->SetDWORD(v);
  return d;
}
std::unique_ptr<CTKDataObject> Str(const std::string& v) {
  auto d = std::make_unique<CTKDataObject>();
  d->SetString(v);
  return d;
}
std::unique_ptr<CTKDataObject> Dbl(double v) {
  auto d = std::make_unique<CTKDataObject>();
  d->SetDouble(v);
  return d;
}

TEST(TKDataObject, NewValueHasNoTypeAndIsEqualToNothing) {
  CTKDataObject a, b;
  EXPECT_EQ(a.DataType, CTKDataObject::kNone);
  EXPECT_EQ(a.nData, 0);
  EXPECT_EQ(a.dwData, 0u);
  EXPECT_EQ(a.dData, 0.0);
  EXPECT_EQ(a.strData, "");
  EXPECT_FALSE(a.IsEqual(b));
  EXPECT_FALSE(a.IsLessThan(b));
  EXPECT_FALSE(a.IsGreaterThan(b));
}

TEST(TKDataObject, SettingAValueKeepsTheOtherFields) {
  CTKDataObject d;
  d.SetString("x");
  d.SetInt(5);
  EXPECT_EQ(d.DataType, CTKDataObject::kInt);
  EXPECT_EQ(d.strData, "x");
  EXPECT_TRUE(d.EqualsString("X")) << "EqualsString does not look at the type";
}

TEST(TKDataObject, ComparisonsByType) {
  struct Case {
    const char* what;
    std::unique_ptr<CTKDataObject> a, b;
    bool equal, less, greater;
  } cases[] = {
      {"strings ignore case for equality", Str("GET"), Str("get"), true, true, false},
      {"strings order with case", Str("get"), Str("GET"), true, false, true},
      {"strings order byte by byte", Str("abc"), Str("abd"), false, true, false},
      {"int and DWORD differ in type", Int(5), Dword(5), false, false, false},
      {"ints are signed", Int(-1), Int(0), false, true, false},
      {"DWORDs are unsigned", Dword(0xFFFFFFFFu), Dword(0), false, false, true},
      {"equal ints", Int(7), Int(7), true, false, false},
      {"doubles", Dbl(1.5), Dbl(2.5), false, true, false},
      {"equal doubles", Dbl(0.1), Dbl(0.1), true, false, false},
      {"string and double differ in type", Str("1"), Dbl(1), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(c.a->IsEqual(*c.b)), c.equal) << c.what;
    EXPECT_EQ(static_cast<bool>(c.a->IsLessThan(*c.b)), c.less) << c.what;
    EXPECT_EQ(static_cast<bool>(c.a->IsGreaterThan(*c.b)), c.greater) << c.what;
  }
}

std::vector<BYTE> Store(CTKDataObject& d) {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  d.Serialize(ar);
  ar.Close();
  return file.Detach();
}

TEST(TKDataObject, ImageHoldsAllFiveFieldsWhateverTheType) {
  CTKDataObject d;
  d.SetInt(-2);
  d.dwData = 0x01020304;
  d.dData = 1.0;
  d.strData = "ab";
  std::vector<BYTE> expected = {0, 0, 0, 0, 4, 3, 2,    1,    0xFE, 0xFF, 0xFF, 0xFF,
                                0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 2,    'a',  'b'};
  EXPECT_EQ(Store(d), expected);

  CTKDataObject back;
  CMemFile file(expected.data(), expected.size());
  CArchive ar(&file, CArchive::load);
  back.Serialize(ar);
  EXPECT_EQ(back.DataType, CTKDataObject::kInt);
  EXPECT_EQ(back.nData, -2);
  EXPECT_EQ(back.dwData, 0x01020304u);
  EXPECT_EQ(back.dData, 1.0);
  EXPECT_EQ(back.strData, "ab");
  EXPECT_EQ(ar.GetFailure(), CArchiveException::none);
}

TEST(TKDataObject, ATruncatedImageKeepsTheFieldsReadAndTheOldRest) {
  auto source = Str("new text");
  source->dwData = 9;
  source->nData = 8;
  source->dData = 7.0;
  std::vector<BYTE> image = Store(*source);
  image.resize(12 + 4);  // DataType, dwData, nData and half of dData

  CTKDataObject d;
  d.SetDouble(3.5);
  d.strData = "old";
  CMemFile file(image.data(), image.size());
  CArchive ar(&file, CArchive::load);
  EXPECT_NO_THROW(d.Serialize(ar));
  EXPECT_EQ(d.DataType, CTKDataObject::kString);
  EXPECT_EQ(d.dwData, 9u);
  EXPECT_EQ(d.nData, 8);
  EXPECT_EQ(d.dData, 3.5);
  EXPECT_EQ(d.strData, "old");
  EXPECT_EQ(ar.GetFailure(), CArchiveException::endOfFile);
}

TEST(TKDataObject, IsCreatableByNameWithSchema1) {
  const CRuntimeClass* cls = FindRuntimeClass("CTKDataObject");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->m_wSchema, 1u);
  EXPECT_TRUE(cls->CreateObject()->IsKindOf(RUNTIME_CLASS(CTKDataObject)));
}

class TKDataObjectRegistry : public trovane::platform::registry_testing::RegistryHome {
 protected:
  void SetUp() override {
    RegistryHome::SetUp();
    SetRegistryRoot("Vorn Software", "Trovane");
  }
};

TEST_F(TKDataObjectRegistry, SavedValuesLoadBackWithTheirTypes) {
  const char* section = "Filters\\Test\\Criterion0";
  auto d = Dword(0xFFFFFFFEu);
  d->nData = -7;
  d->dData = 0.1;
  d->strData = "Some Text";
  d->SaveToRegistry(section);
  EXPECT_EQ(GetRegInt(section, "DataType", -5), CTKDataObject::kDWORD);
  EXPECT_EQ(GetRegInt(section, "dwData", 0), -2);
  EXPECT_EQ(GetRegString(section, "strData", ""), "Some Text");

  CTKDataObject back;
  back.LoadFromRegistry(section);
  EXPECT_EQ(back.DataType, CTKDataObject::kDWORD);
  EXPECT_EQ(back.dwData, 0xFFFFFFFEu);
  EXPECT_EQ(back.nData, -7);
  EXPECT_EQ(back.dData, 0.1);
  EXPECT_EQ(back.strData, "Some Text");
  EXPECT_TRUE(back.IsEqual(*d));
}

TEST_F(TKDataObjectRegistry, ASectionWithoutValuesGivesTheIntZero) {
  CTKDataObject d;
  d.SetString("before");
  d.dData = 2.0;
  d.LoadFromRegistry("Filters\\Missing");
  EXPECT_EQ(d.DataType, CTKDataObject::kInt);
  EXPECT_EQ(d.nData, 0);
  EXPECT_EQ(d.dwData, 0u);
  EXPECT_EQ(d.dData, 0.0);
  EXPECT_EQ(d.strData, "");
  HKEY app = OpenAppKey();
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(RegKeyExists(app, "Filters\\Missing")) << "a read creates no section";
  RegCloseKey(app);
}

}  // namespace
