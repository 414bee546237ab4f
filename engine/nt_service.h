// CNTService: the shell that makes the program a service. It installs and
// removes the service and its event source, runs the control dispatcher,
// implements the service main function and the control handler with their
// status reports, writes event-log entries from the program's message
// table and trace lines to the debugger output, and carries out the
// maintenance options of the command line.
//
// One object exists per process (constructed by main); the static service
// main function and control handler reach it. The dispatcher and the
// control handler run on the main thread, the service main function and
// Run on the thread the dispatcher makes; IsRunning is written by the
// handler and polled by Run.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/os/event_log.h"
#include "platform/os/registry.h"
#include "platform/os/service_control.h"
#include "platform/os/win_types.h"

// The program's message table: event ids of the service shell's entries.
inline constexpr DWORD kMsgInstalled = 0;
inline constexpr DWORD kMsgRemoved = 1;
inline constexpr DWORD kMsgNotRemoved = 2;
inline constexpr DWORD kMsgHandlerNotInstalled = 3;
inline constexpr DWORD kMsgInitFailed = 4;
inline constexpr DWORD kMsgStarted = 5;
inline constexpr DWORD kMsgStopped = 6;
inline constexpr DWORD kMsgBadRequest = 7;
inline constexpr DWORD kMsgText = 8;  // "%1."

class CNTService {
 public:
  // Makes this object the process's service object and registers the
  // message table for the event source `service_name`.
  CNTService(const char* service_name, const char* display_name);
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;
  // Deregisters the event source.
  virtual ~CNTService();

  // The maintenance options (the first argument only): FALSE when there is
  // none and the program is to run as the service, TRUE when one was
  // carried out. Sets Status.dwWin32ExitCode to the program's exit code.
  BOOL ParseCommandLine(int argc, char** argv);

  BOOL IsInstalled();
  // Creates the service (own process, demand start) and its event source.
  // TRUE only when both are in place; a service whose event source cannot
  // be written is removed again, so that the answer is what is installed.
  BOOL Install();
  BOOL Uninstall();

  // Runs the dispatcher on the calling (main) thread until the service
  // has stopped; FALSE with the last error when it cannot run.
  BOOL StartDispatcher();

  // An event-log entry with as many inserts as texts are given (in order).
  void LogEvent(WORD type, DWORD event_id, const char* text1 = nullptr,
                const char* text2 = nullptr, const char* text3 = nullptr);
  // "[name](thread id): " and the message on the debugger output.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  BOOL Initialize();
  void SetStatus(DWORD state);

  virtual void Run();
  virtual BOOL OnInit();
  virtual void OnStop();
  virtual void OnInterrogate();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  virtual BOOL OnUserControl(DWORD control);

  static void ServiceMain(DWORD argc, char** argv);
  static void Handler(DWORD control);

  std::string ServiceName;
  std::string DisplayName;
  std::atomic<int> IsRunning{0};
  SERVICE_STATUS_HANDLE StatusHandle = nullptr;
  // Written by the service's thread and by the control handler's (a stop
  // while the service starts or ends): every access holds StatusMutex.
  SERVICE_STATUS Status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  std::recursive_mutex StatusMutex;
  HANDLE EventSource = nullptr;

 protected:
  // Writes the event source's values ("EventMessageFile", "TypesSupported"
  // 7) below the Application log's key; ERROR_SUCCESS or the store's error.
  virtual LONG WriteEventSourceKey(const std::string& program_path);

 private:
  static std::atomic<CNTService*> instance_;
  std::mutex event_source_mu_;
};

// The full path of the running program.
std::string ProgramPath();

// "The registry store <path> is damaged (error N)" or "... cannot be
// opened (error N)": what a command or a start that found the store
// unusable (`error` from CheckRegistryStore) says about it.
std::string RegistryStoreProblem(LONG error);
