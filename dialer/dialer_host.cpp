#include "dialer/dialer_host.h"

#include "engine/interface.h"
#include "engine/log_manager.h"
#include "engine/trovane_engine.h"
#include "foundation/registry_helpers.h"
#include "platform/os/home.h"
#include "platform/os/threads.h"

void CDialerHost::WriteLogLine(const std::shared_ptr<trovane::platform::AppendFile>& file,
                               const std::string& time, BOOL debug, const std::string& text) {
  if (debug) {
    GetLogManager().LogWrite(file, "%s\tDebug:\t%s\r\n", time, text);
  } else {
    GetLogManager().LogWrite(file, "%s\t%s\r\n", time, text);
  }
}

std::string CDialerHost::LogDirectory() {
  std::string dir = GetRegString("Settings", "LogFileDirectory", "Logs");
  if (dir.empty() || dir[0] != '/') dir = trovane::platform::HomeFolder() + "/" + dir;
  return dir;
}

void CDialerHost::NotifyDialerStatus(const std::string& profile, DWORD line_state,
                                     const std::string& text) {
  GetEngine().NotifyDialerStatus(profile, line_state, text);
}

BOOL CDialerHost::HasClientMachines() { return GetEngine().Machines().GetCount() > 0; }

void CDialerHost::RequestRestart() {
  ::PostThreadMessage(GetEngine().m_nThreadID, WM_RESTART_DIALER, 0, 0);
}

void CDialerHost::PostSystemEvent(int category, int code, const std::string& source,
                                  const std::string& text, const std::string& user) {
  GetLogManager().PostSystemEvent(category, code, source.c_str(), text.c_str(), user.c_str());
}

void CDialerHost::RemoveInterface(const std::string& name) {
  CLockableMap& interfaces = GetEngine().SysInfo.Interfaces;
  CScopedLock lock(interfaces);
  CObject* object = nullptr;
  if (!interfaces.Lookup(name, object)) return;
  interfaces.RemoveKey(name);
  delete object;
}

CDialerHost& DefaultDialerHost() {
  static CDialerHost* host = new CDialerHost;
  return *host;
}
