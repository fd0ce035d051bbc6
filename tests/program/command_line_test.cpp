// The option table every program's command line is read by: its rules and its usage.

#include "program/command_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vk::program {
namespace {

/// A table of each kind of option, recording what its actions took.
struct Recorded {
  std::vector<std::string> taken;  // "name=value", in the order the actions ran
  OptionTable table;

  Recorded() {
    auto take = [this](const char* name) {
      return [this, name](const std::string& value, std::string& error) {
        if (value == "bad") {
          error = std::string("option ") + name + " does not take " + value;
          return false;
        }
        taken.push_back(std::string(name) + "=" + value);
        return true;
      };
    };
    table = {
        {"--item", "X", "an item (repeatable)", true, take("--item")},
        {"--file", "FILE", "a file\nof two lines", false, take("--file")},
        {"--a-rather-long-option", "VALUE", "put below its head", false, take("--long")},
        {"--flag", nullptr, "a flag", false, take("--flag")},
        {"--hidden", nullptr, nullptr, false, take("--hidden")},
        {"--help", nullptr, "print this text", true, take("--help")},
    };
  }
};

TEST(OptionTableTest, RunsTheActionsInOrderInBothForms) {
  // Given values after a blank or '=', flags and a repeatable option given twice,
  // should run each option's action with its value in the order given and tell which
  // options were given.
  Recorded r;
  std::set<std::string> given;
  std::string error;
  ASSERT_TRUE(ParseOptions(
      {"--item", "a", "--file=f=g", "--flag", "--item=", "-h", "--help", "--item", "--flag"},
      r.table, error, &given))
      << error;
  EXPECT_EQ(std::vector<std::string>({"--item=a", "--file=f=g",
                                      "--flag=", "--item=", "--help=", "--help=", "--item=--flag"}),
            r.taken);
  EXPECT_EQ(std::set<std::string>({"--item", "--file", "--flag", "--help"}), given);
}

TEST(OptionTableTest, RefusesBadCommandLinesWithOneMessage) {
  // Given a command line that breaks a rule of the table, should refuse it with one
  // message naming the fault, every echoed text quoted (no raw control character),
  // and stop at the first fault.
  static const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--file", "a", "--file", "b"}, "option --file is given twice"},
      {{"--file=a", "--file=a"}, "option --file is given twice"},
      {{"--flag", "--flag"}, "option --flag is given twice"},
      {{"--hidden", "--item", "x", "--hidden"}, "option --hidden is given twice"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bo\x1b[31mgus=1"}, "unknown option '--bo?[31mgus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"str\nay"}, "unexpected argument 'str?ay'"},
      {{"--flag=1"}, "option --flag takes no value"},
      {{"--item"}, "option --item needs a value"},
      {{"--file", "bad"}, "option --file does not take bad"},
      {{"--item", "bad", "--bogus"}, "option --item does not take bad"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Recorded r;
    std::string error;
    EXPECT_FALSE(ParseOptions(cases[i].args, r.table, error)) << i;
    EXPECT_EQ(cases[i].message, error) << i;
  }
}

TEST(OptionTableTest, UsageHasAnEntryPerOptionWithHelp) {
  // Given the table, should list each option with help in its order: a short head
  // padded to the help's column, a long one with its help below, further help lines
  // in the column, a head of its own in place of name and value; none for an option
  // without help.
  Recorded r;
  r.table[3].head = "--flag, --hidden";
  EXPECT_EQ(
      "  --item X           an item (repeatable)\n"
      "  --file FILE        a file\n"
      "                     of two lines\n"
      "  --a-rather-long-option VALUE\n"
      "                     put below its head\n"
      "  --flag, --hidden   a flag\n"
      "  --help             print this text\n",
      OptionsUsage(r.table, 21));
  // A head one short of the column leaves no two blanks: its help goes below.
  EXPECT_EQ(
      "  --item X\n"
      "           an item (repeatable)\n",
      OptionsUsage({r.table[0]}, 11));
}

}  // namespace
}  // namespace vk::program
