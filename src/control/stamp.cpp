#include "control/stamp.h"

namespace vk {

Stamp::Stamp(StampSurface& surface) : surface_(surface) {}
Stamp::~Stamp() = default;
void Stamp::Init(int16_t&, int16_t&, std::string&, bool) {}
void Stamp::Start(bool) {}
void Stamp::Refresh(bool&) {}
int32_t Stamp::AbsoluteHoehe() { return InterfaceState.ControlHeight; }
void Stamp::Terminate(bool&) {}
Value Stamp::Invoke(int32_t, std::vector<Value>&) { return Value(); }
void Stamp::Timer_Timer() {}
void Stamp::Orvi_ObjDataAccess_Notify(const std::string&) {}
void Stamp::CommandLevel_Click() {}
void Stamp::CommandLogFile_Click() {}
void Stamp::CommandReset_Click() {}
void Stamp::VWLanguage_LanguageChange(int32_t) {}
void Stamp::UserControl_Initialize() {}
void Stamp::UserControl_Terminate() {}
void Stamp::SchrittStart() {}
void Stamp::SchrittNeueVerbindung(const std::string&) {}
void Stamp::RunReset() {}
void Stamp::ReleaseConnection() {}
void Stamp::BindNotify() {}

void StarteProgramm(const std::vector<std::string>&, MessagePump&) {}
std::vector<std::string> SplitCommandLine(const std::string&) { return {}; }
std::string SettingsPath() { return ""; }

}  // namespace vk
