#include "admin/remote/remote_control_service.h"

#include "admin/remote/remote_control_session.h"
#include "engine/log_manager.h"
#include "engine/service_manager.h"
#include "engine/trovane_engine.h"
#include "foundation/system_events.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CRemoteControlService, CTCPService, 1)

namespace {
constexpr UINT kSourceText = 32198;     // "Remote Control Service"
constexpr UINT kLocalOnlyText = 32252;  // "There is no Administrator password, ..."
constexpr const char* kLocalAddress = "127.0.0.1";

// Whether the built-in administrator has no password. The account always
// exists; should it not, the service stays local, as for no password.
bool AdministratorHasNoPassword() {
  CTrovaneEngine& engine = GetEngine();
  CScopedLock lock(engine.UserDatabase);
  auto* user = dynamic_cast<CUser*>(engine.FindUser("Administrator", FALSE));
  return user == nullptr || user->Password.empty();
}
}  // namespace

CRemoteControlService::CRemoteControlService() {
  Name = "Remote Control Service";
  Description = "Remote Control Service";
  PortNumber = kDefaultPort;
  ServiceKind = service_kind::kRemoteControl;
}

void CRemoteControlService::ValidateBindings() {
  bool changed = false;
  // Asked before the bindings' lock is taken: no lock is held around the
  // user database's here.
  const bool no_password = AdministratorHasNoPassword();
  {
    CScopedLock lock(Bindings);
    const bool bound_locally = BindingOption == binding_option::kSpecificAddress &&
                               SpecificBinding == kLocalAddress;
    if (no_password) {
      if (!bound_locally) {
        GetLogManager().PostSystemEventRes(2, system_event::kRemoteControlLocalOnly, kSourceText,
                                           kLocalOnlyText, "SYSTEM");
        changed = true;
      }
      ClearBindings();
      BindingOption = binding_option::kSpecificAddress;
      SpecificBinding = kLocalAddress;
    } else if (BindingOption == binding_option::kEachBinding && Bindings.GetCount() == 0) {
      ClearBindings();
      BindingOption = binding_option::kSpecificAddress;
      SpecificBinding = kLocalAddress;
      changed = true;
    }
    Enabled = TRUE;
    ReuseAddr = TRUE;
  }
  if (changed) SaveSettings(ServiceSection(GetName()));
  CTCPService::ValidateBindings();
}

std::shared_ptr<CTCPSession> CRemoteControlService::CreateSession(SOCKET accepted) {
  return std::make_shared<CRemoteControlSession>(accepted);
}
