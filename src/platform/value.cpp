#include "platform/value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/clock.h"
#include "platform/runtime_error.h"

namespace vk {

namespace {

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
  if (end != t.c_str() + t.size()) return false;
  // A number too large for a double is the host's overflow, not a non-number;
  // one too small reads as the nearest value strtod gives (0 or a denormal).
  if (errno == ERANGE && std::fabs(v) == HUGE_VAL) Raise(err::kOverflow);
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

double RoundToEven(double v) {
  // nearbyint follows the current rounding mode, which is to-nearest-even by default.
  return std::nearbyint(v);
}

// `digits`: the significant digits the host shows, 15 for a double, 7 for a single.
std::string NumberText(double v, int digits = 15) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    std::string s = buf;
    return s == "-0" ? "0" : s;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

}  // namespace

Value Value::Int16(int16_t v) {
  Value r;
  r.kind_ = Kind::Int16;
  r.number_ = v;
  return r;
}
Value Value::Int32(int32_t v) {
  Value r;
  r.kind_ = Kind::Int32;
  r.number_ = v;
  return r;
}
Value Value::Single(float v) {
  Value r;
  r.kind_ = Kind::Single;
  r.number_ = v;
  return r;
}
Value Value::Double(double v) {
  Value r;
  r.kind_ = Kind::Double;
  r.number_ = v;
  return r;
}
Value Value::String(std::string v) {
  Value r;
  r.kind_ = Kind::String;
  r.text_ = std::move(v);
  return r;
}
Value Value::Boolean(bool v) {
  Value r;
  r.kind_ = Kind::Boolean;
  r.number_ = v ? -1 : 0;
  return r;
}
Value Value::Byte(uint8_t v) {
  Value r;
  r.kind_ = Kind::Byte;
  r.number_ = v;
  return r;
}
Value Value::Date(double days) {
  Value r;
  r.kind_ = Kind::Date;
  r.number_ = days;
  return r;
}
Value Value::OfKind(Kind kind) {
  Value r;
  r.kind_ = kind;
  return r;
}

Value Value::Array(std::vector<Value> elements) {
  for (const Value& e : elements) {
    if (!IsNumberKind(e.kind_)) Raise(err::kTypeMismatch);
  }
  Value r;
  r.kind_ = Kind::Array;
  r.elements_ = std::move(elements);
  return r;
}

Value Value::Int16Array(std::initializer_list<int> elements) {
  std::vector<Value> v;
  v.reserve(elements.size());
  for (int e : elements) v.push_back(Int16(static_cast<int16_t>(e)));
  return Array(std::move(v));
}

Value Value::Int32Array(std::initializer_list<int32_t> elements) {
  std::vector<Value> v;
  v.reserve(elements.size());
  for (int32_t e : elements) v.push_back(Int32(e));
  return Array(std::move(v));
}

Value Value::DoubleArray(std::initializer_list<double> elements) {
  std::vector<Value> v;
  v.reserve(elements.size());
  for (double e : elements) v.push_back(Double(e));
  return Array(std::move(v));
}

Value Value::Int16Zeros(int count) {
  return Array(std::vector<Value>(static_cast<size_t>(count < 0 ? 0 : count), Int16(0)));
}

bool Value::IsNumeric() const {
  return IsNumberKind(kind_) || kind_ == Kind::Empty || kind_ == Kind::Boolean ||
         kind_ == Kind::Date;
}

double Value::ToDouble() const {
  if (IsNumeric()) return number_;
  if (kind_ == Kind::String) {
    double v = 0;
    if (ParseNumber(text_, v)) return v;
  }
  Raise(err::kTypeMismatch);
}

int16_t Value::ToInt16() const {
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
      return text_;
    case Kind::Boolean:
      return number_ != 0 ? "True" : "False";
    case Kind::Array:
    case Kind::Null:
    case Kind::Object:
    case Kind::Error:
      Raise(err::kTypeMismatch);
    case Kind::Single:
      // A single's stored double would show digits the single never had.
      return NumberText(number_, 7);
    case Kind::Date:
      return DateTimeText(number_);
    default:
      return NumberText(number_);
  }
}

namespace {

template <typename T, typename Make>
Value ArrayOf(std::vector<T> elements, Make make) {
  std::vector<Value> v;
  v.reserve(elements.size());
  for (T e : elements) v.push_back(make(e));
  return Value::Array(std::move(v));
}

}  // namespace

Value Value::Int16Array(std::vector<int16_t> elements) {
  return ArrayOf(std::move(elements), &Value::Int16);
}
Value Value::Int32Array(std::vector<int32_t> elements) {
  return ArrayOf(std::move(elements), &Value::Int32);
}
Value Value::SingleArray(std::vector<float> elements) {
  return ArrayOf(std::move(elements), &Value::Single);
}
Value Value::DoubleArray(std::vector<double> elements) {
  return ArrayOf(std::move(elements), &Value::Double);
}

int Value::Count() const { return kind_ == Kind::Array ? static_cast<int>(elements_.size()) : 0; }

double Value::NumberAt(int index) const { return At(index).ToDouble(); }

int Value::UBound() const {
  if (kind_ != Kind::Array) Raise(err::kTypeMismatch);
  return static_cast<int>(elements_.size()) - 1;
}

const Value& Value::At(int index) const {
  if (kind_ != Kind::Array) Raise(err::kTypeMismatch);
  if (index < 0 || index >= static_cast<int>(elements_.size())) Raise(err::kSubscript);
  return elements_[static_cast<size_t>(index)];
}

void Value::SetAt(int index, const Value& element) {
  if (kind_ != Kind::Array) Raise(err::kTypeMismatch);
  if (index < 0 || index >= static_cast<int>(elements_.size())) Raise(err::kSubscript);
  if (!IsNumberKind(element.kind_)) Raise(err::kTypeMismatch);
  Value& slot = elements_[static_cast<size_t>(index)];
  // An element keeps its array's number kind, as in a typed array: a 16-bit PLC
  // buffer stays 16-bit, and a value that does not fit is an overflow.
  switch (slot.kind_) {
    case Kind::Int16:
      slot = Int16(element.ToInt16());
      break;
    case Kind::Int32:
      slot = Int32(element.ToInt32());
      break;
    case Kind::Byte: {
      double v = RoundToEven(element.ToDouble());
      if (!(v >= 0 && v <= 255)) Raise(err::kOverflow);
      slot = Byte(static_cast<uint8_t>(v));
      break;
    }
    case Kind::Single: {
      double v = element.ToDouble();
      if (std::fabs(v) > std::numeric_limits<float>::max()) Raise(err::kOverflow);
      slot = Single(static_cast<float>(v));
      break;
    }
    default:
      slot = Double(element.ToDouble());
      break;
  }
}

bool Value::operator==(const Value& other) const {
  return kind_ == other.kind_ && number_ == other.number_ && text_ == other.text_ &&
         elements_ == other.elements_;
}

std::string Value::Describe() const {
  switch (kind_) {
    case Kind::Empty:
      return "<empty>";
    case Kind::String:
      return "\"" + text_ + "\"";
    case Kind::Boolean:
      return number_ != 0 ? "True" : "False";
    case Kind::Array: {
      std::string s = "{";
      for (size_t i = 0; i < elements_.size(); ++i) {
        if (i) s += ", ";
        s += NumberText(elements_[i].number_, elements_[i].kind_ == Kind::Single ? 7 : 15);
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
      return NumberText(number_, kind_ == Kind::Single ? 7 : 15);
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
