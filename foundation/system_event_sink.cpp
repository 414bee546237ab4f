#include "foundation/system_event_sink.h"

#include <atomic>

#include "foundation/resource_strings.h"

namespace {
std::atomic<CSystemEventSink*> g_sink{nullptr};
}  // namespace

CSystemEventSink* SetSystemEventSink(CSystemEventSink* sink) { return g_sink.exchange(sink); }

CSystemEventSink* GetSystemEventSink() { return g_sink.load(); }

DWORD PostSystemEvent(int category, int code, const char* source, const char* text,
                      const char* user) {
  if (CSystemEventSink* sink = GetSystemEventSink())
    sink->PostSystemEvent(category, code, source, text, user);
  return 0;
}

DWORD PostSystemEventRes(int category, int code, UINT source_id, UINT text_id, const char* user) {
  const std::string source = LoadStringText(source_id);
  const std::string text = LoadStringText(text_id);
  return PostSystemEvent(category, code, source.c_str(), text.c_str(), user);
}

std::string LogField(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}
