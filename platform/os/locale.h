// The user's language, as the three-letter abbreviation the gateway's
// language files are named with ("ENU", "DEU", "FRA", ...).
#pragma once

#include <string>

namespace trovane::platform {

// The abbreviation of the primary language of the user's locale (LC_ALL,
// else LC_MESSAGES, else LANG), taken with its default country as the
// original platform does: "de_AT" gives "DEU", "pt_PT" gives "PTB". The C
// and POSIX locales and unknown languages give "ENU".
std::string UserLanguageAbbreviation();

}  // namespace trovane::platform
