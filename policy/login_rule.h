// The one rule of who may log in, whatever the door: the remote-control
// login (and the login page, which leads to it), the encrypted mapping's
// client leg, the SOCKS 5 user name and password, the Telnet login and the
// redirector's login all ask it before they compare a password.
#pragma once

#include <string>

// How a password reaches the gateway, which decides whether an account
// without a password may use it.
enum class LoginRoute {
  kLocalRemoteControl,  // the remote-control service's login from the gateway itself
  kNetwork,             // every other login: Telnet, SOCKS 5, redirector, mappings,
                        // remote consoles elsewhere
};

// Whether the account `user_name` with the password `password` may log in
// on `route`. A built-in account ("Administrator", "Guest") whose password
// is empty proves nothing about who types it, so it may not, from loopback
// too; the one exception is "Administrator" without a password on the
// remote-control service from the gateway itself, so that a new
// installation can be administered at all (that login must then change the
// password first). Any other account may, with whatever password it has.
// Names are compared exactly, as the user database keys them. Pure: any
// thread, no lock needed beyond what keeps `password` stable.
bool IsLoginAllowed(const std::string& user_name, const std::string& password, LoginRoute route);
