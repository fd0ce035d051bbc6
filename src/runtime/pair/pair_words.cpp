#include "runtime/pair/pair_words.h"

#include "runtime/event_journal.h"
#include "runtime/state_words.h"

namespace vk::runtime::pair {

namespace {

/// The key's text in the current language, else `english`.
std::string Text(const Languages* languages, const std::string& key, const char* english) {
  if (languages != nullptr) {
    std::string text = languages->Text(key);
    if (text != key) return text;
  }
  return english;
}

struct WhyText {
  Why why;
  const char* key;
  const char* english;
};

constexpr WhyText kWhy[] = {
    {Why::Starting, "Starting", "standing by since the start"},
    {Why::HolderOffline, "HolderOffline", "took over: host {other} went offline"},
    {Why::HandedOver, "HandedOver", "took over: the active host handed the line over"},
    {Why::HolderSilent, "HolderSilent",
     "took over: host {other} stopped (its heartbeat and its lease stood still)"},
    {Why::NoHolder, "NoHolder", "took over: no host held the line"},
    {Why::FormerHolder, "FormerHolder", "took over: the line was this host's before"},
    {Why::OwnerCleared, "OwnerCleared", "took over again: the PLC had lost its owner register"},
    {Why::TieWon, "TieWon", "took over: two hosts took over at once, the lower host id goes on"},
    {Why::OtherOwner, "OtherOwner", "standing by: the PLC names another epoch ({epoch})"},
    {Why::OtherLease, "OtherLease", "standing by: host {other} took over"},
    {Why::BrokerCut, "BrokerCut", "standing by: cut from the broker longer than {seconds} s"},
    {Why::PlcCut, "PlcCut", "standing by: cut from the PLC longer than {seconds} s, handed over"},
    {Why::ClaimFailed, "ClaimFailed",
     "standing by: the take-over did not hold (the PLC's owner register read back another "
     "epoch)"},
};

std::string Seconds(int ms) {
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) s += "." + std::to_string((ms % 1000) / 100);
  return s;
}

}  // namespace

std::string RoleWord(Role role, const Languages* languages) {
  switch (role) {
    case Role::Active:
      return Text(languages, "@Varkelon.Pair.Active", "active");
    case Role::Claiming:
      return Text(languages, "@Varkelon.Pair.Claiming", "taking over");
    case Role::Standby:
      break;
  }
  return Text(languages, "@Varkelon.Pair.Standby", "standby");
}

std::string WhyWords(const PairStatus& status, const Languages* languages) {
  for (const WhyText& w : kWhy) {
    if (w.why != status.role.why) continue;
    return FillIn(Text(languages, std::string("@Varkelon.Pair.Why.") + w.key, w.english),
                  {{"other", status.role.other},
                   {"epoch", std::to_string(status.role.epoch)},
                   {"seconds", Seconds(status.demote_after_ms)}});
  }
  return "";
}

std::string HolderWords(const PairStatus& status, const Languages* languages) {
  return status.role.holder.empty() ? Text(languages, "@Varkelon.Pair.Nobody", "none")
                                    : status.role.holder;
}

std::string PairLine(const PairStatus& status, const Languages* languages) {
  return FillIn(Text(languages, "@Varkelon.Pair.Line",
                     "pair {pair}: this host ({host}) is {role} since {since} ({why}); active "
                     "host: {holder}"),
                {{"pair", status.pair_id},
                 {"host", status.host_id},
                 {"role", RoleWord(status.role.role, languages)},
                 {"since", EventTimeText(status.since)},
                 {"why", WhyWords(status, languages)},
                 {"holder", HolderWords(status, languages)}});
}

}  // namespace vk::runtime::pair
