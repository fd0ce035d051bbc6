#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/surface.h"

namespace vk {

/// The language texts of the product and the panel's current language, shared by
/// every Stamp of a host. Texts come from plain UTF-8 files, one per language, in
/// one folder (`de.lang`, `en.lang`, ...): see docs/languages.md for the format.
class Languages {
 public:
  /// A key with placeholders in braces, "@Varkelon.{machine}.Part{N}.0": it gives
  /// the text of every key of its form that the file does not name, each "{name}"
  /// of the text replaced by the part of the key it stands for.
  struct Pattern {
    std::string key;
    std::string text;
  };
  struct Language {
    std::string code;  // the file name without ".lang"
    std::string name;  // "name = ..." in the file, else the code
    std::map<std::string, std::string> texts;
    std::vector<Pattern> patterns;  // in the order of the file; the first match counts
  };

  /// Loads every *.lang file of `folder`. A file with malformed lines keeps its good
  /// lines and skips the others; a file that cannot be read, or has no good entry,
  /// is skipped. Either way one warning per file names it and its bad lines, in
  /// `warnings`. False with a message in `error` only when the folder cannot be read
  /// or no language is left.
  bool LoadFolder(const std::string& folder, std::string& error,
                  std::vector<std::string>* warnings = nullptr);
  /// Parses one file's content into `out`, every good line of it; false when a line
  /// is malformed, with the bad lines named in `error`.
  static bool Parse(const std::string& content, Language& out, std::string& error);

  /// The text `pattern` gives for `key`, or nothing when the key is not of its form.
  static std::optional<std::string> Expand(const Pattern& pattern, const std::string& key);

  const std::vector<Language>& available() const { return languages_; }
  const std::string& current() const { return current_; }
  /// 1-based position of the current language in available(), 0 if none.
  int32_t CurrentId() const;
  /// Switches the language and raises the change to every listener. False for an
  /// unknown code (nothing changes).
  bool SetCurrent(const std::string& code);

  /// The key's text in the current language, else the text of the first pattern of
  /// its form; a key neither holds gives the key itself, so a missing translation is
  /// seen, never an empty line.
  std::string Text(const std::string& key) const;

  int AddListener(std::function<void(int32_t)> listener);
  void RemoveListener(int id);

 private:
  std::vector<Language> languages_;
  std::string current_;
  std::map<int, std::function<void(int32_t)>> listeners_;
  int next_listener_ = 1;
};

/// One Stamp's language selector on the shared Languages: texts in the current
/// language, and the change event forwarded to the Stamp's handler.
class SharedLanguageSelector : public LanguageSelector {
 public:
  explicit SharedLanguageSelector(Languages& languages) : languages_(languages) {}
  ~SharedLanguageSelector() override;
  std::string GetText(const std::string& key) override { return languages_.Text(key); }
  int32_t LanguageId() override { return languages_.CurrentId(); }
  void SetOnLanguageChange(std::function<void(int32_t)> handler) override;

 private:
  Languages& languages_;
  int listener_ = 0;
};

}  // namespace vk
