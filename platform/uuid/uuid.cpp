#include "platform/uuid/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

Uuid Uuid::fromBytes(const uint8_t *bytes) {
  Bytes b;
  memcpy(b.data(), bytes, b.size());
  return Uuid(b);
}

Uuid Uuid::random() {
  Bytes b;
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fprintf(stderr, "Uuid::random: getrandom failed: %s\n", strerror(errno));
      abort();
    }
    done += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  return Uuid(b);
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string format(const Uuid::Bytes &b, const char *digits) {
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      s += '-';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0x0F];
  }
  return s;
}
} // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36)
    return std::nullopt;
  Bytes b;
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      i++;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    b[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::toString() const { return format(bytes_, "0123456789ABCDEF"); }
std::string Uuid::toLowerString() const { return format(bytes_, "0123456789abcdef"); }

bool Uuid::isNull() const {
  for (uint8_t v : bytes_)
    if (v)
      return false;
  return true;
}
