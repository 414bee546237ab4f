#include "platform/os/locale.h"

#include <cstdlib>
#include <cstring>

namespace trovane::platform {
namespace {

struct Language {
  const char* iso;
  const char* abbreviation;
};

// Primary languages with their default sub-language's abbreviation.
constexpr Language kLanguages[] = {
    {"ar", "ARA"}, {"bg", "BGR"}, {"ca", "CAT"}, {"cs", "CSY"}, {"da", "DAN"}, {"de", "DEU"},
    {"el", "ELL"}, {"en", "ENU"}, {"es", "ESP"}, {"et", "ETI"}, {"fi", "FIN"}, {"fr", "FRA"},
    {"he", "HEB"}, {"hr", "HRV"}, {"hu", "HUN"}, {"is", "ISL"}, {"it", "ITA"}, {"ja", "JPN"},
    {"ko", "KOR"}, {"lt", "LTH"}, {"lv", "LVI"}, {"nb", "NOR"}, {"nl", "NLD"}, {"nn", "NOR"},
    {"no", "NOR"}, {"pl", "PLK"}, {"pt", "PTB"}, {"ro", "ROM"}, {"ru", "RUS"}, {"sk", "SKY"},
    {"sl", "SLV"}, {"sv", "SVE"}, {"th", "THA"}, {"tr", "TRK"}, {"uk", "UKR"}, {"zh", "CHT"},
};

}  // namespace

std::string UserLanguageAbbreviation() {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = std::getenv(name);
    if (value != nullptr && *value != '\0') break;
    value = nullptr;
  }
  if (value == nullptr) return "ENU";
  std::string lang(value);
  lang = lang.substr(0, lang.find_first_of("_.@"));
  for (const Language& l : kLanguages)
    if (lang == l.iso) return l.abbreviation;
  return "ENU";
}

}  // namespace trovane::platform
