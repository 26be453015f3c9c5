// A small writer of registry hives for tests: a base block ("regf" with its
// checksum), one hive bin holding the keys ("nk"), their subkey lists ("lf"
// or "lh"), value lists, values ("vk"), out-of-cell data and one security
// cell ("sk") shared by every key.  It records where each cell went so that
// tests can damage chosen fields afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hivetest {

enum class ListKind { lf, lh };

struct Value {
  std::string name;
  uint32_t type = 0;
  std::string data;
  // Stored as single-byte characters; otherwise `name` holds UTF-16LE bytes.
  bool singleByteName = true;
};

struct Key {
  std::string name;
  std::vector<Key> subkeys;
  std::vector<Value> values;
};

struct Hive {
  std::string bytes;
  // Cell offsets (relative to the first hive bin) by key path ("" is the
  // root, "A/B" a subkey), by "path:value name", and of each key's subkey
  // list and value list.
  std::map<std::string, uint32_t> keys;
  std::map<std::string, uint32_t> values;
  std::map<std::string, uint32_t> subkeyLists;
  std::map<std::string, uint32_t> valueLists;
  std::map<std::string, uint32_t> data;

  // Byte position in `bytes` of a cell's data (past its size field).
  static uint64_t at(uint32_t cellOffset) { return 4100 + uint64_t{cellOffset}; }
  void put16(uint64_t pos, uint16_t v);
  void put32(uint64_t pos, uint32_t v);
  uint32_t get32(uint64_t pos) const;
};

// The hash an "lf" or "lh" list stores for `name`.
uint32_t list_hash(ListKind kind, const std::string &name);

// Lays out `root` and everything below it.  Subkey lists are sorted by
// upper-cased name, as the hive format expects.
Hive build_hive(const Key &root, ListKind kind);

// Recomputes the base block's checksum (after a test changed the header).
void fix_checksum(std::string &bytes);

// Little-endian helpers for value data.
std::string le32(uint32_t v);
std::string utf16(const std::string &ascii, bool terminate = true);

} // namespace hivetest
