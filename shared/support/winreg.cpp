// Registry hive reader.  See winreg.h.
//
// Hive layout as read here (integers little-endian):
//   header      "regf" at 0; the root key's cell offset at 36
//   cells       a cell offset X names the cell whose 4-byte size field is at
//               4096 + X; its data begins at 4100 + X.  Fields below are
//               offsets from the start of a cell's data.
//   key "nk"    subkey count @20, subkey list @28, value count @36, value
//               list @40, name length (16-bit) @72, name @76
//   list        "lf" or "lh" @0, entry count (16-bit) @2, entries @4 of
//               8 bytes: key cell offset, hash
//   value list  value cell offsets (32-bit), as many as the key's values
//   value "vk"  name length (16-bit) @2, data length @4, data offset @8,
//               type @12, flags (16-bit) @16 (bit 0: single-byte name),
//               name @20.  With the top bit of the data length set, the data
//               (at most 4 bytes) is the data-offset field itself.
//
// Every cell is admitted only after its fixed head and its name are checked
// to lie inside the buffer; sums are computed in 64 bits so that offsets
// near 2^32 (0xFFFFFFFF marks "none" in hives) cannot wrap back inside.
#include "shared/support/winreg.h"

#include "libfsutils/endian.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

struct winreg {
  uint8_t *bytes;
  uint64_t length;
};

namespace {

constexpr uint64_t kCellBase = 4100;   // first hive bin (4096) + cell size field
constexpr uint64_t kKeyHead = 76;      // fixed part of a key cell
constexpr uint64_t kListHead = 4;      // signature and entry count
constexpr uint64_t kListEntry = 8;
constexpr uint64_t kValueHead = 20;    // fixed part of a value cell
constexpr uint64_t kRootOffsetField = 36;
constexpr uint32_t kNoCell = 0xFFFFFFFFu;   // a key without subkeys
constexpr uint32_t kInlineData = 0x80000000u;
constexpr uint32_t kBigDataThreshold = 16344;  // longer data may be a "db" cell
constexpr uint16_t kValueNameSingleByte = 0x0001;

bool signature(const uint8_t *p, const char *sig) { return p[0] == sig[0] && p[1] == sig[1]; }

uint8_t *fail(int error) {
  errno = error;
  return nullptr;
}

uint8_t *as_bytes(const winreg_key *key) {
  return reinterpret_cast<uint8_t *>(const_cast<winreg_key *>(key));
}

// The key cell at `offset`, when its head and name lie inside the bytes and
// it carries "nk".
winreg_key *key_cell(const winreg *reg, uint32_t offset) {
  uint64_t start = kCellBase + offset;
  if (start + kKeyHead >= reg->length)
    return reinterpret_cast<winreg_key *>(fail(EBADMSG));
  uint8_t *cell = reg->bytes + start;
  if (!signature(cell, "nk"))
    return reinterpret_cast<winreg_key *>(fail(EBADMSG));
  if (start + kKeyHead + load_le16(cell + 72) > reg->length)
    return reinterpret_cast<winreg_key *>(fail(EBADMSG));
  return reinterpret_cast<winreg_key *>(cell);
}

// A key's subkey list, when its head and all its entries lie inside the
// bytes and it carries "lf" or "lh".
uint8_t *subkey_list(const winreg *reg, const winreg_key *key) {
  uint32_t offset = load_le32(as_bytes(key) + 28);
  if (offset == kNoCell)
    return fail(ENOENT);
  uint64_t start = kCellBase + offset;
  if (start + kListHead >= reg->length)
    return fail(EBADMSG);
  uint8_t *list = reg->bytes + start;
  if (signature(list, "li") || signature(list, "ri"))
    return fail(ENOTSUP);
  if (!signature(list, "lf") && !signature(list, "lh"))
    return fail(EBADMSG);
  if (start + kListHead + kListEntry * load_le16(list + 2) > reg->length)
    return fail(EBADMSG);
  return list;
}

// A key's value list, when the key has values and the list lies inside.
uint8_t *value_list(const winreg *reg, const winreg_key *key) {
  uint32_t count = winreg_value_count(key);
  if (count == 0)
    return fail(ENOENT);
  uint64_t start = kCellBase + load_le32(as_bytes(key) + 40);
  if (start + uint64_t{4} * count >= reg->length)
    return fail(EBADMSG);
  return reg->bytes + start;
}

// The value cell at `offset`, when its head and name lie inside the bytes
// and it carries "vk".
uint8_t *value_cell(const winreg *reg, uint32_t offset) {
  uint64_t start = kCellBase + offset;
  if (start + kValueHead >= reg->length)
    return fail(EBADMSG);
  uint8_t *cell = reg->bytes + start;
  if (!signature(cell, "vk"))
    return fail(EBADMSG);
  if (start + kValueHead + load_le16(cell + 2) > reg->length)
    return fail(EBADMSG);
  return cell;
}

// The hash a subkey list stores for a name of `length` bytes.
uint32_t name_hash(const uint8_t *list, const char *name, size_t length) {
  if (signature(list, "lf")) {
    uint8_t hint[4] = {0, 0, 0, 0};
    std::memcpy(hint, name, length < 4 ? length : 4);
    return load_le32(hint);
  }
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = static_cast<uint8_t>(name[i]);
    if (c >= 'a' && c <= 'z')
      c = static_cast<uint8_t>(c - 'a' + 'A');
    h = h * 37 + c;
  }
  return h;
}

// The subkey of `key` named exactly by `length` bytes at `name`.
winreg_key *find_subkey(const winreg *reg, const winreg_key *key, const char *name, size_t length) {
  const uint8_t *list = subkey_list(reg, key);
  if (!list)
    return nullptr;
  uint32_t hash = name_hash(list, name, length);
  uint16_t entries = load_le16(list + 2);
  for (uint16_t i = 0; i < entries; ++i) {
    const uint8_t *entry = list + kListHead + kListEntry * i;
    if (load_le32(entry + 4) != hash)
      continue;
    winreg_key *candidate = key_cell(reg, load_le32(entry));
    if (!candidate)
      return nullptr;
    const uint8_t *cell = as_bytes(candidate);
    if (load_le16(cell + 72) == length && std::memcmp(cell + kKeyHead, name, length) == 0)
      return candidate;
  }
  return reinterpret_cast<winreg_key *>(fail(ENOENT));
}

} // namespace

winreg *winreg_open(void *bytes, size_t length) {
  if (!bytes && length)
    return reinterpret_cast<winreg *>(fail(EINVAL));
  if (length < 4 || std::memcmp(bytes, "regf", 4) != 0) {
    std::fputs("winreg: header magic not recognised\n", stderr);
    return reinterpret_cast<winreg *>(fail(EINVAL));
  }
  winreg *reg = new (std::nothrow) winreg;
  if (!reg)
    return reinterpret_cast<winreg *>(fail(ENOMEM));
  reg->bytes = static_cast<uint8_t *>(bytes);
  reg->length = length;
  return reg;
}

void winreg_close(winreg *reg) { delete reg; }

winreg_key *winreg_root_key(winreg *reg) {
  if (!reg)
    return reinterpret_cast<winreg_key *>(fail(EINVAL));
  if (kRootOffsetField + 4 > reg->length)
    return reinterpret_cast<winreg_key *>(fail(EBADMSG));
  return key_cell(reg, load_le32(reg->bytes + kRootOffsetField));
}

winreg_key *winreg_find_key(winreg *reg, winreg_key *start, const char *path) {
  if (!reg || !path)
    return reinterpret_cast<winreg_key *>(fail(EINVAL));
  winreg_key *key = start ? start : winreg_root_key(reg);
  if (!key || !*path)
    return key;
  for (;;) {
    const char *slash = std::strchr(path, '/');
    size_t length = slash ? static_cast<size_t>(slash - path) : std::strlen(path);
    key = find_subkey(reg, key, path, length);
    if (!key || !slash)
      return key;
    path = slash + 1;
  }
}

uint32_t winreg_subkey_count(const winreg_key *key) { return key ? load_le32(as_bytes(key) + 20) : 0; }

uint32_t winreg_value_count(const winreg_key *key) { return key ? load_le32(as_bytes(key) + 36) : 0; }

winreg_key *winreg_subkey_at(winreg *reg, winreg_key *key, uint32_t index) {
  if (!reg || !key)
    return reinterpret_cast<winreg_key *>(fail(EINVAL));
  if (index >= winreg_subkey_count(key))
    return reinterpret_cast<winreg_key *>(fail(ENOENT));
  const uint8_t *list = subkey_list(reg, key);
  if (!list)
    return nullptr;
  if (index >= load_le16(list + 2))
    return reinterpret_cast<winreg_key *>(fail(EBADMSG));
  return key_cell(reg, load_le32(list + kListHead + kListEntry * index));
}

void *winreg_value_data(winreg *reg, winreg_value *value, uint32_t *length) {
  if (length)
    *length = 0;
  if (!reg || !value || !length)
    return fail(EINVAL);
  uint8_t *cell = reinterpret_cast<uint8_t *>(value);
  uint32_t size = load_le32(cell + 4);
  if (size & kInlineData) {
    size &= ~kInlineData;
    if (size > 4)
      return fail(EBADMSG);
    *length = size;
    return cell + 8;
  }
  uint64_t start = kCellBase + load_le32(cell + 8);
  if (start + size >= reg->length)
    return fail(EBADMSG);
  uint8_t *data = reg->bytes + start;
  // Long data in newer hives is a "db" cell listing segments, not the bytes.
  if (size > kBigDataThreshold && signature(data, "db"))
    return fail(ENOTSUP);
  *length = size;
  return data;
}

void *winreg_find_value(winreg *reg, winreg_key *key, const char *name, uint32_t *length) {
  if (length)
    *length = 0;
  if (!reg || !key || !name || !length)
    return fail(EINVAL);
  const uint8_t *list = value_list(reg, key);
  if (!list)
    return nullptr;
  size_t nameLength = std::strlen(name);
  uint32_t count = winreg_value_count(key);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *cell = value_cell(reg, load_le32(list + uint64_t{4} * i));
    if (!cell)
      return nullptr;
    if (load_le16(cell + 2) == nameLength && std::memcmp(cell + kValueHead, name, nameLength) == 0)
      return winreg_value_data(reg, reinterpret_cast<winreg_value *>(cell), length);
  }
  return fail(ENOENT);
}

char *winreg_key_name(const winreg_key *key, char *buffer, size_t size) {
  if (!key || (!buffer && size))
    return reinterpret_cast<char *>(fail(EINVAL));
  const uint8_t *cell = as_bytes(key);
  uint16_t length = load_le16(cell + 72);
  if (length >= size)
    return reinterpret_cast<char *>(fail(ERANGE));
  std::memcpy(buffer, cell + kKeyHead, length);
  buffer[length] = '\0';
  return buffer;
}

void *winreg_value_at(winreg *reg, winreg_key *key, uint32_t index, char *name, size_t nameSize,
                      uint32_t *type, uint32_t *length) {
  if (type)
    *type = 0;
  if (length)
    *length = 0;
  if (!reg || !key || (!name && nameSize))
    return fail(EINVAL);
  if (index >= winreg_value_count(key))
    return fail(ENOENT);
  const uint8_t *list = value_list(reg, key);
  if (!list)
    return nullptr;
  uint8_t *cell = value_cell(reg, load_le32(list + uint64_t{4} * index));
  if (!cell)
    return nullptr;
  size_t nameLength = (load_le16(cell + 16) & kValueNameSingleByte) ? load_le16(cell + 2) : 0;
  if (nameLength >= nameSize)
    return fail(ERANGE);
  uint32_t dataLength = 0;
  void *data = winreg_value_data(reg, reinterpret_cast<winreg_value *>(cell), &dataLength);
  if (!data)
    return nullptr;
  std::memcpy(name, cell + kValueHead, nameLength);
  name[nameLength] = '\0';
  if (type)
    *type = load_le32(cell + 12);
  if (length)
    *length = dataLength;
  return data;
}
