// The NTFS volume handle: open, release, accessors, error reports, and the
// $Volume readers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "libntfs/ntfs_internal.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
// The tag that NTFS_REPORT passes to ntfs_report_error, which prints it beside the line number in
// log messages.
const char kFile[] = "libntfs/volume";
// Shared by the whole process, not kept per volume. It is atomic because the option functions
// below touch it without holding a volume's lock.
std::atomic<uint32_t> option_flags{0};

// v & (v - 1) clears the lowest set bit, so a single-bit value leaves zero: 8 & 7 is 0, but 12 &
// 11 is 8. Zero would pass that test too, hence the separate check.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The volume's record size from the clusters-per-record byte.
uint64_t record_size_from_boot(int8_t value, uint32_t cluster_size) {
  // A value of zero or more counts clusters: 1 with 4096-byte clusters gives 4096. Zero gives a
  // size of 0, which ntfs_open_volume rejects.
  if (value >= 0)
    return static_cast<uint64_t>(static_cast<uint8_t>(value)) * cluster_size;
  // A negative value is a power of two in bytes: -10 gives 1 << 10, or 1024. The remainder keeps
  // the shift within the 64-bit width; -128 becomes shift 0 and size 1, which fails the 512-byte
  // minimum in ntfs_open_volume.
  unsigned shift = static_cast<unsigned>(-static_cast<int>(value)) % 32;
  return 1ull << shift;
}
} // namespace

void ntfs_set_option_flags(uint32_t bits) { option_flags |= bits; }
void ntfs_clear_option_flags(uint32_t bits) { option_flags &= ~bits; }
// True when at least one of the given bits is set, not necessarily all of them.
bool ntfs_test_option_flags(uint32_t bits) { return (option_flags.load() & bits) != 0; }

// The result is -1 on every path, so callers can report and fail in one return statement. The
// quiet argument silences the log and nothing else. NTFS_ENOSPC is logged whatever the option
// flags say; other codes need NTFS_OPTION_PRINT_ERRORS.
int ntfs_report_error(bool quiet, ntfs_volume *vol, uint32_t code, unsigned line, const char *file,
                      const void *caller) {
  if (!quiet) {
    if (code == NTFS_ENOSPC)
      log_printf("ntfs: too fragmented (%s: %u, from %p)", file, line, caller);
    else if (option_flags.load() & NTFS_OPTION_PRINT_ERRORS)
      log_printf("ntfs: error: %u (%s: %u, from %p)", code, file, line, caller);
  }
  // Recorded for quiet reports as well, so ntfs_last_error still explains a failure that logged
  // nothing. A null volume is allowed and skips this step.
  if (vol)
    vol->last_error = static_cast<ntfs_error_code>(code);
  return -1;
}

// Returns an unopened handle, or null with errno set to ENOMEM. Both list heads must be
// initialised here, because the release path walks them even if the volume was never opened.
ntfs_volume *ntfs_alloc_volume() {
  auto *vol = new (std::nothrow) ntfs_volume();
  if (!vol) {
    errno = ENOMEM;
    return nullptr;
  }
  list_init(&vol->streams);
  list_init(&vol->records);
  return vol;
}

namespace ntfs_detail {
void release_system_streams(ntfs_volume *vol) {
  if (vol->mft_bitmap)
    ntfs_close_stream(vol->mft_bitmap);
  if (vol->bitmap)
    ntfs_close_stream(vol->bitmap);
  // $MFT goes last: the other streams' records came through it.
  if (vol->mft)
    ntfs_close_stream(vol->mft);
  // Cleared pointers make a second call do nothing, and ntfs_num_mft_records and ntfs_close_volume
  // test vol->mft to see whether $MFT is open.
  vol->mft_bitmap = vol->bitmap = vol->mft = nullptr;
}
} // namespace ntfs_detail

// Everything the handle holds, released; the lock is kept.
static void release_contents(ntfs_volume *vol, bool report_leaks) {
  // Streams close first, then the cached records go, and the cache reference is dropped last, so
  // it is still held while the others are torn down.
  release_system_streams(vol);
  free_record_cache(vol, report_leaks);
  std::free(vol->upcase);
  vol->upcase = nullptr;
  if (vol->cache_ref) {
    // Callers may read errno after a cleanup, so its value is carried across cache_release.
    int saved = errno;
    cache_release(vol->cache_ref);
    vol->cache_ref = nullptr;
    errno = saved;
  }
}

// Puts the fields back to their unopened state. Call release_contents first: this function frees
// nothing, and it leaves upcase, cache_ref and the system stream pointers alone.
static void clear_fields(ntfs_volume *vol) {
  std::memset(vol->boot, 0, sizeof vol->boot);
  vol->bytes_per_sector = vol->cluster_size = vol->mft_record_size = 0;
  vol->total_sectors = vol->num_clusters = 0;
  vol->base_offset = vol->partition_size = 0;
  vol->upcase_length = 0;
  vol->record_count = 0;
  vol->mft_zone_start = vol->mft_zone_length = 0;
  vol->log_reset = vol->boot_dirty = vol->written = false;
  vol->accept_dirty = vol->accept_small_partition = false;
  vol->used_clusters = 0;
  vol->last_error = NTFS_OK;
  // Reinitialising the head forgets any linked records without freeing them, which is why
  // free_record_cache has to run before this.
  list_init(&vol->records);
  // Streams that a caller left open stay linked to nothing.
  while (!list_empty(&vol->streams))
    list_unlink(vol->streams.next);
}

// Empties the handle for another open while keeping the handle and its lock. Nothing is written:
// boot sector edits still pending are dropped, unlike in ntfs_close_volume.
void ntfs_reset_volume(ntfs_volume *vol) {
  if (!vol)
    return;
  guard g(vol->lock);
  release_contents(vol, false);
  clear_fields(vol);
}

void ntfs_free_volume(ntfs_volume *vol) {
  if (!vol)
    return;
  {
    // The inner scope ends the guard before the delete, since the lock is part of the volume and
    // must not be unlocked after it is destroyed.
    guard g(vol->lock);
    release_contents(vol, true);
    // Streams a caller left open are detached rather than freed; their list head lies inside the
    // volume and is about to disappear.
    while (!list_empty(&vol->streams))
      list_unlink(vol->streams.next);
  }
  delete vol;
}

// The boot sector's own sector count (before any clamp to the partition).
static uint64_t boot_total_sectors(const ntfs_volume *vol) { return load_le64(vol->boot + ntfs_boot::number_of_sectors); }

namespace ntfs_detail {
// The offset counts from the start of the volume; base_offset is added here. Returns 0, or -1 with
// NTFS_EIO recorded.
int write_boot_copy(ntfs_volume *vol, uint64_t offset) {
  // A copy fills its whole sector, as the primary does: a sector larger
  // than the boot record gets the rest of the primary's sector (zeros when
  // that cannot be read), never what the sector held before, which after a
  // shrink is old file data.
  const uint32_t sector = vol->bytes_per_sector > sizeof vol->boot ? vol->bytes_per_sector : sizeof vol->boot;
  std::vector<uint8_t> bytes(sector, 0);
  if (sector > sizeof vol->boot && cache_read(vol->cache_ref, vol->base_offset, bytes.data(), sector) != 0)
    std::fill(bytes.begin(), bytes.end(), 0);
  // The in-memory boot record is laid over what was read, so pending changes to the serial number,
  // geometry or hidden sectors win over the bytes on disk.
  std::memcpy(bytes.data(), vol->boot, sizeof vol->boot);
  if (cache_write(vol->cache_ref, vol->base_offset + offset, bytes.data(), sector) != 0)
    return NTFS_REPORT(vol, NTFS_EIO, kFile);
  return 0;
}
} // namespace ntfs_detail

// A failed write is logged and not returned, since closing goes on regardless. A failed primary
// does not prevent the attempt at the backup.
static void write_boot_sectors(ntfs_volume *vol) {
  if (write_boot_copy(vol, 0) != 0)
    log_printf("ntfs: failed to write boot file");
  // A volume opened over a partition smaller than itself has no place for
  // the backup that is sure to be free until a resize sets the new size:
  // the middle cluster of such a volume may belong to a file.
  if (vol->total_sectors != boot_total_sectors(vol))
    return;
  if (write_boot_copy(vol, ntfs_backup_boot_offset(vol)) != 0)
    log_printf("ntfs: failed to write backup boot file");
}

// Finishes pending writes while the cache reference and $MFT are still there, then frees the
// handle. The pointer is invalid afterwards, even if a write failed.
void ntfs_close_volume(ntfs_volume *vol) {
  if (!vol)
    return;
  {
    guard g(vol->lock);
    if (vol->cache_ref) {
      // The log file is reset only for a volume that was written to and whose $MFT is open; an
      // open that failed early has no $MFT to work with.
      if (vol->written && vol->mft && ntfs_reset_log_file(vol) != 0)
        log_printf("ntfs: failed to reset log file");
      if (vol->boot_dirty) {
        write_boot_sectors(vol);
        vol->boot_dirty = false;
      }
    }
  }
  ntfs_free_volume(vol);
}

// Changes just the in-memory boot record; the disk is updated by ntfs_close_volume through
// boot_dirty. An equal value leaves the flag untouched and so causes no write.
int ntfs_set_hidden_sectors(ntfs_volume *vol, uint32_t hidden) {
  guard g(vol->lock);
  if (load_le32(vol->boot + ntfs_boot::hidden_sectors) != hidden) {
    // Stored low byte first: 2048 (0x800) becomes 00 08 00 00.
    for (int i = 0; i < 4; ++i)
      vol->boot[28 + i] = static_cast<uint8_t>(hidden >> (8 * i));
    vol->boot_dirty = true;
  }
  return 0;
}

void ntfs_set_geometry(ntfs_volume *vol, uint32_t heads, uint32_t sectors_per_track) {
  guard g(vol->lock);
  // Both sides are compared as 16 bits, the width that is stored. Without the casts, 65791 would
  // differ from its stored form, 255, on every call and mark the boot record dirty each time.
  if (load_le16(vol->boot + ntfs_boot::heads) != static_cast<uint16_t>(heads) ||
      load_le16(vol->boot + ntfs_boot::sectors_per_track) != static_cast<uint16_t>(sectors_per_track)) {
    store_le16(vol->boot + ntfs_boot::heads, static_cast<uint16_t>(heads));
    store_le16(vol->boot + ntfs_boot::sectors_per_track, static_cast<uint16_t>(sectors_per_track));
    vol->boot_dirty = true;
  }
}

int ntfs_new_serial_number(ntfs_volume *vol) {
  guard g(vol->lock);
  uint32_t words[2] = {0, 0};
  if (getentropy(words, sizeof words) != 0) {
    // The strong source cannot fail for 8 bytes; keep going with the clock.
    uint64_t t = ntfs_time_now();
    words[0] = static_cast<uint32_t>(t);
    // The handle's address is mixed in so that two volumes handled at the same clock reading still
    // get different numbers.
    words[1] = static_cast<uint32_t>(t >> 32) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vol));
  }
  uint64_t serial = (static_cast<uint64_t>(words[0]) << 32) | words[1];
  // Written low byte first, the order in which ntfs_serial_number reads it back. The new number is
  // visible there at once, before it reaches the disk.
  for (int i = 0; i < 8; ++i)
    vol->boot[72 + i] = static_cast<uint8_t>(serial >> (8 * i));
  vol->boot_dirty = true;
  return 0;
}

uint64_t ntfs_serial_number(const ntfs_volume *vol) { return load_le64(vol->boot + ntfs_boot::volume_serial_number); }
bool ntfs_boot_dirty(const ntfs_volume *vol) { return vol->boot_dirty; }

// Picks the cluster range set aside for $MFT growth. It divides by cluster_size and reads
// num_clusters, so both must be set first.
static void compute_mft_zone(ntfs_volume *vol) {
  uint64_t mft_lcn = load_le64(vol->boot + ntfs_boot::mft_lcn);
  uint64_t cs = vol->cluster_size;
  vol->mft_zone_start = mft_lcn;
  // r is the number of clusters at the volume's start that count as "near the front". With
  // 4096-byte clusters the first formula gives 3, only 12288 bytes, so the second replaces it with
  // 4, or 16384 bytes. With 65536-byte clusters the first result, 2, stands.
  uint64_t r = (2 * cs + 8191) / cs;
  if (r * cs < 16384)
    r = (cs + 16383) / cs;
  // An $MFT this close to the front lets the zone begin at cluster 0.
  if (mft_lcn <= r)
    vol->mft_zone_start = 0;
  vol->mft_zone_length = 0;
  if (vol->mft_zone_start < vol->num_clusters) {
    // Starts at an eighth of the volume and halves until the zone ends before the last cluster.
    // With 1000 clusters and a start of 900, 125 reaches 1025 and is halved to 62, ending at 962.
    // A start of 999 halves down to 0, an empty zone.
    uint64_t length = vol->num_clusters / 8;
    while (length && vol->mft_zone_start + length >= vol->num_clusters)
      length /= 2;
    vol->mft_zone_length = length;
  }
}

// Opens a fresh or already used handle; previous contents are released first. Boot sector values
// are checked before they size anything, then the system streams are opened. On failure it returns
// -1 and leaves what was loaded so far in the handle, to be released by the next open, reset, free
// or close.
int ntfs_open_volume(ntfs_volume *vol, cache *c, uint64_t base_offset, uint64_t partition_size,
                     const char *mode) {
  if (!vol)
    return -1;
  guard g(vol->lock);
  release_contents(vol, false);
  clear_fields(vol);

  if (!c)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  // The volume holds its own reference, which release_contents gives back.
  vol->cache_ref = cache_retain(c);
  vol->base_offset = base_offset;
  vol->partition_size = partition_size;
  // A null mode means no flags. 'r' and 'w' are accepted without effect, '*' includes what '!'
  // does, and an unknown character is logged and skipped.
  for (const char *m = mode; m && *m; ++m) {
    switch (*m) {
    case 'r':
    case 'w':
      break;
    case '!':
      vol->accept_dirty = true;
      break;
    case '*':
      vol->accept_dirty = true;
      vol->accept_small_partition = true;
      break;
    default:
      log_printf("ntfs: unrecognised mode flag '%c'", *m);
      break;
    }
  }

  if (cache_read(c, base_offset, vol->boot, sizeof vol->boot) != 0)
    return NTFS_REPORT(vol, NTFS_EIO, kFile);

  const uint8_t *b = vol->boot;
  uint32_t bps = load_le16(b + ntfs_boot::bytes_per_sector);
  uint32_t spc = b[ntfs_boot::sectors_per_cluster];
  uint64_t total = load_le64(b + ntfs_boot::number_of_sectors);
  // A zero-filled sector stops here quietly, before the sector size message below. A zero
  // sectors-per-cluster value must not reach the division that yields num_clusters.
  if (spc == 0 || total == 0)
    return NTFS_REPORT_QUIET(vol, NTFS_EINCONSISTENT, kFile);
  if (std::memcmp(b + ntfs_boot::oem_id, "NTFS    ", 8) != 0)
    return NTFS_REPORT_QUIET(vol, NTFS_EINCONSISTENT, kFile);
  if (bps == 0) {
    log_printf("ntfs: volume has sector size of zero!");
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  }
  // Bounds before anything is sized from the boot sector.
  if (!is_power_of_two(bps) || bps < 256 || bps > 4096 || !is_power_of_two(spc))
    return NTFS_REPORT_QUIET(vol, NTFS_EINCONSISTENT, kFile);

  vol->bytes_per_sector = bps;
  // Cannot overflow 32 bits: the sector size is at most 4096 and a one-byte power of two is at
  // most 128, giving 524288.
  vol->cluster_size = bps * spc;
  vol->total_sectors = total;
  // Sectors that do not fill a last cluster are left out: 1003 sectors at 8 per cluster give 125
  // clusters.
  vol->num_clusters = total / spc;

  // Dividing the partition size avoids multiplying an unchecked 64-bit sector count, which could
  // wrap. A partition larger than the volume passes.
  if (partition_size / bps < total) {
    log_printf("ntfs: volume looks like NTFS but has bad number of sectors (is %llu, should be %llu)",
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(partition_size / bps));
    if (!vol->accept_small_partition)
      return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
    // Only total_sectors is clamped; num_clusters keeps the boot sector's figure.
    // write_boot_sectors recognises the clamp by comparing this field with the boot record.
    vol->total_sectors = partition_size / bps;
  }

  uint64_t record_size = record_size_from_boot(static_cast<int8_t>(b[ntfs_boot::clusters_per_mft_record]), vol->cluster_size);
  if (!is_power_of_two(record_size) || record_size < 512 || record_size > 65536)
    return NTFS_REPORT_QUIET(vol, NTFS_EINCONSISTENT, kFile);
  vol->mft_record_size = static_cast<uint32_t>(record_size);
  // Both table positions must lie inside the volume, since compute_mft_zone and the stream opens
  // below rely on them.
  if (load_le64(b + ntfs_boot::mft_lcn) >= vol->num_clusters ||
      load_le64(b + ntfs_boot::mftmirr_lcn) >= vol->num_clusters)
    return NTFS_REPORT_QUIET(vol, NTFS_EINCONSISTENT, kFile);

  compute_mft_zone(vol);

  // Opened before the other streams, whose file records are reached through it.
  vol->mft = ntfs_open_stream(vol, NTFS_FILE_MFT, NTFS_AT_DATA, "");
  if (!vol->mft) {
    log_printf("ntfs: unable to open MFT file");
    return -1;
  }
  vol->bitmap = ntfs_open_stream(vol, NTFS_FILE_BITMAP, NTFS_AT_DATA, "");
  if (!vol->bitmap)
    return -1;
  // The bitmap holds one bit per cluster, so 1000 clusters need 125 bytes.
  if (ntfs_stream_size(vol->bitmap) < vol->num_clusters / 8)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);

  ntfs_stream *upcase = ntfs_open_stream(vol, NTFS_FILE_UPCASE, NTFS_AT_DATA, "");
  if (!upcase) {
    log_printf("ntfs: failed to open uppercase file");
    return -1;
  }
  // The table has one 2-byte entry for each of the 65536 UTF-16 code units, hence exactly 131072
  // bytes.
  if (ntfs_stream_size(upcase) != 131072) {
    ntfs_close_stream(upcase);
    log_printf("ntfs: uppercase file has unexpected length");
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  }
  if (!vol->upcase) {
    // Owned by the volume from here on, so the error returns below leave it for release_contents
    // to free.
    vol->upcase = static_cast<uint16_t *>(std::malloc(131072));
    if (!vol->upcase) {
      ntfs_close_stream(upcase);
      return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
    }
  }
  uint8_t *raw = reinterpret_cast<uint8_t *>(vol->upcase);
  int64_t got = ntfs_read_stream(upcase, 0, raw, 131072);
  ntfs_close_stream(upcase);
  if (got != 131072) {
    log_printf("ntfs: problem reading uppercase file");
    return -1;
  }
  // Converts in place from little-endian to host order. Each entry is read from the same two bytes
  // it is then written to, so no unread entry is overwritten.
  for (size_t i = 0; i < 65536; ++i)
    vol->upcase[i] = load_le16(raw + 2 * i);
  // Set after the whole table is decoded; a failed open leaves it at 0.
  vol->upcase_length = 65536;

  bool clean = false;
  if (ntfs_check_log_file(vol, &clean) != 0)
    return -1;
  // The check comes last, so a dirty volume refused with NTFS_EDIRTY differs from an accepted one
  // in the result, not in what was loaded.
  if (!clean) {
    log_printf("ntfs: volume is dirty");
    if (!vol->accept_dirty)
      return NTFS_REPORT_QUIET(vol, NTFS_EDIRTY, kFile);
  }
  return 0;
}

// These accessors take no lock and return the fields as they stand, which is zero or null on a
// handle that is not open.
uint64_t ntfs_num_clusters(const ntfs_volume *vol) { return vol->num_clusters; }
uint32_t ntfs_cluster_size(const ntfs_volume *vol) { return vol->cluster_size; }
uint32_t ntfs_sector_size(const ntfs_volume *vol) { return vol->bytes_per_sector; }
uint32_t ntfs_mft_record_size(const ntfs_volume *vol) { return vol->mft_record_size; }
uint64_t ntfs_total_sectors(const ntfs_volume *vol) { return vol->total_sectors; }
// A borrowed pointer: no reference is added, so it must not be used past the volume's own unless
// the caller retains it.
cache *ntfs_get_cache(const ntfs_volume *vol) { return vol->cache_ref; }
uint64_t ntfs_base_offset(const ntfs_volume *vol) { return vol->base_offset; }
// Points into the handle and shows edits not yet written to disk.
const uint8_t *ntfs_boot_sector(const ntfs_volume *vol) { return vol->boot; }
uint32_t ntfs_get_hidden_sectors(const ntfs_volume *vol) { return load_le32(vol->boot + ntfs_boot::hidden_sectors); }
void ntfs_get_geometry(const ntfs_volume *vol, uint32_t *heads, uint32_t *sectors_per_track) {
  if (heads)
    *heads = load_le16(vol->boot + ntfs_boot::heads);
  if (sectors_per_track)
    *sectors_per_track = load_le16(vol->boot + ntfs_boot::sectors_per_track);
}
bool ntfs_log_was_reset(const ntfs_volume *vol) { return vol->log_reset; }
uint64_t ntfs_mft_zone_start(const ntfs_volume *vol) { return vol->mft_zone_start; }
uint64_t ntfs_mft_zone_length(const ntfs_volume *vol) { return vol->mft_zone_length; }
// Meaningful after a call has failed. ntfs_report_error overwrites it with the latest code, and
// opening or resetting the volume returns it to NTFS_OK.
ntfs_error_code ntfs_last_error(const ntfs_volume *vol) { return vol->last_error; }

// Counts whole records: 262144 bytes of $MFT at 1024 each give 256. Returns 0 when the volume is
// not open.
uint64_t ntfs_num_mft_records(ntfs_volume *vol) {
  guard g(vol->lock);
  if (!vol->mft || !vol->mft_record_size)
    return 0;
  return ntfs_stream_size(vol->mft) / vol->mft_record_size;
}

// Relative to the start of the volume. Take a 1048576-byte partition with 512-byte sectors: a
// count of 2047 leaves one sector over, so the backup sits there, at 1048064. A count of 2048
// leaves none, and with 4096-byte clusters the answer is cluster 128, at 524288.
uint64_t ntfs_backup_boot_offset(const ntfs_volume *vol) {
  // The middle cluster only when the volume's own sector count fills the
  // partition (a count clamped to the partition does not say so).
  if (static_cast<uint64_t>(vol->bytes_per_sector) * boot_total_sectors(vol) == vol->partition_size)
    return (vol->num_clusters / 2) * vol->cluster_size;
  return vol->partition_size - vol->bytes_per_sector;
}

// Counts 100-nanosecond ticks, so a second adds 10000000 and a microsecond adds 10. The constant
// shifts the Unix epoch to the one NTFS timestamps use.
uint64_t ntfs_time_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 10000000ull + static_cast<uint64_t>(tv.tv_usec) * 10ull +
         116444736000000000ull;
}

// Gives the name as zero-terminated UTF-8. The buffer is written on success alone, and a name that
// does not fit is an error rather than cut short.
int ntfs_get_volume_name(ntfs_volume *vol, char *buffer, size_t size) {
  guard g(vol->lock);
  ntfs_stream *s = ntfs_open_stream(vol, NTFS_FILE_VOLUME, NTFS_AT_VOLUME_NAME, "");
  if (!s)
    return -1;
  uint64_t length = ntfs_stream_size(s);
  // An odd length cannot be UTF-16, and the upper limit bounds the allocation below.
  if (length > 65536 || (length & 1)) {
    ntfs_close_stream(s);
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  }
  // The two extra bytes keep the request above zero for an empty name, where malloc(0) might
  // return null and look like a lack of memory.
  auto *raw = static_cast<uint8_t *>(std::malloc(length + 2));
  if (!raw) {
    ntfs_close_stream(s);
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  }
  int64_t got = length ? ntfs_read_stream(s, 0, raw, length) : 0;
  ntfs_close_stream(s);
  if (got != static_cast<int64_t>(length)) {
    std::free(raw);
    return -1;
  }
  char *text = le_units_to_utf8(raw, length / 2);
  std::free(raw);
  if (!text)
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  size_t n = std::strlen(text);
  // size includes the terminator: a 7-byte name needs a buffer of 8.
  if (!buffer || n >= size) {
    std::free(text);
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  }
  std::memcpy(buffer, text, n + 1);
  std::free(text);
  return 0;
}

// The first 12 bytes of $VOLUME_INFORMATION, or false.
static bool read_volume_information(ntfs_volume *vol, uint8_t info[ntfs_volume_info_at::kLength]) {
  ntfs_stream *s = ntfs_open_stream(vol, NTFS_FILE_VOLUME, NTFS_AT_VOLUME_INFORMATION, nullptr);
  if (!s)
    return false;
  int64_t got = ntfs_read_stream(s, 0, info, ntfs_volume_info_at::kLength);
  ntfs_close_stream(s);
  // A short read counts as failure, so callers do not use bytes of info that were left unset.
  return got == int64_t(ntfs_volume_info_at::kLength);
}

// Returns the caller's buffer, or null on failure. After a null result the buffer may still hold a
// truncated string.
char *ntfs_get_version(ntfs_volume *vol, char *buffer, size_t size) {
  guard g(vol->lock);
  uint8_t info[ntfs_volume_info_at::kLength];
  if (!buffer || !read_volume_information(vol, info))
    return nullptr;
  int n = std::snprintf(buffer, size, "%u.%u", info[ntfs_volume_info_at::major_version],
                        info[ntfs_volume_info_at::minor_version]);
  // snprintf returns the length it wanted, without the terminator: "3.1" gives 3, so a size of 3
  // fails and 4 is enough.
  if (n < 0 || static_cast<size_t>(n) >= size)
    return nullptr;
  return buffer;
}

// Sets the flag on disk by reading the attribute, changing one field and writing it back. Any
// failing step leaves result at -1, and the stream is closed either way.
int ntfs_mark_volume_dirty(ntfs_volume *vol) {
  guard g(vol->lock);
  ntfs_stream *s = ntfs_open_stream(vol, NTFS_FILE_VOLUME, NTFS_AT_VOLUME_INFORMATION, nullptr);
  if (!s)
    return -1;
  uint8_t info[ntfs_volume_info_at::kLength];
  constexpr int64_t kLength = ntfs_volume_info_at::kLength;
  int result = -1;
  if (ntfs_read_stream(s, 0, info, kLength) == kLength) {
    // OR keeps the other volume flags that are already set.
    store_le16(info + ntfs_volume_info_at::flags, static_cast<uint16_t>(load_le16(info + ntfs_volume_info_at::flags) | NTFS_VOLUME_IS_DIRTY));
    if (ntfs_write_stream(s, 0, info, kLength) == kLength)
      result = 0;
  }
  ntfs_close_stream(s);
  return result;
}

// Returns 0 when the attribute cannot be read, the same as for a volume with no flags set; the log
// message is what tells them apart.
uint16_t ntfs_get_volume_flags(ntfs_volume *vol) {
  guard g(vol->lock);
  uint8_t info[ntfs_volume_info_at::kLength];
  if (!read_volume_information(vol, info)) {
    log_printf("ntfs: warning: unable to read volume attribute information");
    return 0;
  }
  return load_le16(info + ntfs_volume_info_at::flags);
}

// Replaces the name. Null and empty names are refused, and one longer than 128 UTF-16 units is
// shortened instead of refused.
int ntfs_set_volume_name(ntfs_volume *vol, const char *name) {
  guard g(vol->lock);
  if (!name || !*name)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  size_t bytes = std::strlen(name);
  // UTF-8 needs at least one byte per UTF-16 unit (a 4-byte sequence becomes two units), so the
  // byte count is room enough.
  std::vector<uint16_t> units(bytes + 1);
  size_t n = utf8_name_to_units(name, units.data(), bytes + 1);
  if (n == 0)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  if (n > 128)
    n = (units[127] & 0xFC00) == 0xD800 ? 127 : 128;   // never half a surrogate pair
  // Bytes are laid out low half first by hand, so the stored name does not depend on the host's
  // byte order.
  std::vector<uint8_t> le(2 * n);
  for (size_t i = 0; i < n; ++i) {
    le[2 * i] = static_cast<uint8_t>(units[i]);
    le[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  ntfs_stream *s = ntfs_open_stream(vol, NTFS_FILE_VOLUME, NTFS_AT_VOLUME_NAME, nullptr);
  if (!s)
    return -1;
  int result = -1;
  // Sizing the stream first removes the tail of a longer old name, which a plain overwrite would
  // leave behind.
  if (ntfs_truncate_stream(s, le.size()) == 0 &&
      ntfs_write_stream(s, 0, le.data(), le.size()) == static_cast<int64_t>(le.size()))
    result = 0;
  ntfs_close_stream(s);
  return result;
}
