/*
 * Turns a station's status code into what the operator sees: a kind for colours and counts, a text
 * key, the word for it in the current language, and that word with its code. StateBadge builds on
 * StateWord, which looks up StateKey, so a word is found by its code alone. FillIn and Words serve
 * texts with named placeholders. No state is kept between calls.
 */
#include "runtime/state_words.h"

namespace vk::runtime {

StateClass ClassOf(int16_t status_code) {
  switch (status_code) {
    case 0:
      return StateClass::Starting;
    case 1:
    case 2:
      return StateClass::Connecting;
    case 3:
      return StateClass::InOrder;
    default:
      // Besides 4, 5 and the station errors, a code with no case above lands here, negative ones
      // included, so an unknown code shows as a fault.
      return StateClass::Fault;
  }
}

std::string StateKey(int16_t status_code) {
  return "@Varkelon.State." + std::to_string(status_code);
}

std::string StateWord(int16_t status_code, const Languages& languages) {
  return languages.Text(StateKey(status_code));
}

std::string StateBadge(int16_t status_code, const Languages& languages) {
  std::string word = StateWord(status_code, languages);
  const std::string code = std::to_string(status_code);
  // The code as a word of its own ("error 53"), not as a part of one.
  size_t at = word.rfind(code);
  // "station error 53" has 53 at position 14, after a space and at the end, so it stays; "in
  // order" becomes "in order (3)".
  bool shown = at != std::string::npos && (at == 0 || word[at - 1] == ' ') &&
               at + code.size() == word.size();
  return shown ? word : word + " (" + code + ")";
}

std::string FillIn(const std::string& text,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [name, value] : values) {
        if (text.compare(i + 1, name.size() + 1, name + "}") == 0) {
          out += value;
          i += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    // The value was appended without being scanned again, so a "{name}" inside a value stays as
    // text.
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string Words(const Languages& languages, const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& values) {
  return FillIn(languages.Text(key), values);
}

StateColours ColoursOf(StateClass state_class) {
  switch (state_class) {
    case StateClass::InOrder:
      return {0x008000, 0xFFFFFF};
    case StateClass::Connecting:
      return {0x00FFFF, 0x000000};
    case StateClass::Fault:
      return {0x0000C0, 0xFFFFFF};
    case StateClass::Starting:
      break;
  }
  return {0x000000, 0xFFFFFF};
}

}  // namespace vk::runtime
