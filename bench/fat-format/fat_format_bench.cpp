// FAT32 on a sparse image file (32 GiB by default), two comparisons of the
// same work:
//   - format: fat_fs_create and fat_fs_close, synced, against mkfs.fat with
//     the same cluster size on a new sparse image of the same size;
//   - free count: fat32_compute_free on a read-only open against a plain
//     reader that parses the boot sector and counts the free entries of
//     the first FAT with pread (the FAT-only part of what fsck.fat does);
//     both counts must agree.
//
//   fat_format_bench [GiB [folder]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfat/fat.h"
#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/task.h"

namespace {

uint32_t le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

// The reference count: boot sector fields, then the first FAT read in 1 MiB
// pieces, entries 2 .. cluster count + 1 that are zero (low 28 bits).
// UINT32_MAX when the image cannot be read or is no FAT32.
uint32_t plain_free_count(const std::string &image) {
  int fd = ::open(image.c_str(), O_RDONLY);
  if (fd < 0)
    return UINT32_MAX;
  uint8_t boot[512];
  uint32_t free_clusters = UINT32_MAX;
  if (::pread(fd, boot, sizeof boot, 0) == ssize_t(sizeof boot)) {
    uint32_t bytes_per_sector = le16(boot + 11), per_cluster = boot[13], reserved = le16(boot + 14),
             fats = boot[16], total = le32(boot + 32), fat_sectors = le32(boot + 36);
    if (bytes_per_sector && per_cluster && fat_sectors && total > reserved + fats * fat_sectors) {
      uint32_t clusters = (total - reserved - fats * fat_sectors) / per_cluster;
      uint64_t entries = uint64_t(clusters) + 2;
      std::vector<uint32_t> piece((1u << 20) / 4);
      free_clusters = 0;
      for (uint64_t first = 0; first < entries; first += piece.size()) {
        uint64_t n = std::min<uint64_t>(piece.size(), entries - first);
        off_t at = off_t(uint64_t(reserved) * bytes_per_sector + first * 4);
        if (::pread(fd, piece.data(), n * 4, at) != ssize_t(n * 4)) {
          free_clusters = UINT32_MAX;
          break;
        }
        for (uint64_t i = first < 2 ? 2 - first : 0; i < n; i++)
          free_clusters += (piece[i] & 0x0FFFFFFF) == 0;
      }
    }
  }
  ::close(fd);
  return free_clusters;
}

} // namespace

int main(int argc, char **argv) {
  uint64_t gib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 32;
  std::string folder = bench::folder_argument(argc, argv, 2);
  if (gib == 0) {
    fprintf(stderr, "usage: %s [GiB [folder]]\n", argv[0]);
    return 2;
  }
  uint64_t size = gib << 30;
  std::string ours_img = folder + "/fat_bench_ours.img", mkfs_img = folder + "/fat_bench_mkfs.img";

  fat_format_parameters p{};
  snprintf(p.label, sizeof p.label, "%-11s", "BENCH");
  p.bytes_per_sector = 512;
  // A new sparse image of the size, closed (untimed on both sides).
  auto new_image = [&](const std::string &path) {
    int fd = bench::create_image(path, size);
    if (fd >= 0)
      ::close(fd);
    return fd >= 0;
  };
  auto format_ours = [&] {
    int fd = ::open(ours_img.c_str(), O_RDWR);
    if (fd < 0)
      return false;
    cache *c = kx_fd_create(fd);
    fat_format_parameters q = p;
    fat_volume *v = fat_fs_create(c, 0, size, &q);
    if (!v) {
      fprintf(stderr, "fat_fs_create failed (%d)\n", fat_last_error());
      cache_release(c);
      return false;
    }
    fat_fs_close(v);
    bool ok = cache_sync(c) == 0;
    cache_release(c);
    p.sectors_per_cluster = q.sectors_per_cluster;
    p.cluster_count = q.cluster_count;
    return ok;
  };
  // The format's own choice of cluster size, given to both sides.
  if (!new_image(ours_img) || !format_ours())
    return 1;
  uint32_t chosen = p.sectors_per_cluster;
  printf("FAT32 %llu GiB, %u-byte clusters, %u clusters\n", static_cast<unsigned long long>(gib), chosen * 512,
         p.cluster_count);

  bench::Side ours{"ours", format_ours, [&] { return new_image(ours_img); }};
  bench::Side mkfs{"mkfs.fat",
                   [&] {
                     TaskResult r = run_task({"mkfs.fat", "-F", "32", "-S", "512", "-s", std::to_string(chosen), "-n",
                                              "BENCH", mkfs_img});
                     if (!r.succeeded())
                       fprintf(stderr, "mkfs.fat failed: %s\n", r.error.c_str());
                     return r.succeeded();
                   },
                   [&] { return new_image(mkfs_img); }};
  bench::compare("FAT32 format", {ours, mkfs});
  unlink(mkfs_img.c_str());

  // The free count, on our formatted volume.
  if (!new_image(ours_img) || !format_ours())
    return 1;
  uint32_t counted_ours = 0, counted_plain = 0;
  bench::Side count{"ours", [&] {
                      int fd = ::open(ours_img.c_str(), O_RDONLY);
                      cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
                      fat_volume *v = c ? fat_fs_open(c, 0, size, "r") : nullptr;
                      bool ok = v && fat32_compute_free(v, nullptr, nullptr) == 0;
                      counted_ours = ok ? fat_fs_get_bpb(v)->free_count : 0;
                      if (v)
                        fat_fs_close(v);
                      if (c)
                        cache_release(c);
                      return ok;
                    }};
  bench::Side plain{"FAT reader", [&] {
                      counted_plain = plain_free_count(ours_img);
                      return counted_plain != UINT32_MAX;
                    }};
  count.check = plain.check = [&](int) {
    if (counted_ours && counted_plain && counted_ours != counted_plain) {
      fprintf(stderr, "free counts differ: ours %u, plain reader %u\n", counted_ours, counted_plain);
      return false;
    }
    return true;
  };
  bench::compare("FAT32 free count", {count, plain});
  printf("   free clusters: %u (both)\n", counted_ours);
  unlink(ours_img.c_str());
  return 0;
}
