// The messages that threads hand to the log writer and to administration
// sessions' queues: log lines, history records, notifications and system
// events.
#pragma once

#include <memory>
#include <string>

#include "platform/os/append_file.h"
#include "platform/classlib/date_time.h"
#include "platform/classlib/runtime_class.h"

// What a CMessage carries (its Type).
namespace message_type {
inline constexpr int kLogLine = 0;
inline constexpr int kHistoryRecord = 1;
inline constexpr int kNotification = 2;  // for an administration session
inline constexpr int kSystemEvent = 3;
}  // namespace message_type

// Base of everything posted to a CMessageQueue, of one of the message
// types. A message with AutoDelete set is deleted by whoever consumes it.
class CMessage : public CObject {
  DECLARE_SERIAL(CMessage)

 public:
  CMessage() = default;
  explicit CMessage(int type, BOOL auto_delete = TRUE) : Type(type), AutoDelete(auto_delete) {}

  int Type = 0;
  BOOL AutoDelete = TRUE;
};

// One complete line (with its CR LF) for one open log file. The entry holds
// the file, so the file stays open until the line is written.
class CLogEntry : public CMessage {
  DECLARE_DYNAMIC(CLogEntry)

 public:
  CLogEntry(std::string text, std::shared_ptr<trovane::platform::AppendFile> file)
      : CMessage(message_type::kLogLine), Text(std::move(text)), File(std::move(file)) {}

  std::string Text;
  std::shared_ptr<trovane::platform::AppendFile> File;
};

// One finished session for the history table. Never leaves the process.
class CHistoryMessage : public CMessage {
 public:
  CHistoryMessage() : CMessage(message_type::kHistoryRecord) {}

  std::string ComputerName;
  std::string UserName;
  std::string AccountName;
  std::string ClientAddress;
  std::string ApplicationName;
  int SessionKind = 0;
  std::string Description;
  CTime StartTime;
  int Duration = 0;
  DWORD BytesIn = 0;
  DWORD BytesOut = 0;
};

// One system event for the administrators (notification 92). The log
// writer keeps it until an administrator has taken it.
class CSysLogMessage : public CMessage {
  DECLARE_SERIAL(CSysLogMessage)

 public:
  CSysLogMessage() : CMessage(message_type::kSystemEvent, FALSE) {}

  // The notification's body: Category, Code, User, Source, Text, Time.
  void Serialize(CArchive& ar) override;

  int Category = 0;
  int Code = 0;
  std::string User;
  std::string Source;
  std::string Text;
  COleDateTime Time;
};
