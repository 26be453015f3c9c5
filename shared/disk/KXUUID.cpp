#include "shared/disk/KXUUID.h"

#include <cstring>

KXUUID KXUUID::uuid() { return fromUuid(Uuid::random()); }

std::optional<KXUUID> KXUUID::uuidFromString(std::string_view string) {
  auto parsed = Uuid::parse(string);
  if (!parsed)
    return std::nullopt;
  return fromUuid(*parsed);
}

KXUUID KXUUID::uuidFromBytesPtr(const uint8_t *bytes) {
  Bytes b;
  std::memcpy(b.data(), bytes, b.size());
  return KXUUID(b);
}

KXUUID KXUUID::uuidFromLittleEndianBytes(const Bytes &bytes) { return KXUUID(swapGPTByteOrder(bytes)); }

KXUUID KXUUID::uuidFromLittleEndianBytesPtr(const uint8_t *bytes) {
  return uuidFromLittleEndianBytes(uuidFromBytesPtr(bytes).bytes());
}

std::optional<KXUUID> KXUUID::uuidFromData(const void *data, size_t length) {
  if (data == nullptr || length < sizeof(Bytes))
    return std::nullopt;
  return uuidFromBytesPtr(static_cast<const uint8_t *>(data));
}

KXUUID::Bytes KXUUID::swapGPTByteOrder(const Bytes &b) {
  return Bytes{b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6],
               b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

std::string KXUUID::stringValue() const { return toUuid().toString(); }

size_t KXUUID::hash() const {
  // FNV-1a over the sixteen bytes.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t byte : bytes_) {
    h ^= byte;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}
