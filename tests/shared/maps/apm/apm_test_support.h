// Fixtures for the Apple map tests: images made by parted, their layouts as
// partx and mmls report them, and our map read over them.
#pragma once

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

namespace apmtest {

using namespace modeltest;

// One map entry in 512-byte blocks.
struct Entry {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string type;
  bool operator==(const Entry &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "{" << e.start << "+" << e.size << " " << e.type << "}";
}

inline std::vector<Entry> sorted(std::vector<Entry> v) {
  std::sort(v.begin(), v.end(), [](const Entry &a, const Entry &b) { return a.start < b.start; });
  return v;
}

// `partx -r` of the image: every entry (free ones included) in entry order.
inline std::vector<Entry> partx(const std::string &image) {
  std::string out = testsupport::run_tool_ok({"partx", "-r", "-g", "-o", "START,SECTORS,TYPE", image});
  std::vector<Entry> v;
  std::stringstream ss(out);
  std::string l;
  while (std::getline(ss, l)) {
    std::stringstream ls(l);
    Entry e;
    if (ls >> e.start >> e.size >> e.type)
      v.push_back(e);
  }
  return v;
}

// `mmls -t mac [-b N]`: the slot rows (not the unallocated and table rows),
// in 512-byte blocks.
inline std::vector<Entry> mmls(const std::string &image, unsigned blockSize = 512) {
  std::vector<std::string> argv{"mmls", "-t", "mac"};
  if (blockSize != 512) {
    argv.push_back("-b");
    argv.push_back(std::to_string(blockSize));
  }
  argv.push_back(image);
  std::string out = testsupport::run_tool_ok(argv);
  std::vector<Entry> v;
  std::regex row(R"(^\d+:\s+\d+\s+(\d+)\s+\d+\s+(\d+)\s+(\S+))");
  std::stringstream ss(out);
  std::string l;
  uint64_t scale = blockSize / 512;
  while (std::getline(ss, l)) {
    std::smatch m;
    if (std::regex_search(l, m, row))
      v.push_back({std::stoull(m[1]) * scale, std::stoull(m[2]) * scale, m[3]});
  }
  return sorted(v);
}

// Our map's entries in its entry order.
inline std::vector<Entry> entries(const PartitionMap &map) {
  std::vector<Entry> v;
  for (const auto &p : map.partitions())
    v.push_back({uint64_t(p->base()), p->size(), p->type()});
  return v;
}

struct ReadMap {
  std::shared_ptr<FileDiskCache> cache;
  std::shared_ptr<PartitionMap> map;
  Error error;
  ApplePartitionMap *apm() const { return static_cast<ApplePartitionMap *>(map.get()); }
};

inline ReadMap readImage(const std::string &image, unsigned blockSize = 512, const std::string &name = "apm") {
  ReadMap r;
  r.cache = std::make_shared<FileDiskCache>(image, blockSize);
  auto device = makeDevice(blockSize, r.cache->maxOffset(), name);
  r.map = ApplePartitionMapScheme::shared().partitionMapWithDiskCache(*r.cache, device, &r.error);
  return r;
}

// A reader answer of the Apple scheme on a memory disk (0 read, 1, 2).
inline long readAnswer(MemoryDiskCache &disk, uint32_t deviceBlockSize = 512,
                       std::shared_ptr<PartitionMap> *out = nullptr) {
  auto device = makeDevice(deviceBlockSize, disk.maxOffset(), "mem");
  Error error;
  auto map = ApplePartitionMapScheme::shared().partitionMapWithDiskCache(disk, device, &error);
  if (out)
    *out = map;
  return map ? 0 : error.code();
}

inline uint32_t getBE32(const std::vector<uint8_t> &d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}
inline void setBE32(std::vector<uint8_t> &d, size_t at, uint32_t v) {
  d[at] = uint8_t(v >> 24);
  d[at + 1] = uint8_t(v >> 16);
  d[at + 2] = uint8_t(v >> 8);
  d[at + 3] = uint8_t(v);
}

} // namespace apmtest
