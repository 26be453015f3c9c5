// Property lists: a value type (dictionary, array, string, data, date,
// integer, real, boolean) and its XML and binary encodings.
//
// Values have plain value semantics: copies are deep, `==` compares
// contents.  Reading never trusts its input: malformed or over-deep
// documents are refused with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace plist {

enum class Type { Boolean, Integer, Real, String, Data, Date, Array, Dictionary };
enum class Format { XML, Binary };

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<uint8_t>;

// A point in time, in seconds since 1970-01-01 00:00:00 UTC.  Property lists
// store dates with a resolution of one microsecond.
struct Date {
  double secondsSince1970 = 0;
  bool operator==(const Date &) const = default;
};

// Nesting deeper than this is refused when reading (the encodings themselves
// allow any depth; nothing of ours nests more than a few levels).
inline constexpr int kMaximumDepth = 256;
// Files larger than this are refused when reading.
inline constexpr size_t kMaximumFileSize = 64u << 20;

class Value {
public:
  // An empty dictionary.
  Value();
  Value(bool b);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : Value(static_cast<int64_t>(i), IntegerTag{}) {}
  Value(double d);
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char *s) : Value(std::string(s ? s : "")) {}
  Value(Data d);
  Value(Date d);
  Value(Array a);
  Value(Dictionary d);

  Value(const Value &other);
  Value(Value &&other) noexcept;
  Value &operator=(const Value &other);
  Value &operator=(Value &&other) noexcept;
  ~Value();

  Type type() const { return type_; }
  bool isBoolean() const { return type_ == Type::Boolean; }
  bool isInteger() const { return type_ == Type::Integer; }
  bool isReal() const { return type_ == Type::Real; }
  bool isString() const { return type_ == Type::String; }
  bool isData() const { return type_ == Type::Data; }
  bool isDate() const { return type_ == Type::Date; }
  bool isArray() const { return type_ == Type::Array; }
  bool isDictionary() const { return type_ == Type::Dictionary; }

  // Typed views: null when the value has another type.
  const bool *boolean() const { return isBoolean() ? &scalar_.b : nullptr; }
  const int64_t *integer() const { return isInteger() ? &scalar_.i : nullptr; }
  const double *real() const { return isReal() ? &scalar_.d : nullptr; }
  const Date *date() const { return isDate() ? &date_ : nullptr; }
  const std::string *string() const { return isString() ? &string_ : nullptr; }
  const Data *data() const { return isData() ? &data_ : nullptr; }
  const Array *array() const { return isArray() ? array_.get() : nullptr; }
  Array *array() { return isArray() ? array_.get() : nullptr; }
  const Dictionary *dictionary() const { return isDictionary() ? dict_.get() : nullptr; }
  Dictionary *dictionary() { return isDictionary() ? dict_.get() : nullptr; }

  // Dictionary look-up: the value under `key`, or null (also when this is
  // not a dictionary).
  const Value *find(const std::string &key) const;

  bool operator==(const Value &other) const;
  bool operator!=(const Value &other) const { return !(*this == other); }

  // Whether every string and key can be encoded whole: no NUL and
  // well-formed UTF-8.
  bool isEncodable() const;
  // Encodings (a scalar may be the root); empty for a value that is not
  // encodable, never a shortened one.
  std::string toXML() const;
  std::string toBinary() const;
  std::string serialize(Format format) const { return format == Format::XML ? toXML() : toBinary(); }

  // Decodes an XML or binary property list (the format is detected and
  // stored through `format` when given).  On failure answers nothing and
  // stores a message through `error`.
  static std::optional<Value> parse(std::string_view bytes, std::string *error = nullptr,
                                    Format *format = nullptr);

  // Files.  A value that is not encodable is refused.  Writing goes to a temporary file in the same folder that is
  // renamed over the target once complete, so readers see the old or the
  // new contents, never a part.  `mode` is the new file's permission bits.
  static std::optional<Value> readFile(const std::string &path, std::string *error = nullptr,
                                       Format *format = nullptr);
  bool writeFile(const std::string &path, Format format, std::string *error = nullptr,
                 unsigned mode = 0644) const;

private:
  struct IntegerTag {};
  Value(int64_t i, IntegerTag);
  void destroy();
  void copyFrom(const Value &other);
  void moveFrom(Value &&other) noexcept;

  Type type_;
  union Scalar {
    bool b;
    int64_t i;
    double d;
  } scalar_{};
  Date date_;
  std::string string_;
  Data data_;
  std::unique_ptr<Array> array_;
  std::unique_ptr<Dictionary> dict_;
};

} // namespace plist
