#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/language/languages.h"

namespace vk::runtime {

// A station's state for the operator, from the status code its control keeps in the
// PLC (CurrentValues.StatusCode): 0 starting, 1 connecting (interface state 2), 2
// connected but the station not yet confirmed, 3 in order, 4 no server (interface
// state 3), 5 transfer fault, 50 + the station's error status when the server reports
// a station error (state 4).

/// The kind of a status code, for colours and counts.
enum class StateClass { Starting, Connecting, InOrder, Fault };
StateClass ClassOf(int16_t status_code);

/// "@Varkelon.State." followed by the code: the key of the code's state word. The
/// shipped files name 0 to 5 and give the station errors by the pattern
/// "@Varkelon.State.{code}" ("station error {code}").
std::string StateKey(int16_t status_code);

/// The short state word of a status code in the current language ("in order", "no
/// server", "station error 53", ...).
std::string StateWord(int16_t status_code, const Languages& languages);

/// The state word with the code, as the panel shows it beside the indicator: "in
/// order (3)", or the word alone where it holds the code already ("station error 53").
std::string StateBadge(int16_t status_code, const Languages& languages);

/// The colours a state is shown on, as the indicator has them (&H00BBGGRR): green in
/// order, yellow connecting, dark red a fault, black starting; and a text colour that
/// reads on each.
struct StateColours {
  int32_t back = 0;
  int32_t fore = 0xFFFFFF;
};
StateColours ColoursOf(StateClass state_class);

}  // namespace vk::runtime

namespace vk::runtime {

/// `text` with each "{name}" of `values` replaced by its value; other braces stay.
std::string FillIn(const std::string& text,
                   const std::vector<std::pair<std::string, std::string>>& values);

/// The text of `key` in the current language, filled in (FillIn).
std::string Words(const Languages& languages, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& values = {});

}  // namespace vk::runtime
