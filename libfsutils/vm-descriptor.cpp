#include "libfsutils/vm-descriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

// Failure numbers of the parser (written as "vm_parse_descriptor failed (N)").
namespace {
enum : unsigned {
  kFailKeySyntax = 600,        // something other than blanks or "=" after a key
  kFailEscape = 621,           // "|" not followed by two hexadecimal digits
  kFailOpenQuote = 629,        // quoted value without its closing quote
  kFailAfterValue = 639,       // something other than blanks after a value
  kFailEncodingText = 656,     // the encoding name is not ASCII
  kFailEncodingUnknown = 662,  // an encoding name nobody knows
  kFailValueDecode = 669,      // a value that does not decode in the encoding
  kFailExtentDecode = 714,     // an extent file name that does not decode
  kFailExtentFields = 774,     // sector count or type word missing
  kFailExtentType = 785,       // unknown type word
  kFailExtentName = 788,       // file name missing or malformed
  kFailExtentOffset = 796,     // FLAT without its offset
  kFailExtentTrailer = 816,    // anything else after the extent
};

const char *const kAccessNames[] = {"NOACCESS", "RW", "RDONLY"};
const char *const kTypeNames[] = {"FLAT", "SPARSE", "ZERO", "VMFS", "VMFSSPARSE", "VMFSRDM", "VMFSRAW"};
constexpr size_t kMaxTypeWord = 63;
constexpr size_t kMaxFileName = 1023;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool equal_nocase(const char *a, size_t alen, const char *b, size_t blen) {
  if (alen != blen)
    return false;
  for (size_t i = 0; i < alen; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

bool equal_nocase(std::string_view a, const char *b) {
  return equal_nocase(a.data(), a.size(), b, std::strlen(b));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Replaces "|XX" escapes by their bytes; false for a malformed escape.
bool unescape(std::string_view in, std::string &out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '|') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size())
      return false;
    int hi = hex_value(in[i + 1]);
    int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0)
      return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void escape_into(std::string_view bytes, std::string &out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '|' || c == '"' || c == 0x7F || (c < 0x20 && c != '\t') || c >= 0x80) {
      out.push_back('|');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// ---- encodings (ICU converter names; "" while unknown)

bool is_utf8_name(const std::string &name) {
  return name == "UTF-8";
}

bool valid_utf8(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, s.data(), static_cast<int32_t>(s.size()), &err);
  return err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(err);
}

// The canonical name of an encoding, or "" when ICU has no converter.
std::string canonical_encoding(const std::string &name) {
  if (name.empty())
    return {};
  UErrorCode err = U_ZERO_ERROR;
  UConverter *conv = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err) || conv == nullptr)
    return {};
  std::string canonical = ucnv_getName(conv, &err);
  ucnv_close(conv);
  if (U_FAILURE(err))
    return {};
  return canonical;
}

// Decodes bytes in `encoding` to UTF-8; false when they do not decode.
bool decode(const std::string &encoding, std::string_view bytes, std::string &out) {
  if (is_utf8_name(encoding)) {
    if (bytes.size() > INT32_MAX || !valid_utf8(bytes))
      return false;
    out.assign(bytes);
    return true;
  }
  UErrorCode err = U_ZERO_ERROR;
  UConverter *conv = ucnv_open(encoding.c_str(), &err);
  if (U_FAILURE(err))
    return false;
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  std::vector<UChar> units(bytes.size() * 2 + 2);
  int32_t n = ucnv_toUChars(conv, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &err);
  ucnv_close(conv);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING)
    return false;
  err = U_ZERO_ERROR;
  std::vector<char> utf8(static_cast<size_t>(n) * 3 + 1);
  int32_t m = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &m, units.data(), n, &err);
  if (U_FAILURE(err))
    return false;
  out.assign(utf8.data(), static_cast<size_t>(m));
  return true;
}

// Encodes UTF-8 in `encoding`; characters the encoding lacks become its
// substitution character.
std::string encode(const std::string &encoding, std::string_view utf8) {
  if (encoding.empty() || is_utf8_name(encoding))
    return std::string(utf8);
  UErrorCode err = U_ZERO_ERROR;
  std::vector<UChar> units(utf8.size() + 1);
  int32_t n = 0;
  u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &n, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err))
    return std::string(utf8);
  UConverter *conv = ucnv_open(encoding.c_str(), &err);
  if (U_FAILURE(err))
    return std::string(utf8);
  std::vector<char> out(static_cast<size_t>(n) * 4 + 4);
  int32_t m = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()), units.data(), n, &err);
  ucnv_close(conv);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING)
    return std::string(utf8);
  return std::string(out.data(), static_cast<size_t>(m));
}

// ---- runtime classes

struct vm_string {
  rt_object_header header;
  std::string *text;
};

void string_finalize(void *object) {
  delete static_cast<vm_string *>(object)->text;
}

void extent_finalize(void *object) {
  vmdk_extent_t *e = static_cast<vmdk_extent_t *>(object);
  std::free(e->partition_uuid);
  std::free(e->file_name);
}

void props_finalize(void *object);

rt_class string_class = {.class_name = "vm_string", .finalize = string_finalize};
rt_class extent_class = {.class_name = "vmdk_extent_t", .finalize = extent_finalize};
rt_class props_class = {.class_name = "vm_props_t", .finalize = props_finalize};
rt_type_id string_type, extent_type, props_type;

void register_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    string_type = rt_register_class(&string_class);
    extent_type = rt_register_class(&extent_class);
    props_type = rt_register_class(&props_class);
  });
}

char *dup_or_null(const char *s) {
  if (s == nullptr)
    return nullptr;
  char *copy = strdup(s);
  if (copy == nullptr)
    throw std::bad_alloc();
  return copy;
}

} // namespace

// ---- the descriptor's own layout

struct vm_entry {
  vm_entry *prev = nullptr;
  vm_entry *next = nullptr;
  uint32_t line_start = 0;
  uint32_t line_length = 0;   // newline included
  int32_t key_start = -1;     // relative to line_start; -1 for an extent line
  uint32_t key_length = 0;
  uint32_t value_start = 0;   // relative to line_start
  bool modified = false;
  bool quoted = false;
  const void *value = nullptr;   // retained
};

struct vm_props_body {
  std::string text;
  std::string encoding;   // "" while unknown
  bool modified = false;
  bool needs_write = false;
  vm_entry *first = nullptr;
  vm_entry *last = nullptr;
  std::vector<vm_entry *> extent_entries;
  vm_extent_array extents{0, nullptr};
};

struct vm_props_t {
  rt_object_header header;
  vm_props_body *body;
};

namespace {

void props_finalize(void *object) {
  vm_props_t *p = static_cast<vm_props_t *>(object);
  if (p->body == nullptr)
    return;
  for (vm_entry *e = p->body->first; e;) {
    vm_entry *next = e->next;
    vm_release(e->value);
    delete e;
    e = next;
  }
  delete p->body;
  p->body = nullptr;
}

vm_props_t *new_props() {
  register_classes();
  vm_props_t *p = static_cast<vm_props_t *>(rt_create_instance(props_type, sizeof(vm_props_t) - sizeof(rt_object_header)));
  if (p == nullptr)
    throw std::bad_alloc();
  p->body = new vm_props_body;
  return p;
}

void append_entry(vm_props_body *b, vm_entry *e) {
  e->prev = b->last;
  e->next = nullptr;
  if (b->last)
    b->last->next = e;
  else
    b->first = e;
  b->last = e;
  if (e->key_start < 0) {
    b->extent_entries.push_back(e);
    b->extents.count = static_cast<uint32_t>(b->extent_entries.size());
    b->extents.entries = b->extent_entries.data();
  }
}

void warn_missing_encoding(vm_props_body *b) {
  if (b->encoding.empty()) {
    b->encoding = "UTF-8";
    log_debug_printf("warning: missing encoding, defaulting to UTF-8\n");
  }
}

struct parse_failure {
  unsigned code;
};

// Parses a decimal number at s[i...]; false when there is none or it overflows.
bool scan_decimal(std::string_view s, size_t &i, uint64_t &value) {
  size_t start = i;
  value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (value > (UINT64_MAX - digit) / 10)
      return false;
    value = value * 10 + digit;
    i++;
  }
  return i > start;
}

void skip_blanks(std::string_view s, size_t &i) {
  while (i < s.size() && is_blank(s[i]))
    i++;
}

struct raw_extent {
  uint32_t access;
  uint64_t sector_count;
  uint32_t type;
  uint64_t offset;
  bool has_name;
  std::string name;   // raw bytes, escapes decoded
  bool has_uuid;
  std::string uuid;
};

// `line` is the line without its newline; `i` is just past the access word.
raw_extent parse_extent_line(std::string_view line, size_t i, uint32_t access) {
  raw_extent x{};
  x.access = access;
  skip_blanks(line, i);
  if (!scan_decimal(line, i, x.sector_count))
    throw parse_failure{kFailExtentFields};
  size_t before = i;
  skip_blanks(line, i);
  if (i == before)
    throw parse_failure{kFailExtentFields};
  size_t type_start = i;
  while (i < line.size() && !is_blank(line[i]))
    i++;
  std::string_view type_word = line.substr(type_start, i - type_start);
  if (type_word.empty())
    throw parse_failure{kFailExtentFields};
  bool known = false;
  if (type_word.size() <= kMaxTypeWord) {
    for (uint32_t t = 0; t < std::size(kTypeNames); t++)
      if (equal_nocase(type_word, kTypeNames[t])) {
        x.type = t;
        known = true;
      }
  }
  if (!known)
    throw parse_failure{kFailExtentType};
  size_t after_type = i;
  skip_blanks(line, i);
  if (i < line.size() && line[i] == '"' && i > after_type) {
    size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos || close - (i + 1) > kMaxFileName)
      throw parse_failure{kFailExtentName};
    if (!unescape(line.substr(i + 1, close - (i + 1)), x.name))
      throw parse_failure{kFailEscape};
    x.has_name = true;
    i = close + 1;
  } else {
    i = after_type;
  }
  if (!x.has_name && x.type != VMDK_EXTENT_ZERO)
    throw parse_failure{kFailExtentName};
  if (x.type == VMDK_EXTENT_FLAT) {
    size_t b = i;
    skip_blanks(line, i);
    if (i == b || !scan_decimal(line, i, x.offset))
      throw parse_failure{kFailExtentOffset};
  }
  size_t b = i;
  skip_blanks(line, i);
  if (i < line.size()) {
    static const char kWord[] = "partitionUUID";
    size_t wl = sizeof kWord - 1;
    if (i == b || line.size() - i <= wl || !equal_nocase(line.substr(i, wl), kWord))
      throw parse_failure{kFailExtentTrailer};
    i += wl;
    size_t w = i;
    skip_blanks(line, i);
    if (i == w || i >= line.size())
      throw parse_failure{kFailExtentTrailer};
    std::string_view uuid = line.substr(i);
    while (!uuid.empty() && is_blank(uuid.back()))
      uuid.remove_suffix(1);
    x.uuid.assign(uuid);
    x.has_uuid = true;
  }
  return x;
}

vm_props_t *parse(const char *bytes, size_t length, bool extents) {
  vm_props_t *props = new_props();
  vm_props_body *b = props->body;
  b->text.assign(bytes, length);
  std::vector<raw_extent> raws;   // extent names are decoded at the end
  bool seen_key_line = false;
  uint64_t next_start = 0;
  try {
    const std::string &text = b->text;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t line_length = nl == std::string::npos ? text.size() - pos : nl - pos + 1;
      std::string_view line(text.data() + pos, nl == std::string::npos ? line_length : line_length - 1);
      size_t line_start = pos;
      pos += line_length;
      if (!line.empty() && line[0] == '#')
        continue;
      size_t i = 0;
      skip_blanks(line, i);
      if (i == line.size())
        continue;
      size_t key_start = i;
      while (i < line.size() && !is_blank(line[i]) && line[i] != '=')
        i++;
      std::string_view key = line.substr(key_start, i - key_start);

      uint32_t access = UINT32_MAX;
      if (extents)
        for (uint32_t a = 0; a < std::size(kAccessNames); a++)
          if (equal_nocase(key, kAccessNames[a]))
            access = a;
      auto *e = new vm_entry;
      e->line_start = static_cast<uint32_t>(line_start);
      e->line_length = static_cast<uint32_t>(line_length);
      if (access != UINT32_MAX) {
        raw_extent x;
        try {
          x = parse_extent_line(line, i, access);
        } catch (...) {
          delete e;
          throw;
        }
        if (x.sector_count > UINT64_MAX - next_start) {
          delete e;
          throw parse_failure{kFailExtentFields};
        }
        x.offset = x.type == VMDK_EXTENT_FLAT ? x.offset : 0;
        vmdk_extent_t *ext = vmdk_extent_create(x.access, next_start, x.sector_count, x.type, x.offset,
                                                x.has_uuid ? x.uuid.c_str() : nullptr, nullptr);
        next_start += x.sector_count;
        e->value = ext;
        e->key_start = -1;
        e->key_length = 0;
        e->value_start = 0;
        append_entry(b, e);
        raws.push_back(std::move(x));
        continue;
      }

      e->key_start = static_cast<int32_t>(key_start);
      e->key_length = static_cast<uint32_t>(key.size());
      append_entry(b, e);   // owned by the descriptor from here on
      skip_blanks(line, i);
      if (i >= line.size() || line[i] != '=')
        throw parse_failure{kFailKeySyntax};
      i++;
      skip_blanks(line, i);
      e->value_start = static_cast<uint32_t>(i);
      std::string_view raw_value;
      if (i < line.size() && line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) {
          std::string scratch;
          if (!unescape(line.substr(i + 1), scratch))
            throw parse_failure{kFailEscape};
          throw parse_failure{kFailOpenQuote};
        }
        raw_value = line.substr(i + 1, close - (i + 1));
        e->quoted = true;
        i = close + 1;
      } else {
        size_t v = i;
        while (i < line.size() && !is_blank(line[i]))
          i++;
        raw_value = line.substr(v, i - v);
      }
      std::string value_bytes;
      if (!unescape(raw_value, value_bytes))
        throw parse_failure{kFailEscape};
      skip_blanks(line, i);
      if (i < line.size())
        throw parse_failure{kFailAfterValue};

      if (!seen_key_line) {
        seen_key_line = true;
        if (equal_nocase(key, "encoding") || equal_nocase(key, ".encoding")) {
          for (char c : value_bytes)
            if (static_cast<unsigned char>(c) >= 0x80 || c == 0) {
              log_printf("Bad encoding: %.*s!\n", static_cast<int>(value_bytes.size()), value_bytes.c_str());
              throw parse_failure{kFailEncodingText};
            }
          std::string canonical = canonical_encoding(value_bytes);
          if (canonical.empty()) {
            log_printf("Bad encoding: %.*s!\n", static_cast<int>(value_bytes.size()), value_bytes.c_str());
            throw parse_failure{kFailEncodingUnknown};
          }
          b->encoding = canonical;
        }
      }
      warn_missing_encoding(b);
      std::string decoded;
      if (!decode(b->encoding, value_bytes, decoded))
        throw parse_failure{kFailValueDecode};
      e->value = vm_string_create(decoded);
    }

    // Extent names, now that the encoding is known.
    for (uint32_t n = 0; n < raws.size(); n++) {
      if (!raws[n].has_name)
        continue;
      warn_missing_encoding(b);
      std::string decoded;
      if (!decode(b->encoding, raws[n].name, decoded) || decoded.find('\0') != std::string::npos) {
        log_printf("Bad encoding for extent %u\n", n);
        throw parse_failure{kFailExtentDecode};
      }
      vm_entry *entry = b->extent_entries[n];
      const vmdk_extent_t *old = static_cast<const vmdk_extent_t *>(entry->value);
      entry->value = vmdk_extent_create(old->access, old->start_sector, old->sector_count, old->type, old->offset,
                                        old->partition_uuid, decoded.c_str());
      vm_release(old);
    }
  } catch (parse_failure &f) {
    log_printf("vm_parse_descriptor failed (%u)\n", f.code);
    vm_release(props);
    return nullptr;
  }
  return props;
}

vm_entry *entry_for_key(vm_props_t *props, const char *key, size_t key_length) {
  if (props == nullptr || key == nullptr)
    return nullptr;
  const std::string &text = props->body->text;
  for (vm_entry *e = props->body->first; e; e = e->next) {
    if (e->key_start < 0)
      continue;
    if (equal_nocase(text.data() + e->line_start + e->key_start, e->key_length, key, key_length))
      return e;
  }
  return nullptr;
}

void rebuild(vm_props_t *props) {
  vm_props_body *b = props->body;
  if (!b->modified)
    return;
  const std::string &old = b->text;
  std::string out;
  out.reserve(old.size() + 256);
  size_t copied_to = 0;   // end of the previous entry's line in the old text
  for (vm_entry *e = b->first; e; e = e->next) {
    out.append(old, copied_to, e->line_start - copied_to);
    uint32_t new_start = static_cast<uint32_t>(out.size());
    if (!e->modified) {
      out.append(old, e->line_start, e->line_length);
    } else if (e->key_start >= 0) {
      if (!vm_is_string(e->value))
        assertion_failed("type_id == CFStringGetTypeID ()", __func__, __FILE__, __LINE__);
      out.append(old, e->line_start, e->value_start);
      std::string value = encode(b->encoding, vm_string_view(e->value));
      // A value holding a blank must be quoted to read back whole.
      bool quote = e->quoted || value.find(' ') != std::string::npos || value.find('\t') != std::string::npos;
      if (quote)
        out.push_back('"');
      escape_into(value, out);
      if (quote)
        out.push_back('"');
      out.push_back('\n');
      e->quoted = quote;
    } else {
      const vmdk_extent_t *x = static_cast<const vmdk_extent_t *>(e->value);
      char number[32];
      out.append(vmdk_access_name(x->access));
      std::snprintf(number, sizeof number, " %llu ", static_cast<unsigned long long>(x->sector_count));
      out.append(number);
      out.append(vmdk_extent_type_name(x->type));
      out.push_back(' ');
      if (x->file_name) {
        out.push_back('"');
        escape_into(encode(b->encoding, x->file_name), out);
        out.push_back('"');
      }
      if (x->type == VMDK_EXTENT_FLAT) {
        std::snprintf(number, sizeof number, " %llu", static_cast<unsigned long long>(x->offset));
        out.append(number);
      }
      if (x->partition_uuid) {
        out.append(" partitionUUID ");
        out.append(x->partition_uuid);
      }
      out.push_back('\n');
    }
    copied_to = e->line_start + e->line_length;
    e->line_start = new_start;
    e->line_length = static_cast<uint32_t>(out.size() - new_start);
    e->modified = false;
  }
  out.append(old, copied_to, std::string::npos);
  b->text = std::move(out);
  b->modified = false;
}

} // namespace

// ---------------------------------------------------------------------------
// Values

const char *vmdk_access_name(uint32_t access) {
  return access < std::size(kAccessNames) ? kAccessNames[access] : nullptr;
}

const char *vmdk_extent_type_name(uint32_t type) {
  return type < std::size(kTypeNames) ? kTypeNames[type] : nullptr;
}

vmdk_extent_t *vmdk_extent_create(uint32_t access, uint64_t start_sector, uint64_t sector_count, uint32_t type,
                                  uint64_t offset, const char *partition_uuid, const char *file_name) {
  register_classes();
  auto *e = static_cast<vmdk_extent_t *>(rt_create_instance(extent_type, sizeof(vmdk_extent_t) - sizeof(rt_object_header)));
  if (e == nullptr)
    throw std::bad_alloc();
  e->access = access;
  e->start_sector = start_sector;
  e->sector_count = sector_count;
  e->type = type;
  e->offset = offset;
  e->partition_uuid = dup_or_null(partition_uuid);
  e->file_name = dup_or_null(file_name);
  return e;
}

std::string vmdk_extent_description(const vmdk_extent_t *x) {
  if (x == nullptr)
    return "(null)";
  const char *access = vmdk_access_name(x->access);
  const char *type = vmdk_extent_type_name(x->type);
  const char *last = x->partition_uuid ? x->partition_uuid : (x->file_name ? x->file_name : "");
  char buffer[1200];
  std::snprintf(buffer, sizeof buffer, "<vmdk_extent_t: %s %llu %s %llu %s>", access ? access : "?",
                static_cast<unsigned long long>(x->sector_count), type ? type : "?",
                static_cast<unsigned long long>(x->offset), last);
  return buffer;
}

const void *vm_string_create(std::string_view utf8) {
  register_classes();
  auto *s = static_cast<vm_string *>(rt_create_instance(string_type, sizeof(vm_string) - sizeof(rt_object_header)));
  if (s == nullptr)
    throw std::bad_alloc();
  s->text = new std::string(utf8);
  return s;
}

bool vm_is_string(const void *value) {
  return value != nullptr && string_type != 0 && rt_get_type_id(value) == string_type;
}

bool vm_is_extent(const void *value) {
  return value != nullptr && extent_type != 0 && rt_get_type_id(value) == extent_type;
}

std::string_view vm_string_view(const void *value) {
  if (!vm_is_string(value))
    return {};
  return *static_cast<const vm_string *>(value)->text;
}

const char *vm_string_cstr(const void *value) {
  if (!vm_is_string(value))
    return "";
  return static_cast<const vm_string *>(value)->text->c_str();
}

bool vm_value_equal(const void *a, const void *b) {
  if (a == b)
    return true;
  if (a == nullptr || b == nullptr)
    return false;
  if (vm_is_string(a) && vm_is_string(b))
    return vm_string_view(a) == vm_string_view(b);
  if (vm_is_extent(a) && vm_is_extent(b)) {
    auto *x = static_cast<const vmdk_extent_t *>(a);
    auto *y = static_cast<const vmdk_extent_t *>(b);
    auto same = [](const char *p, const char *q) {
      return (p == nullptr && q == nullptr) || (p && q && std::strcmp(p, q) == 0);
    };
    return x->access == y->access && x->start_sector == y->start_sector && x->sector_count == y->sector_count &&
           x->type == y->type && x->offset == y->offset && same(x->partition_uuid, y->partition_uuid) &&
           same(x->file_name, y->file_name);
  }
  return false;
}

const void *vm_retain(const void *value) {
  if (value)
    rt_retain(value);
  return value;
}

void vm_release(const void *value) {
  if (value)
    rt_release(value);
}

// ---------------------------------------------------------------------------
// Descriptors

vm_props_t *vm_parse_descriptor(const void *bytes, size_t length, bool extents) {
  if (bytes == nullptr)
    return nullptr;
  const char *text = static_cast<const char *>(bytes);
  size_t head = length < 16 ? length : 16;
  if (std::memchr(text, 0, head) != nullptr)
    return nullptr;
  const void *nul = std::memchr(text, 0, length);
  size_t kept = nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : length;
  if (kept > UINT32_MAX - 1) {
    errno = EFBIG;
    return nullptr;
  }
  return parse(text, kept, extents);
}

const void *vm_props_value_for_key(vm_props_t *props, const char *key) {
  if (key == nullptr)
    return nullptr;
  vm_entry *e = entry_for_key(props, key, std::strlen(key));
  return e ? e->value : nullptr;
}

vm_entry *vm_props_find(vm_props_t *props, const char *key, size_t key_length) {
  return entry_for_key(props, key, key_length);
}

const void *vm_entry_value(const vm_entry *entry) {
  return entry ? entry->value : nullptr;
}

void vm_props_set_entry_value(vm_props_t *props, vm_entry *entry, const void *value) {
  KX_ASSERT(props && entry && value);
  if (vm_value_equal(entry->value, value))
    return;
  vm_retain(value);
  vm_release(entry->value);
  entry->value = value;
  entry->modified = true;
  props->body->modified = true;
  props->body->needs_write = true;
}

void vm_props_set_value_for_key(vm_props_t *props, const char *key, const void *value) {
  vm_entry *prop = key ? entry_for_key(props, key, std::strlen(key)) : nullptr;
  KX_ASSERT(prop);
  vm_props_set_entry_value(props, prop, value);
}

void vm_props_set_extent_file_name(vm_props_t *props, vm_entry *entry, const char *name) {
  KX_ASSERT(props && entry && vm_is_extent(entry->value));
  const vmdk_extent_t *old = static_cast<const vmdk_extent_t *>(entry->value);
  vmdk_extent_t *copy = vmdk_extent_create(old->access, old->start_sector, old->sector_count, old->type, old->offset,
                                           old->partition_uuid, name);
  vm_props_set_entry_value(props, entry, copy);
  vm_release(copy);
}

const vm_extent_array *vm_props_extents(const vm_props_t *props) {
  return props ? &props->body->extents : nullptr;
}

vmdk_extent_t *vm_props_extent_at(const vm_extent_array *extents, uint32_t index) {
  if (extents == nullptr || index >= extents->count)
    return nullptr;
  return const_cast<vmdk_extent_t *>(static_cast<const vmdk_extent_t *>(extents->entries[index]->value));
}

bool vm_props_needs_write(const vm_props_t *props) {
  return props && props->body->needs_write;
}

void vm_props_set_needs_write(vm_props_t *props, bool needs_write) {
  if (props)
    props->body->needs_write = needs_write;
}

const char *vm_props_get_data(vm_props_t *props, size_t *length) {
  rebuild(props);
  if (length)
    *length = props->body->text.size();
  return props->body->text.c_str();
}

vm_props_t *vm_copy_props(vm_props_t *props) {
  if (props == nullptr)
    return nullptr;
  vm_props_t *copy = new_props();
  vm_props_body *from = props->body, *to = copy->body;
  to->text = from->text;
  to->encoding = from->encoding;
  to->modified = from->modified;
  to->needs_write = from->needs_write;
  uint32_t count = from->extents.count, ndx = 0;
  for (vm_entry *e = from->first; e; e = e->next) {
    auto *c = new vm_entry(*e);
    c->value = vm_retain(e->value);
    if (c->key_start < 0) {
      KX_ASSERT(ndx < count);
      ndx++;
    }
    append_entry(to, c);
  }
  KX_ASSERT(ndx == count);
  return copy;
}

void vm_props_merge(vm_props_t *props, vm_props_t *other) {
  if (props == nullptr || other == nullptr)
    return;
  rebuild(props);
  rebuild(other);
  vm_props_body *b = props->body;
  const std::string &source = other->body->text;
  for (vm_entry *e = other->body->first; e; e = e->next) {
    if (e->key_start < 0)
      continue;
    const char *key = source.data() + e->line_start + e->key_start;
    if (entry_for_key(props, key, e->key_length))
      continue;
    if (!b->text.empty() && b->text.back() != '\n')
      b->text.push_back('\n');   // the last line had no newline: keep lines apart
    auto *c = new vm_entry(*e);
    c->value = vm_retain(e->value);
    c->line_start = static_cast<uint32_t>(b->text.size());
    b->text.append(source, e->line_start, e->line_length);
    if (b->text.back() != '\n') {
      b->text.push_back('\n');
      c->line_length++;
    }
    c->modified = false;
    append_entry(b, c);
    b->needs_write = true;
  }
}

vm_entry *vm_props_first_key(vm_props_t *props) {
  if (props == nullptr)
    return nullptr;
  vm_entry *e = props->body->first;
  while (e && e->key_start < 0)
    e = e->next;
  return e;
}

vm_entry *vm_props_next_key(vm_entry *entry) {
  vm_entry *e = entry ? entry->next : nullptr;
  while (e && e->key_start < 0)
    e = e->next;
  return e;
}

const char *vm_props_key_text(vm_props_t *props, vm_entry *entry, size_t *length) {
  KX_ASSERT(props && entry && entry->key_start >= 0);
  rebuild(props);
  if (length)
    *length = entry->key_length;
  return props->body->text.data() + entry->line_start + entry->key_start;
}

const char *vm_props_encoding(const vm_props_t *props) {
  return props ? props->body->encoding.c_str() : "";
}

std::string vm_props_description(vm_props_t *props) {
  if (props == nullptr)
    return "(null)";
  rebuild(props);
  std::string out;
  const std::string &text = props->body->text;
  for (vm_entry *e = props->body->first; e; e = e->next) {
    const char *key = e->key_start >= 0 ? text.data() + e->line_start + e->key_start : "";
    std::string value = vm_is_string(e->value) ? std::string(vm_string_view(e->value))
                                                : vmdk_extent_description(static_cast<const vmdk_extent_t *>(e->value));
    out.append(key, e->key_length);
    out.append(" = ");
    out.append(value);
    out.push_back('\n');
  }
  return out;
}
