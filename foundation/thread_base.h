// The common base of the system's thread classes (services, sessions, the
// engine, the dialer, the scheduler). It adds nothing to CWinThread; it
// exists so that every system thread shares one type.
#pragma once

#include "platform/classlib/win_thread.h"

class CThreadBase : public CWinThread {
 public:
  using CWinThread::CWinThread;
};
