// The names under which the gateway presents itself: to the service
// manager, in the event log and to the administration program.
#pragma once

// The service's key name, which is also its event source.
inline constexpr const char kEngineServiceName[] = "TrovaneEngine";
inline constexpr const char kEngineDisplayName[] = "Vorn Trovane Engine";
// A beta version installed itself under its display name; the program
// removes such a service when it finds one.
inline constexpr const char kPreviousBetaServiceName[] = "Vorn Trovane Engine";

inline constexpr const char kProductName[] = "Trovane 3.0.5";
inline constexpr const char kProductVersion[] = "3.0.5";
