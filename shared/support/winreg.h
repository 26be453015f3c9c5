// A minimal reader of Windows registry hives ("regf" files) held in memory.
//
// The caller loads a hive into a buffer and keeps it; the reader never copies
// hive data.  Keys, values and data are answered as pointers into that
// buffer, so bytes written through an answer change the caller's buffer,
// which the caller may then write back.
//
// A procedural library over opaque handles: functions answer a handle, a
// pointer or a count on success and null on failure, with errno set:
//   EINVAL   a null or otherwise unusable argument, or bytes that are no hive
//   ENOENT   no key or value of that name, or an index past the end
//   EBADMSG  a cell, list or data range that lies outside the bytes or does
//            not carry the expected signature
//   ENOTSUP  a structure this reader does not follow ("li" and "ri" subkey
//            lists, big-data values)
//   ERANGE   a name that does not fit the caller's buffer
//
// The bytes are untrusted: every offset, count and length read from them is
// checked, in 64-bit arithmetic, to stay inside the buffer before anything it
// names is read.  Keys handed to these functions must come from the same
// reader.  Only reading is shared-safe; a reader holds no state of its own
// beyond the buffer it was opened on.
#pragma once

#include <cstddef>
#include <cstdint>

// An open hive.
struct winreg;
// A key cell ("nk") inside the hive bytes.
struct winreg_key;
// A value cell ("vk") inside the hive bytes.
struct winreg_value;

// Value types stored in a value cell.
enum : uint32_t {
  WINREG_REG_NONE = 0,
  WINREG_REG_SZ = 1,
  WINREG_REG_EXPAND_SZ = 2,
  WINREG_REG_BINARY = 3,
  WINREG_REG_DWORD = 4,
  WINREG_REG_MULTI_SZ = 7,
  WINREG_REG_QWORD = 11,
};

// A reader over `length` bytes at `bytes` (which stay with the caller and
// must outlive the reader).  When they do not begin with "regf" the reader
// writes "winreg: header magic not recognised" to standard error and
// answers null (EINVAL).
winreg *winreg_open(void *bytes, size_t length);

// Frees the reader; the bytes stay with the caller.  Null is ignored.
void winreg_close(winreg *reg);

// The root key, or null when its cell is unusable.
winreg_key *winreg_root_key(winreg *reg);

// The key at the '/'-separated `path` below `start` (null: the root key).
// Names are compared exactly, byte for byte and case-sensitively.  An empty
// path answers the start key.
winreg_key *winreg_find_key(winreg *reg, winreg_key *start, const char *path);

// The key's subkey and value counts as its cell records them (0 for null).
uint32_t winreg_subkey_count(const winreg_key *key);
uint32_t winreg_value_count(const winreg_key *key);

// The key named by the `index`-th entry of the key's subkey list, or null
// when the index is not below both the key's subkey count and the list's
// entry count, or the list or the key cell is unusable.
winreg_key *winreg_subkey_at(winreg *reg, winreg_key *key, uint32_t index);

// The data of the key's first value named exactly `name`, and its length in
// `*length`; null when there is none or its data is unusable.
void *winreg_find_value(winreg *reg, winreg_key *key, const char *name, uint32_t *length);

// The data of a value cell and its length in `*length`.  Data of at most
// four bytes may be stored in the cell itself (the top bit of the length
// says so); the answer then points into the cell.
void *winreg_value_data(winreg *reg, winreg_value *value, uint32_t *length);

// Copies the key's name and a terminating zero into `buffer` and answers
// it; null (ERANGE) when the name's length is not below `size`.
char *winreg_key_name(const winreg_key *key, char *buffer, size_t size);

// The `index`-th value of the key: its data (answered, length in `*length`),
// its type in `*type`, and its name copied with a terminating zero into
// `name` when the cell stores it as single-byte characters (an empty name
// otherwise).  Null when the index is past the key's value count, the value
// list, cell or data is unusable, or the name does not fit (length not
// below `nameSize`).  `type` and `length` may be null.
void *winreg_value_at(winreg *reg, winreg_key *key, uint32_t index, char *name, size_t nameSize,
                      uint32_t *type, uint32_t *length);
