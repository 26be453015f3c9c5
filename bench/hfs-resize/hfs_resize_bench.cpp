// Shrinking HFS Plus volumes formatted and filled by our engine:
// hfs_fs_resize on one copy of the image against libparted's filesystem
// resizer (hfs_resize_parted_ref) on another, one row per fill: pairs of
// fragmented files, most data past the new end, shrunk by half (4 GiB by
// default); 2400 small files in nested folders with large files fragmented
// by interleaved writes and deletes, all past the middle, shrunk by half
// (2 GiB); about 90 % full, shrunk by 64 MiB (2 GiB).  Each side runs several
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

// `prefix` followed by the number.
std::string numbered(const char *prefix, int n) {
  std::string name = prefix;
  name += std::to_string(n);
  return name;
}

// Fills `chunk` with the next bytes of a generator.
void next_bytes(std::vector<char> &chunk, uint64_t &seed, size_t length) {
  for (size_t i = 0; i < length; i += 8) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    memcpy(&chunk[i], &seed, std::min<size_t>(8, length - i));
  }
}

// A source volume: the image, its size, the target and the files to keep
// (CNID to icat's md5, filled in after the volume is closed).
struct Source {
  std::string name;
  uint64_t size = 0, target = 0;
  std::map<uint32_t, std::string> keep;
};

// Pairs of files of mixed sizes grown in turns (fragmented), the first
// 30 % of the volume's worth to be deleted, the next 30 % to keep.
bool fill_pairs(HFSVolume *v, uint64_t size, Source *out) {
  std::mt19937 rng(11);
  std::vector<char> chunk(256 * 1024);
  uint64_t seed = 3, written = 0, budget = size * 3 / 10;
  std::vector<std::string> low;
  for (int n = 0; written < 2 * budget; n += 2) {
    bool keeping = written >= budget;
    HFSFile *f[2];
    std::string names[2];
    uint64_t lengths[2];
    for (int k = 0; k < 2; k++) {
      names[k] = numbered(keeping ? "keep" : "low", n + k);
      f[k] = hfs_open_in_folder(v, kHFSRootFolderID, names[k].c_str(), "w", 0u, 0u, 0);
      if (!f[k])
        return false;
      lengths[k] = (1 + rng() % 96) * chunk.size();
    }
    for (uint64_t at = 0; at < std::max(lengths[0], lengths[1]); at += chunk.size())
      for (int k = 0; k < 2; k++) {
        if (at >= lengths[k])
          continue;
        next_bytes(chunk, seed, chunk.size());
        if (hfs_write(f[k], HFSDataFork, int64_t(at), chunk.data(), chunk.size()) != int64_t(chunk.size()))
          return false;
      }
    for (int k = 0; k < 2; k++) {
      if (!keeping)
        low.push_back(names[k]);
      else
        out->keep[hfs_file_cnid(f[k])] = "";
      written += lengths[k];
      hfs_close(f[k]);
    }
  }
  for (const std::string &name : low)
    hfs_unlink(v, kHFSRootFolderID, name.c_str());
  return true;
}

// Writes a file of `length` bytes in one go; its CNID, or 0.
uint32_t write_file(HFSVolume *v, uint32_t parent, const std::string &name, uint64_t length, uint64_t &seed,
                    std::vector<char> &chunk) {
  HFSFile *f = hfs_open_in_folder(v, parent, name.c_str(), "w", 0u, 0u, 0);
  if (!f)
    return 0;
  for (uint64_t at = 0; at < length; at += chunk.size()) {
    size_t n = size_t(std::min<uint64_t>(chunk.size(), length - at));
    next_bytes(chunk, seed, n);
    if (hfs_write(f, HFSDataFork, int64_t(at), chunk.data(), n) != int64_t(n)) {
      hfs_close(f);
      return 0;
    }
  }
  uint32_t cnid = hfs_file_cnid(f);
  hfs_close(f);
  return cnid;
}

// A pad holds the low `pad_bytes` while the rest is written, then goes:
// 2400 small files (1 to 16 KiB) in two levels of folders; four large
// files grown in turns by 2 MiB, two of them then deleted; one file
// written through the holes.
bool fill_small_and_fragmented(HFSVolume *v, uint64_t pad_bytes, Source *out) {
  HFSPlusExtentDescriptor pad{0, uint32_t(pad_bytes / 4096)};
  if (hfs_allocate_contiguous(v, &pad) < 0)
    return false;
  std::mt19937 rng(5);
  std::vector<char> chunk(2 * MiB);
  uint64_t seed = 7;
  for (int a = 1; a <= 8; a++) {
    uint32_t top = 0;
    if (hfs_mkdir(v, kHFSRootFolderID, numbered("A", a).c_str(), &top) < 0)
      return false;
    for (int b = 1; b <= 6; b++) {
      uint32_t below = 0;
      if (hfs_mkdir(v, top, numbered("B", b).c_str(), &below) < 0)
        return false;
      for (int n = 1; n <= 50; n++) {
        uint32_t cnid = write_file(v, below, numbered("F", n) + ".TXT", (rng() % 16 + 1) * 1024, seed, chunk);
        if (!cnid)
          return false;
        out->keep[cnid] = "";
      }
    }
  }
  HFSFile *big[4];
  for (int k = 0; k < 4; k++)
    if (!(big[k] = hfs_open_in_folder(v, kHFSRootFolderID, numbered("P", k).c_str(), "w", 0u, 0u, 0)))
      return false;
  for (int piece = 0; piece < 24; piece++)
    for (int k = 0; k < 4; k++) {
      next_bytes(chunk, seed, chunk.size());
      if (hfs_write(big[k], HFSDataFork, int64_t(piece) * int64_t(chunk.size()), chunk.data(), chunk.size()) !=
          int64_t(chunk.size()))
        return false;
    }
  for (int k = 0; k < 4; k++) {
    if (k % 2 == 0)
      out->keep[hfs_file_cnid(big[k])] = "";
    hfs_close(big[k]);
  }
  hfs_unlink(v, kHFSRootFolderID, "P1");
  hfs_unlink(v, kHFSRootFolderID, "P3");
  uint32_t through = write_file(v, kHFSRootFolderID, "THROUGH", 120 * MiB, seed, chunk);
  if (!through)
    return false;
  out->keep[through] = "";
  return hfs_free_extent(v, &pad) == 0;
}

// A pad of 160 MiB at the start while files of 32 MiB fill the volume to
// within 56 MiB of its end, then the pad and one file from the middle go:
// about 90 % in use, with files in the last 64 MiB.
bool fill_near_full(HFSVolume *v, Source *out) {
  HFSPlusExtentDescriptor pad{0, uint32_t(160 * MiB / 4096)};
  if (hfs_allocate_contiguous(v, &pad) < 0)
    return false;
  std::vector<char> chunk(2 * MiB);
  uint64_t seed = 9;
  std::vector<std::pair<std::string, uint32_t>> files;
  for (int n = 0; uint64_t(hfs_fs_free_blocks(v)) * 4096 > 56 * MiB; n++) {
    std::string name = numbered("N", n);
    uint32_t cnid = write_file(v, kHFSRootFolderID, name, 32 * MiB, seed, chunk);
    if (!cnid)
      return false;
    files.emplace_back(name, cnid);
  }
  const auto &middle = files[files.size() / 2];
  hfs_unlink(v, kHFSRootFolderID, middle.first.c_str());
  for (const auto &[name, cnid] : files)
    if (name != middle.first)
      out->keep[cnid] = "";
  return hfs_free_extent(v, &pad) == 0;
}

} // namespace

int main(int argc, char **argv) {
  std::string dir = bench::folder_argument(argc, argv, 1);
  uint64_t gib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 4;
  std::string image = dir + "/hfs_resize_bench.img", ours_img = dir + "/hfs_resize_bench.ours",
              parted_img = dir + "/hfs_resize_bench.parted";
  int failures = 0;
  for (int row = 0; row < 3; row++) {
    Source src;
    src.size = row == 0 ? gib << 30 : 2ull << 30;
    src.target = row == 2 ? src.size - 64 * MiB : src.size / 2;
    cache *c = nullptr;
    HFSVolume *v = bench::format_hfs_image(image, src.size, src.size, "Bench", &c, 4096);
    if (!v)
      return 1;
    bool filled = false;
    switch (row) {
    case 0:
      src.name = "fragmented pairs, shrink by half";
      filled = fill_pairs(v, src.size, &src);
      break;
    case 1:
      src.name = "2400 small files in nested folders, fragmented large files; shrink by half";
      filled = fill_small_and_fragmented(v, src.size / 2 + 64 * MiB, &src);
      break;
    default:
      src.name = "about 90 % full; shrink by 64 MiB";
      filled = fill_near_full(v, &src);
      break;
    }
    if (!filled) {
      fprintf(stderr, "filling the volume failed (%u)\n", hfs_last_error());
      return 1;
    }
    hfs_fs_close(v);
    cache_release(c);
    const uint64_t size = src.size, target = src.target;
    for (auto &[cnid, sum] : src.keep)
      sum = command_output("icat " + image + " " + std::to_string(cnid) + " | md5sum").substr(0, 32);
    auto judged = [&](const std::string &img, const char *who) {
      return [&, img, who](int run) {
        if (run != 0)
          return true;
        truncate(img.c_str(), off_t(target));
        std::string why = judge(img, target, src.keep);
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
    char title[256];
    snprintf(title, sizeof title, "HFS Plus shrink of %llu MiB to %llu MiB (%s; %zu files kept)",
             (unsigned long long)(size / MiB), (unsigned long long)(target / MiB), src.name.c_str(), src.keep.size());
    bench::compare(title, {ours, parted});
  }
  unlink(image.c_str());
  unlink(ours_img.c_str());
  unlink(parted_img.c_str());
  return failures ? 1 : 0;
}
