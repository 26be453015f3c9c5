// The disk of the group-move crash tests and the judge of its finished
// layout.  An 8 MiB image made by sgdisk (128 entries): "one" at 2048-4095,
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
#include <sstream>
#include <string>
#include <vector>

#include "libfsutils/vmdk-cache.h"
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

} // namespace crashtest
