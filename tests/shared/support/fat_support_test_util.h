// Fixtures of the FAT support class tests: PC and GUID images made by sfdisk
// and sgdisk behind flat VMDK descriptors, FAT volumes made in them by
// mkfs.fat --offset, files put and read back by mtools, and what fsck.fat
// -v -n says of a partition copied out with dd.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/controllers/KXOperationContext.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "tests/shared/controllers/controller_test_support.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/fixtures.h"

namespace fattest {

inline constexpr uint64_t kMiB = 1024 * 1024;

// One partition of a test image: start and length in 512-byte sectors, its
// type (an sfdisk hex code, or an sgdisk code on GUID images) and the
// mkfs.fat arguments of its volume (none: no volume).
struct Slice {
  uint64_t start;
  uint64_t sectors;
  std::string type;
  std::vector<std::string> mkfs;
};

inline void makeVolume(const std::string &raw, const Slice &s) {
  std::vector<std::string> argv{"mkfs.fat"};
  argv.insert(argv.end(), s.mkfs.begin(), s.mkfs.end());
  argv.insert(argv.end(), {"--offset", std::to_string(s.start), raw, std::to_string(s.sectors / 2)});
  testsupport::run_tool_ok(argv);
}

// A raw image of `bytes` with the slices, behind a VMDK descriptor (the
// descriptor's path).
inline std::string makeDisk(const testsupport::TempDir &dir, const std::string &name, uint64_t bytes, bool gpt,
                            const std::vector<Slice> &slices, std::string *raw) {
  std::string descriptor;
  if (gpt) {
    std::vector<std::string> args{"-o"};
    unsigned n = 1;
    for (const Slice &s : slices) {
      args.insert(args.end(), {"-n", std::to_string(n) + ":" + std::to_string(s.start) + ":" +
                                         std::to_string(s.start + s.sectors - 1),
                               "-t", std::to_string(n) + ":" + s.type});
      n++;
    }
    descriptor = controllertest::sgdiskImage(dir, name, bytes, args, raw);
  } else {
    std::string script = "label: dos\n";
    for (const Slice &s : slices)
      script += "start=" + std::to_string(s.start) + ", size=" + std::to_string(s.sectors) + ", type=" + s.type + "\n";
    descriptor = controllertest::sfdiskImage(dir, name, bytes, script, raw);
  }
  for (const Slice &s : slices)
    if (!s.mkfs.empty())
      makeVolume(*raw, s);
  return descriptor;
}

// The mtools image argument of the volume at `start`.
inline std::string mtoolsImage(const std::string &raw, uint64_t start) {
  return raw + "@@" + std::to_string(start * 512);
}

inline void writeLocalFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Deterministic contents of `length` bytes.
inline std::string patternBytes(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; i++) {
    x = x * 1103515245u + 12345u;
    bytes[i] = char(x >> 16);
  }
  return bytes;
}

// Copies `bytes` into the volume as ::NAME.
inline void putFile(const testsupport::TempDir &dir, const std::string &raw, uint64_t start, const std::string &name,
                    const std::string &bytes) {
  const std::string local = dir.file("put-" + name);
  writeLocalFile(local, bytes);
  testsupport::run_tool_ok({"mcopy", "-o", "-i", mtoolsImage(raw, start), local, "::" + name});
  std::remove(local.c_str());
}

inline std::string readFile(const std::string &raw, uint64_t start, const std::string &name) {
  return testsupport::run_tool_ok({"mtype", "-i", mtoolsImage(raw, start), "::" + name});
}

// The partition's bytes copied out with dd.
inline std::string extract(const testsupport::TempDir &dir, const std::string &raw, uint64_t start, uint64_t sectors,
                           const std::string &name) {
  const std::string out = dir.file(name);
  std::remove(out.c_str());
  testsupport::run_tool_ok({"dd", "if=" + raw, "of=" + out, "bs=512", "skip=" + std::to_string(start),
                            "count=" + std::to_string(sectors), "conv=sparse", "status=none"});
  return out;
}

// What `fsck.fat -v -n` prints of a volume image.
struct Fsck {
  int status = -1;
  std::string output;
  std::string systemID;
  uint64_t bytesPerSector = 0, bytesPerCluster = 0, dataClusters = 0, fats = 0, dataStart = 0, hidden = 0;
  uint64_t usedClusters = 0, totalClusters = 0;
  bool backupDiffers = false;
  // Lines of `fsck.fat -n` beyond its banner and summary.
  std::vector<std::string> complaints;
};

inline uint64_t matchNumber(const std::string &text, const std::string &pattern) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern)))
    return std::stoull(m[1]);
  return ~0ull;
}

inline Fsck fsck(const std::string &image) {
  Fsck f;
  TaskResult r = testsupport::run_tool({"fsck.fat", "-v", "-n", image});
  f.status = r.exitStatus;
  f.output = r.output + r.error;
  std::smatch m;
  if (std::regex_search(f.output, m, std::regex("System ID \"([^\"]*)\"")))
    f.systemID = m[1];
  f.bytesPerSector = matchNumber(f.output, R"((\d+) bytes per logical sector)");
  f.bytesPerCluster = matchNumber(f.output, R"((\d+) bytes per cluster)");
  f.dataClusters = matchNumber(f.output, R"((\d+) data clusters)");
  f.fats = matchNumber(f.output, R"((\d+) FATs)");
  f.dataStart = matchNumber(f.output, R"(Data area starts at byte (\d+))");
  f.hidden = matchNumber(f.output, R"((\d+) hidden sectors)");
  f.usedClusters = matchNumber(f.output, R"(files?, (\d+)/\d+ clusters)");
  f.totalClusters = matchNumber(f.output, R"(files?, \d+/(\d+) clusters)");
  f.backupDiffers = f.output.find("differences between boot sector and its backup") != std::string::npos;
  TaskResult plain = testsupport::run_tool({"fsck.fat", "-n", image});
  std::string all = plain.output + "\n" + plain.error;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos)
      end = all.size();
    std::string line = all.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.find(" clusters") != std::string::npos)
      continue;
    f.complaints.push_back(line);
  }
  if (plain.exitStatus != 0)
    f.complaints.push_back("exit status " + std::to_string(plain.exitStatus));
  return f;
}

inline std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &l : lines)
    text += l + "\n";
  return text;
}

// The label `mlabel -s` reports ("" for none).
inline std::string mlabel(const std::string &raw, uint64_t start) {
  std::string out = testsupport::run_tool_ok({"mlabel", "-s", "-i", mtoolsImage(raw, start), "::"});
  const std::string key = "Volume label is ";
  size_t at = out.find(key);
  if (at == std::string::npos)
    return {};
  std::string label = out.substr(at + key.size());
  while (!label.empty() && (label.back() == '\n' || label.back() == ' '))
    label.pop_back();
  return label;
}

// An image disk whose caches are read-only descriptors of the raw image:
// every write fails (EBADF), reads succeed.
class ReadOnlyImageDisk : public KXDisk {
public:
  static std::shared_ptr<ReadOnlyImageDisk> make(const std::string &vmdkPath, const std::string &rawPath) {
    auto d = std::shared_ptr<ReadOnlyImageDisk>(new ReadOnlyImageDisk);
    d->image = VMDKDisk::diskWithPath(vmdkPath);
    d->raw = rawPath;
    return d;
  }
  uint64_t mediaSize() const override { return image->mediaSize(); }
  std::string mediaName() const override { return image->mediaName(); }
  std::string bestName() const override { return image->bestName(); }
  std::string identifier() const override { return image->identifier() + "#read-only"; }
  KXImage mediaIcon() const override { return image->mediaIcon(); }
  bool mediaIsEjectable() const override { return true; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &cb) override { image->mountWithCallback(cb); }
  void unmountWithOptions(uint32_t o, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    image->unmountWithOptions(o, cb);
  }
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &cb) override { image->ejectWithCallback(cb); }
  bool visible() const override { return true; }
  bool answersDiskCacheWithOptions() const override { return true; }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *) override {
    int fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
    cache *kxfd = kx_fd_create(fd);
    auto dc = DiskCache::diskCacheWithCache(kxfd);
    cache_release(kxfd);
    return dc;
  }
  std::string description() const override { return "ReadOnlyImageDisk " + raw; }

  std::shared_ptr<VMDKDisk> image;
  std::string raw;

private:
  ReadOnlyImageDisk() = default;
};

// The record a partition's "fatFormatParameters" attribute holds.
inline bool storedRecord(const PartitionObj &p, fat_format_parameters &record) {
  const TMValue value = p.attributeValueForKey(kFATFormatParametersAttribute);
  const std::vector<uint8_t> *bytes = value.bytesValue();
  if (!bytes || bytes->size() != sizeof record)
    return false;
  std::memcpy(&record, bytes->data(), sizeof record);
  return true;
}

inline std::string errorText(const std::optional<Error> &e) {
  return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
}

// The map controller fixture with the program's classes registered.
class FATSupportTest : public controllertest::ControllerTest {
protected:
  void SetUp() override {
    registerFilesystemSupportClasses();
    ControllerTest::SetUp();
    table = std::make_shared<optest::TableOperationController>(controller);
  }
  void TearDown() override {
    controller->releaseClaimedDisks();
    ControllerTest::TearDown();
  }
  // The partition at `base` of the disk's on-disk map.
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base, int options = 0) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk, options);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p : nullptr;
  }
  // An editable copy of the disk's on-disk map.
  PartitionMapRef mapCopy(const KXDiskRef &disk) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    return map ? map->copy() : nullptr;
  }
  std::shared_ptr<KXOperationContext> context(const KXDiskRef &disk, bool commit) {
    table->setEntry(disk, controller->partitionMapForDevice(disk));
    auto c = KXOperationContext::contextWithOperationController(table);
    c->setShouldCommit(commit);
    return c;
  }

  std::shared_ptr<optest::TableOperationController> table;
};

} // namespace fattest
