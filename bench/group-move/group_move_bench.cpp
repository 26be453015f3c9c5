// Committed group moves on a sparse GUID image behind a flat VMDK
// descriptor, against dd copying the same bytes on the same image
// (bs=16M, conv=notrunc,fsync).  Before every run of either side the
// table is put back with sgdisk and the space the run writes into is
// punched out again, so both sides write into holes; both end with the
// data on the disk (ours: a synchronisation of the image after the commit).
// Each side runs six times (BENCH_RUNS raises it; keep it even), so that
// each goes first in a pair as often as the other: on a shared virtual disk
// the first run of a pair was seen to take about twice as long as the
// second, whichever side it was, and with five runs the side that starts
// (ours) went first three times and dd twice.  Every run's time is printed.
//
//   (1) a 512 MiB partition moved by its own size into the free space after
//       it; dd: one copy of the same bytes.  Goal: ours at most 1.1 x dd.
//   (2) two 256 MiB partitions trading places with 256 MiB free after
//       them; dd: three copies (A to the free space, B to A's place, that
//       copy to B's place).  Goal: ours at most 1.1 x dd.
//   (3) no goal: a 256 MiB partition shifted up by 16 MiB with no other
//       free space, printed with its step and sync counts; dd: one copy of
//       256 MiB between disjoint ranges (into a file of its own).
//
//   bench_group_move [folder [MiB]]     (MiB: the size of row 1's partition)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libfsutils/vmdk-cache.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/disk/VMDKDisk.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSector = 512;
constexpr uint64_t kBase = 2048; // blocks
// Runs per side: even, so that each side goes first equally often.
constexpr int kRuns = 6;

bool ok(const std::string &command) { return bench::command_output(command + " && echo ok").find("ok") != std::string::npos; }

// dd of `bytes` from `from` at byte `skip` to `to` at byte `seek`.
bool dd(const std::string &from, uint64_t skip, const std::string &to, uint64_t seek, uint64_t bytes) {
  return ok("dd if='" + from + "' of='" + to + "' bs=16M skip=" + std::to_string(skip) + " seek=" +
            std::to_string(seek) + " count=" + std::to_string(bytes) +
            " iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc,fsync status=none");
}

// Steps (counter writes) and syncs of the image while ours runs.
struct Counts {
  std::string path;
  std::atomic<uint64_t> steps{0}, syncs{0};
  static int observe(const kx_io_event *e, bool after, long, void *context) {
    auto *self = static_cast<Counts *>(context);
    if (after || !e->path || self->path != e->path)
      return 0;
    if (e->kind == KX_IO_SYNC) {
      self->syncs++;
    } else if (e->offset == kSector && e->length == kSector &&
               std::memcmp(e->buffer, "TamselGM", 8) == 0) {
      uint64_t counter;
      std::memcpy(&counter, static_cast<const char *>(e->buffer) + 24, 8);
      if (counter > 0)
        self->steps++;
    }
    return 0;
  }
};

// One image: its partitions (base, size in blocks), the sgdisk arguments
// that make its table, and the operation controller over it.
class Image {
public:
  Image(const std::string &folder, const std::string &name, uint64_t bytes,
        std::vector<std::pair<uint64_t, uint64_t>> partitions)
      : raw_(folder + "/" + name + ".raw"), descriptor_(folder + "/" + name + ".vmdk"),
        partitions_(std::move(partitions)) {
    bench::make_sparse(raw_, bytes);
    std::remove(descriptor_.c_str());
    if (vmdk_write_flat_descriptor(descriptor_.c_str(), raw_.c_str()) != 0) {
      std::fprintf(stderr, "cannot write %s\n", descriptor_.c_str());
      std::exit(1);
    }
    if (!resetTable()) {
      std::fprintf(stderr, "sgdisk failed on %s\n", raw_.c_str());
      std::exit(1);
    }
    // Data in every partition (not zeros: no side may skip it).
    for (const auto &[base, size] : partitions_)
      ok("dd if=/dev/urandom of='" + raw_ + "' bs=16M seek=" + std::to_string(base * kSector) + " count=" +
         std::to_string(size * kSector) + " iflag=fullblock,count_bytes oflag=seek_bytes conv=notrunc,fsync status=none");
    mapController_ = PartMapController::create();
    PartMapController::setSharedController(mapController_);
    controller_ = KXOperationController::create(mapController_);
    disk_ = VMDKDisk::diskWithPath(descriptor_);
  }
  ~Image() {
    controller_.reset();
    mapController_->closeEverything();
    PartMapController::setSharedController(nullptr);
    std::remove(raw_.c_str());
    std::remove(descriptor_.c_str());
  }
  const std::string &raw() const { return raw_; }

  // The table as made, and the maps read again.
  bool resetTable() {
    std::string command = "sgdisk -o -a 1";
    int n = 0;
    for (const auto &[base, size] : partitions_) {
      n++;
      command += " -n " + std::to_string(n) + ":" + std::to_string(base) + ":" + std::to_string(base + size - 1);
    }
    const bool made = ok(command + " '" + raw_ + "' >/dev/null");
    if (controller_)
      controller_->cancelAllOperations();
    return made;
  }
  // Old base -> new base, committed; the image synchronised.
  bool move(const std::map<uint64_t, uint64_t> &moves) {
    FrozenPartitionMapRef map = controller_->partitionMapForDevice(disk_);
    if (!map)
      return false;
    std::map<int64_t, int64_t> byID;
    for (const auto &[from, to] : moves) {
      auto p = map->partitionAt(int64_t(from));
      if (!p || uint64_t(p->base()) != from)
        return false;
      byID[p->partitionID()] = int64_t(to);
    }
    if (!controller_->addMoveOperationForDevice(disk_, byID))
      return false;
    const bool committed = controller_->commitAllOperations();
    mapController_->releaseClaimedDisks();
    if (!committed) {
      auto e = mapController_->failureError();
      std::fprintf(stderr, "commit failed: %s\n", e ? e->localizedDescription().c_str() : "(no error)");
    }
    return committed && bench::synchronise(raw_);
  }

private:
  std::string raw_, descriptor_;
  std::vector<std::pair<uint64_t, uint64_t>> partitions_;
  std::shared_ptr<PartMapController> mapController_;
  std::shared_ptr<KXOperationController> controller_;
  KXDiskRef disk_;
};

// Every run's time, in the order run, so that a median can be read
// against the noise of a shared disk.
void runs(const bench::Comparison &c, const char *what) {
  for (size_t side = 0; side < c.sides.size(); side++) {
    std::printf("%s %s runs (ms):", what, side == 0 ? "ours" : "dd");
    for (double seconds : c.sides[side].seconds)
      std::printf(" %.0f", seconds * 1000);
    std::printf("\n");
  }
  // The best runs, where the shared disk disturbed neither side (a reading
  // aid only: the goal is judged on the medians).
  for (size_t side = 1; side < c.sides.size(); side++)
    if (c.sides[0].min > 0)
      std::printf("%s fastest runs dd/ours %.3f\n", what, c.sides[side].min / c.sides[0].min);
}

void goal(const bench::Comparison &c, const char *what) {
  runs(c, what);
  if (c.ratios.empty())
    return;
  // dd/ours at least 1/1.1: ours at most 1.1 times dd.
  std::printf("goal %s: ours at most 1.1 x dd: %s (dd/ours %.3f)\n", what, c.ratios[0] >= 1 / 1.1 ? "met" : "MISSED",
              c.ratios[0]);
}

} // namespace

int main(int argc, char **argv) {
  const std::string folder = bench::folder_argument(argc, argv, 1);
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  const uint64_t tail = 2 * kMiB; // the alternate table and slack

  {
    // (1) P at 2048, moved by its own size.
    const uint64_t blocks = mib * kMiB / kSector;
    Image image(folder, "gm1", kBase * kSector + 2 * mib * kMiB + tail, {{kBase, blocks}});
    const uint64_t from = kBase * kSector, to = (kBase + blocks) * kSector, bytes = mib * kMiB;
    const auto prepare = [&] { return image.resetTable() && bench::punch_hole(image.raw(), to, bytes); };
    bench::Side ours{"group move", [&] { return image.move({{kBase, kBase + blocks}}); }, prepare};
    bench::Side ref{"dd bs=16M", [&] { return dd(image.raw(), from, image.raw(), to, bytes); }, prepare};
    bench::CompareOptions options;
    options.runs = kRuns;
    options.files = {image.raw()};
    options.units_per_run = double(mib);
    options.unit = "MiB";
    goal(bench::compare("(1) a " + std::to_string(mib) + " MiB partition moved by its own size", {ours, ref}, options),
         "(1)");
  }
  {
    // (2) A and B of 256 MiB trading places, 256 MiB free after them.
    const uint64_t half = 256 * kMiB, blocks = half / kSector;
    const uint64_t a = kBase, b = kBase + blocks, freeStart = kBase + 2 * blocks;
    Image image(folder, "gm2", kBase * kSector + 3 * half + tail, {{a, blocks}, {b, blocks}});
    const auto prepare = [&] { return image.resetTable() && bench::punch_hole(image.raw(), freeStart * kSector, half); };
    bench::Side ours{"group move", [&] { return image.move({{a, b}, {b, a}}); }, prepare};
    bench::Side ref{"dd bs=16M x3",
                    [&] {
                      return dd(image.raw(), a * kSector, image.raw(), freeStart * kSector, half) &&
                             dd(image.raw(), b * kSector, image.raw(), a * kSector, half) &&
                             dd(image.raw(), freeStart * kSector, image.raw(), b * kSector, half);
                    },
                    prepare};
    bench::CompareOptions options;
    options.runs = kRuns;
    options.files = {image.raw()};
    options.units_per_run = 512;
    options.unit = "MiB";
    goal(bench::compare("(2) two 256 MiB partitions trading places", {ours, ref}, options), "(2)");
  }
  {
    // (3) 256 MiB shifted up by 16 MiB, no other free space.
    const uint64_t bytes = 256 * kMiB, blocks = bytes / kSector, shift = 16 * kMiB / kSector;
    // The usable area ends 16 MiB after the partition: sgdisk's table
    // takes 33 blocks at the end.
    Image image(folder, "gm3", (kBase + blocks + shift + 33) * kSector, {{kBase, blocks}});
    const std::string copy = folder + "/gm3-dd.raw";
    bench::make_sparse(copy, bytes);
    Counts counts;
    counts.path = image.raw();
    bool counted = false;
    const auto prepare = [&] { return image.resetTable() && bench::punch_hole(copy, 0, bytes); };
    bench::Side ours{"group move",
                     [&] {
                       if (!counted)
                         kx_set_io_observer(&Counts::observe, &counts);
                       const bool moved = image.move({{kBase, kBase + shift}});
                       kx_set_io_observer(nullptr, nullptr);
                       counted = true;
                       return moved;
                     },
                     prepare};
    bench::Side ref{"dd bs=16M (disjoint)", [&] { return dd(image.raw(), kBase * kSector, copy, 0, bytes); }, prepare};
    bench::CompareOptions options;
    options.runs = kRuns;
    options.files = {image.raw(), copy};
    options.units_per_run = 256;
    options.unit = "MiB";
    runs(bench::compare("(3) a 256 MiB partition shifted up by 16 MiB, no other free space (no goal)", {ours, ref},
                        options),
         "(3)");
    std::printf("(3) steps %llu, syncs %llu (first run of ours)\n", (unsigned long long)counts.steps.load(),
                (unsigned long long)counts.syncs.load());
    std::remove(copy.c_str());
  }
  return 0;
}
