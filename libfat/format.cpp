// The FAT format: layout computation (cluster count and FAT size for a
// geometry), the choice of type and cluster size, the cluster sizes a format
// may offer, and creating a FAT16 or FAT32 volume with its boot program.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libfat/fat_internal.h"

// Turns a volume size into a consistent layout and writes an empty volume from it. The parameter
// struct carries the state: one function fits cluster count and FAT size to a fixed geometry, and
// a second calls it repeatedly while it changes type or cluster size until the layout is accepted.
// Creation copies the result into a new volume, then writes the root directory and the FAT copies
// through the cache. The boot and FSInfo sectors are just filled in memory and marked dirty.
extern const unsigned char kFATBootProgram[83];

namespace {

// bits is the width of one FAT entry; fewest and most bound the cluster count a format of that
// type accepts, both inclusive.
struct TypeLimits {
  uint32_t bits, fewest, most;
};

TypeLimits limits_for(int32_t type) {
  if (type == FAT16)
    return {16, FAT16_MIN_FORMAT_CLUSTERS, FAT16_MAX_FORMAT_CLUSTERS};
  if (type == FAT32)
    return {32, FAT32_MIN_FORMAT_CLUSTERS, FAT32_MAX_FORMAT_CLUSTERS};
  fat_assertion_failed("0", "fat_fs_compute_clusters", __LINE__, __FILE__);
}

// Rounds up; b must not be 0 and a + b - 1 must fit in 64 bits.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Default cluster sizes in 512-byte units by the volume's size in 512-byte units.
uint32_t fat32_default_units(uint64_t n) {
  // 532480 units are 260 MiB and 16777216 are 8 GiB. A result of 8 means 4096-byte clusters.
  if (n <= 532480)
    return 1;
  if (n <= 16777216)
    return 8;
  if (n <= 33554432)
    return 16;
  if (n <= 67108864)
    return 32;
  return 64;
}
uint32_t fat16_default_units(uint64_t n) {
  if (n <= 32680)
    return 2;
  if (n <= 262144)
    return 4;
  if (n <= 524288)
    return 8;
  return 16;
}
uint32_t sectors_for_units(uint32_t units, uint32_t bytes_per_sector) {
  // Converts 512-byte units to sectors: 8 units are 8 sectors of 512 bytes or one of 4096. One
  // unit on 4096-byte sectors would give 0, so the result is raised to 1.
  return std::max<uint32_t>(units / (bytes_per_sector / 512), 1);
}

bool is_power_of_two(uint32_t x) { return x && !(x & (x - 1)); }

} // namespace

// Returns 0 when the count fits the type, -1 when there are too many clusters and -2 when there
// are too few. After -1 the struct holds the largest layout allowed; after -2 cluster_count is
// left as it was.
int fat_fs_compute_clusters(fat_format_parameters *p) {
  TypeLimits lim = limits_for(p->type);
  int64_t b = lim.bits, n = p->fat_count, s = p->sectors_per_cluster, B = p->bytes_per_sector;
  if (s == 0 || B == 0 || n == 0)
    fat_assertion_failed("0", "fat_fs_compute_clusters", __LINE__, __FILE__);
  // Sectors shared by the FATs and the data. It is signed, so a volume smaller than its reserved
  // and root areas shows up as negative instead of wrapping.
  int64_t A = static_cast<int64_t>(p->total_sectors) - p->reserved_sectors - p->root_dir_sectors;
  if (A <= 0) {
    p->fat_size = 0;
    return -2;
  }
  // FAT size and cluster count depend on each other, so this is a first estimate. For 1 GiB with
  // 512-byte sectors, 8 per cluster, 32 reserved and 2 FATs, A is 2097120 and the estimate 261629;
  // the loop settles on 2044 FAT sectors and 261629 clusters.
  int64_t count = (A * B * 8 - 2 * b) / (s * B * 8 + b * n);
  int64_t previous = 0, fat = 0;
  for (int pass = 0; pass < 64; pass++) {
    fat = static_cast<int64_t>(ceil_div(static_cast<uint64_t>(b * (std::max<int64_t>(count, 0) + 2)), 8 * B));
    count = (A - n * fat) / s;
    // A FAT one sector larger than in the last pass is accepted as well: it leaves no more
    // clusters than before, so it still covers them. Without this the loop could swing between two
    // neighbouring sizes.
    if (fat == previous || fat == previous + 1)
      break;
    previous = fat;
  }
  p->fat_size = static_cast<uint32_t>(fat);
  if (count < static_cast<int64_t>(lim.fewest))
    return -2;
  if (count > static_cast<int64_t>(lim.most)) {
    p->cluster_count = lim.most;
    p->fat_size = static_cast<uint32_t>(ceil_div(static_cast<uint64_t>(b) * (lim.most + 2), 8 * B));
    return -1;
  }
  p->cluster_count = static_cast<uint32_t>(count);
  return 0;
}

int fat_fs_compute_format_parameters(uint64_t size, fat_format_parameters *p) {
  if (!p) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  uint32_t B = p->bytes_per_sector;
  // Sizes above 4096 become 4096 and other unsupported ones 512. The value is stored back, so the
  // caller sees the sector size really used.
  if (B > 4096)
    B = 4096;
  else if (B != 512 && B != 1024 && B != 2048 && B != 4096)
    B = 512;
  p->bytes_per_sector = B;
  p->total_sectors = static_cast<uint32_t>(std::min<uint64_t>(size / B, 0xFFFFFFFF));
  p->fat_count = 2;
  uint64_t units = size >> 9;
  // A nonzero cluster size from the caller is kept through all attempts; it must be a power of two
  // and at most 32768 bytes.
  bool preset = p->sectors_per_cluster != 0;
  if (preset && (!is_power_of_two(p->sectors_per_cluster) ||
                 static_cast<uint64_t>(B) * p->sectors_per_cluster > 32768)) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  p->type = FAT32;
  p->root_dir_sectors = 0;
  p->reserved_sectors = 32;
  if (!preset)
    p->sectors_per_cluster = sectors_for_units(fat32_default_units(units), B);
  // Starts with FAT32 and changes to FAT16 once, when there are too few clusters. Each other round
  // doubles the cluster size up to 32768 bytes, so the loop ends.
  for (;;) {
    int r = fat_fs_compute_clusters(p);
    if (r == 0)
      break;
    if (r == -2) {
      if (p->type == FAT16) {
        fat_set_error(FAT_ERR_INVALID, nullptr);
        return -1;
      }
      p->type = FAT16;
      // 16384 bytes are 512 entries of 32 bytes, the count fat_fs_create stores in root_entries.
      p->root_dir_sectors = 16384 / B;
      p->reserved_sectors = 1;
      if (!preset)
        p->sectors_per_cluster = sectors_for_units(fat16_default_units(units), B);
      continue;
    }
    // Too many clusters.
    if (preset || static_cast<uint64_t>(p->sectors_per_cluster) * B >= 32768) {
      // The clusters can't grow further, so the volume is cut to the sectors that the largest
      // layout uses, and the rest of the space stays outside it.
      uint64_t total = static_cast<uint64_t>(p->sectors_per_cluster) * p->cluster_count +
                       static_cast<uint64_t>(p->fat_count) * p->fat_size + p->root_dir_sectors +
                       p->reserved_sectors;
      p->total_sectors = static_cast<uint32_t>(std::min<uint64_t>(total, p->total_sectors));
      break;
    }
    p->sectors_per_cluster *= 2;
  }
  // The FAT32 root directory occupies one cluster from the start; the FAT16 root lies outside the
  // clusters.
  p->free_clusters = p->cluster_count - (p->type == FAT32 ? 1 : 0);
  p->data_offset = (static_cast<uint64_t>(p->fat_size) * p->fat_count + p->reserved_sectors + p->root_dir_sectors) * B;
  memcpy(p->oem_name, "MSWIN4.1", 9);
  return 0;
}

void fat_fs_allowed_cluster_sizes(uint64_t size, uint32_t B, uint32_t *sizes, uint32_t *count) {
  if (!count)
    return;
  // *count goes in as the room in `sizes` and comes out as the number stored. With `sizes` null
  // the room is 0, so the result is 0 too.
  uint32_t capacity = sizes ? *count : 0;
  *count = 0;
  if (B != 512 && B != 1024 && B != 2048 && B != 4096)
    return;
  static const uint32_t kSizes[] = {512, 1024, 2048, 4096, 8192, 16384, 32768};
  for (uint32_t c : kSizes) {
    if (*count >= capacity)
      break;
    // Skips clusters smaller than a sector. For 4096-byte sectors the first candidate is 4096.
    if (c % B)
      continue;
    fat_format_parameters p{};
    p.bytes_per_sector = B;
    p.total_sectors = static_cast<uint32_t>(std::min<uint64_t>(size / B, 0xFFFFFFFF));
    p.sectors_per_cluster = c / B;
    p.fat_count = 2;
    p.type = FAT32;
    p.root_dir_sectors = 0;
    p.reserved_sectors = 32;
    // Just an exact fit counts. A size that gives too many clusters isn't offered, although
    // fat_fs_compute_format_parameters would accept it by cutting the volume.
    bool ok = fat_fs_compute_clusters(&p) == 0;
    if (!ok && B <= 16384) {
      p.type = FAT16;
      p.root_dir_sectors = 16384 / B;
      p.reserved_sectors = 1;
      ok = fat_fs_compute_clusters(&p) == 0;
    }
    if (ok)
      sizes[(*count)++] = c;
  }
}

// Leaves p->label untouched; the other values come from the mounted volume, not from a new
// computation.
void fat_fs_get_parameters(const fat_volume *v, fat_format_parameters *p) {
  p->bytes_per_sector = v->bpb.bytes_per_sector;
  p->cluster_count = v->cluster_count;
  p->fat_count = v->bpb.fat_count;
  p->data_offset = static_cast<uint64_t>(v->first_data_sector) * v->bpb.bytes_per_sector;
  p->free_clusters = v->bpb.free_count;
  p->total_sectors = v->bpb.total_sectors;
  p->root_dir_sectors = v->root_dir_sectors;
  p->reserved_sectors = v->bpb.reserved_sectors;
  p->sectors_per_cluster = v->bpb.sectors_per_cluster;
  p->fat_size = v->bpb.fat_size;
  p->type = fat_fs_type(v);
  memcpy(p->oem_name, v->bpb.oem_name, sizeof p->oem_name);
}

void fat_fs_set_parameters(const fat_format_parameters *p, fat_volume *v) {
  v->bpb.bytes_per_sector = p->bytes_per_sector;
  v->cluster_count = p->cluster_count;
  v->bpb.fat_count = p->fat_count;
  v->bpb.free_count = p->free_clusters;
  v->bpb.total_sectors = p->total_sectors;
  v->root_dir_sectors = p->root_dir_sectors;
  v->bpb.reserved_sectors = p->reserved_sectors;
  v->bpb.sectors_per_cluster = p->sectors_per_cluster;
  v->bpb.fat_size = p->fat_size;
  memcpy(v->bpb.oem_name, p->oem_name, sizeof v->bpb.oem_name);
  v->bpb.oem_name[8] = 0;
  // Must agree with data_offset in the parameters, which is the same sum in bytes. In the 1 GiB
  // example it is 32 + 2 * 2044 = 4120.
  v->first_data_sector = p->reserved_sectors + p->fat_count * p->fat_size + p->root_dir_sectors;
}

namespace {

int write_or_fail(fat_volume *v, uint64_t offset, const void *bytes, uint64_t length) {
  // Offsets are relative to the volume; its start within the cache is added here.
  if (cache_write(v->cache_object, v->base + offset, bytes, length) < 0) {
    fat_set_error(FAT_ERR_IO, nullptr);
    return -1;
  }
  return 0;
}

// `out` needs n + 1 bytes: n characters, blank padded or cut, then a zero.
void set_text(char *out, const char *text, size_t n) {
  size_t len = strnlen(text, n);
  memcpy(out, text, len);
  memset(out + len, ' ', n - len);
  out[n] = 0;
}

} // namespace

fat_volume *fat_fs_create(cache *c, uint64_t base, uint64_t size, fat_format_parameters *p) {
  if (!c || !p) {
    fat_set_error(FAT_ERR_INVALID, "null arguments to fat_fs_create");
    return nullptr;
  }
  fat_volume *v = new (std::nothrow) fat_volume();
  if (!v) {
    fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  if (p->bytes_per_sector == 0)
    p->bytes_per_sector = cache_sector_length(c);
  if (fat_fs_compute_format_parameters(size, p) < 0) {
    // The cache isn't retained yet, so a plain delete is enough. Failures after cache_retain go
    // through fat_volume_free.
    delete v;
    return nullptr;
  }
  fat_fs_set_parameters(p, v);
  v->cache_object = cache_retain(c);
  v->base = base;
  v->size = size;
  v->writable = true;
  v->boot_dirty = true;
  fat_bpb &b = v->bpb;
  bool fat32 = p->type == FAT32;
  if (fat32) {
    b.root_entries = 0;
    b.backup_boot_sector = 6;
    b.fsinfo_sector = 1;
    // Cluster 2 already holds the FAT32 root, so the search for free clusters begins at 3; on
    // FAT16 cluster 2 is still free.
    b.next_free = 3;
    v->fsinfo_dirty = true;
    set_text(b.fs_type, "FAT32", 8);
  } else {
    b.root_entries = 512;
    b.next_free = 2;
    set_text(b.fs_type, "FAT", 8);
  }
  b.media = 0xF8;
  b.sectors_per_track = 0;
  b.heads = 0;
  b.hidden_sectors = 0;
  b.drive_number = 0x80;
  b.reserved1 = 0;
  fat_fs_new_serial_number(v);
  set_text(b.label, p->label, 11);
  b.ext_flags = 0;
  b.fs_version = 0;
  b.root_cluster = fat32 ? 2 : 0;

  uint8_t *boot = v->boot_sector;
  // A short jump of 0x58 counted from the byte after its two-byte instruction lands at offset 90,
  // where the boot program is copied.
  boot[fat_boot::jump] = 0xEB;
  boot[fat_boot::jump + 1] = 0x58;
  boot[fat_boot::jump + 2] = 0x90;
  // The boot program follows the extension (90 = the end of FAT32's).
  memcpy(boot + fat_boot::kExt32 + sizeof(fat_boot_ext16), kFATBootProgram, sizeof kFATBootProgram);
  boot[(fat32 ? fat_boot::kExt32 : fat_boot::kExt16) + fat_boot::boot_signature] = FAT_EXTENDED_BOOT_SIGNATURE;
  store_le16(boot + fat_boot::signature, FAT_BOOT_SIGNATURE);
  if (fat32) {
    store_le32(v->fsinfo_sector + fat_fsinfo::lead_signature, FAT_FSINFO_LEAD_SIGNATURE);
    store_le32(v->fsinfo_sector + fat_fsinfo::struct_signature, FAT_FSINFO_STRUCT_SIGNATURE);
    store_le32(v->fsinfo_sector + fat_fsinfo::trail_signature, FAT_FSINFO_TRAIL_SIGNATURE);
  }

  uint64_t bps = p->bytes_per_sector;
  uint64_t root_at = (static_cast<uint64_t>(p->fat_size) * p->fat_count + p->reserved_sectors) * bps;
  uint64_t root_bytes = fat32 ? fat_cluster_bytes(v) : static_cast<uint64_t>(p->root_dir_sectors) * bps;
  const uint64_t chunk = 1 << 20;
  uint8_t *buffer = static_cast<uint8_t *>(calloc(chunk, 1));
  if (!buffer) {
    fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
    fat_volume_free(v);
    return nullptr;
  }
  bool failed = false;
  // The root directory: the label entry, then zeros.
  memcpy(buffer + fat_dirent_at::name, b.label, 11);
  buffer[fat_dirent_at::attributes] = FAT_ATTR_VOLUME_ID;
  uint16_t time_word, date_word;
  fat_dos_time_now(&time_word, &date_word);
  store_le16(buffer + fat_dirent_at::create_time, time_word);
  store_le16(buffer + fat_dirent_at::create_date, date_word);
  store_le16(buffer + fat_dirent_at::access_date, date_word);
  failed = write_or_fail(v, root_at, buffer, std::min(root_bytes, chunk)) < 0;
  // The label must be cleared, because the same buffer supplies the zeros for the FAT copies. The
  // loop below has nothing to do for roots of up to 1 MiB.
  memset(buffer, 0, FAT_DIRENT_SIZE);
  for (uint64_t at = chunk; !failed && at < root_bytes; at += chunk)
    failed = write_or_fail(v, root_at + at, buffer, std::min(root_bytes - at, chunk)) < 0;
  // The FAT copies: the first entries, then zeros.
  uint64_t fat_bytes = static_cast<uint64_t>(p->fat_size) * bps;
  for (uint32_t i = 0; !failed && i < p->fat_count; i++) {
    uint64_t fat_at = (p->reserved_sectors + static_cast<uint64_t>(i) * p->fat_size) * bps;
    // Entry 0 holds the media byte, entry 1 an end of chain; on FAT32
    // entry 2 ends the root directory's one-cluster chain.
    if (fat32) {
      store_le32(buffer, FAT_ENTRY_EOC_MIN);
      store_le32(buffer + sizeof(uint32_t), FAT_ENTRY_EOC);
      store_le32(buffer + 2 * sizeof(uint32_t), FAT_ENTRY_EOC);
    } else {
      store_le16(buffer, 0xFFF8);
      store_le16(buffer + sizeof(uint16_t), 0xFFFF);
    }
    for (uint64_t at = 0; !failed && at < fat_bytes; at += chunk) {
      failed = write_or_fail(v, fat_at + at, buffer, std::min(fat_bytes - at, chunk)) < 0;
      // 12 bytes cover three FAT32 entries. Clearing them after the first chunk keeps them from
      // repeating at each further MiB of the FAT; the next copy sets them anew.
      memset(buffer, 0, 12);
    }
  }
  free(buffer);
  if (!failed) {
    v->table = fat_table_create(v);
    failed = v->table == nullptr;
  }
  if (failed) {
    fat_volume_free(v);
    return nullptr;
  }
  return v;
}
