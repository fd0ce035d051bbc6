#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

// Outside input in a message stays one short printable line, however long or binary.
TEST(TextTest, QuotedShowsAtMostSixtyPrintableCharacters) {
  static const struct {
    std::string text, shown;
  } cases[] = {
      {"", "''"},
      {"M1:7", "'M1:7'"},
      {std::string("a\0b\n\x7F", 5), "'a?b?\?'"},
      {"\xC3\xA4", "'?\?'"},  // a UTF-8 letter, byte by byte
      {std::string(60, 'x'), "'" + std::string(60, 'x') + "'"},
      {std::string(61, 'x'), "'" + std::string(60, 'x') + "...'"},
      {std::string(59, 'x') + "\r\n", "'" + std::string(59, 'x') + "?...'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, Quoted(c.text)) << c.shown;
}

}  // namespace
}  // namespace vk
