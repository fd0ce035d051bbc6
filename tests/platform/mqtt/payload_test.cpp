// The payloads of the station's topics, decoded and encoded without a broker.

#include "platform/mqtt/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime_error.h"

namespace vk::mqtt {
namespace {

TEST(PayloadTest, DecodesArraysIntoTheNarrowestNumberKind) {
  // Given arrays of numbers, each should decode from index 0 into a 16-bit array when
  // every element is an integer within 16 bits, a 32-bit array when within 32 bits,
  // else an array of doubles.
  struct Case {
    const char* payload;
    Value expected;
  };
  const Case cases[] = {
      {"[17,0,3]", Value::Int16Array({17, 0, 3})},
      {" [ -32768 , 32767 ]\n", Value::Int16Array({-32768, 32767})},
      {"[17.0, -0.0, 1e2]", Value::Int16Array({17, 0, 100})},
      {"[]", Value::Int16Array(std::vector<int16_t>{})},
      {"[1, 32768]", Value::Int32Array({1, 32768})},
      {"[-2147483648, 2147483647]", Value::Int32Array({INT32_MIN, INT32_MAX})},
      {"[1, 2.5]", Value::DoubleArray({1.0, 2.5})},
      {"[2147483648]", Value::DoubleArray({2147483648.0})},
      {"[18446744073709551615]", Value::DoubleArray({18446744073709551615.0})},
      {"[1e300, -1e-300]", Value::DoubleArray({1e300, -1e-300})},
  };
  for (const Case& c : cases) {
    Decoded d = DecodeArray(c.payload);
    ASSERT_TRUE(d.ok()) << c.payload << ": " << d.fault;
    EXPECT_EQ(c.expected, d.value) << c.payload << " gave " << d.value.Describe();
    EXPECT_EQ(c.expected.kind(), d.value.kind()) << c.payload;
  }
}

TEST(PayloadTest, ElementKindFollowsTheWholeArray) {
  // Given a 50-element record whose last element is beyond 16 bits, every element
  // should be 32-bit and keep its value.
  std::string payload = "[";
  for (int i = 0; i < 49; ++i) payload += std::to_string(i) + ",";
  payload += "70000]";
  Decoded d = DecodeArray(payload);
  ASSERT_TRUE(d.ok()) << d.fault;
  ASSERT_EQ(50, d.value.Count());
  EXPECT_EQ(Value::Kind::Int32, d.value.At(0).kind());
  EXPECT_EQ(48.0, d.value.NumberAt(48));
  EXPECT_EQ(70000.0, d.value.NumberAt(49));
}

TEST(PayloadTest, RefusesWhatIsNotAnArrayOfNumbersWithTheFaultInWords) {
  // Given a payload that is not a JSON array of numbers, the decode should fail
  // with a fault that says what is wrong, and give no value.
  struct Case {
    std::string payload;
    const char* fault;
  };
  const Case cases[] = {
      {"", "the payload is empty"},
      {"{\"a\":1}", "the payload is a JSON object, not an array of numbers"},
      {"\"17,0,3\"", "the payload is a string, not an array of numbers"},
      {"17", "the payload is a number, not an array of numbers"},
      {"null", "the payload is null"},
      {"true", "the payload is a Boolean"},
      {"[1,[2,3]]", "element 1 is an array: arrays inside the array are not allowed"},
      {"[1,2,\"3\"]", "element 2 is a string, not a number"},
      {"[1,{}]", "element 1 is a JSON object, not a number"},
      {"[1,null]", "element 1 is null, not a number"},
      {"[1,false]", "element 1 is a Boolean, not a number"},
      {"[1,2", "the payload is not valid JSON (at byte"},
      {"[1,,2]", "the payload is not valid JSON (at byte 4)"},
      {"[1,2] [3]", "the payload is not valid JSON"},
      {"[0x10]", "the payload is not valid JSON"},
      {"[NaN]", "the payload is not valid JSON"},
      {"[1e400]", "a number is beyond the range of a double"},
      {"   ", "the payload is not valid JSON"},
      {std::string("[1,\0 2]", 7), "the payload is not valid JSON (a NUL byte at byte 3)"},
      {std::string("[1,2]\0", 6), "the payload is not valid JSON (a NUL byte at byte 5)"},
      {std::string("[1,2]\0junk", 10), "the payload is not valid JSON (a NUL byte at byte 5)"},
      {"[" + std::string(100000, ' ') + "]", "the payload is longer than 100000 bytes"},
  };
  for (const Case& c : cases) {
    Decoded d = DecodeArray(c.payload);
    EXPECT_FALSE(d.ok()) << Excerpt(c.payload);
    EXPECT_NE(std::string::npos, d.fault.find(c.fault)) << Excerpt(c.payload) << ": " << d.fault;
    EXPECT_TRUE(d.value.IsEmpty()) << Excerpt(c.payload);
  }
}

/// What the JSON library itself makes of `payload` as a channel's array: the value,
/// or empty when it is no array of numbers.
Value AsTheLibraryReadsIt(const std::string& payload) {
  const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return Value();
  std::vector<double> numbers;
  bool int16 = true, int32 = true;
  for (const nlohmann::json& e : doc) {
    if (!e.is_number()) return Value();
    const double v = e.get<double>();
    const bool integral = std::floor(v) == v;
    int16 = int16 && integral && v >= INT16_MIN && v <= INT16_MAX;
    int32 = int32 && integral && v >= INT32_MIN && v <= INT32_MAX;
    numbers.push_back(v == 0 ? 0.0 : v);
  }
  if (int16) return Value::Int16Array(std::vector<int16_t>(numbers.begin(), numbers.end()));
  if (int32) return Value::Int32Array(std::vector<int32_t>(numbers.begin(), numbers.end()));
  return Value::DoubleArray(numbers);
}

TEST(PayloadTest, ArraysDecodeAsTheJsonLibraryReadsThemHoweverTheyAreSpelt) {
  // Given arrays of integers spelt in every way JSON allows and in ways it does not
  // (blanks anywhere, leading zeros, signs, long numbers, fractions and exponents,
  // commas out of place, something behind the end), and random mutations of records,
  // the decode should give what the JSON library reads, or a fault where it reads no
  // array of numbers.
  std::vector<std::string> payloads = {
      "[0]",
      "[-0]",
      "[00]",
      "[01]",
      "[-01]",
      "[+1]",
      "[-]",
      "[--1]",
      "[1-]",
      "[ 1 ]",
      "\t[\r\n1,\t-2 ,3\n]\n",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1,,2]",
      "[1]]",
      "[[1]",
      "[1]x",
      "[32767,-32768]",
      "[32768]",
      "[-32769]",
      "[999999999]",
      "[-999999999]",
      "[1000000000]",
      "[2147483647]",
      "[2147483648]",
      "[-2147483648]",
      "[-2147483649]",
      "[12345678901]",
      "[1.0]",
      "[1.5]",
      "[1e2]",
      "[1E2]",
      "[1e]",
      "[1.]",
      "[.5]",
      "[0x1]",
      "[1,2.0,3]",
      "\xEF\xBB\xBF[1]",
      "[1,\"2\"]",
      "[true]",
      "[null]",
      "[]",
      "[ ]",
      "[",
      "]",
      "1",
  };
  std::mt19937 random(26);
  const std::string record = "[17,0,-3,32767,-32768,40000,-70000,1,2,3]";
  const char alphabet[] = "0123456789-+.eE,[] \t\nx";
  for (int i = 0; i < 3000; ++i) {
    std::string p = record;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % (p.size() + 1);
      const char c = alphabet[random() % (sizeof alphabet - 1)];
      switch (random() % 3) {
        case 0:
          p.insert(at, 1, c);
          break;
        case 1:
          if (at < p.size()) p.erase(at, 1);
          break;
        default:
          if (at < p.size()) p[at] = c;
          break;
      }
    }
    payloads.push_back(p);
  }
  for (const std::string& p : payloads) {
    const Value expected = AsTheLibraryReadsIt(p);
    const Decoded d = DecodeArray(p);
    if (expected.IsEmpty()) {
      EXPECT_FALSE(d.ok()) << Excerpt(p) << " gave " << d.value.Describe();
      continue;
    }
    ASSERT_TRUE(d.ok()) << Excerpt(p) << ": " << d.fault;
    EXPECT_EQ(expected, d.value) << Excerpt(p) << " gave " << d.value.Describe();
    EXPECT_EQ(expected.Count() == 0 ? Value::Kind::Int16 : expected.At(0).kind(),
              d.value.Count() == 0 ? Value::Kind::Int16 : d.value.At(0).kind())
        << Excerpt(p);
  }
}

TEST(PayloadTest, TheLongestPayloadStillDecodes) {
  // Given an array of exactly 100000 bytes, it should decode.
  std::string payload = "[1" + std::string(100000 - 3, ' ') + "]";
  ASSERT_EQ(kMaxPayloadBytes, payload.size());
  EXPECT_TRUE(DecodeArray(payload).ok());
}

TEST(PayloadTest, DecodesAStatusAsOneNumber) {
  // Given status payloads, a number should decode with its kind and anything else
  // should be refused.
  EXPECT_EQ(Value::Int16(1), DecodeNumber("1").value);
  EXPECT_EQ(Value::Int16(3), DecodeNumber(" 3\n").value);
  EXPECT_EQ(Value::Int32(70000), DecodeNumber("70000").value);
  EXPECT_EQ(Value::Double(1.5), DecodeNumber("1.5").value);
  for (const std::string& bad :
       {std::string(), std::string("[1]"), std::string("\"1\""), std::string("one"),
        std::string("{}"), std::string("1 2"), std::string("1\0xyz", 5)}) {
    Decoded d = DecodeNumber(bad);
    EXPECT_FALSE(d.ok()) << Excerpt(bad);
    EXPECT_FALSE(d.fault.empty()) << Excerpt(bad);
  }
  EXPECT_EQ("the payload is an array, not a number", DecodeNumber("[1]").fault);
}

TEST(PayloadTest, EncodesArraysAsJsonThatDecodesToTheSameNumbers) {
  // Given arrays of each kind, the payload should be compact JSON, integers without
  // a decimal point, a single in its own shortest form, and decode back to the same
  // numbers.
  struct Case {
    Value value;
    const char* payload;
    Value back;
  };
  const Case cases[] = {
      {Value::Int16Array({17, 0, -3}), "[17,0,-3]", Value::Int16Array({17, 0, -3})},
      {Value::Int32Array({70000, INT32_MIN}), "[70000,-2147483648]",
       Value::Int32Array({70000, INT32_MIN})},
      {Value::DoubleArray({0.1, 2.0, -1e300}), "[0.1,2,-1e+300]",
       Value::DoubleArray({0.1, 2.0, -1e300})},
      {Value::SingleArray({0.1f, 2.5f}), "[0.1,2.5]", Value::DoubleArray({0.1, 2.5})},
      {Value::Int16Array(std::vector<int16_t>{}), "[]", Value::Int16Array(std::vector<int16_t>{})},
  };
  for (const Case& c : cases) {
    std::string payload = EncodeArray(c.value);
    EXPECT_EQ(c.payload, payload) << c.value.Describe();
    Decoded back = DecodeArray(payload);
    ASSERT_TRUE(back.ok()) << back.fault;
    EXPECT_EQ(c.back, back.value) << payload;
  }
}

TEST(PayloadTest, RefusesToEncodeWhatJsonCannotHold) {
  // Given a scalar or an array with a non-finite element, the encode should raise
  // error 13 rather than publish something that is not an array of numbers.
  for (const Value& v :
       {Value::Int16(3), Value(), Value::DoubleArray({1.0, NAN}), Value::DoubleArray({INFINITY})}) {
    try {
      EncodeArray(v);
      ADD_FAILURE() << v.Describe();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(err::kTypeMismatch, e.number()) << v.Describe();
      EXPECT_EQ("MQTT", e.source());
    }
  }
}

TEST(PayloadTest, TheHostsStateIsSparkplugsStateObject) {
  // Given both states, the payload should be the JSON object with online and the
  // time in milliseconds, nothing else.
  EXPECT_EQ("{\"online\":true,\"timestamp\":1767225600123}", HostStatePayload(true, 1767225600123));
  EXPECT_EQ("{\"online\":false,\"timestamp\":0}", HostStatePayload(false, 0));
}

TEST(PayloadTest, ExcerptShowsAtMostSixtyCharactersEscaped) {
  // Given payloads with control characters, quotes, bytes beyond ASCII and great
  // length, the excerpt should escape them and stop after 60 characters.
  EXPECT_EQ("[1,2]", Excerpt("[1,2]"));
  EXPECT_EQ("a\\\"b\\\\c\\x0a\\x00\\xc3\\xa4", Excerpt(std::string("a\"b\\c\n\0\xC3\xA4", 9)));
  std::string longer(100, 'x');
  EXPECT_EQ(std::string(60, 'x') + "...", Excerpt(longer));
  EXPECT_EQ(std::string(60, 'x'), Excerpt(std::string(60, 'x')));
}

}  // namespace
}  // namespace vk::mqtt
