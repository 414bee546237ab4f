// The history table's opening: the input is "history.dbf" in the target's
// private home folder, which the table opens as the engine's start-up does
// (refused with an error, or opened with its last ID found); an opened
// table then takes a record, is purged and closed, as the log writer and
// the scheduler use it.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "engine/history_database.h"
#include "engine/message.h"
#include "fuzz/fuzz_support.h"

namespace {

void AppendRecord(CHistoryDatabase& table) {
  CHistoryMessage record;
  record.ComputerName = "PC-01";
  record.UserName = "N/A";
  record.AccountName = "alice";
  record.ClientAddress = "192.168.0.10";
  record.Description = "fuzz";
  record.StartTime = CTime(static_cast<std::time_t>(1780000000));
  table.AppendRecord(record);
}

// Seeds: the table the engine makes on its first start, empty and with
// two records.
void WriteSeeds() {
  const std::string& home = trovane::fuzz::PrivateFolder();
  const std::string path = home + "/" + CHistoryDatabase::kFileName;
  for (int records : {0, 2}) {
    trovane::fuzz::RemoveTree(path);
    {
      CHistoryDatabase table;
      table.Path = home;
      if (!table.Open()) std::abort();
      for (int i = 0; i < records; ++i) AppendRecord(table);
      table.Close();
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    trovane::fuzz::WriteSeed(records == 0 ? "new_table" : "two_records", bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trovane::fuzz::StartInPrivateHome(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& home = trovane::fuzz::PrivateFolder();
  trovane::fuzz::WriteFileBytes(home + "/" + CHistoryDatabase::kFileName, data, size);
  auto table = std::make_unique<CHistoryDatabase>();
  table->Path = home;
  if (table->Open()) {
    AppendRecord(*table);
    table->Flush();
    table->Purge();
    table->Close();
  }
  table.reset();
  return 0;
}
