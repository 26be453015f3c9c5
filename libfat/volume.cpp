// FAT volumes: opening with the boot-sector and FSInfo checks, the parsed
// boot parameters, writing them back, label, hidden sectors and serial
// number, the type rule, the last error and the assertion convention.
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "libfat/fat_internal.h"
#include "platform/foundation/log.h"

// ---- Errors, log hook, assertions ---------------------------------------------

namespace {
// One value for the whole process, shared by all volumes and threads, and not reset by success. It
// means something just after a call that reported failure.
std::atomic<int> g_last_error{0};
std::atomic<fat_log_hook_fn> g_log_hook{nullptr};

void default_log(int, const char *format, va_list arguments) {
  char text[1024];
  vsnprintf(text, sizeof text, format, arguments);
  std::string line = std::string("FAT error: ") + text;
  while (!line.empty() && line.back() == '\n')
    line.pop_back();
  log_line(line);
}
} // namespace

int fat_last_error() { return g_last_error.load(); }

// The hook is loaded once, so a change by another thread cannot slip in between the null test and
// the call.
void fat_log_error_v(int code, const char *format, va_list arguments) {
  fat_log_hook_fn hook = g_log_hook.load();
  (hook ? hook : default_log)(code, format, arguments);
}

// Returns the previous hook so that a caller can restore it; null brings back default_log.
fat_log_hook_fn fat_set_log_hook(fat_log_hook_fn hook) { return g_log_hook.exchange(hook); }

// With a null format the code is recorded silently, which is how most failures here are reported;
// a format also sends the message to the hook.
void fat_set_error(int code, const char *format, ...) {
  g_last_error.store(code);
  if (format) {
    va_list ap;
    va_start(ap, format);
    fat_log_error_v(code, format, ap);
    va_end(ap);
  }
}

void fat_assertion_failed(const char *expression, const char *function, unsigned line, const char *file) {
  fprintf(stderr, "%s:%u: FAT assertion failure: %s in %s\n", file, line, expression, function);
  fflush(stderr);
  abort();
}

// The cluster count alone decides the type, as the FAT format defines it; the fs_type text in the
// boot sector plays no part.
int fat_type_for_cluster_count(uint32_t cluster_count) {
  if (cluster_count <= FAT12_MAX_CLUSTERS)
    return FAT12;
  if (cluster_count <= FAT16_MAX_CLUSTERS)
    return FAT16;
  return FAT32;
}

// ---- Opening ------------------------------------------------------------------

void fat_volume_free(fat_volume *v) {
  if (!v)
    return;
  // Either pointer may be null when fat_fs_open gives up half way. Nothing is written here; saving
  // changes is left to fat_fs_close.
  if (v->table)
    fat_table_release(v->table);
  if (v->cache_object)
    cache_release(v->cache_object);   // keeps errno
  delete v;
}

namespace {

bool is_power_of_two(uint32_t x) { return x && !(x & (x - 1)); }

// The out buffer needs n + 1 bytes. Padding spaces are kept.
void copy_text(char *out, const uint8_t *in, size_t n) {
  memcpy(out, in, n);
  out[n] = 0;
}

int read_at(fat_volume *v, uint64_t offset, void *buffer, uint64_t length) {
  return cache_read(v->cache_object, v->base + offset, buffer, length);
}

// Works on v->boot_sector, which must already be read. The order matters: sizes give the cluster
// count, the count gives the type, and the type tells where the extended fields lie. A refusal
// leaves the volume half filled, so the caller frees it.
bool parse_boot_sector(fat_volume *v) {
  const uint8_t *b = v->boot_sector;
  fat_bpb &p = v->bpb;
  copy_text(p.oem_name, b + fat_boot::oem_name, 8);
  p.bytes_per_sector = load_le16(b + fat_boot::bytes_per_sector);
  p.sectors_per_cluster = b[fat_boot::sectors_per_cluster];
  p.reserved_sectors = load_le16(b + fat_boot::reserved_sectors);
  p.fat_count = b[fat_boot::fat_count];
  p.root_entries = load_le16(b + fat_boot::root_entries);
  uint32_t total16 = load_le16(b + fat_boot::total_sectors16);
  p.media = b[fat_boot::media];
  uint32_t fat16 = load_le16(b + fat_boot::fat_size16);
  p.sectors_per_track = load_le16(b + fat_boot::sectors_per_track);
  p.heads = load_le16(b + fat_boot::heads);
  p.hidden_sectors = load_le32(b + fat_boot::hidden_sectors);

  uint32_t bps = p.bytes_per_sector;
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
    return false;
  if (!is_power_of_two(p.sectors_per_cluster) || p.sectors_per_cluster > 128)
    return false;
  // A cluster may hold up to 32 KiB: 4096-byte sectors pass with 8 per cluster and are refused
  // with 16.
  if (bps * p.sectors_per_cluster > 32768)
    return false;
  if (p.reserved_sectors == 0 || p.fat_count == 0)
    return false;

  // A nonzero 16-bit total wins. Otherwise the 32-bit field must hold at least 65536, since a
  // smaller total would have fitted the 16-bit one.
  if (total16) {
    p.total_sectors = total16;
  } else {
    p.total_sectors = load_le32(b + fat_boot::total_sectors32);
    if (p.total_sectors < 0x10000)
      return false;
  }
  p.fat_size = fat16 ? fat16 : load_le32(b + fat_boot::fat_size32);
  if (p.fat_size == 0)
    return false;

  // Computed in 64 bits: a crafted FAT size or count must not wrap, and the
  // data area must begin inside the volume.
  uint64_t root_sectors = (static_cast<uint64_t>(p.root_entries) * 32 + bps - 1) / bps;
  // A volume of 2880 sectors with 1 reserved sector, two FATs of 9 and 224 root entries of 32
  // bytes has 14 root sectors, so its data begins at 1 + 18 + 14 = 33.
  uint64_t first_data = static_cast<uint64_t>(p.reserved_sectors) +
                        static_cast<uint64_t>(p.fat_count) * p.fat_size + root_sectors;
  // This test also keeps the subtraction below from going negative and makes the casts to 32 bits
  // exact.
  if (first_data >= p.total_sectors)
    return false;
  v->root_dir_sectors = static_cast<uint32_t>(root_sectors);
  v->first_data_sector = static_cast<uint32_t>(first_data);
  // Sectors left over after the last whole cluster are not used. The example above has 2847
  // clusters at one sector each.
  v->cluster_count = static_cast<uint32_t>((p.total_sectors - first_data) / p.sectors_per_cluster);
  if (v->cluster_count == 0)
    return false;

  int type = fat_type_for_cluster_count(v->cluster_count);
  if (type == FAT32) {
    // (The FAT size came from the 32-bit field: a FAT32 volume with a 16-bit
    // FAT size is refused below.)
    p.ext_flags = load_le16(b + fat_boot::ext_flags);
    p.fs_version = load_le16(b + fat_boot::fs_version);
    p.root_cluster = load_le32(b + fat_boot::root_cluster);
    p.fsinfo_sector = load_le16(b + fat_boot::fsinfo_sector);
    p.backup_boot_sector = load_le16(b + fat_boot::backup_boot_sector);
    p.drive_number = b[fat_boot::kExt32 + fat_boot::drive_number];
    p.reserved1 = b[fat_boot::kExt32 + fat_boot::reserved1];
    // Label, type text and serial number exist on disk just when this signature byte says so.
    if (b[fat_boot::kExt32 + fat_boot::boot_signature] == FAT_EXTENDED_BOOT_SIGNATURE) {
      copy_text(p.label, b + fat_boot::kExt32 + fat_boot::label, 11);
      copy_text(p.fs_type, b + fat_boot::kExt32 + fat_boot::fs_type, 8);
      p.serial_number = load_le32(b + fat_boot::kExt32 + fat_boot::serial_number);
    }
  } else {
    // The FAT12/16 root directory is a fixed area that must fill whole sectors: with 512-byte
    // sectors the entry count must be a multiple of 16.
    if (p.root_entries == 0 || (p.root_entries * 32) % bps != 0) {
      fat_set_error(FAT_ERR_INCONSISTENT, "BPB_RootEntCnt is invalid for FAT12/FAT16 volume");
      return false;
    }
    p.drive_number = b[fat_boot::kExt16 + fat_boot::drive_number];
    p.reserved1 = b[fat_boot::kExt16 + fat_boot::reserved1];
    if (b[fat_boot::kExt16 + fat_boot::boot_signature] == FAT_EXTENDED_BOOT_SIGNATURE) {
      copy_text(p.label, b + fat_boot::kExt16 + fat_boot::label, 11);
      copy_text(p.fs_type, b + fat_boot::kExt16 + fat_boot::fs_type, 8);
      p.serial_number = load_le32(b + fat_boot::kExt16 + fat_boot::serial_number);
    }
  }

  uint64_t bits = type == FAT12 ? 12 : type == FAT16 ? 16 : 32;
  // The sectors that entries for all data clusters take, rounded up. 2847 clusters of 12 bits are
  // 4270 bytes, or 9 sectors of 512. A longer FAT is accepted.
  uint64_t needed = (static_cast<uint64_t>(v->cluster_count) * bits / 8 + bps - 1) / bps;
  if (p.fat_size < needed)
    return false;

  if (type == FAT32) {
    // FAT32 keeps its root directory in a cluster chain, so a fixed root area contradicts the type
    // found from the count.
    if (fat16 != 0 || p.fs_version != 0 || p.fsinfo_sector == 0 || p.root_entries != 0)
      return false;
    // The FSInfo sector is written back at close: it must lie in the
    // reserved area, not over the FATs or the data.
    if (p.fsinfo_sector >= p.reserved_sectors)
      return false;
    if (read_at(v, static_cast<uint64_t>(p.fsinfo_sector) * bps, v->fsinfo_sector, 512) < 0)
      return false;
    const uint8_t *f = v->fsinfo_sector;
    if (load_le32(f + fat_fsinfo::lead_signature) != FAT_FSINFO_LEAD_SIGNATURE ||
        load_le32(f + fat_fsinfo::struct_signature) != FAT_FSINFO_STRUCT_SIGNATURE ||
        load_le32(f + fat_fsinfo::trail_signature) != FAT_FSINFO_TRAIL_SIGNATURE)
      return false;
    p.free_count = load_le32(f + fat_fsinfo::free_count);
    p.next_free = load_le32(f + fat_fsinfo::next_free);
    // A FAT32 root directory takes up at least one cluster, so a count equal to or above the total
    // cannot be right and is treated as unknown. next_free is kept unchecked; fat_alloc_chain
    // tests its range before use.
    if (p.free_count >= v->cluster_count)
      p.free_count = FAT_NOT_COUNTED;
  } else {
    p.free_count = FAT_NOT_COUNTED;
    p.next_free = FAT_NOT_COUNTED;
  }
  return true;
}

} // namespace

// A null return covers bad arguments, failed reads and refused volumes. The volume holds its own
// reference to the cache, given back in fat_volume_free, so the caller keeps and releases its own.
fat_volume *fat_fs_open(cache *c, uint64_t base, uint64_t size, fat_open_mode mode) {
  if (!c || size == 0 || !mode)
    return nullptr;
  fat_volume *v = new (std::nothrow) fat_volume();
  if (!v) {
    fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  v->cache_object = cache_retain(c);
  v->base = base;
  v->size = size;
  // Any mode other than exactly "w" opens the volume as not writable.
  v->writable = strcmp(mode, "w") == 0;
  if (read_at(v, 0, v->boot_sector, 512) < 0 || !parse_boot_sector(v)) {
    fat_volume_free(v);
    return nullptr;
  }
  // Must follow the parsing, because the table's type, size and position come from the parsed
  // fields.
  v->table = fat_table_create(v);
  if (!v->table) {
    fat_volume_free(v);
    return nullptr;
  }
  fat_read_root_label(v);
  return v;
}

// ---- Writing back --------------------------------------------------------------

namespace {

// Fills exactly n bytes and writes no terminator: "DISK" in an 11-byte label is followed by seven
// spaces.
void put_text(uint8_t *out, const char *text, size_t n) {
  size_t len = strnlen(text, n);
  memcpy(out, text, len);
  memset(out + len, ' ', n - len);
}

// Patches the parsed fields into the sector as it was read, so bytes outside them, such as the
// boot code, are preserved.
void store_boot_fields(fat_volume *v) {
  uint8_t *b = v->boot_sector;
  const fat_bpb &p = v->bpb;
  bool fat32 = fat_fs_type(v) == FAT32;
  memcpy(b + fat_boot::oem_name, p.oem_name, strnlen(p.oem_name, 8));
  if (strnlen(p.oem_name, 8) < 8)
    memset(b + fat_boot::oem_name + strnlen(p.oem_name, 8), ' ', 8 - strnlen(p.oem_name, 8));
  store_le16(b + fat_boot::bytes_per_sector, p.bytes_per_sector);
  b[fat_boot::sectors_per_cluster] = static_cast<uint8_t>(p.sectors_per_cluster);
  store_le16(b + fat_boot::reserved_sectors, p.reserved_sectors);
  b[fat_boot::fat_count] = static_cast<uint8_t>(p.fat_count);
  store_le16(b + fat_boot::root_entries, p.root_entries);
  b[fat_boot::media] = static_cast<uint8_t>(p.media);
  store_le16(b + fat_boot::sectors_per_track, p.sectors_per_track);
  store_le16(b + fat_boot::heads, p.heads);
  store_le32(b + fat_boot::hidden_sectors, p.hidden_sectors);
  // Mirrors the choice made when parsing: a total that fits goes in the 16-bit field, otherwise
  // that field is 0 and sends the reader to the 32-bit one.
  if (p.total_sectors < 0x10000 && !fat32) {
    store_le16(b + fat_boot::total_sectors16, p.total_sectors);
  } else {
    store_le16(b + fat_boot::total_sectors16, 0);
    store_le32(b + fat_boot::total_sectors32, p.total_sectors);
  }
  if (fat32) {
    // Must be 0, as parse_boot_sector refuses a FAT32 volume with a 16-bit FAT size.
    store_le16(b + fat_boot::fat_size16, 0);
    store_le32(b + fat_boot::fat_size32, p.fat_size);
    store_le16(b + fat_boot::ext_flags, p.ext_flags);
    store_le16(b + fat_boot::fs_version, p.fs_version);
    store_le32(b + fat_boot::root_cluster, p.root_cluster);
    store_le16(b + fat_boot::fsinfo_sector, p.fsinfo_sector);
    store_le16(b + fat_boot::backup_boot_sector, p.backup_boot_sector);
    b[fat_boot::kExt32 + fat_boot::drive_number] = static_cast<uint8_t>(p.drive_number);
    b[fat_boot::kExt32 + fat_boot::reserved1] = static_cast<uint8_t>(p.reserved1);
    store_le32(b + fat_boot::kExt32 + fat_boot::serial_number, p.serial_number);
    put_text(b + fat_boot::kExt32 + fat_boot::label, p.label, 11);
    put_text(b + fat_boot::kExt32 + fat_boot::fs_type, p.fs_type, 8);
  } else {
    store_le16(b + fat_boot::fat_size16, p.fat_size);
    b[fat_boot::kExt16 + fat_boot::drive_number] = static_cast<uint8_t>(p.drive_number);
    b[fat_boot::kExt16 + fat_boot::reserved1] = static_cast<uint8_t>(p.reserved1);
    store_le32(b + fat_boot::kExt16 + fat_boot::serial_number, p.serial_number);
    put_text(b + fat_boot::kExt16 + fat_boot::label, p.label, 11);
    put_text(b + fat_boot::kExt16 + fat_boot::fs_type, p.fs_type, 8);
  }
}

} // namespace

// Does nothing unless a setter marked the boot sector dirty. The flag is cleared after both the
// main sector and any backup are written, so a failure on either makes the next call write both
// again.
int fat_fs_write_boot_sector(fat_volume *v) {
  if (!v->boot_dirty)
    return 0;
  store_boot_fields(v);
  if (fat_sync_moves(v) < 0)
    return -1;
  if (cache_write(v->cache_object, v->base, v->boot_sector, 512) < 0) {
    fat_set_error(FAT_ERR_IO, nullptr);
    return -1;
  }
  // The backup is written only inside the reserved area (and never over the
  // FSInfo sector): a damaged field must not send it into the FATs or data.
  uint32_t backup = v->bpb.backup_boot_sector;
  if (fat_fs_type(v) == FAT32 && backup != 0 && backup < v->bpb.reserved_sectors &&
      backup != v->bpb.fsinfo_sector) {
    if (cache_write(v->cache_object, v->base + static_cast<uint64_t>(backup) * v->bpb.bytes_per_sector,
                    v->boot_sector, 512) < 0) {
      fat_set_error(FAT_ERR_IO, nullptr);
      return -1;
    }
  }
  v->boot_dirty = false;
  return 0;
}

// Just the two counters are replaced; signatures and other bytes stay as read. They change in
// memory with each allocation or free and reach the disk here.
int fat_fs_write_fsinfo(fat_volume *v) {
  if (!v->fsinfo_dirty || fat_fs_type(v) != FAT32)
    return 0;
  store_le32(v->fsinfo_sector + fat_fsinfo::free_count, v->bpb.free_count);
  store_le32(v->fsinfo_sector + fat_fsinfo::next_free, v->bpb.next_free);
  if (cache_write(v->cache_object,
                  v->base + static_cast<uint64_t>(v->bpb.fsinfo_sector) * v->bpb.bytes_per_sector,
                  v->fsinfo_sector, 512) < 0) {
    fat_set_error(FAT_ERR_IO, nullptr);
    return -1;
  }
  v->fsinfo_dirty = false;
  return 0;
}

// Table changes go out first, then the boot sector, then the FSInfo counters that describe the
// table. A failed step does not stop the later ones, and the volume is freed regardless, so a
// caller that must know the outcome has to flush and check before closing.
void fat_fs_close(fat_volume *v) {
  if (!v)
    return;
  if (v->table)
    fat_table_flush(v->table);
  fat_fs_write_boot_sector(v);
  fat_fs_write_fsinfo(v);
  fat_volume_free(v);
}

// ---- Accessors and small setters ------------------------------------------------

int fat_fs_type(const fat_volume *v) { return fat_type_for_cluster_count(v->cluster_count); }
// Points into the volume, so it is valid until the close and shows later changes by the setters.
const fat_bpb *fat_fs_get_bpb(const fat_volume *v) { return &v->bpb; }
// Counted in bytes from the start of the volume, without base: data at sector 33 of 512 bytes
// gives 16896.
uint32_t fat_fs_data_offset(const fat_volume *v) { return v->first_data_sector * v->bpb.bytes_per_sector; }
uint32_t fat_fs_cluster_count(const fat_volume *v) { return v->cluster_count; }
uint32_t fat_fs_first_data_sector(const fat_volume *v) { return v->first_data_sector; }
uint32_t fat_fs_root_dir_sectors(const fat_volume *v) { return v->root_dir_sectors; }
fat_table *fat_fs_table(fat_volume *v) { return v->table; }
cache *fat_fs_cache(fat_volume *v) { return v->cache_object; }
uint64_t fat_fs_base(const fat_volume *v) { return v->base; }
bool fat_fs_is_writable(const fat_volume *v) { return v->writable; }
const char *fat_fs_volume_name(const fat_volume *v) { return v->bpb.label; }

// Changes memory only; the sector is written by fat_fs_write_boot_sector or at close.
int fat_fs_set_hidden_sectors(fat_volume *v, uint32_t sectors) {
  v->bpb.hidden_sectors = sectors;
  v->boot_dirty = true;
  return 0;
}

int fat_fs_set_geometry(fat_volume *v, uint32_t heads, uint32_t sectors_per_track) {
  // Both fields are 16 bits wide on disk, so larger values would be cut when stored. This refusal
  // is reported through errno, not the FAT last error.
  if (heads > 0xFFFF || sectors_per_track > 0xFFFF) {
    errno = EINVAL;
    return -1;
  }
  // Setting the values already present leaves the sector clean and avoids a write.
  if (v->bpb.heads != heads || v->bpb.sectors_per_track != sectors_per_track) {
    v->bpb.heads = heads;
    v->bpb.sectors_per_track = sectors_per_track;
    v->boot_dirty = true;
  }
  return 0;
}

// Mixes the local time into two 16-bit halves. At second 45 and microsecond 120, on day 15 of
// month 3, the high half is 45 * 256 + 12 + 3 * 256 + 15 = 12315, or 0x301B. Two calls close
// together can differ just through the microseconds.
int fat_fs_new_serial_number(fat_volume *v) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm tm;
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &tm);
  uint32_t high = static_cast<uint32_t>(tm.tm_sec * 256 + ((now.tv_usec / 10) % 256)) +
                  static_cast<uint32_t>((tm.tm_mon + 1) * 256 + tm.tm_mday);
  uint32_t low = static_cast<uint32_t>(tm.tm_hour * 256 + tm.tm_min) +
                 static_cast<uint32_t>((tm.tm_year + 1900) % 256);
  v->bpb.serial_number = ((high & 0xFFFF) << 16) | (low & 0xFFFF);
  v->boot_dirty = true;
  return 0;
}

// The table functions lock the table's own mutex instead, so holding this one does not by itself
// keep other threads out of the FAT.
void fat_fs_lock(fat_volume *v) { v->mutex.lock(); }
void fat_fs_unlock(fat_volume *v) { v->mutex.unlock(); }
