// trovane-history: writes the history table the way the engine does, for
// tests that read it with other dBASE readers and for a look at a table's
// state from outside the engine.
//
//   trovane-history append FOLDER   one record per line of standard input,
//                                   tab-separated: COMPNAME USERNAME
//                                   TKUSERNAME IP_NUMBER APPNAME TYPE DESC
//                                   STARTTIME DURATION BYTESIN BYTESOUT;
//                                   they go through the log writer, as a
//                                   finished session's record does; prints
//                                   "last-id N" at the end
//   trovane-history fill FOLDER [BATCH]
//                                   appends numbered records until killed
//                                   (record N: DESC "record N", STARTTIME
//                                   1780000000 + N, BYTESIN 3000000000 + N),
//                                   one at a time or BATCH at a time as the
//                                   log writer appends a batch; prints
//                                   "running" once under way
//   trovane-history last-id FOLDER  opens the table and prints "last-id N"
//
// Exit status: 0 done, 2 bad arguments, bad input or a table that cannot
// be opened (the reason goes to standard error).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/history_database.h"
#include "engine/log_manager.h"
#include "platform/os/handles.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: trovane-history append|fill|last-id FOLDER (fill: [BATCH])\n");
  return 2;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') out.emplace_back();
    else if (c != '\r') out.back().push_back(c);
  }
  return out;
}

bool Number(const std::string& text, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && end != nullptr && *end == '\0';
}

int Append(CHistoryDatabase& history) {
  CLogManager& log = GetLogManager();
  log.SetHistorySink(&history.Sink());
  if (!log.CreateThread()) return 2;
  // Lines posted before the writer's queue is enabled would be dropped.
  while (!log.Queue.Post(new CLogEntry("", nullptr))) {
  }
  std::string line;
  int line_number = 0;
  while (std::getline(std::cin, line)) {
    ++line_number;
    std::vector<std::string> f = Split(line);
    long long kind, start, duration, in, out;
    if (f.size() != 11 || !Number(f[5], kind) || !Number(f[7], start) ||
        !Number(f[8], duration) || !Number(f[9], in) || !Number(f[10], out)) {
      std::fprintf(stderr, "trovane-history: line %d is not 11 tab-separated fields\n",
                   line_number);
      log.Quit();
      WaitForSingleObject(log.m_hThread, 5000);
      return 2;
    }
    auto* record = new CHistoryMessage;
    record->ComputerName = f[0];
    record->UserName = f[1];
    record->AccountName = f[2];
    record->ClientAddress = f[3];
    record->ApplicationName = f[4];
    record->SessionKind = static_cast<int>(kind);
    record->Description = f[6];
    record->StartTime = CTime(static_cast<std::time_t>(start));
    record->Duration = static_cast<int>(duration);
    record->BytesIn = static_cast<DWORD>(in);
    record->BytesOut = static_cast<DWORD>(out);
    log.PostLogMessage(record);
  }
  log.Quit();
  WaitForSingleObject(log.m_hThread, 10000);  // its exit writes what is left
  std::printf("last-id %d\n", history.LastId);
  return 0;
}

void FillRecord(CHistoryMessage& record, int id) {
  record.ComputerName = "FILL";
  record.UserName = "N/A";
  record.AccountName = "filler";
  record.ClientAddress = "10.0.0.1";
  record.ApplicationName = "N/A";
  record.SessionKind = 5;
  record.Description = "record " + std::to_string(id);
  record.StartTime = CTime(static_cast<std::time_t>(1780000000LL + id));
  record.Duration = id % 100;
  record.BytesIn = static_cast<DWORD>(3000000000LL + id);
  record.BytesOut = static_cast<DWORD>(id);
}

void SayRunning() {
  std::printf("running\n");
  std::fflush(stdout);
}

int Fill(CHistoryDatabase& history, int batch) {
  if (batch > 1) {
    for (long long n = 1;; ++n) {
      std::vector<std::unique_ptr<CHistoryMessage>> records;
      std::vector<const CHistoryMessage*> pointers;
      for (int i = 1; i <= batch; ++i) {
        records.push_back(std::make_unique<CHistoryMessage>());
        FillRecord(*records.back(), history.LastId + i);
        pointers.push_back(records.back().get());
      }
      const int last = history.LastId + batch;
      if (history.AppendRecords(pointers) != last) {
        std::fprintf(stderr, "trovane-history: the batch up to %d was not appended\n", last);
        return 2;
      }
      if (n == 1) SayRunning();
    }
  }
  for (long long n = 1;; ++n) {
    const int id = history.LastId + 1;
    CHistoryMessage record;
    FillRecord(record, id);
    if (history.AppendRecord(record) != id) {
      std::fprintf(stderr, "trovane-history: record %d was not appended\n", id);
      return 2;
    }
    if (n % 20 == 0) history.Flush();
    if (n == 50) SayRunning();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  int batch = 1;
  if (command == "fill" && argc == 4) {
    batch = std::atoi(argv[3]);
    if (batch < 1) return Usage();
  } else if (argc != 3) {
    return Usage();
  }
  if (command != "append" && command != "fill" && command != "last-id") return Usage();
  CHistoryDatabase& history = GetHistoryDatabase();
  history.Path = argv[2];
  if (!history.Open()) {
    std::fprintf(stderr, "trovane-history: %s\n", history.GetOpenError().c_str());
    return 2;
  }
  if (command == "append") return Append(history);
  if (command == "fill") return Fill(history, batch);
  std::printf("last-id %d\n", history.LastId);
  return 0;
}
