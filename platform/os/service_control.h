// The service control manager: the installed services with their
// configuration and state, and, inside a service's own process, the control
// dispatcher that runs the service and hands it its controls.
//
// Entries live in the registry store below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>, with the
// values "Type", "Start", "ErrorControl", "ImagePath" (REG_EXPAND_SZ) and
// "DisplayName"; a key without "Type" is not a service. An entry deleted
// while its service runs keeps "DeleteFlag" = 1 and goes when the service
// stops. Service names compare without regard to case.
//
// There is no manager process. A running service's process holds the lock
// file run/<name>.svc.lock of the home folder for its whole life, serves
// controls on the Unix socket run/<name>.svc.sock from its dispatcher
// thread, and writes each status it reports to run/<name>.svc.status (name
// lower-cased; one line of decimal numbers: state, accepted controls,
// Win32 exit code, service exit code, checkpoint, wait hint, process id).
// A reader takes the status from that file, unless the lock is free: then
// the process has ended and the service is stopped whatever the file says;
// one that ended without reporting SERVICE_STOPPED is recorded as stopped
// with exit code ERROR_PROCESS_ABORTED.
//
// Every function may be called from any thread and records its failure as
// the thread's last error: ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED (a
// handle not opened for the operation), ERROR_INVALID_NAME,
// ERROR_INVALID_PARAMETER, ERROR_SERVICE_DOES_NOT_EXIST (1060),
// ERROR_SERVICE_EXISTS (1073), ERROR_SERVICE_MARKED_FOR_DELETE (1072),
// ERROR_SERVICE_ALREADY_RUNNING (1056), ERROR_SERVICE_NOT_ACTIVE (1062),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061), ERROR_SERVICE_REQUEST_TIMEOUT
// (1053), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) or a registry
// error. Services run as the user who starts them; accounts, passwords,
// load-order groups and dependencies are accepted and not used.
//
// This header is the whole interface. Behind it, one file per facility:
// service_entries.* (the registry entries), service_run_files.* (lock and
// status files), service_channel.* (the control sockets and their
// protocol), service_handles.* (the SC_HANDLE table), process_spawner.*
// (starting a service's process), service_dispatcher.* and stop_signals.*
// (a service's own process), service_manager_api.cpp and service_api.cpp
// (the functions below).
#pragma once

#include <cstddef>

#include "platform/os/win_types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Access rights. The generic rights map to the usual sets of each kind.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types: a process of its own or shared, optionally interactive.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x0001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x0004;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

inline constexpr DWORD SC_STATUS_PROCESS_INFO = 0;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
  DWORD dwProcessId = 0;  // 0 while the service is stopped
  DWORD dwServiceFlags = 0;
};

// The configuration as QueryServiceConfig returns it: the strings lie in
// the caller's buffer behind the structure.
struct QUERY_SERVICE_CONFIG {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char* lpBinaryPathName;
  char* lpLoadOrderGroup;
  DWORD dwTagId;
  char* lpDependencies;  // a double-NUL-terminated list (always empty here)
  char* lpServiceStartName;
  char* lpDisplayName;
};

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

// One entry of the dispatcher's table; the table ends with {nullptr,
// nullptr}.
struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// ---- the manager side: any process ----

// Opens the manager of this machine (`machine` nullptr or "", `database`
// nullptr or "ServicesActive"), creating the services key of the store when
// missing. The caller closes the handle with CloseServiceHandle.
SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access);

// Opens the installed service `name`; ERROR_SERVICE_DOES_NOT_EXIST when
// there is none. An entry marked for deletion still opens while its
// service runs.
SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD access);

// Installs a service (the manager handle needs SC_MANAGER_CREATE_SERVICE)
// and returns a handle to it. `type` must be an own- or shared-process
// type, `start` SERVICE_AUTO_START, SERVICE_DEMAND_START or
// SERVICE_DISABLED, `path` the program to run (quoted when arguments
// follow it); a missing `display_name` is the name. ERROR_SERVICE_EXISTS
// for a taken name, ERROR_SERVICE_MARKED_FOR_DELETE while a deleted one of
// that name still runs, ERROR_DUPLICATE_SERVICE_NAME for a display name
// already in use. The entry is written all at once or not at all.
SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* display_name,
                        DWORD access, DWORD type, DWORD start, DWORD error_control,
                        const char* path, const char* load_order_group, DWORD* tag,
                        const char* dependencies, const char* account, const char* password);

// Removes the service's entry, at once when it is stopped, else when it
// stops (meanwhile it cannot be started, and DeleteService again gives
// ERROR_SERVICE_MARKED_FOR_DELETE). Needs DELETE.
BOOL DeleteService(SC_HANDLE service);

// Starts the service's program as a detached process (a session of its
// own, standard streams on /dev/null, the current directory "/", the
// caller's environment with the home folder made absolute) and returns once
// that process's dispatcher has connected back, with the service start
// pending. Arguments are not passed on. ERROR_SERVICE_ALREADY_RUNNING when
// it runs, ERROR_SERVICE_DISABLED, ERROR_SERVICE_MARKED_FOR_DELETE, the
// error of a program that cannot be run (ERROR_FILE_NOT_FOUND, ...), or
// ERROR_SERVICE_REQUEST_TIMEOUT when the process ended or did not connect
// within 30 seconds. Needs SERVICE_START.
BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv);

// Sends `control` to the running service and waits (up to 30 seconds:
// ERROR_SERVICE_REQUEST_TIMEOUT) until its handler returned; *status then
// holds the status after it. SERVICE_CONTROL_STOP needs SERVICE_STOP,
// pause and continue SERVICE_PAUSE_CONTINUE, interrogate
// SERVICE_INTERROGATE, codes 128 to 255 SERVICE_USER_DEFINED_CONTROL; other
// codes are ERROR_INVALID_PARAMETER. ERROR_SERVICE_NOT_ACTIVE when it is
// stopped; ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or stops, or
// when its status does not accept that control.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// The last status the service reported (SERVICE_STOPPED with
// ERROR_SERVICE_NEVER_STARTED before its first run). Needs
// SERVICE_QUERY_STATUS.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// The same with the process id, into `buffer` of `size` bytes holding a
// SERVICE_STATUS_PROCESS; `level` must be SC_STATUS_PROCESS_INFO.
// ERROR_INSUFFICIENT_BUFFER with *needed set when it is too small.
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size,
                          DWORD* needed);

// Copies the configuration into `config`, a buffer of `size` bytes aligned
// for the structure; ERROR_INSUFFICIENT_BUFFER with *needed set when it is
// too small. Needs SERVICE_QUERY_CONFIG.
BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config, DWORD size,
                        DWORD* needed);

// Changes the given settings (SERVICE_NO_CHANGE and nullptr keep a
// setting), checked as CreateService checks them, all at once. Needs
// SERVICE_CHANGE_CONFIG; a change of the type takes effect at the next start.
BOOL ChangeServiceConfig(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control,
                         const char* path, const char* load_order_group, DWORD* tag,
                         const char* dependencies, const char* account, const char* password,
                         const char* display_name);

BOOL CloseServiceHandle(SC_HANDLE handle);

// The process id of the process that runs the service `name` from this
// home folder's run/ folder, whether it was started by StartService or by
// a user in the foreground, and whether or not `name` is installed; 0 when
// none does. Any thread.
DWORD RunningServiceProcessId(const char* name);

// Whether a process that runs the service `name` from this home folder
// still lives. A service reports SERVICE_STOPPED before its process has
// ended: the program still closes its files (the registry store among
// them) after that, so whoever means to touch those files waits for this
// to turn FALSE. Any thread.
BOOL ServiceProcessAlive(const char* name);

// ---- the service side: inside the service's process ----

// Runs the service on the calling thread (the program's main thread) and
// returns when it has stopped. Started by StartService, the process runs
// the table's entry of the started service; started any other way (a user
// typing the program's name) it runs the table's first entry in the
// foreground: debugger output and event-log lines are echoed to standard
// error, and SIGINT and SIGTERM arrive as SERVICE_CONTROL_STOP. In both
// cases SIGTERM is a stop, so the service always stops in order.
//
// The service main function runs on a thread of its own; the control
// handler runs on the calling thread, one control at a time, and may block
// for as long as the service needs. The call returns once the service
// reported SERVICE_STOPPED (after giving its main function a few seconds to
// return) or its main function returned. FALSE with
// ERROR_SERVICE_ALREADY_RUNNING when another process runs the service
// started by StartService, or ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when
// the starter cannot be reached or the table lacks the started service.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// Registers the control handler of the running service `name` and returns
// the handle its status reports use; NULL with ERROR_SERVICE_DOES_NOT_EXIST
// when no dispatcher runs that service in this process.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler);

// Records the service's status for every reader; SERVICE_STOPPED ends the
// dispatcher's run. FALSE with ERROR_INVALID_HANDLE for a handle of no
// running service.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);
