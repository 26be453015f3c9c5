// Byte-order loads and stores for on-disk structures.
//
// Every multi-byte field read from or written to a sector, a B-tree node or
// a record goes through these: they take a byte address, need no alignment
// (a record in a damaged node may start at an odd offset) and give the value
// in host order.  The compilers turn each into one load or store and, where
// needed, one byte swap.
#pragma once

#include <cstdint>
#include <cstring>

namespace fsutils_endian_detail {

template <typename T> inline T load_host(const void *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <typename T> inline void store_host(void *at, T value) { std::memcpy(at, &value, sizeof value); }

inline constexpr bool kHostIsLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint16_t swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T> inline T from_le(T v) { return kHostIsLittle ? v : swap(v); }
template <typename T> inline T from_be(T v) { return kHostIsLittle ? swap(v) : v; }

} // namespace fsutils_endian_detail

// Little-endian (FAT, NTFS, VMDK, the PC map).
inline uint16_t load_le16(const void *at) {
  using namespace fsutils_endian_detail;
  return from_le(load_host<uint16_t>(at));
}
inline uint32_t load_le32(const void *at) {
  using namespace fsutils_endian_detail;
  return from_le(load_host<uint32_t>(at));
}
inline uint64_t load_le64(const void *at) {
  using namespace fsutils_endian_detail;
  return from_le(load_host<uint64_t>(at));
}
inline void store_le16(void *at, uint16_t value) {
  using namespace fsutils_endian_detail;
  store_host(at, from_le(value));
}
inline void store_le32(void *at, uint32_t value) {
  using namespace fsutils_endian_detail;
  store_host(at, from_le(value));
}
inline void store_le64(void *at, uint64_t value) {
  using namespace fsutils_endian_detail;
  store_host(at, from_le(value));
}

// Big-endian (HFS and HFS Plus, the Apple map).
inline uint16_t load_be16(const void *at) {
  using namespace fsutils_endian_detail;
  return from_be(load_host<uint16_t>(at));
}
inline uint32_t load_be32(const void *at) {
  using namespace fsutils_endian_detail;
  return from_be(load_host<uint32_t>(at));
}
inline uint64_t load_be64(const void *at) {
  using namespace fsutils_endian_detail;
  return from_be(load_host<uint64_t>(at));
}
inline void store_be16(void *at, uint16_t value) {
  using namespace fsutils_endian_detail;
  store_host(at, from_be(value));
}
inline void store_be32(void *at, uint32_t value) {
  using namespace fsutils_endian_detail;
  store_host(at, from_be(value));
}
inline void store_be64(void *at, uint64_t value) {
  using namespace fsutils_endian_detail;
  store_host(at, from_be(value));
}

// A 16-bit unit in the machine's order at any byte address (host-order
// UTF-16 buffers whose start need not be even).
inline uint16_t load_host16(const void *at) { return fsutils_endian_detail::load_host<uint16_t>(at); }
inline void store_host16(void *at, uint16_t value) { fsutils_endian_detail::store_host(at, value); }
