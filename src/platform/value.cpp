#include "platform/value.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/clock.h"
#include "platform/runtime_error.h"

namespace vk {

namespace {

// The kinds an array element may have. This is narrower than IsNumeric, which also takes Empty,
// Boolean and Date: those convert to a number but are refused by Array and SetAt.
bool IsNumberKind(Value::Kind k) {
  switch (k) {
    case Value::Kind::Int16:
    case Value::Kind::Int32:
    case Value::Kind::Single:
    case Value::Kind::Double:
    case Value::Kind::Byte:
      return true;
    default:
      return false;
  }
}

// Reads the whole of `text`, less outer spaces and tabs, as one number. On false `out` is
// untouched, which covers empty and all-blank text; a number beyond the double range raises
// instead of returning.
bool ParseNumber(const std::string& text, double& out) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  std::string t = text.substr(b, e - b + 1);
  // strtod also takes C's hexadecimal forms, which the host does not know.
  if (t.find_first_of("xX") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so for "12a" `end` is at offset 2 of 3 and
  // the text is refused rather than read as 12.
  if (end != t.c_str() + t.size()) return false;
  // A number too large for a double is the host's overflow, not a non-number;
  // one too small reads as the nearest value strtod gives (0 or a denormal).
  if (errno == ERANGE && std::fabs(v) == HUGE_VAL) Raise(err::kOverflow);
  // strtod also accepts words such as "inf" and "nan" without setting ERANGE; they are not numbers
  // here.
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

// A half goes to the even neighbour: 2.5 gives 2, 3.5 gives 4.
double RoundToEven(double v) {
  // nearbyint follows the current rounding mode, which is to-nearest-even by default.
  return std::nearbyint(v);
}

// `digits`: the significant digits the host shows, 15 for a double, 7 for a single.
std::string NumberText(double v, int digits = 15) {
  // Whole numbers skip `digits`, so a single of 16777216 shows all eight digits although seven is
  // its limit. From 1e15 on the %g form below takes over, and 1e15 itself reads "1e+15". The bound
  // also keeps the cast within the range of long long.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // A whole number below 1e15 is exact as a 64-bit integer (and -0 reads 0).
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v)).ptr;
    return std::string(buf, static_cast<size_t>(end - buf));
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// The payload's alternatives, in the order of Value::Payload.
enum PayloadIndex : size_t {
  // These serve as std::get indexes and are compared with payload_.index(), so a change in the
  // variant's order must be made here too.
  kNumber = 0,
  kText,
  kInt16s,
  kInt32s,
  kSingles,
  kDoubles,
  kGeneral,
};

}  // namespace

// Scalars of every width are stored as a double, which holds each 16-bit, 32-bit and single value
// exactly; kind_ alone remembers the width.
Value Value::Int16(int16_t v) {
  Value r;
  r.kind_ = Kind::Int16;
  r.payload_ = static_cast<double>(v);
  return r;
}
Value Value::Int32(int32_t v) {
  Value r;
  r.kind_ = Kind::Int32;
  r.payload_ = static_cast<double>(v);
  return r;
}
Value Value::Single(float v) {
  Value r;
  r.kind_ = Kind::Single;
  r.payload_ = static_cast<double>(v);
  return r;
}
Value Value::Double(double v) {
  Value r;
  r.kind_ = Kind::Double;
  r.payload_ = v;
  return r;
}
Value Value::String(std::string v) {
  Value r;
  r.kind_ = Kind::String;
  r.payload_ = std::move(v);
  return r;
}
Value Value::Boolean(bool v) {
  Value r;
  r.kind_ = Kind::Boolean;
  r.payload_ = v ? -1.0 : 0.0;
  return r;
}
Value Value::Byte(uint8_t v) {
  Value r;
  r.kind_ = Kind::Byte;
  r.payload_ = static_cast<double>(v);
  return r;
}
Value Value::Date(double days) {
  Value r;
  r.kind_ = Kind::Date;
  r.payload_ = days;
  return r;
}
// Text and arrays need a payload of their own form, since ToText, Describe and the element helpers
// fetch it by index and std::get throws on a mismatch. The other kinds keep the default payload.
Value Value::OfKind(Kind kind) {
  Value r;
  r.kind_ = kind;
  if (kind == Kind::String) r.payload_ = std::string();
  if (kind == Kind::Array) r.payload_ = std::vector<Value>();
  return r;
}

namespace {

/// The numbers of `elements`, all of one kind that T holds exactly.
template <typename T>
std::vector<T> Numbers(const std::vector<Value>& elements) {
  std::vector<T> out;
  out.reserve(elements.size());
  for (const Value& e : elements) out.push_back(static_cast<T>(e.ToDouble()));
  return out;
}

}  // namespace

// Picks the most compact form the elements allow: three Int16 values become a vector of int16_t,
// while an Int16 beside a Double keeps both as whole values with their own kinds. An element that
// is no number raises a type mismatch before anything is built.
Value Value::Array(std::vector<Value> elements) {
  for (const Value& e : elements) {
    if (!IsNumberKind(e.kind_)) Raise(err::kTypeMismatch);
  }
  Value r;
  r.kind_ = Kind::Array;
  bool one_kind = !elements.empty();
  for (const Value& e : elements) one_kind = one_kind && e.kind_ == elements.front().kind_;
  // The conversions are exact: each element's double holds a number of its kind.
  switch (one_kind ? elements.front().kind_ : Kind::Empty) {
    case Kind::Int16:
      r.payload_ = Numbers<int16_t>(elements);
      break;
    case Kind::Int32:
      r.payload_ = Numbers<int32_t>(elements);
      break;
    case Kind::Single:
      r.payload_ = Numbers<float>(elements);
      break;
    case Kind::Double:
      r.payload_ = Numbers<double>(elements);
      break;
    default:
      r.payload_ = std::move(elements);
      break;
  }
  return r;
}

// Takes ints so that literals need no cast. Each must fit 16 bits, because the conversion here has
// no range check, unlike SetAt.
Value Value::Int16Array(std::initializer_list<int> elements) {
  std::vector<int16_t> v;
  v.reserve(elements.size());
  for (int e : elements) v.push_back(static_cast<int16_t>(e));
  return Int16Array(std::move(v));
}

Value Value::Int32Array(std::initializer_list<int32_t> elements) {
  // The explicit vector selects the overload that takes a vector; passing the list on as it is
  // would call this function again.
  return Int32Array(std::vector<int32_t>(elements));
}

Value Value::DoubleArray(std::initializer_list<double> elements) {
  return DoubleArray(std::vector<double>(elements));
}

Value Value::Int16Zeros(int count) {
  // A negative count gives an empty array; cast directly to size_t it would become a huge length.
  return Int16Array(std::vector<int16_t>(static_cast<size_t>(count < 0 ? 0 : count), 0));
}

Value Value::Int16Array(std::vector<int16_t> elements) {
  Value r;
  r.kind_ = Kind::Array;
  r.payload_ = std::move(elements);
  return r;
}
Value Value::Int32Array(std::vector<int32_t> elements) {
  Value r;
  r.kind_ = Kind::Array;
  r.payload_ = std::move(elements);
  return r;
}
Value Value::SingleArray(std::vector<float> elements) {
  Value r;
  r.kind_ = Kind::Array;
  r.payload_ = std::move(elements);
  return r;
}
Value Value::DoubleArray(std::vector<double> elements) {
  Value r;
  r.kind_ = Kind::Array;
  r.payload_ = std::move(elements);
  return r;
}

bool Value::IsNumeric() const {
  return IsNumberKind(kind_) || kind_ == Kind::Empty || kind_ == Kind::Boolean ||
         kind_ == Kind::Date;
}

// Gives 0 when the payload is text or an array, so callers check the kind first where that
// matters.
double Value::Number() const {
  const double* n = std::get_if<kNumber>(&payload_);
  return n != nullptr ? *n : 0;
}

// Empty counts as 0 and text is parsed, so the string " 12 " gives 12. Text that is no number,
// arrays and the kinds outside IsNumeric all end at the type mismatch.
double Value::ToDouble() const {
  if (IsNumeric()) return Number();
  if (kind_ == Kind::String) {
    double v = 0;
    if (ParseNumber(std::get<kText>(payload_), v)) return v;
  }
  Raise(err::kTypeMismatch);
}

int16_t Value::ToInt16() const {
  // Rounding comes before the range check, since it can cross the limit: 32767.4 becomes 32767 and
  // fits, 32767.5 becomes 32768 and overflows. The negated comparison also catches NaN, for which
  // both tests are false.
  double v = RoundToEven(ToDouble());
  if (!(v >= -32768.0 && v <= 32767.0)) Raise(err::kOverflow);
  return static_cast<int16_t>(v);
}

int32_t Value::ToInt32() const {
  double v = RoundToEven(ToDouble());
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) Raise(err::kOverflow);
  return static_cast<int32_t>(v);
}

std::string Value::ToText() const {
  switch (kind_) {
    case Kind::Empty:
      return "";
    case Kind::String:
      return std::get<kText>(payload_);
    case Kind::Boolean:
      return Number() != 0 ? "True" : "False";
    case Kind::Array:
    case Kind::Null:
    case Kind::Object:
    case Kind::Error:
      // Raise throws, so control does not run on into the Single case.
      Raise(err::kTypeMismatch);
    case Kind::Single:
      // A single's stored double would show digits the single never had.
      return NumberText(Number(), 7);
    case Kind::Date:
      return DateTimeText(Number());
    default:
      return NumberText(Number());
  }
}

// A value that is not an array counts 0 and raises nothing; UBound and CheckedIndex test the kind
// themselves.
int Value::Count() const {
  size_t count = 0;
  switch (payload_.index()) {
    case kInt16s:
      count = std::get<kInt16s>(payload_).size();
      break;
    case kInt32s:
      count = std::get<kInt32s>(payload_).size();
      break;
    case kSingles:
      count = std::get<kSingles>(payload_).size();
      break;
    case kDoubles:
      count = std::get<kDoubles>(payload_).size();
      break;
    case kGeneral:
      count = std::get<kGeneral>(payload_).size();
      break;
    default:
      break;
  }
  return static_cast<int>(count);
}

// The highest index, counted from 0: three elements give 2, an empty array gives -1.
int Value::UBound() const {
  if (kind_ != Kind::Array) Raise(err::kTypeMismatch);
  return Count() - 1;
}

size_t Value::CheckedIndex(int index) const {
  if (kind_ != Kind::Array) Raise(err::kTypeMismatch);
  if (index < 0 || index >= Count()) Raise(err::kSubscript);
  return static_cast<size_t>(index);
}

// Takes an index already checked against an array. Typed vectors answer from their form alone;
// only the general form looks at the element.
Value::Kind Value::ElementKind(size_t index) const {
  switch (payload_.index()) {
    case kInt16s:
      return Kind::Int16;
    case kInt32s:
      return Kind::Int32;
    case kSingles:
      return Kind::Single;
    case kDoubles:
      return Kind::Double;
    default:
      return std::get<kGeneral>(payload_)[index].kind_;
  }
}

double Value::ElementNumber(size_t index) const {
  switch (payload_.index()) {
    case kInt16s:
      return std::get<kInt16s>(payload_)[index];
    case kInt32s:
      return std::get<kInt32s>(payload_)[index];
    case kSingles:
      return std::get<kSingles>(payload_)[index];
    case kDoubles:
      return std::get<kDoubles>(payload_)[index];
    default:
      return std::get<kGeneral>(payload_)[index].Number();
  }
}

double Value::NumberAt(int index) const { return ElementNumber(CheckedIndex(index)); }

Value Value::At(int index) const {
  size_t i = CheckedIndex(index);
  // The general form holds whole values, so a copy is enough; a typed vector holds bare numbers,
  // and the kind has to be put back below.
  if (payload_.index() == kGeneral) return std::get<kGeneral>(payload_)[i];
  Value element;
  element.kind_ = ElementKind(i);
  element.payload_ = ElementNumber(i);
  return element;
}

namespace {

// Tests the range before narrowing, as converting a double outside the float range is undefined.
// Digits beyond a single's precision are rounded away without an error.
float ToSingle(const Value& element) {
  double v = element.ToDouble();
  if (std::fabs(v) > std::numeric_limits<float>::max()) Raise(err::kOverflow);
  return static_cast<float>(v);
}

}  // namespace

void Value::SetAt(int index, const Value& element) {
  size_t i = CheckedIndex(index);
  // Text and Booleans are refused here even though ToInt16 could convert them.
  if (!IsNumberKind(element.kind_)) Raise(err::kTypeMismatch);
  // An element keeps its array's number kind, as in a typed array: a 16-bit PLC
  // buffer stays 16-bit, and a value that does not fit is an overflow (the element
  // then keeps its value, since every conversion runs before the store).
  switch (payload_.index()) {
    case kInt16s:
      // 2.5 is stored as 2, while an Int32 of 40000 overflows.
      std::get<kInt16s>(payload_)[i] = element.ToInt16();
      return;
    case kInt32s:
      std::get<kInt32s>(payload_)[i] = element.ToInt32();
      return;
    case kSingles:
      std::get<kSingles>(payload_)[i] = ToSingle(element);
      return;
    case kDoubles:
      std::get<kDoubles>(payload_)[i] = element.ToDouble();
      return;
    default:
      break;
  }
  Value& slot = std::get<kGeneral>(payload_)[i];
  // In the general form each slot keeps its own kind, so the new number is converted to the kind
  // it replaces, not to the kind it arrives with.
  switch (slot.kind_) {
    case Kind::Int16:
      slot = Int16(element.ToInt16());
      break;
    case Kind::Int32:
      slot = Int32(element.ToInt32());
      break;
    case Kind::Byte: {
      // Byte has no conversion method of its own, so the rounding and range check are done here:
      // 254.5 is stored as 254, and 255.5 rounds to 256 and overflows.
      double v = RoundToEven(element.ToDouble());
      if (!(v >= 0 && v <= 255)) Raise(err::kOverflow);
      slot = Byte(static_cast<uint8_t>(v));
      break;
    }
    case Kind::Single:
      slot = Single(ToSingle(element));
      break;
    default:
      slot = Double(element.ToDouble());
      break;
  }
}

// Copies in bulk between two typed arrays of the same form and returns how many elements were
// copied. A return of 0 can mean that the forms differ or are general, as well as that nothing was
// asked for, so a caller that must tell these apart has to check itself.
int Value::CopyLeadingElements(const Value& from, int count) {
  if (kind_ != Kind::Array || from.kind_ != Kind::Array) return 0;
  if (payload_.index() != from.payload_.index() || payload_.index() == kGeneral) return 0;
  // With `count` 10, 4 elements here and 6 in `from`, n is 4. This array is not resized, and a
  // negative count copies nothing.
  const int n = std::max(0, std::min({count, Count(), from.Count()}));
  std::visit(
      [&](auto& to) {
        using Elements = std::decay_t<decltype(to)>;
        // std::visit compiles the lambda for every alternative, including the double and the
        // string, which have no elements to copy. The index check above ensures that `from` holds
        // the same vector type.
        if constexpr (std::is_same_v<Elements, std::vector<int16_t>> ||
                      std::is_same_v<Elements, std::vector<int32_t>> ||
                      std::is_same_v<Elements, std::vector<float>> ||
                      std::is_same_v<Elements, std::vector<double>>) {
          const Elements& source = std::get<Elements>(from.payload_);
          std::copy_n(source.begin(), n, to.begin());
        }
      },
      payload_);
  return n;
}

// The pointer is into this value's own storage, so it holds only until the array is replaced or
// destroyed; Count gives its length. An empty 16-bit array may give null as well.
const int16_t* Value::Int16Elements() const {
  if (kind_ != Kind::Array || payload_.index() != kInt16s) return nullptr;
  return std::get<kInt16s>(payload_).data();
}

// The kind is part of equality: an Int16 of 1 differs from an Int32 of 1.
bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == Kind::String) return std::get<kText>(payload_) == std::get<kText>(other.payload_);
  if (kind_ != Kind::Array) return Number() == other.Number();
  // Arrays compare element by element, whatever form each keeps them in.
  if (payload_.index() == other.payload_.index() && payload_.index() != kGeneral) {
    return payload_ == other.payload_;
  }
  // An empty general array, as OfKind makes, equals an empty typed one, since both count 0 and the
  // loop does not run.
  const int count = Count();
  if (count != other.Count()) return false;
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    if (ElementKind(i) != other.ElementKind(i) || ElementNumber(i) != other.ElementNumber(i)) {
      return false;
    }
  }
  return true;
}

// Text for diagnostics: unlike ToText it raises no type mismatch, shows arrays in full and puts
// text in quotes. A Date appears as its bare day number.
std::string Value::Describe() const {
  switch (kind_) {
    case Kind::Empty:
      return "<empty>";
    case Kind::String:
      return "\"" + std::get<kText>(payload_) + "\"";
    case Kind::Boolean:
      return Number() != 0 ? "True" : "False";
    case Kind::Array: {
      std::string s = "{";
      const size_t count = static_cast<size_t>(Count());
      for (size_t i = 0; i < count; ++i) {
        if (i) s += ", ";
        s += NumberText(ElementNumber(i), ElementKind(i) == Kind::Single ? 7 : 15);
      }
      return s + "}";
    }
    case Kind::Null:
    case Kind::Currency:
    case Kind::Object:
    case Kind::Error:
    case Kind::Decimal:
      return std::string("<") + KindName(kind_) + ">";
    default:
      return NumberText(Number(), kind_ == Kind::Single ? 7 : 15);
  }
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Empty:
      return "Empty";
    case Value::Kind::Int16:
      return "Int16";
    case Value::Kind::Int32:
      return "Int32";
    case Value::Kind::Single:
      return "Single";
    case Value::Kind::Double:
      return "Double";
    case Value::Kind::Array:
      return "Array";
    case Value::Kind::String:
      return "String";
    case Value::Kind::Boolean:
      return "Boolean";
    case Value::Kind::Byte:
      return "Byte";
    case Value::Kind::Date:
      return "Date";
    case Value::Kind::Null:
      return "Null";
    case Value::Kind::Currency:
      return "Currency";
    case Value::Kind::Object:
      return "Object";
    case Value::Kind::Error:
      return "Error";
    case Value::Kind::Decimal:
      return "Decimal";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler that warns
  // about switches can point out a kind added later.
  return "?";
}

std::string StandardDescription(int32_t number) {
  switch (number) {
    case err::kInvalidCall:
      return "Invalid procedure call or argument";
    case err::kOverflow:
      return "Overflow";
    case err::kSubscript:
      return "Subscript out of range";
    case err::kTypeMismatch:
      return "Type mismatch";
    case err::kInternal:
      return "Internal error";
    case err::kObjectNotSet:
      return "Object variable or With block variable not set";
    case err::kCannotCreate:
      return "ActiveX component can't create object";
    case err::kNotSupported:
      return "Object doesn't support this property or method";
    default:
      return "Application-defined or object-defined error";
  }
}

void Raise(int32_t number, const std::string& source) {
  throw RuntimeError(number, StandardDescription(number), source);
}

}  // namespace vk
