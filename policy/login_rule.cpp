#include "policy/login_rule.h"

#include "policy/group_member_database.h"
#include "policy/user.h"

bool IsLoginAllowed(const std::string& user_name, const std::string& password, LoginRoute route) {
  if (!password.empty() || !CGroupMemberDatabase::IsBuiltInName(user_name)) return true;
  return user_name == CUser::kAdministrator && route == LoginRoute::kLocalRemoteControl;
}
