// Shrinking an HFS Plus volume whose data lies mostly past the new end:
// hfs_fs_resize on one copy of the image against libparted's filesystem
// resizer (hfs_resize_parted_ref) on another.  Each side runs several
// times, in turns, on a fresh copy of the image from a dropped page cache,
// timed to its final sync; the first result of each is checked the same way
// (fsstat's free count against blkls, every file's icat checksum, our
// check).  Prints min/median/max and libparted/ours.
//
//   hfs_resize_bench [folder [GiB]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_hfs_util.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"

namespace {

using bench::command_output;

constexpr uint64_t MiB = 1ull << 20;

uint64_t field(const std::string &text, const std::string &label) {
  size_t at = text.find(label);
  return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + label.size()));
}

// The checks both results must pass; "" when they do.
std::string judge(const std::string &image, uint64_t length, const std::map<uint32_t, std::string> &sums) {
  int fd = open(image.c_str(), O_RDONLY);
  cache *c = kx_fd_create(fd);
  HFSVolume *v = hfs_open(c, 0, 0, length, "rv");
  std::string why;
  if (!v)
    why = "our check fails";
  else
    hfs_fs_close(v);
  cache_release(c);
  std::string fs = command_output("fsstat " + image + " 2>&1");
  std::string list = command_output("blkls -A -l " + image + " 2>/dev/null");
  uint64_t listed = 0;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) && line.find("|f") != std::string::npos)
      listed++;
  if (listed != field(fs, "Number of Free Blocks: "))
    why += " free count " + std::to_string(field(fs, "Number of Free Blocks: ")) + " != blkls " +
           std::to_string(listed);
  for (const auto &[cnid, sum] : sums)
    if (command_output("icat " + image + " " + std::to_string(cnid) + " | md5sum").substr(0, 32) != sum) {
      why += " file " + std::to_string(cnid) + " differs";
      break;
    }
  return why;
}

} // namespace

int main(int argc, char **argv) {
  std::string dir = bench::folder_argument(argc, argv, 1);
  uint64_t gib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 4;
  uint64_t size = gib << 30, target = size / 2;
  std::string image = dir + "/hfs_resize_bench.img", ours_img = dir + "/hfs_resize_bench.ours",
              parted_img = dir + "/hfs_resize_bench.parted";
  cache *c = nullptr;
  HFSVolume *v = bench::format_hfs_image(image, size, size, "Bench", &c, 4096);
  if (!v)
    return 1;
  // Pairs of files of mixed sizes grown in turns (fragmented), the first
  // half of the volume's worth to be deleted, the rest to keep.
  std::mt19937 rng(11);
  std::vector<char> chunk(256 * 1024);
  uint64_t seed = 3, written = 0, budget = size * 3 / 10;
  std::vector<std::string> low;
  std::map<uint32_t, std::string> keep;
  for (int n = 0; written < 2 * budget; n += 2) {
    bool keeping = written >= budget;
    HFSFile *f[2];
    std::string names[2];
    uint64_t lengths[2];
    for (int k = 0; k < 2; k++) {
      names[k] = (keeping ? "keep" : "low") + std::to_string(n + k);
      f[k] = hfs_open_in_folder(v, kHFSRootFolderID, names[k].c_str(), "w", 0u, 0u, 0);
      if (!f[k])
        return 1;
      lengths[k] = (1 + rng() % 96) * chunk.size();
    }
    for (uint64_t at = 0; at < std::max(lengths[0], lengths[1]); at += chunk.size())
      for (int k = 0; k < 2; k++) {
        if (at >= lengths[k])
          continue;
        for (size_t i = 0; i < chunk.size(); i += 8) {
          seed = seed * 6364136223846793005ull + 1442695040888963407ull;
          memcpy(&chunk[i], &seed, 8);
        }
        if (hfs_write(f[k], HFSDataFork, int64_t(at), chunk.data(), chunk.size()) != int64_t(chunk.size()))
          return 1;
      }
    for (int k = 0; k < 2; k++) {
      if (!keeping)
        low.push_back(names[k]);
      else
        keep[hfs_file_cnid(f[k])] = "";
      written += lengths[k];
      hfs_close(f[k]);
    }
  }
  for (const std::string &name : low)
    hfs_unlink(v, kHFSRootFolderID, name.c_str());
  hfs_fs_close(v);
  cache_release(c);
  for (auto &[cnid, sum] : keep)
    sum = command_output("icat " + image + " " + std::to_string(cnid) + " | md5sum").substr(0, 32);
  int failures = 0;
  auto judged = [&](const std::string &img, const char *who) {
    return [&, img, who](int run) {
      if (run != 0)
        return true;
      truncate(img.c_str(), off_t(target));
      std::string why = judge(img, target, keep);
      printf("   %s result: %s\n", who, why.empty() ? "checks pass" : why.c_str());
      failures += !why.empty();
      return true;
    };
  };
  bench::Side ours{"ours", [&] {
                     int fd = open(ours_img.c_str(), O_RDWR);
                     cache *k = kx_fd_create(fd);
                     HFSVolume *w = hfs_open(k, 0, 0, size, "w");
                     w = w ? hfs_fs_resize(w, target, nullptr, nullptr, 0, 512) : nullptr;
                     if (!w) {
                       fprintf(stderr, "our shrink failed (%u)\n", hfs_last_error());
                       return false;
                     }
                     hfs_fs_close(w);
                     bool synced = cache_sync(k) == 0;
                     cache_release(k);
                     return synced;
                   },
                   [&] { return bench::copy_sparse(image, ours_img); }, judged(ours_img, "ours")};
  std::string parted_command = std::string(PARTED_REF) + " " + parted_img + " " + std::to_string(target / 512);
  bench::Side parted{"libparted", [&] { return system(parted_command.c_str()) == 0; },
                     [&] { return bench::copy_sparse(image, parted_img); }, judged(parted_img, "libparted")};
  char title[160];
  snprintf(title, sizeof title, "HFS Plus shrink of %llu GiB to %llu MiB (%zu files kept)", (unsigned long long)gib,
           (unsigned long long)(target / MiB), keep.size());
  bench::compare(title, {ours, parted});
  unlink(image.c_str());
  unlink(ours_img.c_str());
  unlink(parted_img.c_str());
  return failures ? 1 : 0;
}
