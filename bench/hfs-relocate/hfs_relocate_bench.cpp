// Relocating 1 GiB of file data (by default, 64 files of 16 MiB past the
// limit) below an allocation limit with hfs_relocate_extents, as the shrink
// does (block mover, verify writes on: every piece is written, read back
// through the cache and compared), against a plain copy of the same byte
// runs, as fiwalk lists them, into the free space below the limit, in one
// process (pread/pwrite, 1 MiB at a time, one fsync at the end): once as a
// bare copy, and once reading every piece back and comparing it, as ours
// does.  Every run starts from the same image (restored from a copy, then
// the page cache dropped).  Nine runs a side by default (BENCH_RUNS raises
// it; a multiple of the three sides keeps each side first equally often),
// every run's time printed in the order run, after one untimed run of each
// side.
//
//   hfs_relocate_bench [folder [MiB]]
//
// With HFS_RELOCATE_BENCH_ONLY=ours (or copy, copy+read-back) in the
// environment, that side alone runs once from a dropped page cache, for a
// profiler (with HFS_RELOCATE_BENCH_STOP=1 as well, the process stops
// itself just before the run, for a tracer to attach and continue it).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <algorithm>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_hfs_util.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"

namespace {

using bench::command_output;

constexpr uint32_t kBlock = 4096;
constexpr uint64_t MiB = 1ull << 20;

struct Run {
  uint64_t offset, length;
};

// The reference: every run copied to `to` onwards, in order, 1 MiB at a
// time; with `verify`, every piece read back and compared; one fsync.
bool copy_runs(const std::string &image, const std::vector<Run> &runs, uint64_t to, bool verify) {
  int fd = open(image.c_str(), O_RDWR);
  if (fd < 0)
    return false;
  std::vector<char> buffer(MiB), back(verify ? MiB : 0);
  bool ok = true;
  for (const Run &r : runs)
    for (uint64_t done = 0; ok && done < r.length;) {
      size_t n = size_t(std::min<uint64_t>(MiB, r.length - done));
      ok = pread(fd, buffer.data(), n, off_t(r.offset + done)) == ssize_t(n) &&
           pwrite(fd, buffer.data(), n, off_t(to)) == ssize_t(n);
      if (ok && verify)
        ok = pread(fd, back.data(), n, off_t(to)) == ssize_t(n) && memcmp(back.data(), buffer.data(), n) == 0;
      done += n;
      to += n;
    }
  ok = ok && fsync(fd) == 0;
  close(fd);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  std::string dir = bench::folder_argument(argc, argv, 1);
  uint64_t data_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
  std::string image = dir + "/hfs_relocate_bench.img";
  uint64_t size = (2 * data_mib + 256) * MiB;
  cache *c = nullptr;
  HFSVolume *v = bench::format_hfs_image(image, size, size, "Bench", &c, kBlock);
  if (!v)
    return 1;
  // The low half held by a pad while the files are written, then freed: the
  // files lie past the limit and the room below it is free.
  uint32_t data_blocks = uint32_t(data_mib * MiB / kBlock);
  HFSPlusExtentDescriptor pad{0, data_blocks + 1024};
  if (hfs_allocate_contiguous(v, &pad) < 0) {
    fprintf(stderr, "pad failed\n");
    return 1;
  }
  uint32_t limit = pad.startBlock + pad.blockCount;
  std::vector<uint32_t> files;
  std::vector<char> chunk(MiB);
  uint64_t seed = 1;
  for (uint64_t done = 0, n = 0; done < data_mib; n++) {
    std::string name = "f";
    name += std::to_string(n);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    if (!f)
      return 1;
    for (int m = 0; m < 16 && done < data_mib; m++, done++) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        memcpy(&chunk[i], &seed, 8);
      }
      if (hfs_write(f, HFSDataFork, int64_t(m) * int64_t(MiB), chunk.data(), chunk.size()) != int64_t(MiB))
        return 1;
    }
    files.push_back(hfs_file_cnid(f));
    hfs_close(f);
  }
  hfs_free_extent(v, &pad);
  hfs_fs_close(v);
  cache_release(c);

  // The byte runs of every file, as fiwalk sees them.
  std::string xml = command_output("fiwalk -x -z -O " + image + " 2>/dev/null");
  std::regex byte_run("<byte_run[^>]*img_offset='([0-9]+)'[^>]*len='([0-9]+)'");
  std::vector<Run> runs;
  uint64_t run_bytes = 0;
  for (std::sregex_iterator it(xml.begin(), xml.end(), byte_run), end; it != end; ++it) {
    Run r{std::stoull((*it)[1]), std::stoull((*it)[2])};
    if (r.offset >= uint64_t(limit) * kBlock) {
      runs.push_back(r);
      run_bytes += r.length;
    }
  }
  if (runs.empty()) {
    fprintf(stderr, "fiwalk listed no byte runs past the limit\n");
    return 1;
  }

  std::string pristine = image + ".pristine";
  if (!bench::copy_sparse(image, pristine))
    return 1;
  auto restore = [&] { return bench::copy_sparse(pristine, image); };
  uint64_t to = uint64_t(pad.startBlock) * kBlock;

  // Ours: every file relocated from its catalog record, as the shrink does.
  bench::Side ours{"ours", [&] {
                     int fd = open(image.c_str(), O_RDWR);
                     cache *k = kx_fd_create(fd);
                     HFSVolume *w = hfs_open(k, 0, 0, size, "w");
                     if (!w)
                       return false;
                     hfs_fs_set_alloc_limit(w, limit);
                     for (uint32_t cnid : files) {
                       BTreeIterator *it = hfs_catalog_lookup_cnid(w, cnid, nullptr, true);
                       if (!it)
                         return false;
                       uint16_t len = 0;
                       uint8_t rec[248] = {};
                       memcpy(rec, bti_data(it, &len), sizeof rec);
                       bti_release(it);
                       if (hfs_relocate_extents(w, cnid, HFSDataFork, rec + 88, false) < 0) {
                         fprintf(stderr, "relocation failed (%u)\n", hfs_last_error());
                         return false;
                       }
                     }
                     hfs_fs_set_alloc_limit(w, 0);
                     hfs_fs_close(w);
                     bool synced = cache_sync(k) == 0;
                     cache_release(k);
                     return synced;
                   },
                   restore};
  bench::Side copy{"copy", [&] { return copy_runs(image, runs, to, false); }, restore};
  bench::Side verified{"copy+read-back", [&] { return copy_runs(image, runs, to, true); }, restore};
  char title[128];
  snprintf(title, sizeof title, "HFS Plus relocation of %zu runs, %llu MiB", runs.size(),
           (unsigned long long)(run_bytes / MiB));
  if (const char *only = getenv("HFS_RELOCATE_BENCH_ONLY")) {
    for (const bench::Side *side : {&ours, &copy, &verified})
      if (side->name == only) {
        if (!side->prepare())
          return 1;
        bench::drop_page_cache();
        // HFS_RELOCATE_BENCH_STOP=1: stopped here until a tracer attached
        // to the process sends SIGCONT.
        if (getenv("HFS_RELOCATE_BENCH_STOP"))
          raise(SIGSTOP);
        auto start = std::chrono::steady_clock::now();
        bool ok = side->run();
        printf("%s: %.3f s%s\n", only, bench::seconds_since(start), ok ? "" : " (failed)");
        unlink(image.c_str());
        unlink(pristine.c_str());
        return ok ? 0 : 1;
      }
    fprintf(stderr, "no side named %s\n", only);
    return 1;
  }
  // One untimed run of each side first: the first timed run after the
  // image was made was seen to take two to three times as long as the
  // others (the disk still busy with the image).
  bench::CompareOptions options;
  options.runs = 9;
  if (!bench::compare_after_warm_up(title, {ours, copy, verified}, options))
    return 1;
  unlink(image.c_str());
  unlink(pristine.c_str());
  return 0;
}
