#include "platform/diskarb/mountinfo.h"

#include <sys/mount.h>

#include <cstdlib>

namespace diskarb {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos)
      end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::string_view field : split(line, ' '))
    if (!field.empty())
      out.push_back(field);
  return out;
}

bool parseNumber(std::string_view text, uint32_t &value) {
  if (text.empty() || text.size() > 10)
    return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX)
    return false;
  value = static_cast<uint32_t>(v);
  return true;
}

} // namespace

uint32_t mountFlagsFromOptions(std::string_view options) {
  static const std::pair<std::string_view, uint32_t> kFlags[] = {
      {"ro", MS_RDONLY},         {"nosuid", MS_NOSUID},         {"nodev", MS_NODEV},
      {"noexec", MS_NOEXEC},     {"noatime", MS_NOATIME},       {"nodiratime", MS_NODIRATIME},
      {"relatime", MS_RELATIME}, {"nosymfollow", MS_NOSYMFOLLOW},
  };
  uint32_t flags = 0;
  for (std::string_view option : split(options, ','))
    for (const auto &[name, bit] : kFlags)
      if (option == name)
        flags |= bit;
  return flags;
}

std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountInfoLine> parseMountInfo(std::string_view text) {
  std::vector<MountInfoLine> lines;
  for (std::string_view raw : split(text, '\n')) {
    std::vector<std::string_view> f = fields(raw);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (f.size() < 9)
      continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-")
      ++dash;
    if (dash + 2 >= f.size())
      continue;
    MountInfoLine line;
    const size_t colon = f[2].find(':');
    if (colon == std::string_view::npos || !parseNumber(f[2].substr(0, colon), line.major) ||
        !parseNumber(f[2].substr(colon + 1), line.minor))
      continue;
    line.root = unescapeMountField(f[3]);
    line.mountPoint = unescapeMountField(f[4]);
    line.flags = mountFlagsFromOptions(f[5]);
    line.fsType = unescapeMountField(f[dash + 1]);
    line.source = unescapeMountField(f[dash + 2]);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<MountEntry> mountEntriesFrom(const std::vector<MountInfoLine> &lines, const BlockDeviceNames &names,
                                         const SourceDevice &sourceDevice) {
  std::vector<MountEntry> entries;
  for (const MountInfoLine &line : lines) {
    std::optional<uint32_t> device;
    if (line.fsType == "fuseblk")
      device = sourceDevice(line.source);
    else
      device = deviceNumber(line.major, line.minor);
    if (!device)
      continue;
    auto named = names(*device);
    if (!named)
      continue;
    MountEntry entry;
    entry.device = *device;
    entry.deviceName = named->first;
    entry.wholeName = named->second;
    entry.mountPoint = line.mountPoint;
    entry.flags = line.flags;
    entries.push_back(std::move(entry));
  }
  return entries;
}

} // namespace diskarb
