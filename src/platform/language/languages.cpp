#include "platform/language/languages.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace vk {

bool Languages::Parse(const std::string& content, Language& out, std::string& error) {
  std::istringstream in(content);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 BOM
    std::string t(Trim(line));
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = "line " + std::to_string(number) + ": expected 'key = text'";
      return false;
    }
    std::string key(Trim(std::string_view(t).substr(0, eq)));
    std::string text(Trim(std::string_view(t).substr(eq + 1)));
    if (key == "name") {
      out.name = text;
    } else if (!key.empty() && key[0] == '@') {
      out.texts.emplace(key, text);  // the first entry of a key wins
    } else {
      error = "line " + std::to_string(number) + ": a text key begins with '@'";
      return false;
    }
  }
  if (out.name.empty()) out.name = out.code;
  return true;
}

bool Languages::LoadFolder(const std::string& folder, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lang") files.push_back(it->path());
  }
  if (ec) {
    error = "cannot read the language folder '" + folder + "': " + ec.message();
    return false;
  }
  std::sort(files.begin(), files.end());
  std::vector<Language> loaded;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      error = "cannot read " + f.string();
      return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    Language l;
    l.code = f.stem().string();
    std::string why;
    if (!Parse(s.str(), l, why)) {
      error = f.string() + ": " + why;
      return false;
    }
    loaded.push_back(std::move(l));
  }
  if (loaded.empty()) {
    error = "no language files (*.lang) in '" + folder + "'";
    return false;
  }
  languages_ = std::move(loaded);
  auto still_there = std::find_if(languages_.begin(), languages_.end(),
                                  [&](const Language& l) { return l.code == current_; });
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
  int32_t id = CurrentId();
  // A copy, so that a listener may remove itself while the change is raised.
  auto listeners = listeners_;
  for (auto& [lid, listener] : listeners) {
    if (listeners_.count(lid)) listener(id);
  }
  return true;
}

std::string Languages::Text(const std::string& key) const {
  for (const Language& l : languages_) {
    if (l.code != current_) continue;
    auto it = l.texts.find(key);
    if (it != l.texts.end()) return it->second;
  }
  return key;
}

int Languages::AddListener(std::function<void(int32_t)> listener) {
  int id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Languages::RemoveListener(int id) { listeners_.erase(id); }

SharedLanguageSelector::~SharedLanguageSelector() {
  if (listener_) languages_.RemoveListener(listener_);
}

void SharedLanguageSelector::SetOnLanguageChange(std::function<void(int32_t)> handler) {
  if (listener_) languages_.RemoveListener(listener_);
  listener_ = handler ? languages_.AddListener(std::move(handler)) : 0;
}

}  // namespace vk
