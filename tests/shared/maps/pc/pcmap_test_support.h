// Fixtures for the PC map tests: images made by sfdisk and fdisk, their
// layouts as sfdisk -d and mmls report them, and our map read over them.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

namespace pctest {

using namespace modeltest;

struct Entry {
  uint64_t start = 0; // device blocks
  uint64_t size = 0;
  unsigned type = 0;
  bool bootable = false;
  bool operator==(const Entry &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "{" << e.start << "+" << e.size << " type " << std::hex << e.type << std::dec
            << (e.bootable ? " *" : "") << "}";
}

// The partitions of an image as `sfdisk -d` lists them (extended entries
// included), in its order.
inline std::vector<Entry> sfdiskDump(const std::string &image) {
  std::string out = testsupport::run_tool_ok({"sfdisk", "-d", image});
  std::vector<Entry> v;
  std::regex line(R"(start=\s*(\d+), size=\s*(\d+), type=([0-9a-fA-F]+)(, bootable)?)");
  std::stringstream ss(out);
  std::string l;
  while (std::getline(ss, l)) {
    std::smatch m;
    if (std::regex_search(l, m, line))
      v.push_back({std::stoull(m[1]), std::stoull(m[2]), unsigned(std::stoul(m[3], nullptr, 16)), m[4].matched});
  }
  return v;
}

struct MmlsLayout {
  std::vector<Entry> partitions;      // start, size, type of each partition slot
  std::vector<uint64_t> tables;       // positions of the extended boot records
};

// `mmls -t dos [-b N]`: partition rows have a slot "NNN:NNN", table rows
// are "Meta" rows described "Table #n (...)".
inline MmlsLayout mmls(const std::string &image, unsigned blockSize = 512) {
  std::vector<std::string> argv{"mmls", "-t", "dos"};
  if (blockSize != 512) {
    argv.push_back("-b");
    argv.push_back(std::to_string(blockSize));
  }
  argv.push_back(image);
  std::string out = testsupport::run_tool_ok(argv);
  MmlsLayout layout;
  std::regex part(R"(^\d+:\s+\d+:\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+.*\((0x[0-9a-fA-F]+)\))");
  std::regex table(R"(^\d+:\s+Meta\s+(\d+)\s+\d+\s+\d+\s+Extended Table \(#(\d+)\))");
  std::stringstream ss(out);
  std::string l;
  while (std::getline(ss, l)) {
    std::smatch m;
    if (std::regex_search(l, m, part)) {
      unsigned type = unsigned(std::stoul(m[4], nullptr, 16));
      if (!pc_is_extended_type(type))
        layout.partitions.push_back({std::stoull(m[1]), std::stoull(m[3]), type, false});
    } else if (std::regex_search(l, m, table)) {
      layout.tables.push_back(std::stoull(m[1]));
    }
  }
  return layout;
}

struct ReadMap {
  std::shared_ptr<FileDiskCache> cache;
  std::shared_ptr<PartitionMap> map;
  Error error;
  PCPartitionMap *pc() const { return static_cast<PCPartitionMap *>(map.get()); }

  // Data partitions (no boot records) in disk order, in device blocks.
  std::vector<Entry> data() const {
    std::vector<Entry> v;
    uint64_t scale = map->blockScaleFactor();
    for (const auto &p : map->partitions()) {
      auto pcp = std::dynamic_pointer_cast<PCPartitionObj>(p);
      if (pcp && !pcp->isBootRecord())
        v.push_back({uint64_t(p->base()) / scale, p->size() / scale,
                     PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(p->type()),
                     pcp->isActive()});
    }
    return v;
  }
  // The extended boot record positions, in device blocks.
  std::vector<uint64_t> ebrs() const {
    std::vector<uint64_t> v;
    uint64_t scale = map->blockScaleFactor();
    for (const auto &p : map->partitions()) {
      auto pcp = std::dynamic_pointer_cast<PCPartitionObj>(p);
      if (pcp && pcp->isBootRecord() && p->base() != 0)
        v.push_back(uint64_t(p->base()) / scale);
    }
    return v;
  }
};

inline ReadMap readImage(const std::string &image, unsigned blockSize = 512) {
  ReadMap r;
  r.cache = std::make_shared<FileDiskCache>(image, blockSize);
  auto device = makeDevice(blockSize, r.cache->maxOffset(), image);
  r.map = PCPartitionMapScheme::shared().partitionMapWithDiskCache(*r.cache, device, &r.error);
  return r;
}

// Drops the extended entries of a sfdisk dump (our data() has none).
inline std::vector<Entry> withoutExtended(std::vector<Entry> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](const Entry &e) { return pc_is_extended_type(e.type); }), v.end());
  std::sort(v.begin(), v.end(), [](const Entry &a, const Entry &b) { return a.start < b.start; });
  return v;
}

} // namespace pctest
