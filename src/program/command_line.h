#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vk::program {

/// One option of a program's command line. A program's options are one table of
/// these: its parser and its usage text both read it, so the usage lists every option
/// there is and every option follows the same rules.
struct Option {
  /// Takes the option's value (empty for a flag) into the program's options; false
  /// with a message in `error` (a value echoed in it goes through Quoted).
  using Action = std::function<bool(const std::string& value, std::string& error)>;

  const char* name;   // "--station"
  const char* value;  // the value's placeholder in the usage ("FILE"); null: a flag
  const char* help;   // the usage's lines, '\n' between them; null: not shown on its own
  bool repeatable;    // may be given more than once (the stations); else twice is an error
  Action action;
  const char* head = nullptr;  // the usage's left column in place of "NAME VALUE"
};

using OptionTable = std::vector<Option>;

/// The action of a flag: sets `flag`, which must outlive the table.
Option::Action SetsFlag(bool& flag);
/// The action of an option whose value is taken as it is: into `text`, which must
/// outlive the table.
Option::Action KeepsValue(std::string& text);

/// Parses the arguments after the program name by `table`: "--name value" or
/// "--name=value" for an option that takes a value, "--name" for a flag, "-h" for
/// "--help". Runs each option's action in the order given. False with one message in
/// `error` for an unknown option or a stray argument (both quoted), a value given to a
/// flag or missing, a non-repeatable option given twice ("option --x is given twice"),
/// or the action's own message. `given` (when not null) gets the names given.
bool ParseOptions(const std::vector<std::string>& args, const OptionTable& table,
                  std::string& error, std::set<std::string>* given = nullptr);

/// The options' part of a usage text, one entry per option with help: "  NAME VALUE"
/// (or its `head`) and the help's first line from column `help_column`, or the help
/// below it from that column when the head leaves no two blanks; the help's further
/// lines below, in the same column.
std::string OptionsUsage(const OptionTable& table, size_t help_column);

}  // namespace vk::program
