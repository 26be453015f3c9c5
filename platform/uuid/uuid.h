// UUIDs: random (version 4) ones, and the usual text form
// "68753A44-4D6F-1226-9C60-0050E4C00067".  The sixteen bytes are kept in
// the order of the text form (big-endian fields); the mixed-endian order of
// partition tables is converted elsewhere.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Uuid {
public:
  using Bytes = std::array<uint8_t, 16>;

  // The null UUID (all zero).
  Uuid() = default;
  explicit Uuid(const Bytes &bytes) : bytes_(bytes) {}
  // Sixteen bytes in text-form order.
  static Uuid fromBytes(const uint8_t *bytes);

  // A new random UUID (version 4, RFC 4122 variant) from the kernel's
  // random source.  Ends the process if no randomness can be had at all,
  // since a predictable identifier would be silently wrong.
  static Uuid random();

  // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 characters, hex digits
  // of either case).  Anything else answers nothing.
  static std::optional<Uuid> parse(std::string_view text);

  // The text form: upper-case hex digits, or lower-case ones.
  std::string toString() const;
  std::string toLowerString() const;

  const Bytes &bytes() const { return bytes_; }
  bool isNull() const;
  // The version nibble (4 for random UUIDs).
  int version() const { return bytes_[6] >> 4; }

  auto operator<=>(const Uuid &) const = default;
  bool operator==(const Uuid &) const = default;

private:
  Bytes bytes_{};
};
