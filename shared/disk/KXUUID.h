// UUID values: media, volume and partition UUIDs and GPT type GUIDs.
//
// A KXUUID is an immutable value holding sixteen bytes in RFC 4122 order
// (the first three fields big-endian).  GPT stores GUIDs on disk in a mixed
// order: the first field little-endian, the next two swapped, the last eight
// bytes unchanged; littleEndianBytes and the *LittleEndian* factories convert.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid/uuid.h"

class KXUUID {
public:
  using Bytes = std::array<uint8_t, 16>;

  // Sixteen bytes in RFC 4122 order.
  explicit KXUUID(const Bytes &bytes) : bytes_(bytes) {}

  // A new random (version 4) UUID.
  static KXUUID uuid();
  // The UUID a string spells ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", hex
  // digits of either case); nothing for any other text.
  static std::optional<KXUUID> uuidFromString(std::string_view string);
  static KXUUID uuidFromBytes(const Bytes &bytes) { return KXUUID(bytes); }
  static KXUUID uuidFromBytesPtr(const uint8_t *bytes);
  // Sixteen bytes in GPT order.
  static KXUUID uuidFromLittleEndianBytes(const Bytes &bytes);
  static KXUUID uuidFromLittleEndianBytesPtr(const uint8_t *bytes);
  // The first sixteen bytes of the data (RFC 4122 order); nothing when the
  // data is shorter.
  static std::optional<KXUUID> uuidFromData(const void *data, size_t length);
  static std::optional<KXUUID> uuidFromData(const std::vector<uint8_t> &data) {
    return uuidFromData(data.data(), data.size());
  }
  static KXUUID fromUuid(const Uuid &uuid) { return KXUUID(uuid.bytes()); }

  // Converts between RFC 4122 and GPT order (its own inverse).
  static Bytes swapGPTByteOrder(const Bytes &bytes);

  const Bytes &bytes() const { return bytes_; }
  Bytes littleEndianBytes() const { return swapGPTByteOrder(bytes_); }
  // 32 upper-case hex digits in groups of 8-4-4-4-12.
  std::string stringValue() const;
  std::string description() const { return stringValue(); }
  Uuid toUuid() const { return Uuid(bytes_); }

  size_t hash() const;
  bool isEqual(const KXUUID *other) const { return other && *other == *this; }
  bool operator==(const KXUUID &) const = default;
  auto operator<=>(const KXUUID &) const = default;

private:
  Bytes bytes_;
};

template <> struct std::hash<KXUUID> {
  size_t operator()(const KXUUID &u) const { return u.hash(); }
};
