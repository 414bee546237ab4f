#include "policy/policy_engine.h"

#include <atomic>

namespace {

std::atomic<CPolicyEngine*> g_engine{nullptr};

}  // namespace

void SetPolicyEngine(CPolicyEngine* engine) { g_engine.store(engine); }

CPolicyEngine* GetPolicyEngine() { return g_engine.load(); }

CGroupMemberDatabase* PolicyUserDatabase() {
  CPolicyEngine* engine = g_engine.load();
  return engine != nullptr ? &engine->GetUserDatabase() : nullptr;
}
