#include "engine/udp_session.h"

#include "engine/udp_service.h"
#include "engine/udp_session_table.h"

IMPLEMENT_DYNAMIC(CUDPSession, CSession)

CUDPSession::CUDPSession(CUDPService* service, SOCKET socket)
    : Service(service), ServiceSocket(socket) {}

void CUDPSession::OnTerminate(DWORD code) {
  try {
    CSession::OnTerminate(code);
  } catch (...) {
  }
  try {
    if (table_) table_->RemoveSession(*this);
  } catch (...) {
  }
}

X1Socket* CUDPSession::GetServiceSocket() {
  if (Service == nullptr) return nullptr;
  return Service->FindBindingBySocket(ServiceSocket);
}
