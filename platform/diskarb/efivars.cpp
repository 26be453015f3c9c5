#include "platform/diskarb/efivars.h"

#include <cstdio>
#include <fstream>

namespace diskarb {

namespace {

constexpr const char *kGlobalVariableGUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr size_t kAttributeBytes = 4;
// No boot variable comes near this; a larger file is not one.
constexpr std::streamsize kLargestVariable = 1 << 20;

// The value of a variable (its attribute bytes cut off).
std::optional<std::vector<uint8_t>> readVariable(const std::string &folder, const std::string &name) {
  std::ifstream in(folder + "/" + name + "-" + kGlobalVariableGUID, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (static_cast<std::streamsize>(bytes.size()) > kLargestVariable)
      return std::nullopt;
  }
  if (in.bad() || bytes.size() < kAttributeBytes)
    return std::nullopt;
  bytes.erase(bytes.begin(), bytes.begin() + kAttributeBytes);
  return bytes;
}

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

} // namespace

std::optional<std::vector<uint8_t>> loadOptionDevicePath(const std::vector<uint8_t> &option) {
  constexpr size_t kHeader = 6; // attributes, FilePathListLength
  if (option.size() < kHeader)
    return std::nullopt;
  const size_t pathLength = le16(option.data() + 4);
  size_t at = kHeader;
  for (;;) { // the description, up to and with its NUL character
    if (option.size() - at < 2)
      return std::nullopt;
    const uint16_t unit = le16(option.data() + at);
    at += 2;
    if (unit == 0)
      break;
  }
  if (option.size() - at < pathLength)
    return std::nullopt;
  return std::vector<uint8_t>(option.begin() + static_cast<std::ptrdiff_t>(at),
                              option.begin() + static_cast<std::ptrdiff_t>(at + pathLength));
}

std::optional<std::vector<uint8_t>> bootCurrentDevicePath(const std::string &folder) {
  std::optional<std::vector<uint8_t>> current = readVariable(folder, "BootCurrent");
  if (!current || current->size() < 2)
    return std::nullopt;
  char name[16];
  std::snprintf(name, sizeof name, "Boot%04X", le16(current->data()));
  std::optional<std::vector<uint8_t>> option = readVariable(folder, name);
  if (!option)
    return std::nullopt;
  return loadOptionDevicePath(*option);
}

} // namespace diskarb
