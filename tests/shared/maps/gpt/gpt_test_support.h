// Fixtures for the GUID map tests: images made by sgdisk, what `sgdisk -p`
// and `sgdisk -i N` report about them, our map read over them, and a disk
// cache that stops writing after a given number of writes.
#pragma once

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

namespace gpttest {

using namespace modeltest;

// One partition as sgdisk reports it (device blocks).
struct Entry {
  unsigned number = 0; // table position + 1
  uint64_t first = 0;
  uint64_t last = 0;
  std::string typeGUID;
  std::string uniqueGUID;
  uint64_t attributes = 0;
  std::string name;
  bool operator==(const Entry &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "{#" << e.number << " " << e.first << "-" << e.last << " " << e.typeGUID << " " << e.uniqueGUID
            << " attr " << std::hex << e.attributes << std::dec << " '" << e.name << "'}";
}

struct Layout {
  unsigned entries = 0;
  uint64_t firstUsable = 0;
  uint64_t lastUsable = 0;
  std::string diskGUID;
  std::vector<Entry> partitions;
};

inline std::string upper(std::string s) {
  for (auto &c : s)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// `sgdisk -p` for the table, then `sgdisk -i N` for every partition.
inline Layout sgdiskLayout(const std::string &image) {
  Layout l;
  std::string out = testsupport::run_tool_ok({"sgdisk", "-p", image});
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Partition table holds up to (\d+) entries)")))
    l.entries = unsigned(std::stoul(m[1]));
  if (std::regex_search(out, m, std::regex(R"(First usable sector is (\d+), last usable sector is (\d+))"))) {
    l.firstUsable = std::stoull(m[1]);
    l.lastUsable = std::stoull(m[2]);
  }
  if (std::regex_search(out, m, std::regex(R"(Disk identifier \(GUID\): ([0-9A-Fa-f-]+))")))
    l.diskGUID = upper(m[1]);
  std::regex row(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+([0-9A-F]{4})\s\s(.*)$)");
  std::stringstream ss(out);
  std::string line;
  std::vector<unsigned> numbers;
  while (std::getline(ss, line))
    if (std::regex_search(line, m, row))
      numbers.push_back(unsigned(std::stoul(m[1])));
  for (unsigned n : numbers) {
    std::string info = testsupport::run_tool_ok({"sgdisk", "-i", std::to_string(n), image});
    Entry e;
    e.number = n;
    if (std::regex_search(info, m, std::regex(R"(Partition GUID code: ([0-9A-Fa-f-]+))")))
      e.typeGUID = upper(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Partition unique GUID: ([0-9A-Fa-f-]+))")))
      e.uniqueGUID = upper(m[1]);
    if (std::regex_search(info, m, std::regex(R"(First sector: (\d+))")))
      e.first = std::stoull(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Last sector: (\d+))")))
      e.last = std::stoull(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Attribute flags: ([0-9A-Fa-f]+))")))
      e.attributes = std::stoull(m[1], nullptr, 16);
    if (std::regex_search(info, m, std::regex(R"(Partition name: '(.*)'\n)")))
      e.name = m[1];
    l.partitions.push_back(e);
  }
  return l;
}

// A map's partitions in the terms sgdisk uses, by table position.
inline std::vector<Entry> entriesOf(const PartitionMap &map) {
  std::vector<Entry> v;
  uint64_t scale = map.blockScaleFactor();
  for (const auto &p : map.partitions()) {
    auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p);
    if (!g || g->isReserved() || g->isTemporary() || !g->hasMapIndex())
      continue;
    Entry e;
    e.number = unsigned(g->mapIndex() + 1);
    e.first = uint64_t(g->base()) / scale;
    e.last = uint64_t(g->end()) / scale - 1;
    e.typeGUID = PartitionTypeMap::sharedPartitionTypeMap().guidFromPartitionType(g->type()).value_or("?");
    e.uniqueGUID = g->uuid();
    const auto &a = g->partitionAttributes();
    for (size_t i = 0; i < a.size() && i < 8; ++i)
      e.attributes |= uint64_t(a[i]) << (8 * i);
    e.name = g->storedPartitionName().value_or("");
    v.push_back(e);
  }
  std::sort(v.begin(), v.end(), [](const Entry &a, const Entry &b) { return a.number < b.number; });
  return v;
}

struct ReadMap {
  std::shared_ptr<FileDiskCache> cache;
  std::shared_ptr<PartitionMap> map;
  Error error;
  GPTPartitionMap *gpt() const { return static_cast<GPTPartitionMap *>(map.get()); }
  std::vector<Entry> entries() const { return entriesOf(*map); }
};

inline ReadMap readImage(const std::string &image, unsigned blockSize = 512) {
  ReadMap r;
  r.cache = std::make_shared<FileDiskCache>(image, blockSize);
  auto device = makeDevice(blockSize, r.cache->maxOffset(), image);
  r.map = GPTPartitionMapScheme::shared().partitionMapWithDiskCache(*r.cache, device, &r.error);
  return r;
}

inline std::shared_ptr<GPTPartitionMap> asGPT(const std::shared_ptr<PartitionMap> &m) {
  return std::dynamic_pointer_cast<GPTPartitionMap>(m);
}

// A fresh image of `bytes` bytes with sgdisk's table built from `args`.
inline void sgdiskImage(const std::string &image, uint64_t bytes, const std::vector<std::string> &args) {
  testsupport::make_sparse_image(image, bytes);
  std::vector<std::string> argv{"sgdisk"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(image);
  testsupport::run_tool_ok(argv);
}

inline bool sgdiskVerifies(const std::string &image, std::string *output = nullptr) {
  TaskResult r = testsupport::run_tool({"sgdisk", "-v", image});
  if (output)
    *output = r.output;
  return r.output.find("No problems found") != std::string::npos;
}

// A disk cache over an image file that carries out only the first `allowed`
// writes; later writes fail (the crash point of the write sequence).
class StoppingDiskCache : public FileDiskCache {
public:
  StoppingDiskCache(const std::string &path, uint32_t sectorSize, int allowed)
      : FileDiskCache(path, sectorSize), allowed_(allowed) {}
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override {
    if (allowed_ >= 0 && writes >= allowed_) {
      errno = EIO;
      return false;
    }
    ++writes;
    return FileDiskCache::writeTo(offset, buffer, length);
  }
  int writes = 0;

private:
  int allowed_;
};

} // namespace gpttest
