#include "support/log_file.h"

namespace vk {

void SchreibeLogZeile(const std::string&, const std::string&, int16_t, InterfaceStateRecord&,
                      const std::string&) {}

void BegrenzeLogDatei(InterfaceStateRecord&, const std::string&) {}

}  // namespace vk
