/*
 * Turns program arguments into calls of the actions held in an option table, and renders the same
 * table as usage text. The parser splits off the value, looks up the name, checks value and
 * repetition, then runs the action, and it stops at the first error. The ready-made actions write
 * through references to the caller's variables, so a failed parse can leave some of them already
 * changed.
 */
#include "program/command_line.h"

#include <optional>

#include "platform/text.h"

namespace vk::program {

namespace {

const Option* Find(const OptionTable& table, const std::string& name) {
  for (const Option& option : table) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

Option::Action SetsFlag(bool& flag) {
  return [&flag](const std::string&, std::string&) {
    flag = true;
    return true;
  };
}

Option::Action KeepsValue(std::string& text) {
  return [&text](const std::string& value, std::string&) {
    text = value;
    return true;
  };
}

bool ParseOptions(const std::vector<std::string>& args, const OptionTable& table,
                  std::string& error, std::set<std::string>* given) {
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name.rfind("--", 0) == 0) {
      size_t eq = name.find('=');
      // The split is at the first '=', so "--settings=a=b" gives the value "a=b", and "--events="
      // gives an empty value that still counts as given.
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
    }
    if (name == "-h") name = "--help";
    const Option* option = Find(table, name);
    if (option == nullptr) {
      error = name.rfind("-", 0) == 0 ? "unknown option " + Quoted(name)
                                      : "unexpected argument " + Quoted(name);
      return false;
    }
    if (option->value == nullptr && value) {
      error = "option " + name + " takes no value";
      return false;
    }
    if (option->value != nullptr && !value) {
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like: after "--write-tag-map", a "-" is the
      // value and not an unknown option.
      value = args[++i];
    }
    if (!seen.insert(name).second && !option->repeatable) {
      error = "option " + name + " is given twice";
      return false;
    }
    if (option->action && !option->action(value.value_or(""), error)) return false;
  }
  if (given != nullptr) *given = std::move(seen);
  return true;
}

std::string OptionsUsage(const OptionTable& table, size_t help_column) {
  const std::string indent(help_column, ' ');
  std::string text;
  for (const Option& option : table) {
    if (option.help == nullptr) continue;
    std::string head = "  ";
    if (option.head != nullptr) {
      head += option.head;
    } else {
      head += option.name;
      if (option.value != nullptr) head += " " + std::string(option.value);
    }
    const std::string help = option.help;
    const size_t first_end = help.find('\n');
    const std::string first = help.substr(0, first_end);
    // At least two blanks must separate the columns: with column 21, a 19-character head gets two,
    // while a 20-character head sends its help to the next line.
    if (head.size() + 1 < help_column) {
      text += head + std::string(help_column - head.size(), ' ') + first + "\n";
    } else {
      text += head + "\n" + indent + first + "\n";
    }
    if (first_end == std::string::npos) continue;
    for (size_t start = first_end + 1; start < help.size();) {
      size_t end = help.find('\n', start);
      if (end == std::string::npos) end = help.size();
      text += indent + help.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return text;
}

}  // namespace vk::program
