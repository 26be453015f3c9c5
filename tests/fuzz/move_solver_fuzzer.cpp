// The move solver over layouts the input describes: a GUID map of up to
// 128 partitions (512- or 4096-byte sectors, HFS Plus partitions with
// optional boot reserves, "Apple_Boot" partitions), and grows, shrinks and
// creates queued on top that may overlap.  The solver must not trip an
// assertion ("Overlap" least of all), and every YES must place every
// partition inside the usable areas with no two overlapping.
//
// Input: byte 0 the partition count (mod 129), byte 1 flags (bit 0: 4096-
// byte sectors), then three bytes per partition (gap, size, kind) and three
// per queued edit (what, which, how much), as far as the input goes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation/assertion.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/shared/controllers/solver/solver_layouts.h"

using namespace solvertest;

namespace {

constexpr uint64_t kDiskBytes = 1ull << 30;
constexpr int64_t kUnit = 256; // 128 KiB in 512-byte blocks

class HFSClass : public PartitionSupportClass {
public:
  std::string className() const override { return "HFSPartitionSupportClass"; }
  bool needs128MBAfterForInstaller() const override { return true; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<PartitionSupportObject>();
  }
};

struct Reader {
  const uint8_t *data;
  size_t size, at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "move solver fuzz: %s\n", what.c_str());
  std::abort();
}

std::string seedBytes(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static HFSClass hfs;
  PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Apple_HFS", &hfs);
  fuzzsupport::write_seeds_if_asked([] {
    return std::vector<fuzzsupport::Seed>{
        // Two partitions, the first grown into the second.
        {"grow", seedBytes({2, 0, 8, 32, 0, 0, 32, 0, 0, 0, 16})},
        // Four partitions, an HFS Plus one with its boot partition, a
        // create on top of the first.
        {"boot", seedBytes({4, 1, 8, 32, 0, 0, 64, 1, 0, 4, 2, 4, 32, 0, 2, 0, 40, 0, 0, 8})},
        // Many small ones, several grows.
        {"many", seedBytes({40, 0, 1, 8, 0, 1, 8, 0, 1, 8, 0, 1, 8, 0, 0, 0, 30, 0, 1, 30, 0, 2, 30, 0, 3, 30})},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const unsigned count = in.next() % 129;
  const unsigned sector = (in.next() & 1) ? 4096 : 512;
  const int64_t scale = sector / 512;
  auto before = emptyMap(Scheme::GPT, sector, kDiskBytes, "fuzz");
  if (!before)
    return 0;
  std::vector<int64_t> ids;
  int64_t at = int64_t(before->usableStart()) + kUnit;
  for (unsigned i = 0; i < count && in.more(); ++i) {
    at += int64_t(in.next() % 16) * kUnit;
    const int64_t length = int64_t(1 + in.next()) * kUnit;
    const uint8_t kind = in.next();
    const char *type = (kind & 3) == 1 ? "Apple_HFS" : (kind & 3) == 2 ? "Apple_Boot" : "Linux_Ext2FS";
    at = (at + scale - 1) / scale * scale;
    int64_t id = add(*before, at, uint64_t(length), type);
    if (id < 0)
      break;
    if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(before->partitionByID(id)); g && (kind & 4))
      g->setBootState(2);
    ids.push_back(id);
    at += length;
  }
  auto after = queueCopy(*before);
  while (in.more()) {
    const uint8_t what = in.next() % 3;
    const uint8_t which = in.next();
    const int64_t amount = int64_t(1 + in.next()) * kUnit;
    if (what == 2) {
      add(*after, int64_t(which) * 16 * kUnit, uint64_t(amount), "Linux_Ext2FS", "new");
    } else if (!ids.empty()) {
      auto p = after->partitionByID(ids[which % ids.size()]);
      if (!p)
        continue;
      uint64_t n = what == 0 ? p->size() + uint64_t(amount) : std::max<uint64_t>(uint64_t(kUnit), p->size() / 2);
      after->resizePartitionWithID(p->partitionID(), n / uint64_t(scale) * uint64_t(scale));
    }
  }
  auto frozenBefore = PartitionMap::freeze(before);
  auto frozenAfter = PartitionMap::freeze(after);
  try {
    auto moves = solve(*frozenBefore, *frozenAfter, false, std::chrono::milliseconds(20));
    if (moves) {
      std::string fault = arrangementFault(*frozenBefore, *frozenAfter, *moves);
      if (!fault.empty())
        fail(fault + "\nbefore " + frozenBefore->description() + "\nafter " + frozenAfter->description());
    }
  } catch (const AssertionFailure &e) {
    fail(std::string("assertion: ") + e.what());
  }
  return 0;
}
