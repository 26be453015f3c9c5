#include "platform/diskarb/uevent.h"

#include <cstring>
#include <string_view>

namespace diskarb {

namespace {

bool parseUnsigned(const std::string &text, uint64_t &value) {
  if (text.empty() || text.size() > 19)
    return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

} // namespace

std::optional<BlockUevent> parseBlockUevent(const char *data, size_t length) {
  if (data == nullptr || length == 0)
    return std::nullopt;
  // Every field, the header included, ends with a NUL; a message cut short
  // ends without one.
  if (data[length - 1] != '\0')
    return std::nullopt;
  const std::string_view message(data, length);
  const size_t headerEnd = message.find('\0');
  const std::string_view header = message.substr(0, headerEnd);
  const size_t at = header.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= header.size())
    return std::nullopt; // also udev's "libudev" messages

  BlockUevent event;
  for (size_t pos = headerEnd + 1; pos < length;) {
    const size_t end = message.find('\0', pos);
    const std::string_view field = message.substr(pos, end - pos);
    pos = end + 1;
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0)
      continue;
    event.fields[std::string(field.substr(0, equals))] = std::string(field.substr(equals + 1));
  }
  auto field = [&](const char *key) -> std::string {
    auto it = event.fields.find(key);
    return it == event.fields.end() ? std::string() : it->second;
  };
  event.action = field("ACTION");
  event.devpath = field("DEVPATH");
  // The header and the fields must agree.
  if (event.action.empty() || event.devpath.empty() || header.substr(0, at) != event.action ||
      header.substr(at + 1) != event.devpath)
    return std::nullopt;
  if (field("SUBSYSTEM") != "block")
    return std::nullopt;
  event.devname = field("DEVNAME");
  if (event.devname.empty()) {
    const size_t slash = event.devpath.rfind('/');
    event.devname = event.devpath.substr(slash + 1);
  }
  if (event.devname.compare(0, 5, "/dev/") == 0)
    event.devname.erase(0, 5);
  event.devtype = field("DEVTYPE");
  uint64_t number = 0;
  if (parseUnsigned(field("MAJOR"), number) && number <= UINT32_MAX)
    event.major = static_cast<uint32_t>(number);
  if (parseUnsigned(field("MINOR"), number) && number <= UINT32_MAX)
    event.minor = static_cast<uint32_t>(number);
  if (parseUnsigned(field("DISKSEQ"), number))
    event.diskseq = number;
  event.diskMediaChange = field("DISK_MEDIA_CHANGE") == "1";
  return event;
}

} // namespace diskarb
