/*
 * Reads the language files into memory and answers text keys in the current language. LoadFolder
 * builds a complete new set and swaps it in only when at least one file is usable, so lookups
 * never touch the disk. Keys with placeholders are kept apart as patterns, which a lookup tries in
 * file order once no exact key fits. A switch stores the new code before it calls the listeners,
 * so a listener that asks for a text gets the new language. There is no lock here: callers must
 * not load or switch while another thread reads.
 */
#include "platform/language/languages.h"

#include <algorithm>
#include <filesystem>

#include "platform/posix_file.h"
#include "platform/text.h"

namespace vk {

namespace {

// Bad lines named in a warning; the rest are counted.
constexpr size_t kBadLinesNamed = 5;

bool IsPlaceholderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

/// A pattern key in pieces: literal text and placeholder names, alternating, so
/// that pieces[0], pieces[2], ... are literals (possibly empty).
std::vector<std::string> Pieces(const std::string& key) {
  // Starts with an empty literal and adds a literal after every name, so the count is odd:
  // "@A{x}{y}" gives "@A", "x", "", "y", "". A key without placeholders gives one piece, which is
  // how Parse tells a text from a pattern.
  std::vector<std::string> pieces{""};
  for (size_t i = 0; i < key.size();) {
    size_t close = key[i] == '{' ? key.find('}', i) : std::string::npos;
    // A brace that opens no valid name is ordinary text, and the scan moves on by one character.
    // In "{a{b}" the first brace stays literal and "{b}" is still found.
    if (close != std::string::npos &&
        IsPlaceholderName(std::string_view(key).substr(i + 1, close - i - 1))) {
      pieces.push_back(key.substr(i + 1, close - i - 1));
      pieces.emplace_back();
      i = close + 1;
    } else {
      pieces.back() += key[i++];
    }
  }
  return pieces;
}

/// Matches `key` from `at` against pieces[piece...]; a placeholder takes at least
/// one character, the shortest that lets the rest match. `failed` marks the places
/// (literal, position) already tried in vain, one row of key.size() + 1 per literal:
/// without it a pattern of many placeholders takes exponential time on a key it does
/// not match, and a text lookup would hold the UI thread for hours.
bool Match(const std::vector<std::string>& pieces, size_t piece, const std::string& key, size_t at,
           std::map<std::string, std::string>& values, std::vector<bool>& failed) {
  // Literals sit at even pieces, so piece / 2 is the row. With a key of 10 characters, piece 2
  // tried at position 4 is place 1 * 11 + 4 = 15.
  const size_t place = piece / 2 * (key.size() + 1) + at;
  if (failed[place]) return false;
  const std::string& literal = pieces[piece];
  bool matched = false;
  if (key.compare(at, literal.size(), literal) == 0) {
    const size_t after = at + literal.size();
    // The last literal must end where the key ends. For "@Part{N}" and "@Part12" the try N = "1"
    // fails here, and the caller's loop goes on to "12".
    if (piece + 1 == pieces.size()) {
      matched = after == key.size();
    } else {
      for (size_t end = after + 1; end <= key.size() && !matched; ++end) {
        if (Match(pieces, piece + 2, key, end, values, failed)) {
          // Stored only once the rest has matched, so failed tries leave no values behind. The
          // innermost call stores first and emplace keeps what is there: "@{N}.{N}" on "@1.2"
          // gives N = "2".
          values.emplace(pieces[piece + 1], key.substr(after, end - after));
          matched = true;
        }
      }
    }
  }
  if (!matched) failed[place] = true;
  return matched;
}

// Either byte order mark counts, and so does any zero byte, which UTF-16 without a mark has in
// each ASCII character.
bool LooksLikeUtf16(const std::string& content) {
  return content.rfind("\xFF\xFE", 0) == 0 || content.rfind("\xFE\xFF", 0) == 0 ||
         content.find('\0') != std::string::npos;
}

}  // namespace

// The caller sets out.code first, as it is the fallback for the name. A false result may still
// leave good entries in `out`; only the UTF-16 refusal leaves it untouched.
bool Languages::Parse(const std::string& content, Language& out, std::string& error) {
  if (LooksLikeUtf16(content)) {
    error = "it is UTF-16 (or binary) text, not UTF-8; save it as UTF-8";
    return false;
  }
  std::istringstream in(content);
  std::string line;
  int number = 0;
  std::vector<std::string> bad;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 BOM
    std::string t(Trim(line));
    if (t.empty() || t[0] == '#') continue;
    // Only the first '=' separates, so "@A = x = y" has the text "x = y".
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      bad.push_back("line " + std::to_string(number) + " (expected '@Key = text')");
      continue;
    }
    std::string key(Trim(std::string_view(t).substr(0, eq)));
    std::string text(Trim(std::string_view(t).substr(eq + 1)));
    if (key == "name") {
      out.name = text;
    } else if (!key.empty() && key[0] == '@') {
      if (Pieces(key).size() > 1) {
        out.patterns.push_back({key, text});
      } else {
        out.texts.emplace(key, text);  // the first entry of a key wins
      }
    } else {
      bad.push_back("line " + std::to_string(number) + " (a text key begins with '@')");
    }
  }
  if (out.name.empty()) out.name = out.code;
  if (bad.empty()) return true;
  error.clear();
  for (size_t i = 0; i < bad.size() && i < kBadLinesNamed; ++i) {
    error += (i == 0 ? "" : ", ") + bad[i];
  }
  // With seven bad lines, five are named and the message ends in "and 2 more bad lines".
  if (bad.size() > kBadLinesNamed) {
    error += " and " + std::to_string(bad.size() - kBadLinesNamed) + " more bad lines";
  }
  return false;
}

std::optional<std::string> Languages::Expand(const Pattern& pattern, const std::string& key) {
  std::vector<std::string> pieces = Pieces(pattern.key);
  std::map<std::string, std::string> values;
  // One row per literal: five pieces hold three literals, 5 / 2 + 1 = 3.
  std::vector<bool> failed((pieces.size() / 2 + 1) * (key.size() + 1));
  if (pieces.size() < 2 || !Match(pieces, 0, key, 0, values, failed)) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < pattern.text.size();) {
    size_t close = pattern.text[i] == '{' ? pattern.text.find('}', i) : std::string::npos;
    auto it = close == std::string::npos ? values.end()
                                         : values.find(pattern.text.substr(i + 1, close - i - 1));
    // Braces around a name the key gave no value for are copied as they stand. Inserted values are
    // not scanned again, so braces inside them stay text.
    if (it != values.end()) {
      text += it->second;
      i = close + 1;
    } else {
      text += pattern.text[i++];
    }
  }
  return text;
}

bool Languages::LoadFolder(const std::string& folder, std::string& error,
                           std::vector<std::string>* warnings) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lang") files.push_back(it->path());
  }
  // Also reached when the listing fails midway: a partial list is not used, and the languages
  // loaded before remain.
  if (ec) {
    error = "cannot read the language folder '" + folder + "': " + ec.message();
    return false;
  }
  // Directory order is unspecified. Sorting keeps the ids of CurrentId and the default first
  // language the same for the same set of files.
  std::sort(files.begin(), files.end());
  auto warn = [&](const std::string& text) {
    if (warnings) warnings->push_back(text);
  };
  std::vector<Language> loaded;
  for (const fs::path& f : files) {
    // A FIFO or a device named *.lang is skipped at once, not waited on.
    std::string content;
    if (const int read_error = ReadRegularFile(f.string(), content); read_error != 0) {
      warn("cannot read the language file " + f.string() + " (" + FileErrorText(read_error) +
           "); it is skipped");
      continue;
    }
    Language l;
    l.code = f.stem().string();
    std::string why;
    if (!Parse(content, l, why)) {
      // Nothing usable was read, as with UTF-16 content; a name alone does not save the file.
      if (l.texts.empty() && l.patterns.empty()) {
        warn("the language file " + f.string() + " is skipped: " + why);
        continue;
      }
      warn("the language file " + f.string() + " has bad lines, which are skipped: " + why);
    }
    loaded.push_back(std::move(l));
  }
  if (loaded.empty()) {
    error = "no language files (*.lang) that can be used in '" + folder + "'";
    return false;
  }
  languages_ = std::move(loaded);
  auto still_there = std::find_if(languages_.begin(), languages_.end(),
                                  [&](const Language& l) { return l.code == current_; });
  // On the first load current_ is empty, so the first file is chosen; a reload keeps the current
  // language if its file is still there. Listeners are not called for a change made here.
  if (still_there == languages_.end()) current_ = languages_.front().code;
  return true;
}

int32_t Languages::CurrentId() const {
  for (size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i].code == current_) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

bool Languages::SetCurrent(const std::string& code) {
  auto it = std::find_if(languages_.begin(), languages_.end(),
                         [&](const Language& l) { return l.code == code; });
  if (it == languages_.end()) return false;
  current_ = code;
  // Taken after current_ is set, so the listeners get the new id.
  int32_t id = CurrentId();
  // A copy, so that a listener may remove itself while the change is raised.
  auto listeners = listeners_;
  for (auto& [lid, listener] : listeners) {
    // Skips a listener that an earlier one removed during this round, since what it refers to may
    // be gone. One added during the round is first called at the next switch.
    if (listeners_.count(lid)) listener(id);
  }
  return true;
}

std::string Languages::Text(const std::string& key) const {
  // Only the current language is searched; a key it lacks is not looked up in the others.
  for (const Language& l : languages_) {
    if (l.code != current_) continue;
    auto it = l.texts.find(key);
    if (it != l.texts.end()) return it->second;
    for (const Pattern& p : l.patterns) {
      if (std::optional<std::string> text = Expand(p, key)) return *text;
    }
  }
  return key;
}

int Languages::AddListener(std::function<void(int32_t)> listener) {
  // Ids start at 1 and are not reused, which lets SharedLanguageSelector take 0 as "no listener".
  int id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Languages::RemoveListener(int id) { listeners_.erase(id); }

// Without this the shared Languages would go on calling a handler whose owner may be gone.
// Languages must outlive the selector.
SharedLanguageSelector::~SharedLanguageSelector() {
  if (listener_) languages_.RemoveListener(listener_);
}

void SharedLanguageSelector::SetOnLanguageChange(std::function<void(int32_t)> handler) {
  if (listener_) languages_.RemoveListener(listener_);
  // An empty handler only unsubscribes; if it were registered, calling it at the next switch would
  // throw.
  listener_ = handler ? languages_.AddListener(std::move(handler)) : 0;
}

}  // namespace vk
