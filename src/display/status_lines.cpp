#include "display/status_lines.h"

namespace vk {

void SetzeKommZeile(const std::string&, DateTime, int16_t, bool, InterfaceStateRecord&,
                    const std::string&, LanguageSelector*) {}

void SetzeFehlerZeile(const std::string&, DateTime, int16_t, int16_t, bool, InterfaceStateRecord&,
                      const std::string&, LanguageSelector*) {}

std::string HoleIndexText(const std::string& key, const std::string&, LanguageSelector*) {
  return key;
}

std::string ZeitString(double, const std::string&) { return "00:00"; }

}  // namespace vk
