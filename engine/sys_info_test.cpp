// The system information record and the consumer options: the version
// fields, the images exchanged with the administration program, the
// stored switches and the debug log they reopen.
#include "engine/sys_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "engine/consumer_adv_opt.h"
#include "engine/engine_test_util.h"
#include "engine/trovane_engine.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"

namespace {

std::vector<BYTE> ImageOf(CObject& object) {
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    object.Serialize(ar);
    ar.Close();
  }
  return file.GetData();
}

void LoadImage(CObject& object, const std::vector<BYTE>& image) {
  CMemFile file(image.data(), image.size());
  CArchive ar(&file, CArchive::load);
  object.Serialize(ar);
}

TEST(SysInfo, VersionComesFromTheFieldsItsPlatformKeepsItIn) {
  struct Case {
    const char* what;
    DWORD platform, major, minor, build;
    UINT is_nt, want_major, want_minor;
  } cases[] = {
      {"NT 4.0", VER_PLATFORM_WIN32_NT, 4, 0, 1381, 1, 4, 0},
      {"Windows 98: top bytes of the build number", VER_PLATFORM_WIN32_WINDOWS, 0, 0, 0x040A07CE, 0,
       4, 10},
      {"Win32s", VER_PLATFORM_WIN32s, 3, 1, 0x03010000, 0, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSysInfo info;
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof(v);
    v.dwPlatformId = c.platform;
    v.dwMajorVersion = c.major;
    v.dwMinorVersion = c.minor;
    v.dwBuildNumber = c.build;
    info.TakeOSVersion(v);
    EXPECT_EQ(c.is_nt, info.IsNT);
    EXPECT_EQ(c.want_major, info.OSMajorVersion);
    EXPECT_EQ(c.want_minor, info.OSMinorVersion);
  }
  CSysInfo running;
  running.GetOSVersion();
  EXPECT_EQ(1u, running.IsNT) << "Linux reports itself as the NT-class platform";
  EXPECT_GT(running.OSMajorVersion, 0u);
}

TEST(SysInfo, ImageHoldsVersionReservedFieldsAndProductInTheirWidths) {
  CSysInfo info;
  info.OSMajorVersion = 6;
  info.OSMinorVersion = 1;
  info.IsNT = 1;
  info.ComputerName = "GATEWAY";  // not part of the image
  const std::vector<BYTE> image = ImageOf(info);
  const std::vector<BYTE> expected = {
      6, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,  // major, minor, NT
      0, 0,                                // two empty strings
      0,                                   // uint8
      0, 0, 0, 0,                          // uint32
      0, 0,                                // uint16
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // three uint32
      13, 'T', 'r', 'o', 'v', 'a', 'n', 'e', ' ', '3', '.', '0', '.', '5',
      5, '3', '.', '0', '.', '5'};
  EXPECT_EQ(expected, image);

  CSysInfo loaded;
  LoadImage(loaded, image);
  EXPECT_EQ(6u, loaded.OSMajorVersion);
  EXPECT_EQ("Trovane 3.0.5", loaded.ProductName);
  EXPECT_EQ("3.0.5", loaded.ProductVersion);
  EXPECT_TRUE(loaded.ComputerName.empty());

  CSysInfo cut;
  EXPECT_THROW(LoadImage(cut, std::vector<BYTE>(image.begin(), image.begin() + 20)),
               CArchiveException);
}

TEST(ConsumerOptions, ImageOfThreeSwitchesLeavesTheRedirectorSwitchAlone) {
  CConsumerAdvOpt options;
  options.EnableDebugLogging = 1;
  options.EnableDHCP = 0;
  options.EnableDNS = 1;
  options.EnableWRP = 0;
  const std::vector<BYTE> image = ImageOf(options);
  EXPECT_EQ((std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), image);

  CConsumerAdvOpt loaded;
  LoadImage(loaded, image);
  EXPECT_EQ(1, loaded.EnableDebugLogging);
  EXPECT_EQ(0, loaded.EnableDHCP);
  EXPECT_EQ(1, loaded.EnableDNS);
  EXPECT_EQ(1, loaded.EnableWRP) << "not part of the image";
}

class ConsumerOptionsStore : public trovane::engine_testing::EngineHome {};

TEST_F(ConsumerOptionsStore, MissingValuesLoadTheirDefaultsAndASaveWritesAllFour) {
  CConsumerAdvOpt options;
  options.EnableDebugLogging = 1;
  options.EnableWRP = 0;
  options.LoadFromRegistry("ConsumerOptions");
  EXPECT_EQ(0, options.EnableDebugLogging);
  EXPECT_EQ(1, options.EnableDHCP);
  EXPECT_EQ(1, options.EnableDNS);
  EXPECT_EQ(1, options.EnableWRP);

  options.EnableDNS = 0;
  ASSERT_TRUE(options.SaveToRegistry("ConsumerOptions"));
  for (const char* name : {"EnableDebugLogging", "EnableDHCP", "EnableDNS", "EnableWRP"})
    EXPECT_TRUE(RegValueExists("ConsumerOptions", name)) << name;
  CConsumerAdvOpt again;
  again.LoadFromRegistry("ConsumerOptions");
  EXPECT_EQ(0, again.EnableDNS);
}

TEST_F(ConsumerOptionsStore, DebugLogOpensWhileSwitchedOnAndClosesWhenSwitchedOff) {
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
  ASSERT_EQ(0, chdir(home_.c_str()));
  {
    std::ofstream(home_ + "/Debug.log") << "earlier\n";
    trovane::engine_testing::RecordingOwners owners;
    auto log = std::make_unique<CLogManager>();
    CDhcpLeaseTable leases;
    auto holder = std::make_unique<CTrovaneEngine>(owners, *log, leases);
    CTrovaneEngine& engine = *holder;
    engine.ConsumerOptions.EnableDebugLogging = 1;
    engine.OpenDebugLog();
    ASSERT_NE(nullptr, engine.DebugLogFile);
    EXPECT_EQ(8u, engine.DebugLogFile->GetPosition()) << "at the end, nothing cut";

    engine.ConsumerOptions.EnableDebugLogging = 0;
    engine.OpenDebugLog();
    EXPECT_EQ(nullptr, engine.DebugLogFile);

    std::filesystem::remove(home_ + "/Debug.log");
    std::filesystem::create_directory(home_ + "/Debug.log");  // cannot be opened as a file
    engine.ConsumerOptions.EnableDebugLogging = 1;
    engine.OpenDebugLog();
    EXPECT_EQ(nullptr, engine.DebugLogFile);
    EXPECT_EQ(0, engine.ConsumerOptions.EnableDebugLogging) << "switched off";
  }
  ASSERT_EQ(0, chdir(previous));
}

}  // namespace
