// The disk of the group-move crash tests and the judge of its finished
// layout (the Apple map's at the end).  An 8 MiB image made by sgdisk (128 entries): "one" at 2048-4095,
// "two" at 4096-6143, "three" at 6144-9215, every block filled with the
// pattern of its partition; one group move puts "one" at 4096, "two" at
// 2048 and "three" at 7168 (a trade of places and a shift into free space).
// The finished layout F keeps sizes, type and unique GUIDs, names,
// attributes, the disk GUID, the entry count and the usable area, with the
// entries in disk order.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/error.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/shared/operations/crash/half_free_bitmap.h"
#include "tests/support/fixtures.h"
#include "tests/support/judges.h"

namespace crashtest {

constexpr uint64_t kBlock = 512;

struct FixturePart {
  const char *name;
  const char *type; // sgdisk's code
  uint64_t base, size, dest;
  uint32_t seed;
};

// On a disk of `blockSize`-byte sectors the same layout in 512-byte blocks
// (every base and size a multiple of 8).
inline const std::vector<FixturePart> &fixtureParts() {
  static const std::vector<FixturePart> parts{
      {"one", "8300", 2048, 2048, 4096, 0x6f6e6501},
      {"two", "0700", 4096, 2048, 2048, 0x74776f02},
      {"three", "8300", 6144, 3072, 7168, 0x74687203},
  };
  return parts;
}
constexpr uint64_t kImageBytes = 8 * 1024 * 1024;

inline uint64_t le64(const std::string &s, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= s.size())
    std::memcpy(&v, s.data() + at, 8);
  return v;
}
inline uint32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= s.size())
    std::memcpy(&v, s.data() + at, 4);
  return v;
}

// The moves of the driver's command line ("FROM:TO" in 512-byte blocks).
inline std::vector<std::string> fixtureMoves() {
  std::vector<std::string> v;
  for (const auto &p : fixtureParts())
    v.push_back(std::to_string(p.base) + ":" + std::to_string(p.dest));
  return v;
}

// sgdisk's facts of one partition.
struct PartFacts {
  std::string typeGUID, uniqueGUID, name, attributes;
  uint64_t first = 0, last = 0; // device blocks
  bool operator==(const PartFacts &) const = default;
};

inline std::string infoField(const std::string &info, const std::string &key) {
  size_t at = info.find(key);
  if (at == std::string::npos)
    return {};
  at += key.size();
  size_t end = info.find('\n', at);
  return info.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// `sgdisk -i N` of each partition, by its unique GUID.
inline std::map<std::string, PartFacts> sgdiskFacts(const std::string &raw, size_t count, std::string *listing) {
  std::map<std::string, PartFacts> facts;
  for (size_t n = 1; n <= count; n++) {
    auto r = testsupport::run_tool({"sgdisk", "-i", std::to_string(n), raw});
    if (listing)
      *listing += r.output;
    PartFacts f;
    std::string type = infoField(r.output, "Partition GUID code: ");
    f.typeGUID = type.substr(0, 36);
    f.uniqueGUID = infoField(r.output, "Partition unique GUID: ");
    f.name = infoField(r.output, "Partition name: ");
    f.attributes = infoField(r.output, "Attribute flags: ");
    f.first = std::strtoull(infoField(r.output, "First sector: ").c_str(), nullptr, 10);
    f.last = std::strtoull(infoField(r.output, "Last sector: ").c_str(), nullptr, 10);
    if (!f.uniqueGUID.empty())
      facts[f.uniqueGUID] = f;
  }
  return facts;
}

// What F keeps of the disk before the move, read once from the fixture.
struct Original {
  std::string raw;
  uint32_t sectorSize = 512;
  std::map<std::string, PartFacts> parts; // by unique GUID, positions before the move
  std::map<std::string, size_t> index;    // unique GUID -> fixture part
  std::string diskGUID;
  uint32_t entries = 0;
  uint64_t firstUsable = 0, lastUsable = 0;
};

inline Original readOriginal(const std::string &raw, uint32_t sectorSize = 512) {
  Original o;
  o.raw = raw;
  o.sectorSize = sectorSize;
  o.parts = sgdiskFacts(raw, fixtureParts().size(), nullptr);
  for (const auto &[guid, f] : o.parts)
    for (size_t i = 0; i < fixtureParts().size(); i++)
      if (f.first * (sectorSize / kBlock) == fixtureParts()[i].base)
        o.index[guid] = i;
  const std::string header = testsupport::read_file_range(raw, sectorSize, sectorSize);
  o.diskGUID = header.substr(56, 16);
  o.entries = le32(header, 80);
  o.firstUsable = le64(header, 40);
  o.lastUsable = le64(header, 48);
  return o;
}

// Partitions the disk at `path` (an image, or a block device of
// `sectorSize`-byte sectors) with sgdisk and fills every partition block
// with its pattern.  Attributes: "one" has bit 2 (legacy BIOS bootable),
// "three" bit 60 (read-only).
inline void partitionFixture(const std::string &path, uint32_t sectorSize = 512) {
  const uint64_t scale = sectorSize / kBlock;
  std::vector<std::string> argv{"sgdisk", "-o", "-a", std::to_string(8 / scale)};
  int n = 0;
  for (const auto &p : fixtureParts()) {
    const std::string i = std::to_string(++n);
    for (const std::string &a : {std::string("-n"),
                                 i + ":" + std::to_string(p.base / scale) + ":" +
                                     std::to_string((p.base + p.size) / scale - 1),
                                 std::string("-t"), i + ":" + p.type, std::string("-c"), i + ":" + p.name})
      argv.push_back(a);
  }
  for (const char *a : {"-A", "1:set:2", "-A", "3:set:60"})
    argv.push_back(a);
  argv.push_back(path);
  testsupport::run_tool_ok(argv);
  for (const auto &p : fixtureParts())
    testsupport::fillPattern(path, p.base * kBlock, p.size * kBlock, p.seed);
}

// Makes the fixture: the image behind a flat VMDK descriptor (answered),
// its raw path in *raw.
inline std::string makeFixture(const testsupport::TempDir &dir, const std::string &name, std::string *raw) {
  *raw = dir.file(name + ".raw");
  const std::string descriptor = dir.file(name + ".vmdk");
  testsupport::make_sparse_image(*raw, kImageBytes);
  vmdk_write_flat_descriptor(descriptor.c_str(), raw->c_str());
  partitionFixture(*raw);
  return descriptor;
}

// Copies an image or a device (all of it; the fixture is small) over an
// image or a device of the same size.
inline void copyImage(const std::string &from, const std::string &to) {
  const std::string bytes = testsupport::read_file(from);
  if (to.rfind("/dev/", 0) != 0)
    testsupport::make_sparse_image(to, bytes.size());
  testsupport::write_file_range(to, 0, bytes);
}

// Whether the header at `lba` is a valid "EFI PART" header with a valid
// array; "" or why not.
inline std::string headerProblem(const std::string &image, uint64_t lba, uint32_t B, const char *which) {
  const std::string h = image.substr(size_t(lba * B), B);
  if (h.compare(0, 8, "TamselGM") == 0)
    return std::string(which) + " header says TamselGM";
  if (h.compare(0, 8, "EFI PART") != 0)
    return std::string(which) + " header has no signature";
  const uint32_t size = le32(h, 12);
  if (size < 92 || size > B)
    return std::string(which) + " header size " + std::to_string(size);
  std::string copy = h.substr(0, size);
  std::memset(copy.data() + 16, 0, 4);
  if (uint32_t(crc32(0, reinterpret_cast<const Bytef *>(copy.data()), uInt(size))) != le32(h, 16))
    return std::string(which) + " header CRC mismatch";
  if (le64(h, 24) != lba)
    return std::string(which) + " header MyLBA " + std::to_string(le64(h, 24));
  const uint64_t array = le64(h, 72);
  const uint64_t bytes = uint64_t(le32(h, 80)) * le32(h, 84);
  if (array * B + bytes > image.size())
    return std::string(which) + " array outside the disk";
  if (uint32_t(crc32(0, reinterpret_cast<const Bytef *>(image.data() + array * B), uInt(bytes))) != le32(h, 88))
    return std::string(which) + " array CRC mismatch";
  return {};
}

// Everything F must be, as the bytes, sgdisk and the pattern say; "" when
// it is, else every difference found.  `ourLayout` is our reader's listing
// ("BASE+SIZE ..." by base, from the driver).  With `usedOnly` the
// partitions the fast-move double answers for are judged on their used
// runs.
inline std::string finalLayoutProblems(const Original &o, const std::string &ourLayout, bool usedOnly = false) {
  std::ostringstream why;
  const uint32_t B = o.sectorSize;
  const uint64_t scale = B / kBlock;
  const std::string image = testsupport::read_file(o.raw);
  const uint64_t N = image.size() / B;
  // Our reader.
  std::vector<std::pair<uint64_t, uint64_t>> wanted;
  for (const auto &p : fixtureParts())
    wanted.push_back({p.dest, p.size});
  std::sort(wanted.begin(), wanted.end());
  std::string wantedText;
  for (const auto &[b, s] : wanted)
    wantedText += (wantedText.empty() ? "" : " ") + std::to_string(b) + "+" + std::to_string(s);
  if (ourLayout != wantedText)
    why << "our reader lists \"" << ourLayout << "\", not \"" << wantedText << "\"; ";
  // Headers, arrays and sector 0.
  for (auto [lba, which] : {std::pair<uint64_t, const char *>{1, "primary"}, {N - 1, "alternate"}})
    if (std::string p = headerProblem(image, lba, B, which); !p.empty())
      why << p << "; ";
  const std::string primary = image.substr(B, B), alternate = image.substr(size_t((N - 1) * B), B);
  if (primary.substr(56, 16) != o.diskGUID || alternate.substr(56, 16) != o.diskGUID)
    why << "disk GUID changed; ";
  if (le32(primary, 80) != o.entries || le32(alternate, 80) != o.entries)
    why << "entry count changed; ";
  if (le64(primary, 40) != o.firstUsable || le64(primary, 48) != o.lastUsable || le64(alternate, 40) != o.firstUsable ||
      le64(alternate, 48) != o.lastUsable)
    why << "usable area changed; ";
  const unsigned char *mbr = reinterpret_cast<const unsigned char *>(image.data());
  if (mbr[510] != 0x55 || mbr[511] != 0xAA)
    why << "sector 0 does not end in 55 AA; ";
  int protective = 0, others = 0;
  for (int e = 0; e < 4; e++) {
    const unsigned char *entry = mbr + 446 + 16 * e;
    uint32_t first;
    std::memcpy(&first, entry + 8, 4);
    if (entry[4] == 0xEE && first == 1)
      protective++;
    else if (entry[4] != 0)
      others++;
  }
  if (protective != 1 || others != 0)
    why << "sector 0 is not a protective MBR; ";
  // sgdisk: its judge, and each partition by unique GUID.
  auto judged = testsupport::sgdiskJudge(o.raw);
  if (!judged)
    why << "sgdisk judge: " << judged.why << " " << judged.output << "; ";
  std::string listing;
  auto now = sgdiskFacts(o.raw, fixtureParts().size(), &listing);
  if (now.size() != o.parts.size())
    why << "sgdisk lists " << now.size() << " partitions; ";
  uint64_t lastFirst = 0;
  for (size_t n = 1; n <= fixtureParts().size(); n++) {
    // Entries in disk order: entry n starts after entry n - 1.
    auto r = testsupport::run_tool({"sgdisk", "-i", std::to_string(n), o.raw});
    const uint64_t first = std::strtoull(infoField(r.output, "First sector: ").c_str(), nullptr, 10);
    if (first <= lastFirst)
      why << "entry " << n << " out of disk order; ";
    lastFirst = first;
  }
  for (const auto &[guid, before] : o.parts) {
    auto at = now.find(guid);
    if (at == now.end()) {
      why << "partition " << guid << " gone; ";
      continue;
    }
    const FixturePart &fp = fixtureParts()[o.index.at(guid)];
    PartFacts expected = before;
    expected.first = fp.dest / scale;
    expected.last = (fp.dest + fp.size) / scale - 1;
    if (!(at->second == expected))
      why << fp.name << " is " << at->second.first << "-" << at->second.last << " " << at->second.typeGUID << " \""
          << at->second.name << "\" " << at->second.attributes << "; ";
  }
  // Every block of every partition at its place in F.
  for (const auto &p : fixtureParts()) {
    const bool runs = usedOnly && std::string(p.type) == "8300";
    const uint64_t step = runs ? kFastRun : p.size;
    for (uint64_t at = 0; at < p.size; at += step) {
      if (runs && (at / kFastRun) % 2 == 1)
        continue;
      const uint64_t n = std::min(step, p.size - at);
      std::string where;
      if (!testsupport::holdsPattern(o.raw, (p.dest + at) * kBlock, n * kBlock, p.seed, (p.base + at) * kBlock,
                                     &where))
        why << p.name << ": " << where << "; ";
    }
  }
  return why.str();
}

// The kernel's partitions of a disk image (the host's kernel booted in the
// rig, the image as a disk of `sectorSize`-byte sectors): "" when it
// creates a partition device for every partition at its final place (and,
// on a GUID map, no other).  Start and size come from sysfs, in 512-byte
// sectors whatever the sector size.
inline std::string kernelPartitionsProblem(const std::string &raw, unsigned sectorSize, bool apple) {
  hfsrig::KernelOptions options;
  options.sectorSize = sectorSize;
  hfsrig::Volume disk{raw, 0, 0};
  auto run = hfsrig::run_kernel(
      disk, "for p in /sys/block/vda/vda*; do [ -e \"$p/start\" ] && echo \"PART $(cat $p/start) $(cat $p/size)\"; done; true",
      options);
  if (!run.ok)
    return "the kernel rig failed: " + run.error;
  std::set<std::pair<uint64_t, uint64_t>> seen, wanted;
  std::stringstream ss(run.output);
  std::string word;
  while (ss >> word)
    if (word == "PART") {
      uint64_t start = 0, size = 0;
      ss >> start >> size;
      seen.insert({start, size});
    }
  for (const auto &p : fixtureParts())
    wanted.insert({p.dest, p.size});
  std::string why;
  for (const auto &w : wanted)
    if (!seen.count(w))
      why += "the kernel has no partition at " + std::to_string(w.first) + "+" + std::to_string(w.second) + "; ";
  if (!apple && seen.size() != wanted.size())
    why += "the kernel lists " + std::to_string(seen.size()) + " partitions; ";
  if (!why.empty())
    why += "its output: " + run.output;
  return why;
}

} // namespace crashtest

// ---------------------------------------------------------------- Apple maps

namespace crashtest {

// The same layout on an Apple map: "a", "b" and "c" (Apple_HFS) where "one",
// "two" and "three" are, with the same moves.  R = 512 is parted's map
// (`parted -s IMG mklabel mac mkpart a hfs+ 1MiB 2MiB ...`); R = 2048 is
// our writer's map for a device of 2048-byte blocks, on the 512-byte image.
// With `mapEntryThird` the map partition's entry is moved to slot 3.
inline const char *appleName(size_t i) { return i == 0 ? "a" : i == 1 ? "b" : "c"; }

inline uint32_t be32At(const std::string &s, size_t at) {
  if (at + 4 > s.size())
    return 0;
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}
inline std::string cFieldAt(const std::string &s, size_t at, size_t n) {
  std::string f = s.substr(at, n);
  return f.substr(0, f.find('\0'));
}

inline void partitionAppleFixture(const std::string &path, uint32_t R, bool mapEntryThird) {
  if (R == 512) {
    testsupport::run_tool_ok({"parted", "-s", path, "mklabel", "mac", "mkpart", "a", "hfs+", "1MiB", "2MiB", "mkpart",
                              "b", "hfs+", "2MiB", "3MiB", "mkpart", "c", "hfs+", "3MiB", "4.5MiB"});
  } else {
    auto map = ApplePartitionMap::make(modeltest::makeDevice(R, kImageBytes, "apple fixture"));
    for (size_t i = 0; i < fixtureParts().size(); i++) {
      const auto &p = fixtureParts()[i];
      if (!map->createPartitionOfType("Apple_HFS", int64_t(p.base), p.size, std::string(appleName(i)), -1, nullptr))
        throw std::runtime_error("the Apple fixture's partitions do not fit");
    }
    modeltest::FileDiskCache cache(path, 512);
    if (!map->writePartitionMapWithDiskCache(cache))
      throw std::runtime_error("the Apple fixture's map was not written");
  }
  if (mapEntryThird) {
    modeltest::FileDiskCache cache(path, 512);
    Error error;
    auto map = ApplePartitionMapScheme::shared().partitionMapWithDiskCache(
        cache, modeltest::makeDevice(512, cache.maxOffset(), "apple fixture"), &error);
    if (!map || map->partitions().empty() || map->partitions()[0]->type() != "Apple_partition_map" ||
        !map->reorderPartition(0, 2) || !map->writePartitionMapWithDiskCache(cache))
      throw std::runtime_error("the Apple fixture's map entry was not moved");
  }
  for (const auto &p : fixtureParts())
    testsupport::fillPattern(path, p.base * kBlock, p.size * kBlock, p.seed);
}

// The map as the bytes hold it: "" when block 0 says "ER" with R and every
// entry says "PM" with one entry count (no journal left).
inline std::string appleMapProblem(const std::string &image, uint32_t R) {
  std::ostringstream why;
  if (image.compare(0, 2, "ER") != 0 || (be32At(image, 0) & 0xFFFF) != R)
    why << "block 0 is not \"ER\" with " << R << "; ";
  const uint32_t n = be32At(image, R + 4);
  if (n == 0 || uint64_t(n + 1) * R > image.size())
    why << "entry count " << n << "; ";
  else
    for (uint32_t i = 1; i <= n; i++) {
      const size_t at = size_t(i) * R;
      if (image.compare(at, 2, "PM") != 0)
        why << "entry " << i << " says \"" << image.substr(at, 2) << "\"; ";
      if (be32At(image, at + 4) != n)
        why << "entry " << i << " counts " << be32At(image, at + 4) << "; ";
    }
  return why.str();
}

// The slot of the map partition's entry, or 0.
inline uint32_t appleMapSlot(const std::string &image, uint32_t R) {
  const uint32_t n = be32At(image, R + 4);
  for (uint32_t i = 1; i <= n && uint64_t(i + 1) * R <= image.size(); i++)
    if (cFieldAt(image, size_t(i) * R + 48, 32) == "Apple_partition_map")
      return i;
  return 0;
}

struct AppleListed {
  uint64_t start = 0, size = 0; // 512-byte blocks
  std::string type;
  auto operator<=>(const AppleListed &) const = default;
};

// Everything F must be on an Apple map, as the bytes, parted, mmls, partx
// and the pattern say; "" when it is.  `before` is the disk before the
// move; `ourLayout` as for the GUID map.
inline std::string appleFinalLayoutProblems(const std::string &before, const std::string &raw, uint32_t R,
                                            const std::string &ourLayout) {
  std::ostringstream why;
  const uint64_t scale = R / kBlock;
  const std::string image = testsupport::read_file(raw);
  std::vector<std::pair<uint64_t, uint64_t>> wantedParts;
  for (const auto &p : fixtureParts())
    wantedParts.push_back({p.dest, p.size});
  std::sort(wantedParts.begin(), wantedParts.end());
  std::string wantedText;
  for (const auto &[b, s] : wantedParts)
    wantedText += (wantedText.empty() ? "" : " ") + std::to_string(b) + "+" + std::to_string(s);
  if (ourLayout != wantedText)
    why << "our reader lists \"" << ourLayout << "\", not \"" << wantedText << "\"; ";
  why << appleMapProblem(image, R);
  const uint32_t n = be32At(image, R + 4), nBefore = be32At(before, R + 4);
  // The entries: each data partition at its destination with its other
  // fields as before; the map partition's entry as before; free entries
  // exactly the gaps.
  std::vector<AppleListed> wanted;
  const uint32_t mapSlot = appleMapSlot(before, R);
  const std::string mapBefore = before.substr(size_t(mapSlot) * R, kBlock);
  wanted.push_back({be32At(mapBefore, 8) * scale, be32At(mapBefore, 12) * scale, "Apple_partition_map"});
  for (size_t i = 0; i < fixtureParts().size(); i++)
    wanted.push_back({fixtureParts()[i].dest, fixtureParts()[i].size, "Apple_HFS"});
  std::sort(wanted.begin(), wanted.end());
  std::vector<AppleListed> gaps;
  uint64_t end = wanted.front().start + wanted.front().size;
  for (size_t i = 1; i < wanted.size(); i++) {
    if (wanted[i].start > end)
      gaps.push_back({end, wanted[i].start - end, "Apple_Free"});
    end = wanted[i].start + wanted[i].size;
  }
  if (end < image.size() / kBlock)
    gaps.push_back({end, image.size() / kBlock - end, "Apple_Free"});
  wanted.insert(wanted.end(), gaps.begin(), gaps.end());
  std::sort(wanted.begin(), wanted.end());
  std::vector<AppleListed> entries;
  for (uint32_t i = 1; i <= n && uint64_t(i + 1) * R <= image.size(); i++) {
    const size_t at = size_t(i) * R;
    const std::string type = cFieldAt(image, at + 48, 32), name = cFieldAt(image, at + 16, 32);
    entries.push_back({be32At(image, at + 8) * scale, be32At(image, at + 12) * scale, type});
    // The same entry before the move (by name, or the map partition's).
    for (uint32_t j = 1; j <= nBefore; j++) {
      const size_t from = size_t(j) * R;
      const bool same = type == "Apple_partition_map" ? cFieldAt(before, from + 48, 32) == type
                                                      : type != "Apple_Free" && cFieldAt(before, from + 16, 32) == name;
      if (!same)
        continue;
      std::string was = before.substr(from, kBlock), now = image.substr(at, kBlock);
      for (size_t f = 4; f < 8; f++)
        was[f] = now[f] = 0; // the entry count
      if (type != "Apple_partition_map")
        for (size_t f = 8; f < 12; f++)
          was[f] = now[f] = 0; // the start
      if (was != now)
        why << "entry " << i << " (\"" << name << "\" " << type << ") changed fields other than its start; ";
    }
  }
  std::sort(entries.begin(), entries.end());
  auto listed = [](const std::vector<AppleListed> &v) {
    std::string s;
    for (const auto &e : v)
      s += std::to_string(e.start) + "+" + std::to_string(e.size) + " " + e.type + "; ";
    return s;
  };
  if (entries != wanted)
    why << "the entries are " << listed(entries) << "not " << listed(wanted) << "; ";
  // mmls at the map's block size, every slot row.
  std::vector<std::string> mmlsArgs{"mmls", "-t", "mac"};
  if (R != 512)
    mmlsArgs.insert(mmlsArgs.end(), {"-b", std::to_string(R)});
  mmlsArgs.push_back(raw);
  auto mmls = testsupport::run_tool(mmlsArgs);
  std::vector<AppleListed> slots;
  {
    std::stringstream ss(mmls.output);
    std::string line;
    while (std::getline(ss, line)) {
      std::stringstream ls(line);
      std::string index, slot, type;
      uint64_t start = 0, last = 0, length = 0;
      // Rows "NNN:  SLOT  START  END  LENGTH  TYPE"; the table's own row
      // says "Meta", unallocated space "-------".
      if (ls >> index >> slot >> start >> last >> length >> type && slot != "Meta" && slot[0] != '-')
        slots.push_back({start * scale, length * scale, type});
    }
    std::sort(slots.begin(), slots.end());
  }
  if (slots != wanted)
    why << "mmls lists " << listed(slots) << mmls.error << "; ";
  if (R == 512) {
    // parted and partx read maps of the device's block size.
    auto parted = testsupport::run_tool({"parted", "-s", "-m", raw, "unit", "s", "print"});
    for (size_t i = 0; i < fixtureParts().size(); i++) {
      const auto &p = fixtureParts()[i];
      const std::string row = ":" + std::to_string(p.dest) + "s:" + std::to_string(p.dest + p.size - 1) + "s:" +
                              std::to_string(p.size) + "s::" + appleName(i) + ":";
      if (parted.output.find(row) == std::string::npos)
        why << "parted does not list " << appleName(i) << " at " << p.dest << "; ";
    }
    if (!parted.error.empty())
      why << "parted says " << parted.error << "; ";
    auto partx = testsupport::run_tool({"partx", "-r", "-g", "-o", "START,SECTORS,TYPE", raw});
    std::vector<AppleListed> rows;
    std::stringstream ss(partx.output);
    AppleListed e;
    while (ss >> e.start >> e.size >> e.type)
      rows.push_back(e);
    std::sort(rows.begin(), rows.end());
    if (rows != wanted)
      why << "partx lists " << listed(rows) << partx.error << "; ";
  }
  for (const auto &p : fixtureParts()) {
    std::string where;
    if (!testsupport::holdsPattern(raw, p.dest * kBlock, p.size * kBlock, p.seed, p.base * kBlock, &where))
      why << p.name << ": " << where << "; ";
  }
  return why.str();
}

} // namespace crashtest
