#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace vk {

/// What the server and the PLC deliver and accept: empty, a number, or a
/// one-dimensional array of numbers indexed from 0. Strings, Booleans, bytes and
/// the other kinds exist so that the settings writer's type rules can be exercised.
///
/// Conversions follow the original host: rounding to even when a float becomes an
/// integer, overflow raises error 6, a non-number error 13; the highest index of a
/// non-array is error 13, an index outside an array error 9. Values are plain
/// copyable data; move them where a copy is not needed.
///
/// An array whose elements are all of one number kind (16-bit, 32-bit, single,
/// double) keeps them contiguously as that kind, the form backends fill from their
/// payloads and registers; any other array keeps general elements. The form is not
/// visible: kinds, conversions and equality are those of the elements either way.
class Value {
 public:
  enum class Kind : uint8_t {
    Empty,
    Int16,
    Int32,
    Single,
    Double,
    Array,
    String,
    Boolean,
    Byte,
    Date,
    Null,
    Currency,
    Object,
    Error,
    Decimal,
  };

  Value() = default;

  static Value Int16(int16_t v);
  static Value Int32(int32_t v);
  static Value Single(float v);
  static Value Double(double v);
  static Value String(std::string v);
  static Value Boolean(bool v);
  static Value Byte(uint8_t v);
  static Value Date(double days);
  /// A value of a kind that carries no payload here (Null, Currency, Object, ...).
  static Value OfKind(Kind kind);
  /// An array of numbers; raises error 13 if an element is not a number. Elements
  /// of one number kind are stored as that kind.
  static Value Array(std::vector<Value> elements);
  static Value Int16Array(std::initializer_list<int> elements);
  static Value Int32Array(std::initializer_list<int32_t> elements);
  static Value DoubleArray(std::initializer_list<double> elements);
  /// An array of `count` 16-bit zeros.
  static Value Int16Zeros(int count);
  /// Arrays of one number kind, filled straight from a backend's numbers (a JSON
  /// payload, a block of registers).
  static Value Int16Array(std::vector<int16_t> elements);
  static Value Int32Array(std::vector<int32_t> elements);
  static Value SingleArray(std::vector<float> elements);
  static Value DoubleArray(std::vector<double> elements);

  Kind kind() const { return kind_; }
  bool IsEmpty() const { return kind_ == Kind::Empty; }
  bool IsArray() const { return kind_ == Kind::Array; }
  /// Empty counts as a number (it converts to 0); Boolean and Date do too.
  bool IsNumeric() const;

  /// Numeric conversions; raise 13 for arrays and non-numbers, 6 on overflow.
  double ToDouble() const;
  int16_t ToInt16() const;
  int32_t ToInt32() const;

  /// The text form the original host gives ("True"/"False" for Booleans, the
  /// shortest decimal for numbers (at most 15 significant digits, 7 for a single),
  /// DateTimeText for dates, "" for empty); raises 13 for arrays.
  std::string ToText() const;

  /// Highest index (element count - 1) of an array; raises 13 for a non-array.
  int UBound() const;
  /// The number of elements of an array; 0 for a non-array.
  int Count() const;
  /// Element `index` as a double, without making a Value of it; raise 13 for a
  /// non-array, 9 for an index out of range.
  double NumberAt(int index) const;
  /// Element access (a copy of the element); raise 13 for a non-array, 9 for an
  /// index out of range.
  Value At(int index) const;
  /// Replaces one element, converted to the number kind of the element it replaces
  /// (a 16-bit array stays 16-bit); raise 13 for a non-array or a non-number, 9 out
  /// of range, 6 when the value does not fit (the element then keeps its value).
  void SetAt(int index, const Value& element);
  /// Copies elements 0 .. count-1 of `from` into this array as far as both arrays
  /// hold them as one and the same number kind, where SetAt of each element could not
  /// fail and would store it unchanged; returns how many it copied (0 for any other
  /// pair), so the caller copies the rest element by element.
  int CopyLeadingElements(const Value& from, int count);

  /// The elements of an array that keeps them as 16-bit numbers, in place (Count() of
  /// them); nullptr for any other value. For a backend that copies them out as they are.
  const int16_t* Int16Elements() const;

  /// Same kind and same contents.
  bool operator==(const Value& other) const;

  /// A short human-readable form for logs and traces: numbers, "{1, 2, 3}", "<empty>".
  std::string Describe() const;

 private:
  // Which of the payload's alternatives a value holds: every scalar kind keeps its
  // number as a double (exactly), a string its text, an array its elements.
  using Payload = std::variant<double, std::string, std::vector<int16_t>, std::vector<int32_t>,
                               std::vector<float>, std::vector<double>, std::vector<Value>>;

  /// The kind of element `index` (in range).
  Kind ElementKind(size_t index) const;
  /// The number of element `index` (in range).
  double ElementNumber(size_t index) const;
  /// Raises 13 for a non-array and 9 for an index outside it.
  size_t CheckedIndex(int index) const;
  double Number() const;

  Kind kind_ = Kind::Empty;
  Payload payload_;
};

const char* KindName(Value::Kind kind);

}  // namespace vk
