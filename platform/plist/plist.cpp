#include "platform/plist/plist.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

namespace plist {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of stored dates.
constexpr double kReferenceDateOffset = 978307200.0;

struct NodeDeleter {
  void operator()(plist_t p) const {
    if (p)
      plist_free(p);
  }
};
using Node = std::unique_ptr<void, NodeDeleter>;

plist_t toNode(const Value &v) {
  switch (v.type()) {
  case Type::Boolean:
    return plist_new_bool(*v.boolean() ? 1 : 0);
  case Type::Integer:
    // Stored as 64-bit two's complement; the encoders print negative values.
    return plist_new_uint(static_cast<uint64_t>(*v.integer()));
  case Type::Real:
    return plist_new_real(*v.real());
  case Type::String:
    return plist_new_string(v.string()->c_str());
  case Type::Data: {
    const Data &d = *v.data();
    return plist_new_data(reinterpret_cast<const char *>(d.data()), d.size());
  }
  case Type::Date: {
    double apple = v.date()->secondsSince1970 - kReferenceDateOffset;
    double whole = std::floor(apple);
    double usec = std::round((apple - whole) * 1e6);
    if (usec >= 1e6) {
      whole += 1;
      usec = 0;
    }
    // The encodings keep 32-bit seconds: dates outside 1933..2069 are clamped.
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    if (!(whole >= lo))
      whole = lo, usec = 0;
    if (whole > hi)
      whole = hi, usec = 0;
    return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(usec));
  }
  case Type::Array: {
    plist_t a = plist_new_array();
    for (const Value &item : *v.array())
      plist_array_append_item(a, toNode(item));
    return a;
  }
  case Type::Dictionary: {
    plist_t d = plist_new_dict();
    for (const auto &[key, item] : *v.dictionary())
      plist_dict_set_item(d, key.c_str(), toNode(item));
    return d;
  }
  }
  return plist_new_dict();
}

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
      n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 3, cp = c & 0x07;
    else
      return false;
    if (n >= s.size() - i)
      return false;
    for (size_t k = 1; k <= n; k++) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80)
        return false;
      cp = cp << 6 | (t & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Text the encoders keep whole: no NUL (libplist takes C strings) and
// well-formed UTF-8.
bool encodableText(std::string_view s) { return s.find('\0') == std::string_view::npos && validUTF8(s); }

bool encodable(const Value &v, int depth) {
  if (depth > kMaximumDepth)
    return false;
  if (const std::string *s = v.string())
    return encodableText(*s);
  if (const Array *a = v.array()) {
    for (const Value &item : *a)
      if (!encodable(item, depth + 1))
        return false;
  }
  if (const Dictionary *d = v.dictionary()) {
    for (const auto &[key, item] : *d)
      if (!encodableText(key) || !encodable(item, depth + 1))
        return false;
  }
  return true;
}

// The binary reader's key accessor asserts that a key holds no NUL (the
// process aborts), and its decoder drops UTF-16 units that do not pair:
// the strings of a binary list are checked here first, bounds-checked
// against the bytes.  Keys must be ASCII without NUL or UTF-16 without NUL;
// no string may hold a lone surrogate.  Structural faults are left to the
// reader, which refuses them.
bool binaryKeysReadable(std::string_view b, std::string &error) {
  const size_t n = b.size();
  if (n < 8 + 32)
    return true;
  auto be = [&](size_t at, size_t width, uint64_t &out) {
    if (width == 0 || width > 8 || at > n || width > n - at)
      return false;
    out = 0;
    for (size_t k = 0; k < width; k++)
      out = out << 8 | static_cast<unsigned char>(b[at + k]);
    return true;
  };
  const size_t trailer = n - 32;
  const size_t offsetSize = static_cast<unsigned char>(b[trailer + 6]);
  const size_t refSize = static_cast<unsigned char>(b[trailer + 7]);
  uint64_t objects = 0, table = 0;
  if (!be(trailer + 8, 8, objects) || !be(trailer + 24, 8, table) || offsetSize == 0 || offsetSize > 8 ||
      refSize == 0 || refSize > 8 || table > trailer || objects > (trailer - table) / offsetSize)
    return true;
  auto offsetOf = [&](uint64_t index, uint64_t &out) {
    return index < objects && be(static_cast<size_t>(table + index * offsetSize), offsetSize, out) && out < table;
  };
  // The count of the object at `at` (its marker's low nibble, or the
  // integer object after it) and where its contents start.
  auto countOf = [&](size_t at, uint64_t &count, size_t &contents) {
    const unsigned char marker = static_cast<unsigned char>(b[at]);
    count = marker & 0x0F;
    contents = at + 1;
    if (count != 0x0F)
      return true;
    if (contents >= table)
      return false;
    const unsigned char intMarker = static_cast<unsigned char>(b[contents]);
    if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3)
      return false;
    const size_t width = size_t(1) << (intMarker & 0x0F);
    if (!be(contents + 1, width, count))
      return false;
    contents += 1 + width;
    return true;
  };
  // A string object that holds a NUL (keys only) or a UTF-16 unit that
  // does not pair (any string: the reader would drop it).
  auto textFault = [&](uint64_t at, bool key) {
    uint64_t length = 0;
    size_t text = 0;
    if (!countOf(static_cast<size_t>(at), length, text))
      return false;
    const unsigned char kind = static_cast<unsigned char>(b[at]) & 0xF0;
    if (kind == 0x50 && key) {
      if (length > table - text)
        return false;
      for (uint64_t c = 0; c < length; c++) {
        const unsigned char ch = static_cast<unsigned char>(b[text + c]);
        if (ch == 0 || ch >= 0x80)
          return true;
      }
    } else if (kind == 0x60) {
      if (length > (table - text) / 2)
        return false;
      for (uint64_t c = 0; c < length; c++) {
        uint64_t unit = 0, next = 0;
        be(text + 2 * c, 2, unit);
        if (unit == 0 && key)
          return true;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return true;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (c + 1 >= length || !be(text + 2 * (c + 1), 2, next) || next < 0xDC00 || next > 0xDFFF)
            return true;
          c++;
        }
      }
    }
    return false;
  };
  for (uint64_t i = 0; i < objects; i++) {
    uint64_t at = 0, count = 0;
    size_t contents = 0;
    if (!offsetOf(i, at))
      continue;
    const unsigned char kind = static_cast<unsigned char>(b[at]) & 0xF0;
    if (kind == 0x60 && textFault(at, false)) {
      error = "property list string holds UTF-16 that is not well-formed";
      return false;
    }
    if (kind != 0xD0 || !countOf(static_cast<size_t>(at), count, contents) || count > (table - contents) / refSize)
      continue;
    for (uint64_t k = 0; k < count; k++) {
      uint64_t ref = 0, keyAt = 0;
      if (be(contents + k * refSize, refSize, ref) && offsetOf(ref, keyAt) && textFault(keyAt, true)) {
        error = "property list dictionary key holds a NUL or bytes that are not UTF-8";
        return false;
      }
    }
  }
  return true;
}

bool fromNode(plist_t node, int depth, Value &out, std::string &error) {
  if (depth > kMaximumDepth) {
    error = "property list nested too deeply";
    return false;
  }
  switch (plist_get_node_type(node)) {
  case PLIST_BOOLEAN: {
    uint8_t b = 0;
    plist_get_bool_val(node, &b);
    out = Value(b != 0);
    return true;
  }
  case PLIST_UINT: {
    uint64_t u = 0;
    plist_get_uint_val(node, &u);
    out = Value(static_cast<int64_t>(u));
    return true;
  }
  case PLIST_REAL: {
    double d = 0;
    plist_get_real_val(node, &d);
    out = Value(d);
    return true;
  }
  case PLIST_STRING: {
    uint64_t len = 0;
    const char *s = plist_get_string_ptr(node, &len);
    out = Value(std::string(s ? s : "", s ? len : 0));
    return true;
  }
  case PLIST_DATA: {
    char *bytes = nullptr;
    uint64_t len = 0;
    plist_get_data_val(node, &bytes, &len);
    Data d(bytes, bytes + (bytes ? len : 0));
    free(bytes);
    out = Value(std::move(d));
    return true;
  }
  case PLIST_DATE: {
    int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    out = Value(Date{sec + kReferenceDateOffset + usec / 1e6});
    return true;
  }
  case PLIST_ARRAY: {
    Array a;
    uint32_t n = plist_array_get_size(node);
    a.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
      plist_t item = plist_array_get_item(node, i);
      if (!item) {
        error = "property list array is malformed";
        return false;
      }
      Value v;
      if (!fromNode(item, depth + 1, v, error))
        return false;
      a.push_back(std::move(v));
    }
    out = Value(std::move(a));
    return true;
  }
  case PLIST_DICT: {
    Dictionary d;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    if (!it) {
      out = Value(std::move(d));
      return true;
    }
    bool ok = true;
    for (;;) {
      char *key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, it, &key, &item);
      if (!item) {
        free(key);
        break;
      }
      Value v;
      if (!key) {
        error = "property list dictionary key is malformed";
        ok = false;
      } else if (!validUTF8(key)) {
        error = "property list dictionary key holds a NUL or bytes that are not UTF-8";
        ok = false;
      } else if (fromNode(item, depth + 1, v, error)) {
        d[key] = std::move(v);
      } else {
        ok = false;
      }
      free(key);
      if (!ok)
        break;
    }
    free(it);
    if (!ok)
      return false;
    out = Value(std::move(d));
    return true;
  }
  case PLIST_KEY:
  case PLIST_UID:
  case PLIST_NONE:
  default:
    error = "property list holds a value of an unsupported type";
    return false;
  }
}

void setError(std::string *out, std::string message) {
  if (out)
    *out = std::move(message);
}

} // namespace

Value::Value() : type_(Type::Dictionary), dict_(std::make_unique<Dictionary>()) {}
Value::Value(bool b) : type_(Type::Boolean) { scalar_.b = b; }
Value::Value(int64_t i, IntegerTag) : type_(Type::Integer) { scalar_.i = i; }
Value::Value(double d) : type_(Type::Real) { scalar_.d = d; }
Value::Value(std::string s) : type_(Type::String), string_(std::move(s)) {}
Value::Value(Data d) : type_(Type::Data), data_(std::move(d)) {}
Value::Value(Date d) : type_(Type::Date), date_(d) {}
Value::Value(Array a) : type_(Type::Array), array_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Dictionary d) : type_(Type::Dictionary), dict_(std::make_unique<Dictionary>(std::move(d))) {}

Value::Value(const Value &other) : type_(other.type_) { copyFrom(other); }
Value::Value(Value &&other) noexcept : type_(other.type_) { moveFrom(std::move(other)); }
Value::~Value() = default;

Value &Value::operator=(const Value &other) {
  if (this != &other) {
    Value copy(other); // deep copy first: `other` may live inside *this
    destroy();
    type_ = copy.type_;
    moveFrom(std::move(copy));
  }
  return *this;
}

Value &Value::operator=(Value &&other) noexcept {
  if (this != &other) {
    Value taken(std::move(other)); // `other` may live inside *this
    destroy();
    type_ = taken.type_;
    moveFrom(std::move(taken));
  }
  return *this;
}

void Value::destroy() {
  string_.clear();
  data_.clear();
  array_.reset();
  dict_.reset();
}

void Value::copyFrom(const Value &other) {
  scalar_ = other.scalar_;
  date_ = other.date_;
  string_ = other.string_;
  data_ = other.data_;
  array_ = other.array_ ? std::make_unique<Array>(*other.array_) : nullptr;
  dict_ = other.dict_ ? std::make_unique<Dictionary>(*other.dict_) : nullptr;
}

void Value::moveFrom(Value &&other) noexcept {
  scalar_ = other.scalar_;
  date_ = other.date_;
  string_ = std::move(other.string_);
  data_ = std::move(other.data_);
  array_ = std::move(other.array_);
  dict_ = std::move(other.dict_);
  // Leave the source a valid empty dictionary.
  other.type_ = Type::Dictionary;
  other.dict_ = nullptr;
  try {
    other.dict_ = std::make_unique<Dictionary>();
  } catch (...) {
    other.type_ = Type::Boolean;
    other.scalar_.b = false;
  }
}

const Value *Value::find(const std::string &key) const {
  if (!isDictionary())
    return nullptr;
  auto it = dict_->find(key);
  return it == dict_->end() ? nullptr : &it->second;
}

bool Value::operator==(const Value &o) const {
  if (type_ != o.type_)
    return false;
  switch (type_) {
  case Type::Boolean:
    return scalar_.b == o.scalar_.b;
  case Type::Integer:
    return scalar_.i == o.scalar_.i;
  case Type::Real:
    return scalar_.d == o.scalar_.d;
  case Type::String:
    return string_ == o.string_;
  case Type::Data:
    return data_ == o.data_;
  case Type::Date:
    return date_ == o.date_;
  case Type::Array:
    return *array_ == *o.array_;
  case Type::Dictionary:
    return *dict_ == *o.dict_;
  }
  return false;
}

bool Value::isEncodable() const { return encodable(*this, 0); }

std::string Value::toXML() const {
  if (!isEncodable())
    return std::string();
  Node node(toNode(*this));
  char *xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node.get(), &xml, &len);
  std::string out(xml ? xml : "", xml ? len : 0);
  if (xml)
    plist_to_xml_free(xml);
  return out;
}

std::string Value::toBinary() const {
  if (!isEncodable())
    return std::string();
  Node node(toNode(*this));
  char *bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(node.get(), &bin, &len);
  std::string out(bin ? bin : "", bin ? len : 0);
  if (bin)
    plist_to_bin_free(bin);
  return out;
}

std::optional<Value> Value::parse(std::string_view bytes, std::string *error, Format *format) {
  if (bytes.empty()) {
    setError(error, "property list is empty");
    return std::nullopt;
  }
  if (bytes.size() > std::numeric_limits<uint32_t>::max() || bytes.size() > kMaximumFileSize) {
    setError(error, "property list is too large");
    return std::nullopt;
  }
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  plist_t raw = nullptr;
  Format found;
  if (plist_is_binary(bytes.data(), len)) {
    found = Format::Binary;
    std::string why;
    if (!binaryKeysReadable(bytes, why)) {
      setError(error, why);
      return std::nullopt;
    }
    plist_from_bin(bytes.data(), len, &raw);
  } else {
    found = Format::XML;
    // The XML reader wants no NUL inside the text.
    if (bytes.find('\0') != std::string_view::npos) {
      setError(error, "property list text holds a NUL byte");
      return std::nullopt;
    }
    plist_from_xml(bytes.data(), len, &raw);
  }
  Node node(raw);
  if (!node) {
    setError(error, found == Format::Binary ? "binary property list is malformed"
                                            : "XML property list is malformed");
    return std::nullopt;
  }
  Value v;
  std::string why;
  if (!fromNode(node.get(), 0, v, why)) {
    setError(error, why);
    return std::nullopt;
  }
  if (format)
    *format = found;
  return v;
}

std::optional<Value> Value::readFile(const std::string &path, std::string *error, Format *format) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setError(error, path + ": " + strerror(errno));
    return std::nullopt;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    setError(error, path + ": " + strerror(e));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    setError(error, path + ": not a regular file");
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaximumFileSize) {
    ::close(fd);
    setError(error, path + ": property list is too large");
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      setError(error, path + ": " + strerror(e));
      return std::nullopt;
    }
    if (n == 0)
      break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaximumFileSize) {
      ::close(fd);
      setError(error, path + ": property list is too large");
      return std::nullopt;
    }
  }
  ::close(fd);
  std::string why;
  auto v = parse(bytes, &why, format);
  if (!v)
    setError(error, path + ": " + why);
  return v;
}

bool Value::writeFile(const std::string &path, Format format, std::string *error, unsigned mode) const {
  if (!isEncodable()) {
    setError(error, path + ": property list holds a string with a NUL or bytes that are not UTF-8");
    return false;
  }
  const std::string bytes = serialize(format);
  std::string tmpl = path + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    setError(error, path + ": " + strerror(errno));
    return false;
  }
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    setError(error, path + ": " + strerror(e));
    return false;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(errno);
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0)
    return fail(errno);
  if (fsync(fd) != 0)
    return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    setError(error, path + ": " + strerror(e));
    return false;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    setError(error, path + ": " + strerror(e));
    return false;
  }
  return true;
}

} // namespace plist
