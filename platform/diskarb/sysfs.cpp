#include "platform/diskarb/sysfs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/diskarb/diskarb.h"

namespace fs = std::filesystem;

namespace diskarb {

namespace {

std::optional<std::string> readText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  std::string text = out.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
    text.pop_back();
  return text;
}

std::string trimmed(std::string text) {
  size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin])))
    ++begin;
  size_t end = text.size();
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
    --end;
  return text.substr(begin, end - begin);
}

std::optional<uint64_t> readNumber(const fs::path &path) {
  std::optional<std::string> text = readText(path);
  if (!text)
    return std::nullopt;
  const std::string t = trimmed(*text);
  if (t.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9')
      return std::nullopt;
    if (value > (UINT64_MAX - 9) / 10)
      return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

bool readFlag(const fs::path &path) { return readNumber(path).value_or(0) != 0; }

// The path of `p` below `root` ("/devices/..."), both canonical.
std::string below(const fs::path &p, const fs::path &root) {
  const std::string full = p.string(), base = root.string();
  if (full.size() >= base.size() && full.compare(0, base.size(), base) == 0)
    return full.substr(base.size()).empty() ? "/" : full.substr(base.size());
  return full;
}

bool startsWith(const std::string &text, const std::string &prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string busOf(const std::string &devicePath) {
  if (startsWith(devicePath, "/devices/virtual/"))
    return "virtual";
  std::vector<std::string> parts;
  std::stringstream in(devicePath);
  for (std::string part; std::getline(in, part, '/');)
    if (!part.empty())
      parts.push_back(part);
  auto any = [&](auto test) { return std::any_of(parts.begin(), parts.end(), test); };
  if (any([](const std::string &p) { return startsWith(p, "usb"); }))
    return "usb";
  if (any([](const std::string &p) { return startsWith(p, "nvme"); }))
    return "nvme";
  if (any([](const std::string &p) { return startsWith(p, "mmc"); }))
    return "mmc";
  if (any([](const std::string &p) { return startsWith(p, "ata") && p.size() > 3 && std::isdigit(static_cast<unsigned char>(p[3])); }))
    return "ata";
  if (any([](const std::string &p) { return startsWith(p, "virtio"); }))
    return "virtio";
  if (any([](const std::string &p) { return startsWith(p, "host") || startsWith(p, "target"); }))
    return "scsi";
  return "other";
}

std::string upper(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string valueOr(const ProbeValues &probe, const char *key) {
  auto it = probe.find(key);
  return it == probe.end() ? std::string() : it->second;
}

} // namespace

bool isUUIDText(const std::string &text) {
  if (text.size() != 36)
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

std::string volumeKindForType(const std::string &type) {
  if (type == "hfs" || type == "hfsplus")
    return "hfs";
  if (type == "vfat")
    return "msdos";
  return type;
}

std::optional<SysfsBlockDevice> readSysfsBlockDevice(const std::string &sysRoot, const std::string &name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(sysRoot, ec);
  if (ec)
    return std::nullopt;
  const fs::path dir = fs::canonical(root / "class" / "block" / name, ec);
  if (ec || !fs::is_directory(dir, ec))
    return std::nullopt;

  SysfsBlockDevice device;
  device.name = name;
  std::optional<std::string> dev = readText(dir / "dev");
  if (!dev)
    return std::nullopt;
  const size_t colon = dev->find(':');
  if (colon == std::string::npos)
    return std::nullopt;
  try {
    device.major = static_cast<uint32_t>(std::stoul(dev->substr(0, colon)));
    device.minor = static_cast<uint32_t>(std::stoul(dev->substr(colon + 1)));
  } catch (const std::exception &) {
    return std::nullopt;
  }

  device.whole = !fs::exists(dir / "partition", ec);
  const fs::path wholeDir = device.whole ? dir : dir.parent_path();
  device.wholeName = wholeDir.filename().string();
  if (!device.whole) {
    device.partitionNumber = static_cast<uint32_t>(readNumber(dir / "partition").value_or(0));
    device.startSector = readNumber(dir / "start").value_or(0);
  }
  device.sectors = readNumber(dir / "size").value_or(0);
  device.hidden = readFlag(dir / "hidden");
  device.readOnly = readFlag(dir / "ro");
  device.removable = readFlag(wholeDir / "removable");
  device.diskseq = readNumber(wholeDir / "diskseq").value_or(0);
  device.logicalBlockSize = static_cast<uint32_t>(readNumber(wholeDir / "queue" / "logical_block_size").value_or(512));
  if (device.logicalBlockSize == 0)
    device.logicalBlockSize = 512;
  device.devicePath = below(dir, root);
  device.bus = busOf(device.devicePath);
  device.optical = startsWith(device.wholeName, "sr");
  device.loop = startsWith(device.wholeName, "loop") && startsWith(device.devicePath, "/devices/virtual/block/");
  if (device.loop)
    device.loopBackingFile = readText(wholeDir / "loop" / "backing_file");

  // The hardware below the whole disk and its ancestors: model, vendor and
  // revision of the nearest one that names a model; product names of all.
  const fs::path hardware = fs::canonical(wholeDir / "device", ec);
  if (!ec) {
    device.busPath = below(hardware, root);
    const fs::path devices = root / "devices";
    bool usbProductTaken = false;
    for (fs::path at = hardware; at.string().size() > devices.string().size() && at != at.parent_path();
         at = at.parent_path()) {
      std::optional<std::string> product;
      if (std::optional<std::string> model = readText(at / "model")) {
        product = model;
        if (device.model.empty()) {
          device.model = trimmed(*model);
          device.vendor = trimmed(readText(at / "vendor").value_or(""));
          device.revision = trimmed(readText(at / "rev").value_or(readText(at / "firmware_rev").value_or("")));
        }
      } else if (!usbProductTaken && at.filename().string().compare(0, 3, "usb") != 0 &&
                 fs::exists(at / "product", ec)) {
        // The USB device the disk sits on; not the hubs above it, nor the
        // root hub (usbN), which name themselves.
        product = readText(at / "product");
        usbProductTaken = true;
      } else if (fs::exists(at / "cid", ec)) {
        product = readText(at / "name"); // an MMC or SD card
      }
      if (product && !trimmed(*product).empty())
        device.productNames.push_back(trimmed(*product));
    }
  }
  return device;
}

bool sameMedium(const std::string &sysRoot, const SysfsBlockDevice &device) {
  return readNumber(fs::path(sysRoot) / "class" / "block" / device.wholeName / "diskseq").value_or(0) == device.diskseq;
}

std::vector<SysfsBlockDevice> scanSysfs(const std::string &sysRoot) {
  std::vector<SysfsBlockDevice> devices;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(fs::path(sysRoot) / "class" / "block", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string &name : names)
    if (std::optional<SysfsBlockDevice> device = readSysfsBlockDevice(sysRoot, name))
      devices.push_back(std::move(*device));
  std::stable_partition(devices.begin(), devices.end(), [](const SysfsBlockDevice &d) { return d.whole; });
  return devices;
}

bool isPresent(const SysfsBlockDevice &device, const SysfsBlockDevice *whole) {
  if (device.sectors == 0 || device.hidden)
    return false;
  if (device.whole)
    return true;
  return whole != nullptr && whole->sectors != 0 && !whole->hidden;
}

ProbeValues probeValuesFromUdevProperties(const std::map<std::string, std::string> &properties) {
  static const std::pair<const char *, const char *> kNames[] = {
      {"ID_FS_TYPE", "TYPE"},
      {"ID_FS_LABEL", "LABEL"},
      {"ID_FS_UUID", "UUID"},
      {"ID_FS_USAGE", "USAGE"},
      {"ID_PART_TABLE_TYPE", "PTTYPE"},
      {"ID_PART_ENTRY_SCHEME", "PART_ENTRY_SCHEME"},
      {"ID_PART_ENTRY_UUID", "PART_ENTRY_UUID"},
      {"ID_PART_ENTRY_TYPE", "PART_ENTRY_TYPE"},
      {"ID_PART_ENTRY_NAME", "PART_ENTRY_NAME"},
      {"ID_PART_ENTRY_NUMBER", "PART_ENTRY_NUMBER"},
  };
  ProbeValues values;
  for (const auto &[udev, blkid] : kNames) {
    auto it = properties.find(udev);
    if (it != properties.end() && !it->second.empty())
      values[blkid] = it->second;
  }
  // udev keeps the label's raw bytes apart (ID_FS_LABEL is made safe for
  // names of links); its encoded form has "\xNN" escapes.
  auto encoded = properties.find("ID_FS_LABEL_ENC");
  if (encoded != properties.end()) {
    std::string label;
    const std::string &text = encoded->second;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
        label.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        label.push_back(text[i]);
      }
    }
    if (!label.empty())
      values["LABEL"] = label;
  }
  return values;
}

plist::Dictionary describeDevice(const SysfsBlockDevice &device, const ProbeValues &probe, bool leaf,
                                 const std::optional<std::string> &volumePath) {
  plist::Dictionary d;
  d[kDescriptionMediaBSDNameKey] = device.name;
  d[kDescriptionMediaBSDMajorKey] = device.major;
  d[kDescriptionMediaBSDMinorKey] = device.minor;
  d[kDescriptionMediaSizeKey] = device.sectors * 512;
  d[kDescriptionMediaBlockSizeKey] = device.logicalBlockSize;
  d[kDescriptionMediaWholeKey] = device.whole;
  d[kDescriptionMediaLeafKey] = leaf;
  d[kDescriptionMediaWritableKey] = !device.readOnly;
  d[kDescriptionMediaRemovableKey] = device.removable;
  d[kDescriptionMediaEjectableKey] = device.removable || device.loop;
  d[kDescriptionMediaKindKey] = device.optical ? "IOCDMedia" : "IOMedia";
  d[kDescriptionMediaPathKey] = device.devicePath;
  d[kDescriptionDevicePathKey] = device.devicePath;
  if (!device.busPath.empty())
    d[kDescriptionBusPathKey] = device.busPath;
  d[kDescriptionBusNameKey] = device.loop ? std::string("loop") : device.bus;

  // The medium: its partition entry for a slice, its map for a whole disk.
  if (device.whole) {
    if (std::string pttype = valueOr(probe, "PTTYPE"); !pttype.empty())
      d[kDescriptionMediaContentKey] = pttype;
  } else {
    std::string type = valueOr(probe, "PART_ENTRY_TYPE");
    if (!type.empty())
      d[kDescriptionMediaContentKey] = isUUIDText(type) ? upper(type) : type;
    const std::string uuid = valueOr(probe, "PART_ENTRY_UUID");
    if (valueOr(probe, "PART_ENTRY_SCHEME") == "gpt" && isUUIDText(uuid))
      d[kDescriptionMediaUUIDKey] = upper(uuid);
    if (std::string name = valueOr(probe, "PART_ENTRY_NAME"); !name.empty())
      d[kDescriptionMediaNameKey] = name;
  }

  // The device it sits on.
  std::string model = device.model, protocol;
  bool internal = false;
  if (device.loop) {
    model = "Disk Image";
    protocol = "Virtual Interface";
  } else if (device.bus == "usb") {
    protocol = "USB";
  } else if (device.bus == "ata") {
    protocol = "SATA", internal = true;
  } else if (device.bus == "nvme") {
    protocol = "PCI-Express", internal = true;
  } else if (device.bus == "virtio") {
    protocol = "Virtio", internal = true;
  } else if (device.bus == "mmc") {
    protocol = "Secure Digital";
  } else if (device.bus == "scsi") {
    protocol = "SCSI", internal = !device.removable;
  } else if (device.bus == "virtual") {
    protocol = "Virtual Interface";
  }
  if (device.removable)
    internal = false;
  if (!model.empty())
    d[kDescriptionDeviceModelKey] = model;
  if (!device.vendor.empty())
    d[kDescriptionDeviceVendorKey] = device.vendor;
  if (!device.revision.empty())
    d[kDescriptionDeviceRevisionKey] = device.revision;
  if (!protocol.empty())
    d[kDescriptionDeviceProtocolKey] = protocol;
  d[kDescriptionDeviceInternalKey] = internal;
  if (device.whole) {
    if (device.loop) {
      if (device.loopBackingFile && !device.loopBackingFile->empty())
        d[kDescriptionMediaNameKey] = fs::path(*device.loopBackingFile).filename().string();
    } else if (!device.model.empty()) {
      d[kDescriptionMediaNameKey] = device.model;
    }
  }

  const char *icon = "Internal.svg";
  if (device.optical)
    icon = "Optical.svg";
  else if (device.loop)
    icon = "DiskImage.svg";
  else if (device.removable)
    icon = "Removable.svg";
  else if (device.bus == "usb" || device.bus == "mmc")
    icon = "External.svg";
  d[kDescriptionMediaIconKey] = plist::Dictionary{{"IOBundleResourceFile", icon}};

  // The volume on it.
  if (std::string type = valueOr(probe, "TYPE"); !type.empty())
    d[kDescriptionVolumeKindKey] = volumeKindForType(type);
  if (probe.count("LABEL"))
    d[kDescriptionVolumeNameKey] = valueOr(probe, "LABEL");
  if (std::string uuid = valueOr(probe, "UUID"); isUUIDText(uuid))
    d[kDescriptionVolumeUUIDKey] = upper(uuid);
  d[kDescriptionVolumeMountableKey] = valueOr(probe, "USAGE") == "filesystem";
  d[kDescriptionVolumeNetworkKey] = false;
  if (volumePath)
    d[kDescriptionVolumePathKey] = *volumePath;
  return d;
}

} // namespace diskarb
