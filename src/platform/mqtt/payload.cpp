/*
 * Turns JSON text into a Value and back. Decoding feeds the text through an event reader that
 * collects numbers as doubles and notes whether all of them fit 16 or 32 bits; Read then picks the
 * narrowest type that holds them. What it refuses comes back as text in Decoded::fault, while
 * encoding raises a RuntimeError. Nothing is shared between calls.
 */
#include "platform/mqtt/payload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/runtime_error.h"

namespace vk::mqtt {

namespace {

using Json = nlohmann::json;

// The parse runs as a stream of events (SAX), so a payload is refused at its first
// wrong element and no document is built.
class NumbersReader : public nlohmann::json_sax<Json> {
 public:
  /// `want_array`: a channel's array of numbers; else one number (a status).
  explicit NumbersReader(bool want_array) : want_array_(want_array) {}

  std::vector<double> numbers;
  // One wide element widens the whole array: [1,2] stays Int16, [1,40000] becomes Int32 and
  // [1,2.5] Double.
  bool all_int16 = true, all_int32 = true;
  std::string fault;
  // Set when the array opens, not at its first number, so "[]" is accepted and decodes to an empty
  // Int16 array.
  bool saw_value = false;

  bool null() override { return Other("null"); }
  bool boolean(bool) override { return Other("a Boolean"); }
  bool number_integer(number_integer_t v) override {
    return Number(static_cast<double>(v), v >= INT16_MIN && v <= INT16_MAX,
                  v >= INT32_MIN && v <= INT32_MAX);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports integers without a minus sign here, so only the upper bounds need a test.
    return Number(static_cast<double>(v), v <= INT16_MAX, v <= INT32_MAX);
  }
  // A whole number in floating form counts as an integer: 2.0 or 1e2 still fits Int16. Negative
  // zero becomes plain zero.
  bool number_float(number_float_t v, const string_t&) override {
    bool integral = std::floor(v) == v;
    return Number(v == 0 ? 0.0 : v, integral && v >= INT16_MIN && v <= INT16_MAX,
                  integral && v >= INT32_MIN && v <= INT32_MAX);
  }
  bool string(string_t&) override { return Other("a string"); }
  bool binary(binary_t&) override { return Other("binary data"); }
  bool start_object(std::size_t) override { return Other("a JSON object"); }
  // Not reached: start_object has already refused and so ended the parse.
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    if (!in_array_ && want_array_) {
      in_array_ = true;
      saw_value = true;
      return true;
    }
    if (in_array_) return Fail(Element() + " is an array: arrays inside the array are not allowed");
    return Fail("the payload is an array, not a number");
  }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // 406 is the library's out-of-range error for a number such as 1e999, which is well-formed
    // JSON and so gets its own wording.
    if (ex.id == 406) {
      return Fail("a number is beyond the range of a double (at byte " + std::to_string(position) +
                  ")");
    }
    return Fail("the payload is not valid JSON (at byte " + std::to_string(position) + ")");
  }

 private:
  // The element being read is not stored yet, so the count so far is its index from 0: in [1,null]
  // the null is element 1.
  std::string Element() const { return "element " + std::to_string(numbers.size()); }

  bool Number(double v, bool int16, bool int32) {
    if (want_array_ && !in_array_) return Fail("the payload is a number, not an array of numbers");
    saw_value = true;
    numbers.push_back(v);
    all_int16 = all_int16 && int16;
    all_int32 = all_int32 && int32;
    return true;
  }

  bool Other(const std::string& what) {
    if (in_array_) return Fail(Element() + " is " + what + ", not a number");
    return Fail("the payload is " + what +
                (want_array_ ? ", not an array of numbers" : ", not a number"));
  }

  // Returning false stops the parser; the first reason is the one kept.
  bool Fail(std::string why) {
    if (fault.empty()) fault = std::move(why);
    return false;
  }

  bool want_array_;
  bool in_array_ = false;
};

Decoded Read(std::string_view payload, bool want_array) {
  Decoded out;
  if (payload.empty()) {
    out.fault = "the payload is empty";
    return out;
  }
  // Tested before the text is scanned, which also bounds the reserve below.
  if (payload.size() > kMaxPayloadBytes) {
    out.fault = "the payload is longer than " + std::to_string(kMaxPayloadBytes) + " bytes";
    return out;
  }
  // The parser takes a NUL byte for the end of the text, so "[1,2]" with a NUL and
  // anything behind it would pass; no JSON text holds one.
  const size_t nul = payload.find('\0');
  if (nul != std::string_view::npos) {
    out.fault = "the payload is not valid JSON (a NUL byte at byte " + std::to_string(nul) + ")";
    return out;
  }
  NumbersReader reader(want_array);
  // One number more than there are commas, at most: the vector grows once.
  reader.numbers.reserve(static_cast<size_t>(std::count(payload.begin(), payload.end(), ',')) + 1);
  bool parsed = Json::sax_parse(payload.begin(), payload.end(), &reader);
  if (!parsed || !reader.fault.empty() || !reader.saw_value) {
    out.fault = reader.fault.empty() ? "the payload is not valid JSON" : reader.fault;
    return out;
  }
  const std::vector<double>& n = reader.numbers;
  if (!want_array) {
    // There is a number here: without want_array, only Number sets saw_value, and it stores one as
    // well.
    double v = n.front();
    if (reader.all_int16) {
      out.value = Value::Int16(static_cast<int16_t>(v));
    } else if (reader.all_int32) {
      out.value = Value::Int32(static_cast<int32_t>(v));
    } else {
      out.value = Value::Double(v);
    }
  } else if (reader.all_int16) {
    // The flags have proved each element whole and in range, so narrowing from double loses
    // nothing.
    out.value = Value::Int16Array(std::vector<int16_t>(n.begin(), n.end()));
  } else if (reader.all_int32) {
    out.value = Value::Int32Array(std::vector<int32_t>(n.begin(), n.end()));
  } else {
    out.value = Value::DoubleArray(n);
  }
  return out;
}

// to_chars ignores the locale and writes the shortest text that reads back as the same T, so the
// type passed in decides the digits.
template <class T>
void AppendNumber(std::string& out, T v) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

// Beyond 2^53 a double no longer holds every integer; such a number keeps its
// floating form.
constexpr double kExactIntegers = 9007199254740992.0;

}  // namespace

Decoded DecodeArray(std::string_view payload) { return Read(payload, true); }

Decoded DecodeNumber(std::string_view payload) { return Read(payload, false); }

std::string EncodeArray(const Value& value) {
  std::string out;
  EncodeArray(value, out);
  return out;
}

// Reuses the room `out` already has. After a throw `out` must not be sent: it holds its former
// text if the value was no array, or a begun array if an element was refused.
void EncodeArray(const Value& value, std::string& out) {
  if (!value.IsArray()) {
    throw RuntimeError(err::kTypeMismatch,
                       std::string("only an array can be sent, not ") + KindName(value.kind()),
                       "MQTT");
  }
  int count = value.Count();
  out.clear();
  out.reserve(static_cast<size_t>(count) * 4 + 2);
  out += '[';
  for (int i = 0; i < count; ++i) {
    double v = value.NumberAt(i);
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(v)) {
      throw RuntimeError(err::kTypeMismatch,
                         "element " + std::to_string(i) + " is not a finite number", "MQTT");
    }
    if (i > 0) out += ',';
    // Whole numbers go out as plain digits: 1000000.0 becomes 1000000, not 1e+06. The bound also
    // keeps the cast within int64_t. A Double array of whole numbers may thus read back as Int16
    // or Int32.
    if (v == std::floor(v) && std::fabs(v) < kExactIntegers) {
      AppendNumber(out, static_cast<int64_t>(v));
    } else if (value.At(i).kind() == Value::Kind::Single) {
      // Printed as the float it was: 0.1f gives 0.1, where its double would give
      // 0.10000000149011612.
      AppendNumber(out, static_cast<float>(v));
    } else {
      AppendNumber(out, v);
    }
  }
  out += ']';
}

std::string HostStatePayload(bool online, int64_t timestamp_ms) {
  std::string out = online ? "{\"online\":true,\"timestamp\":" : "{\"online\":false,\"timestamp\":";
  AppendNumber(out, timestamp_ms);
  out += '}';
  return out;
}

// Yields printable ASCII on one line, whatever the bytes: a line feed becomes \x0a. The limit
// counts payload bytes, so the text can reach 240 characters plus the dots.
std::string Excerpt(std::string_view payload) {
  constexpr size_t kShown = 60;
  std::string out;
  // Unsigned, so that a byte from 0x80 up gives a valid index into kHex and not a negative one.
  for (unsigned char c : payload.substr(0, kShown)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (payload.size() > kShown) out += "...";
  return out;
}

}  // namespace vk::mqtt
