// Edits on copies of disks made by sgdisk, sfdisk and parted, written back
// and judged by those tools: each accepted edit must leave a disk that
// parted, sgdisk -v and sfdisk --verify accept without a word on standard
// error, that lists exactly the edited layout, that our reader reads back
// the same, and whose bytes outside the map's own sectors are the ones it
// had.  Each refused edit answers NO, agrees with its could-test and leaves
// the map as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/error.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

using namespace modeltest;
using namespace testsupport;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDiskBytes = 8 * kMiB;

enum class Scheme { GPT, PC, APM };

const char *schemeName(Scheme s) { return s == Scheme::GPT ? "GPT" : s == Scheme::PC ? "PC" : "APM"; }

const PartitionMapScheme &schemeOf(Scheme s) {
  if (s == Scheme::GPT)
    return GPTPartitionMapScheme::shared();
  if (s == Scheme::PC)
    return PCPartitionMapScheme::shared();
  return ApplePartitionMapScheme::shared();
}

// The two partitions every fixture disk has (512-byte blocks): 1 MiB at
// 1 MiB and 1 MiB at 3 MiB, with free space between and after them.
constexpr int64_t kFirst = 2048, kSecond = 6144;
constexpr uint64_t kLength = 2048;

void makeDisk(Scheme s, const std::string &target, unsigned sector) {
  const uint64_t perMiB = kMiB / sector;
  if (s == Scheme::GPT) {
    run_tool_ok({"sgdisk", "-n1:" + std::to_string(perMiB) + ":+1M", "-t1:8300", "-c1:one",
                 "-n2:" + std::to_string(3 * perMiB) + ":+1M", "-t2:0700", "-c2:two", target});
  } else if (s == Scheme::PC) {
    run_tool_ok({"sfdisk", "-q", target}, "start=" + std::to_string(perMiB) + ", size=" + std::to_string(perMiB) +
                                              ", type=83\nstart=" + std::to_string(3 * perMiB) +
                                              ", size=" + std::to_string(perMiB) + ", type=7\n");
  } else {
    run_tool_ok({"parted", "-s", target, "mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "2MiB", "mkpart", "two",
                 "hfs+", "3MiB", "4MiB"});
  }
}

// Drops the kernel's cached blocks of a loop device between tools and us.
void flush(const std::string &target) {
  struct stat st;
  if (stat(target.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
    run_tool_ok({"blockdev", "--flushbufs", target});
}

std::string readAll(const std::string &target) {
  flush(target);
  return read_file_range(target, 0, kDiskBytes);
}

void writeAll(const std::string &target, const std::string &bytes) {
  int fd = ::open(target.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  ::fsync(fd);
  ::close(fd);
  flush(target);
}

// One partition of a layout: 512-byte blocks, scheme-neutral type, name.
struct Row {
  uint64_t start, size;
  std::string type, name;
  bool operator==(const Row &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << "{" << r.start << "+" << r.size << " " << r.type << " '" << r.name << "'}";
}

// Every partition that the map writes (free space, boot records and
// reserved areas left out), by position.
std::vector<Row> layout(const PartitionMap &map) {
  std::vector<Row> v;
  for (const auto &p : map.orderedZones()) {
    auto q = std::dynamic_pointer_cast<PartitionObj>(p);
    if (!q || q->isFree() || q->isTemporary())
      continue;
    v.push_back({uint64_t(q->base()), q->size(), q->type(),
                 map.supportsNames() ? q->storedPartitionName().value_or("") : ""});
  }
  return v;
}

// The map's own sectors (512-byte blocks): everything before its usable
// area and after it, the PC map's boot records and the Apple map's entries.
std::vector<std::pair<uint64_t, uint64_t>> ownSectors(const PartitionMap &map) {
  std::vector<std::pair<uint64_t, uint64_t>> v{{0, map.usableStart()}, {map.usableEnd() + 1, map.diskBlocks()}};
  for (const auto &p : map.partitions()) {
    auto pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
    if ((pc && pc->isBootRecord()) || p->type() == kAppleMapType)
      v.push_back({uint64_t(p->base()), uint64_t(p->end())});
  }
  return v;
}

bool owned(const std::vector<std::pair<uint64_t, uint64_t>> &ranges, uint64_t block) {
  for (const auto &[from, to] : ranges)
    if (from <= block && block < to)
      return true;
  return false;
}

// Stamps every block outside the map's sectors with its number, so that a
// write that strays into a partition or a gap shows.
std::string stamped(std::string bytes, const PartitionMap &map) {
  auto own = ownSectors(map);
  char mark[512];
  for (uint64_t b = 0; b < kDiskBytes / 512; ++b)
    if (!owned(own, b)) {
      int n = snprintf(mark, sizeof mark, "block %llu ", static_cast<unsigned long long>(b));
      for (size_t at = size_t(n); at < sizeof mark; ++at)
        mark[at] = mark[at % size_t(n)];
      bytes.replace(b * 512, sizeof mark, mark, sizeof mark);
    }
  return bytes;
}

// A tool that must succeed and say nothing on standard error.
std::string quietTool(const std::vector<std::string> &argv) {
  TaskResult r = run_tool(argv);
  std::string cmd;
  for (const auto &a : argv)
    cmd += a + " ";
  EXPECT_EQ(r.exitStatus, 0) << cmd << "\n" << r.output << r.error;
  EXPECT_EQ(r.error, "") << cmd << "\n" << r.output;
  return r.output;
}

// parted's list (device sectors converted to 512-byte blocks): start,
// size and name of every partition it shows.
std::vector<Row> partedRows(const std::string &target, unsigned sector) {
  std::string out = quietTool({"parted", "-s", "-m", target, "unit", "s", "print"});
  std::vector<Row> v;
  std::regex line(R"(^\d+:(\d+)s:(\d+)s:(\d+)s:[^:]*:([^:]*):[^;]*;$)");
  std::stringstream ss(out);
  std::string l;
  const uint64_t scale = sector / 512;
  while (std::getline(ss, l)) {
    std::smatch m;
    if (std::regex_match(l, m, line))
      v.push_back({std::stoull(m[1]) * scale, std::stoull(m[3]) * scale, "", m[4]});
  }
  std::sort(v.begin(), v.end(), [](const Row &a, const Row &b) { return a.start < b.start; });
  return v;
}

// sfdisk's dump: start, size, type (MBR code or GPT GUID, as sfdisk spells
// it) and name of every partition, by position.
struct DumpRow {
  uint64_t start, size;
  std::string type, name;
  bool operator==(const DumpRow &) const = default;
};
std::ostream &operator<<(std::ostream &os, const DumpRow &r) {
  return os << "{" << r.start << "+" << r.size << " " << r.type << " '" << r.name << "'}";
}

std::vector<DumpRow> sfdiskRows(const std::string &target, unsigned sector) {
  std::string out = quietTool({"sfdisk", "-d", target});
  std::vector<DumpRow> v;
  std::regex line(R"re(start=\s*(\d+), size=\s*(\d+), type=([0-9A-Fa-f-]+)(.*name="([^"]*)")?)re");
  std::stringstream ss(out);
  std::string l;
  const uint64_t scale = sector / 512;
  while (std::getline(ss, l)) {
    std::smatch m;
    if (std::regex_search(l, m, line))
      v.push_back({std::stoull(m[1]) * scale, std::stoull(m[2]) * scale, m[3], m[5].matched ? m[5].str() : ""});
  }
  std::sort(v.begin(), v.end(), [](const DumpRow &a, const DumpRow &b) { return a.start < b.start; });
  return v;
}

std::string sfdiskType(Scheme s, const std::string &type) {
  auto &types = PartitionTypeMap::sharedPartitionTypeMap();
  if (s == Scheme::GPT)
    return types.guidFromPartitionType(type).value_or("?");
  char hex[16];
  snprintf(hex, sizeof hex, "%x", types.pcTypeCodeFromPartitionType(type));
  return hex;
}

// The edits.  `ids` are the IDs of the two fixture partitions.
struct Ids {
  int64_t first, second;
};
using Edit = std::function<bool(PartitionMap &, const Ids &)>;

struct Case {
  std::string name;
  std::vector<Scheme> schemes;
  Edit edit;
  Edit could;        // the could-test that must agree (none: not asked)
  bool accepted;
};

std::string addType(const PartitionMap &m) {
  return m.className() == "ApplePartitionMap" ? "Apple_HFS" : "Linux_Ext2FS";
}
std::string otherType(const PartitionMap &m) {
  if (m.className() == "ApplePartitionMap")
    return "Apple_UNIX_SVR2";
  return m.className() == "PCPartitionMap" ? "Windows_FAT_32" : "Linux_Ext2FS";
}

const std::vector<Scheme> kAll{Scheme::GPT, Scheme::PC, Scheme::APM};

const Case kCases[] = {
    {"Grow", kAll, [](PartitionMap &m, const Ids &i) { return m.resizePartitionWithID(i.first, kLength + 1024); },
     [](PartitionMap &m, const Ids &i) { return m.couldResizePartitionWithID(i.first, kLength + 1024); }, true},
    {"GrowIntoTheWholeGap", kAll,
     [](PartitionMap &m, const Ids &i) { return m.resizePartitionWithID(i.first, uint64_t(kSecond - kFirst)); },
     nullptr, true},
    {"Shrink", kAll, [](PartitionMap &m, const Ids &i) { return m.resizePartitionWithID(i.second, 1024); },
     [](PartitionMap &m, const Ids &i) { return m.couldResizePartitionWithID(i.second, 1024); }, true},
    {"Add", kAll,
     [](PartitionMap &m, const Ids &) {
       return m.createPartitionOfType(addType(m), 10240, 2048, std::string("three"), -1, nullptr) != nullptr;
     },
     [](PartitionMap &m, const Ids &) { return m.couldCreatePartitionOfType(addType(m), 10240, 2048); }, true},
    {"Delete", kAll, [](PartitionMap &m, const Ids &i) { return m.destroyPartitionWithID(i.first); },
     [](PartitionMap &m, const Ids &i) { return m.couldDestroyPartitionWithID(i.first); }, true},
    {"ChangeType", kAll, [](PartitionMap &m, const Ids &i) { return m.changeTypeOfPartition(i.second, otherType(m)); },
     [](PartitionMap &m, const Ids &) { return m.isSupportedPartitionType(otherType(m)); }, true},
    {"Rename", {Scheme::GPT, Scheme::APM},
     [](PartitionMap &m, const Ids &i) { return m.renamePartition(i.second, std::string("renamed")); }, nullptr, true},
    // Refused.
    {"ResizeToZero", kAll, [](PartitionMap &m, const Ids &i) { return m.resizePartitionWithID(i.first, 0); },
     [](PartitionMap &m, const Ids &i) { return m.couldResizePartitionWithID(i.first, 0); }, false},
    {"ResizeAndMoveToZero", kAll,
     [](PartitionMap &m, const Ids &i) { return m.resizeAndMovePartitionWithID(i.first, 0, 10240); }, nullptr, false},
    {"AddZeroLength", kAll,
     [](PartitionMap &m, const Ids &) {
       return m.createPartitionOfType(addType(m), 10240, 0, std::nullopt, -1, nullptr) != nullptr;
     },
     [](PartitionMap &m, const Ids &) { return m.couldCreatePartitionOfType(addType(m), 10240, 0); }, false},
    {"DeleteTheMapEntry", {Scheme::APM},
     [](PartitionMap &m, const Ids &) {
       return m.destroyPartitionWithID(static_cast<ApplePartitionMap &>(m).partitionMapPartition()->partitionID());
     },
     [](PartitionMap &m, const Ids &) {
       return m.couldDestroyPartitionWithID(static_cast<ApplePartitionMap &>(m).partitionMapPartition()->partitionID());
     },
     false},
    {"AddOfTypeEmpty", {Scheme::GPT},
     [](PartitionMap &m, const Ids &) {
       return m.createPartitionOfType("Empty", 10240, 2048, std::nullopt, -1, nullptr) != nullptr;
     },
     [](PartitionMap &m, const Ids &) { return m.couldCreatePartitionOfType("Empty", 10240, 2048); }, false},
    {"AddOfTheZeroGUID", {Scheme::GPT},
     [](PartitionMap &m, const Ids &) {
       return m.createPartitionOfType("00000000-0000-0000-0000-000000000000", 10240, 2048, std::nullopt, -1,
                                      nullptr) != nullptr;
     },
     [](PartitionMap &m, const Ids &) {
       return m.couldCreatePartitionOfType("00000000-0000-0000-0000-000000000000", 10240, 2048);
     },
     false},
    {"ChangeTypeToEmpty", {Scheme::GPT},
     [](PartitionMap &m, const Ids &i) { return m.changeTypeOfPartition(i.second, "Empty"); },
     [](PartitionMap &m, const Ids &) { return m.isSupportedPartitionType("Empty"); }, false},
    {"AddOfTheEmptyCode", {Scheme::PC},
     [](PartitionMap &m, const Ids &) {
       return m.createPartitionOfType("PC_00", 10240, 2048, std::nullopt, -1, nullptr) != nullptr;
     },
     [](PartitionMap &m, const Ids &) { return m.couldCreatePartitionOfType("PC_00", 10240, 2048); }, false},
    {"ChangeTypeToTheEmptyCode", {Scheme::PC},
     [](PartitionMap &m, const Ids &i) { return m.changeTypeOfPartition(i.second, "PC_00"); },
     [](PartitionMap &m, const Ids &) { return m.isSupportedPartitionType("PC_00"); }, false},
};

struct Param {
  const Case *c;
  Scheme scheme;
  unsigned sector;
};

std::vector<Param> params() {
  std::vector<Param> v;
  for (const auto &c : kCases)
    for (Scheme s : c.schemes)
      for (unsigned sector : {512u, 4096u})
        v.push_back({&c, s, sector});
  return v;
}

class MapEditJudged : public ::testing::TestWithParam<Param> {};

TEST_P(MapEditJudged, ByTheIndependentTools) {
  const Param &p = GetParam();
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("partx");
  REQUIRE_TOOL("blockdev");
  if (p.sector != 512) {
    REQUIRE_LOOP_DEVICES();
  }
  TempDir dir;
  std::string image = dir.file("disk.img");
  make_sparse_image(image, kDiskBytes);
  std::unique_ptr<LoopDevice> loop;
  std::string target = image;
  if (p.sector != 512) {
    loop = std::make_unique<LoopDevice>(image, p.sector);
    ASSERT_TRUE(loop->attached()) << loop->error();
    target = loop->path();
  }
  makeDisk(p.scheme, target, p.sector);
  flush(target);

  // Read and stamp the disk.
  const std::string deviceName = "judged-" + std::string(schemeName(p.scheme)) + "-" + p.c->name + "-" +
                                 std::to_string(p.sector);
  auto device = makeDevice(p.sector, kDiskBytes, deviceName);
  std::shared_ptr<PartitionMap> map;
  {
    FileDiskCache cache(target, p.sector);
    Error error;
    map = schemeOf(p.scheme).partitionMapWithDiskCache(cache, device, &error);
    ASSERT_TRUE(map) << error.code();
  }
  auto first = map->partitionAt(kFirst), second = map->partitionAt(kSecond);
  ASSERT_TRUE(first && second) << map->description();
  ASSERT_EQ(first->size(), kLength);
  ASSERT_EQ(second->size(), kLength);
  const Ids ids{first->partitionID(), second->partitionID()};
  writeAll(target, stamped(readAll(target), *map));
  const std::string before = readAll(target);
  const std::vector<Row> layoutBefore = layout(*map);

  auto copy = map->copy();
  if (p.c->could) {
    EXPECT_EQ(p.c->could(*copy, ids), p.c->accepted) << "could-test";
  }
  bool ok = p.c->edit(*copy, ids);
  ASSERT_EQ(ok, p.c->accepted);
  if (!ok) {
    // Refused before anything changed.
    EXPECT_EQ(layout(*copy), layoutBefore);
    EXPECT_EQ(tilingFault(*copy), "");
    EXPECT_EQ(readAll(target), before);
    return;
  }
  ASSERT_EQ(tilingFault(*copy), "");
  {
    FileDiskCache cache(target, p.sector);
    ASSERT_TRUE(copy->writePartitionMapWithDiskCache(cache));
  }
  {
    // The target's own data, not every dirty page of the machine.
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  flush(target);
  const std::vector<Row> want = layout(*copy);

  // The tools accept the disk and list the edited layout.
  if (p.scheme != Scheme::PC) {
    std::vector<Row> expected;
    for (const auto &r : want)
      expected.push_back({r.start, r.size, "", r.name});
    EXPECT_EQ(partedRows(target, p.sector), expected);
  }
  if (p.scheme == Scheme::GPT) {
    std::string out = quietTool({"sgdisk", "-v", target});
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  }
  if (p.scheme == Scheme::PC) {
    std::string out = quietTool({"sfdisk", "--verify", target});
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  }
  if (p.scheme != Scheme::APM) {
    std::vector<DumpRow> expected;
    for (const auto &r : want)
      expected.push_back({r.start, r.size, sfdiskType(p.scheme, r.type), p.scheme == Scheme::GPT ? r.name : ""});
    EXPECT_EQ(sfdiskRows(target, p.sector), expected);
  } else {
    // partx lists every entry, free ones and the map's own included, in
    // 512-byte sectors.
    std::string out = quietTool({"partx", "-r", "-g", "-o", "START,SECTORS,TYPE", target});
    std::vector<std::string> rows, ours;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);)
      rows.push_back(l);
    for (const auto &q : copy->partitions())
      ours.push_back(std::to_string(q->base()) + " " + std::to_string(q->size()) + " " + q->type());
    EXPECT_EQ(rows, ours);
  }

  // Our reader reads back the same layout.
  {
    FileDiskCache cache(target, p.sector);
    Error error;
    auto back = schemeOf(p.scheme).partitionMapWithDiskCache(cache, makeDevice(p.sector, kDiskBytes, deviceName),
                                                             &error);
    ASSERT_TRUE(back) << error.code();
    EXPECT_EQ(layout(*back), want);
  }

  // Every byte outside the map's own sectors, before and after, is as it was.
  const std::string after = readAll(target);
  auto own = ownSectors(*map), ownAfter = ownSectors(*copy);
  own.insert(own.end(), ownAfter.begin(), ownAfter.end());
  int reported = 0;
  for (uint64_t b = 0; b < kDiskBytes / 512 && reported < 3; ++b)
    if (!owned(own, b) && before.compare(b * 512, 512, after, b * 512, 512) != 0) {
      ADD_FAILURE() << "block " << b << " changed";
      ++reported;
    }
}

INSTANTIATE_TEST_SUITE_P(Partition, MapEditJudged, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param> &info) {
                           return std::string(schemeName(info.param.scheme)) + "_" + info.param.c->name + "_" +
                                  std::to_string(info.param.sector);
                         });

} // namespace
