// The codes of the system events this system posts (CLogManager's
// PostSystemEvent): the high byte names the part that posts it, the low
// byte the event. The administration programs show the event by its code,
// so the values are fixed.
#pragma once

namespace system_event {

// The user database.
inline constexpr int kBuiltInUserAdded = 0x102;   // a built-in account was missing
inline constexpr int kBuiltInGroupAdded = 0x103;  // a built-in group was missing

// The service manager.
inline constexpr int kRemoteControlCreated = 0x201;
inline constexpr int kServiceNotLoaded = 0x202;  // a section whose name no service may have

// The sessions' access check.
inline constexpr int kAuthenticationFailed = 0x301;

// The services' bindings and start-up.
inline constexpr int kNoInterfaces = 0x501;
inline constexpr int kUnsupportedBindingOption = 0x502;  // bound to every suitable interface
inline constexpr int kSpecificBindingMissing = 0x503;    // bound to every suitable interface
inline constexpr int kBindingInterfaceGone = 0x504;
inline constexpr int kBindingInterfaceUnsuitable = 0x505;
inline constexpr int kPartialStart = 0x506;

// The remote-control service.
inline constexpr int kRemoteControlLocalOnly = 0x801;  // no Administrator password

}  // namespace system_event
