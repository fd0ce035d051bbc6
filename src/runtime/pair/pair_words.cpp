/*
 * Puts a pair's status into words in the host's language. Role, reason and holder each become a
 * text of their own, and the one-line summary fills those three into a template together with the
 * ids and the time of the last change. The functions work only from the status and languages
 * passed in and keep nothing between calls.
 */
#include "runtime/pair/pair_words.h"

#include "runtime/event_journal.h"
#include "runtime/state_words.h"

namespace vk::runtime::pair {

namespace {

struct WhyText {
  Why why;
  const char* key;
};

// Ties each reason to its language key. A reason without a row here gives an empty text in
// WhyWords, so a new Why needs a row as well as an entry in the language files.
constexpr WhyText kWhy[] = {
    {Why::Starting, "@Varkelon.Pair.Why.Starting"},
    {Why::HolderOffline, "@Varkelon.Pair.Why.HolderOffline"},
    {Why::HandedOver, "@Varkelon.Pair.Why.HandedOver"},
    {Why::HolderSilent, "@Varkelon.Pair.Why.HolderSilent"},
    {Why::NoHolder, "@Varkelon.Pair.Why.NoHolder"},
    {Why::FormerHolder, "@Varkelon.Pair.Why.FormerHolder"},
    {Why::OwnerCleared, "@Varkelon.Pair.Why.OwnerCleared"},
    {Why::TieWon, "@Varkelon.Pair.Why.TieWon"},
    {Why::OtherOwner, "@Varkelon.Pair.Why.OtherOwner"},
    {Why::OtherLease, "@Varkelon.Pair.Why.OtherLease"},
    {Why::BrokerCut, "@Varkelon.Pair.Why.BrokerCut"},
    {Why::PlcCut, "@Varkelon.Pair.Why.PlcCut"},
    {Why::ClaimFailed, "@Varkelon.Pair.Why.ClaimFailed"},
    {Why::Stopping, "@Varkelon.Pair.Why.Stopping"},
};

// Tenths appear only when the time is not a whole second, and they are cut, not rounded: 3000
// gives "3", 3500 gives "3.5", 2990 gives "2.9".
std::string Seconds(int ms) {
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) s += "." + std::to_string((ms % 1000) / 100);
  return s;
}

}  // namespace

std::string RoleWord(Role role, const Languages& languages) {
  switch (role) {
    case Role::Active:
      return languages.Text("@Varkelon.Pair.Active");
    case Role::Claiming:
      return languages.Text("@Varkelon.Pair.Claiming");
    case Role::Standby:
      // Leaves the switch for the return below, which also answers for a value outside the enum.
      break;
  }
  return languages.Text("@Varkelon.Pair.Standby");
}

std::string WhyWords(const PairStatus& status, const Languages& languages) {
  for (const WhyText& w : kWhy) {
    if (w.why != status.role.why) continue;
    // The same three values are offered whatever the reason, so each language's text can use those
    // it needs.
    return FillIn(languages.Text(w.key), {{"other", status.role.other},
                                          {"epoch", std::to_string(status.role.epoch)},
                                          {"seconds", Seconds(status.demote_after_ms)}});
  }
  return "";
}

std::string HolderWords(const PairStatus& status, const Languages& languages) {
  return status.role.holder.empty() ? languages.Text("@Varkelon.Pair.Nobody") : status.role.holder;
}

std::string PairLine(const PairStatus& status, const Languages& languages) {
  return FillIn(languages.Text("@Varkelon.Pair.Line"),
                {{"pair", status.pair_id},
                 {"host", status.host_id},
                 {"role", RoleWord(status.role.role, languages)},
                 {"since", EventTimeText(status.since)},
                 {"why", WhyWords(status, languages)},
                 {"holder", HolderWords(status, languages)}});
}

}  // namespace vk::runtime::pair
