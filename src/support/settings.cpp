#include "support/settings.h"

namespace vk {

namespace profile {
int32_t GetInt(const std::string&, const std::string&, int32_t fallback, const std::string&) {
  return fallback;
}
int32_t GetString(const std::string&, const std::string&, const std::string&, std::string& out,
                  int32_t, const std::string&) {
  out.clear();
  return 0;
}
bool WriteString(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}
}  // namespace profile

int16_t LoadIniInteger(const std::string&, const std::string&, const std::string&, bool) {
  return -1;
}

std::string LoadIniString(const std::string&, const std::string&, const std::string&, bool) {
  return "";
}

Value SaveIni(const Value&, const std::string&, const std::string&, const std::string&) {
  return Value::Int16(0);
}

}  // namespace vk
