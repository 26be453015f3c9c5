// The consistency check: one pass over the MFT building the cluster bitmap
// the records imply, then $Bitmap and $MFTMirr compared against what was
// found; the MFT mirror rewrite; the used-cluster count and the used-block
// bitmap the application reads.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "libfsutils/used-bitmap.h"
#include "libntfs/ntfs_internal.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
const char kFile[] = "libntfs/check";
constexpr unsigned kMessageCap = 50;
constexpr uint64_t kPiece = 65536;              // record buffer, bitmap compare piece
constexpr uint64_t kSystemRecords = 16;         // records that carry their own number as sequence
constexpr uint64_t kBadClusRecord = NTFS_FILE_BADCLUS;
constexpr uint16_t kSparseOrCompressed = NTFS_ATTR_IS_SPARSE | NTFS_ATTR_IS_COMPRESSED;
constexpr uint64_t kMaxUsedBitmapBytes = 0x7FFFFFFF;

struct check_state {
  ntfs_volume *vol = nullptr;
  bool fix = false;
  const char *suffix = "";
  uint8_t *expected = nullptr;   // one bit per cluster, as $Bitmap (least significant first)
  uint64_t expected_bytes = 0;
  uint8_t *buffer = nullptr;     // max(record size, 64 KiB)
  uint64_t used = 0;
  unsigned messages = 0;
  int answer = 0;
  // Some record's clusters may be missing from the expected bitmap (a
  // record that could not be read, or whose attributes or runs could not
  // be walked to their end): $Bitmap is then not rewritten, since the
  // clusters of that record would be marked free under it.
  bool incomplete = false;
  // Per record.
  bool in_error = false;
  bool rewrite = false;

  ~check_state() {
    std::free(expected);
    std::free(buffer);
  }
};

// A per-record message: printed for the first 50, counted after that.
__attribute__((format(printf, 2, 3))) void record_message(check_state &st, const char *fmt, ...) {
  if (st.messages++ >= kMessageCap)
    return;
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(fmt, ap);
  va_end(ap);
}

// Sets `count` bits from `first`; true when any of them was already set.
bool set_expected_bits(check_state &st, uint64_t first, uint64_t count) {
  bool overlap = false;
  uint8_t *map = st.expected;
  uint64_t c = first;
  const uint64_t end = first + count;
  while (c < end && (c % 8) != 0) {
    uint8_t bit = static_cast<uint8_t>(1u << (c % 8));
    overlap |= (map[c / 8] & bit) != 0;
    map[c / 8] |= bit;
    ++c;
  }
  while (end - c >= 8) {
    overlap |= map[c / 8] != 0;
    map[c / 8] = 0xFF;
    c += 8;
  }
  while (c < end) {
    uint8_t bit = static_cast<uint8_t>(1u << (c % 8));
    overlap |= (map[c / 8] & bit) != 0;
    map[c / 8] |= bit;
    ++c;
  }
  return overlap;
}

// Runs, end VCN and sizes of one non-resident attribute extent of record j.
void check_non_resident(check_state &st, uint64_t j, uint8_t *attr) {
  ntfs_volume *vol = st.vol;
  const uint32_t type = ntfs_attr_type(attr);
  const uint64_t start = load_le64(attr + ntfs_attr::lowest_vcn);
  const uint64_t end = load_le64(attr + ntfs_attr::highest_vcn);
  const bool first_unnamed_data = type == NTFS_AT_DATA && attr[ntfs_attr::name_length] == 0 && start == 0;
  ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
  if (!it) {
    NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
    st.answer = -1;
    st.incomplete = true;
    return;
  }
  uint64_t vcn = start;
  bool first_run = true;
  bool sparse = false;
  while (const ntfs_run *r = ntfs_next_run(it)) {
    if (first_run && first_unnamed_data) {
      if (j == NTFS_FILE_MFT && static_cast<uint64_t>(r->offset) != load_le64(vol->boot + ntfs_boot::mft_lcn)) {
        record_message(st, "ntfs: MFT inconsistent with boot file");
        st.in_error = true;
      }
      if (j == NTFS_FILE_MFTMIRR) {
        if (static_cast<uint64_t>(r->offset) != load_le64(vol->boot + ntfs_boot::mftmirr_lcn)) {
          record_message(st, "ntfs: MFT inconsistent with boot file for mirror MFT");
          st.in_error = true;
        }
        if (r->count < (mirror_records(vol) * vol->mft_record_size + vol->cluster_size - 1) / vol->cluster_size) {
          record_message(st, "ntfs: MFT mirror file fragmented");
          st.in_error = true;
        }
      }
    }
    first_run = false;
    vcn += r->count;
    if (r->offset == NTFS_SPARSE) {
      sparse = true;
      continue;
    }
    st.used += r->count;
    const uint64_t lcn = static_cast<uint64_t>(r->offset);
    if (r->count > vol->num_clusters || lcn > vol->num_clusters - r->count) {
      record_message(st, "ntfs: data beyond end of disk");
      st.in_error = true;
    } else if (set_expected_bits(st, lcn, r->count)) {
      record_message(st, "ntfs: overlapping extent");
      st.in_error = true;
    }
  }
  const bool damaged = ntfs_run_iterator_damaged(it);
  ntfs_free_run_iterator(it);
  if (damaged) {
    // The runs after the damage are unknown: neither their clusters nor
    // the end VCN can be judged.
    record_message(st, "ntfs: MFT record %llu has invalid attribute", static_cast<unsigned long long>(j));
    st.in_error = true;
    st.incomplete = true;
    return;
  }

  // The last VCN of the runs; an extent without clusters may say 0 or -1
  // (a stream cut to nothing carries 0).
  const uint64_t last = vcn - 1;
  const bool empty_ok = vcn == 0 && end == 0;
  if (end != last && !empty_ok) {
    record_message(st, "ntfs: attribute end vcn inconsistent, should be %llu (is %llu)%s",
                   static_cast<unsigned long long>(last), static_cast<unsigned long long>(end), st.suffix);
    if (st.fix) {
      store_le64(attr + ntfs_attr::highest_vcn, last);
      st.rewrite = true;
    }
    st.in_error = true;
  }

  const uint64_t allocated = load_le64(attr + ntfs_attr::allocated_size), data = load_le64(attr + ntfs_attr::data_size), initialised = load_le64(attr + ntfs_attr::initialized_size);
  if (data > allocated) {
    record_message(st, "ntfs: attribute real size bigger than allocated (%x)", type);
    st.in_error = true;
  }
  if (initialised > data) {
    record_message(st, "ntfs: attribute initialised size bigger than real size (%x)", type);
    st.in_error = true;
  }
  if (sparse && !(ntfs_attr_flags(attr) & kSparseOrCompressed) && j != kBadClusRecord)
    record_message(st, "ntfs: attribute %x of %llu has sparse runs but not marked as sparse or compressed", type,
                   static_cast<unsigned long long>(j));
}

// Writes a record whose end VCNs were corrected, through the record cache
// so that a cached copy does not keep the old values.
void write_fixed_record(check_state &st, uint64_t j, const uint8_t *bytes) {
  ntfs_volume *vol = st.vol;
  uint8_t *cached = ntfs_get_file(vol, j);
  int result = -1;
  if (cached) {
    std::memcpy(cached, bytes, vol->mft_record_size);
    result = ntfs_write_file(cached);
    ntfs_release_file(cached);
  }
  if (result != 0)
    log_printf("ntfs: failed to write fixed MFT record back");
}

// Step 2 for one record read into st.buffer.
void check_record(check_state &st, uint64_t j) {
  ntfs_volume *vol = st.vol;
  uint8_t *rec = st.buffer;
  st.in_error = st.rewrite = false;

  const uint16_t sequence = ntfs_record_sequence(rec);
  if (j < kSystemRecords && sequence != (j == 0 ? 1 : j))
    record_message(st, "ntfs: unexpected sequence number (%u) for %llu", sequence, static_cast<unsigned long long>(j));
  const uint32_t in_use = ntfs_record_bytes_in_use(rec);
  const uint32_t allocated = load_le32(rec + ntfs_record::bytes_allocated);
  if (in_use % 8) {
    record_message(st, "ntfs: MFT file record not multiple of 8");
    st.in_error = true;
  }
  if (allocated != vol->mft_record_size) {
    record_message(st, "ntfs: MFT file record allocated size is unexpected: %u (expected %u)", allocated,
                   vol->mft_record_size);
    st.in_error = true;
  }
  if (in_use > allocated) {
    record_message(st, "ntfs: MFT file record real size is > allocated (%u > %u)", in_use, allocated);
    st.in_error = true;
  }

  if (in_use > vol->mft_record_size) {
    // The attribute walk is bounded by the bytes in use, which here lie
    // past the record.
    st.in_error = true;
    st.incomplete = true;
  } else {
    bool invalid = false;
    uint8_t *last = nullptr;
    for (uint8_t *a = ntfs_first_attr(rec, &invalid); a; a = ntfs_next_attr(rec, a, &invalid)) {
      last = a;
      if (ntfs_attr_is_non_resident(a))
        check_non_resident(st, j, a);
    }
    if (invalid) {
      record_message(st, "ntfs: MFT record %llu has invalid attribute", static_cast<unsigned long long>(j));
      st.in_error = true;
      st.incomplete = true;
    } else {
      const uint64_t marker = last ? static_cast<uint64_t>(last - rec) + ntfs_attr_length(last) : load_le16(rec + ntfs_record::attrs_offset);
      // The end marker: the four-byte end type and four bytes after it.
      if (in_use != marker + 8) {
        record_message(st, "ntfs: MFT record size incorrect (%llu)", static_cast<unsigned long long>(j));
        st.in_error = true;
      }
    }
  }

  if (st.in_error) {
    ntfs_dump_info(vol, j, false, 0);
    st.answer = -1;
  }
  if (st.rewrite)
    write_fixed_record(st, j, rec);
}

// Steps 3 to 5: the expected bitmap's tail and middle cluster, then the
// comparison with $Bitmap.  -1 when $Bitmap cannot be read.
int compare_bitmap(check_state &st) {
  ntfs_volume *vol = st.vol;
  const uint64_t clusters = vol->num_clusters;
  for (uint64_t c = clusters; c < 8 * st.expected_bytes; ++c)
    st.expected[c / 8] |= static_cast<uint8_t>(1u << (c % 8));

  // The backup boot sector sits in the middle cluster when the boot
  // sector's own sector count fills the partition (as where the close
  // writes it; a count clamped to a smaller partition does not say so).
  if (static_cast<uint64_t>(vol->bytes_per_sector) * load_le64(vol->boot + ntfs_boot::number_of_sectors) == vol->partition_size) {
    const uint64_t middle = clusters / 2;
    if (set_expected_bits(st, middle, 1)) {
      log_printf("ntfs: middle cluster in use by file");
      st.answer = -1;
    }
    st.used += 1;
  }

  unsigned differences = 0;
  const bool write_fixes = st.fix && !st.incomplete;
  for (uint64_t at = 0; at < st.expected_bytes; at += kPiece) {
    const uint64_t n = st.expected_bytes - at < kPiece ? st.expected_bytes - at : kPiece;
    int64_t got = ntfs_read_stream(vol->bitmap, at, st.buffer, n);
    if (got != static_cast<int64_t>(n))
      return -1;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t should = st.expected[at + i];
      if (st.buffer[i] == should)
        continue;
      ++differences;
      if (differences <= kMessageCap)
        log_printf("ntfs: bitmap inconsistent at offset %llu, is %02x, should be %02x",
                   static_cast<unsigned long long>(at + i), st.buffer[i], should);
      else if (differences == kMessageCap + 1)
        log_printf("ntfs: more bitmap errors follow");
      st.answer = -1;
      if (write_fixes && ntfs_write_stream(vol->bitmap, at + i, &should, 1) != 1)
        log_printf("ntfs: warning: failed to write fix to bitmap");
    }
  }
  return 0;
}

// The $MFTMirr stream when it holds the mirrored records, else null with
// the message given.
ntfs_stream *open_mirror(ntfs_volume *vol, const char *cannot_open) {
  ntfs_stream *mirror = ntfs_open_stream(vol, NTFS_FILE_MFTMIRR, NTFS_AT_DATA, "");
  if (!mirror) {
    log_printf("%s", cannot_open);
    return nullptr;
  }
  if (ntfs_stream_size(mirror) < mirror_records(vol) * vol->mft_record_size) {
    log_printf("ntfs: MFT mirror file too small");
    ntfs_close_stream(mirror);
    return nullptr;
  }
  return mirror;
}

// Step 6.  -1 when the mirror cannot be compared.
int compare_mirror(check_state &st) {
  ntfs_volume *vol = st.vol;
  ntfs_stream *mirror = open_mirror(vol, "ntfs: failed to open mirror MFT");
  if (!mirror)
    return -1;
  const uint64_t n = mirror_records(vol) * vol->mft_record_size;
  uint8_t *ours = static_cast<uint8_t *>(std::malloc(2 * n));
  if (!ours) {
    ntfs_close_stream(mirror);
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  }
  uint8_t *theirs = ours + n;
  bool read = ntfs_read_stream(vol->mft, 0, ours, n) == static_cast<int64_t>(n) &&
              ntfs_read_stream(mirror, 0, theirs, n) == static_cast<int64_t>(n);
  ntfs_close_stream(mirror);
  if (!read) {
    std::free(ours);
    log_printf("ntfs: failed to read MFT or MFT mirror for comparison");
    return -1;
  }
  const bool differ = std::memcmp(ours, theirs, n) != 0;
  std::free(ours);
  if (differ) {
    log_printf("ntfs: MFT mirror inconsistent");
    st.answer = -1;
    if (st.fix && ntfs_rewrite_mft_mirror(vol) != 0)
      log_printf("ntfs: couldn't fix MFT mirror (%d)", static_cast<int>(vol->last_error));
  }
  return 0;
}

} // namespace

int ntfs_rewrite_mft_mirror(ntfs_volume *vol) {
  guard g(vol->lock);
  ntfs_stream *mirror = open_mirror(vol, "ntfs: failed to open MFT mirror");
  if (!mirror)
    return -1;
  const uint64_t n = mirror_records(vol) * vol->mft_record_size;
  uint8_t *bytes = static_cast<uint8_t *>(std::malloc(n));
  int result = -1;
  if (!bytes) {
    NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  } else if (ntfs_read_stream(vol->mft, 0, bytes, n) != static_cast<int64_t>(n)) {
    log_printf("ntfs: failed to read MFT");
  } else if (ntfs_write_stream(mirror, 0, bytes, n) != static_cast<int64_t>(n)) {
    log_printf("ntfs: failed to write MFT mirror");
  } else {
    result = 0;
  }
  std::free(bytes);
  ntfs_close_stream(mirror);
  return result;
}

int ntfs_check_volume(ntfs_volume *vol, int fix) {
  if (!vol)
    return -1;
  guard g(vol->lock);
  if (!vol->mft || !vol->bitmap)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  check_state st;
  st.vol = vol;
  st.fix = fix != 0;
  st.suffix = st.fix ? " (fixed)" : "";

  const uint64_t bitmap_bytes = ntfs_stream_size(vol->bitmap);
  if (bitmap_bytes < (vol->num_clusters + 7) / 8) {
    log_printf("ntfs: bitmap too small");
    return -1;
  }
  if (bitmap_bytes % 8) {
    log_printf("ntfs: bitmap not multiple of 8 bytes");
    return -1;
  }
  // The expected bitmap is sized from $Bitmap's stored length, which a
  // damaged record can make anything: no more than the clusters of the
  // volume, or of its partition when that is larger (a grow that stopped
  // between $Bitmap's new length and the boot sector's new count), need,
  // rounded up to whole clusters of $Bitmap (a volume cut short by another
  // tool may keep the clusters its $Bitmap had).
  const uint64_t partition_clusters = vol->partition_size / vol->cluster_size;
  const uint64_t described = vol->num_clusters > partition_clusters ? vol->num_clusters : partition_clusters;
  const uint64_t unit = vol->cluster_size > 8 ? vol->cluster_size : 8;
  if (bitmap_bytes > ((described + 7) / 8 + unit - 1) / unit * unit) {
    log_printf("ntfs: bitmap too large");
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  }
  const uint64_t rs = vol->mft_record_size;
  st.expected_bytes = bitmap_bytes;
  st.expected = static_cast<uint8_t *>(std::calloc(bitmap_bytes ? bitmap_bytes : 1, 1));
  st.buffer = static_cast<uint8_t *>(std::malloc(rs > kPiece ? rs : kPiece));
  if (!st.expected || !st.buffer)
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  vol->used_clusters = 0;

  for (uint64_t j = 0; j <= UINT64_MAX / rs - 1; ++j) {
    vol->last_error = NTFS_OK;
    int64_t got = ntfs_read_protected(vol->mft, j * rs, st.buffer, rs, "FILE");
    if (got < 0) {
      if (vol->last_error == NTFS_EFIXUP || vol->last_error == NTFS_EMAGIC) {
        st.incomplete = true;
        continue;
      }
      vol->used_clusters = st.used;
      return -1;
    }
    if (static_cast<uint64_t>(got) < rs)
      break;
    if (!(ntfs_record_flags(st.buffer) & NTFS_RECORD_IN_USE))
      continue;
    check_record(st, j);
  }
  if (st.messages > kMessageCap)
    log_printf("ntfs: there were an additional %u messages that have not been reported", st.messages - kMessageCap);

  int result = compare_bitmap(st);
  vol->used_clusters = st.used;
  if (result != 0)
    return -1;
  if (compare_mirror(st) != 0)
    return -1;
  return st.answer;
}

uint64_t ntfs_used_clusters(ntfs_volume *vol) {
  guard g(vol->lock);
  if (vol->used_clusters == 0 && ntfs_check_volume(vol, 0) != 0) {
    // A count found on an inconsistent volume is not answered now, so it
    // must not be answered by a later call either.
    vol->used_clusters = 0;
    return 0;
  }
  return vol->used_clusters;
}

int ntfs_get_used_bitmap(ntfs_volume *vol, used_bitmap *map) {
  if (!vol || !map)
    return -1;
  guard g(vol->lock);
  map->offset = 0;
  map->sectorSize = vol->bytes_per_sector;
  map->blockSize = vol->cluster_size;
  map->length = vol->num_clusters;
  map->bitmap = nullptr;
  map->bitmap_bytes = 0;
  map->free = 0;
  const uint64_t used = ntfs_used_clusters(vol);
  if (used == 0)
    return -1;
  map->free = vol->num_clusters > used ? vol->num_clusters - used : 0;
  const uint64_t bytes = (vol->num_clusters + 7) / 8;
  if (bytes > kMaxUsedBitmapBytes)
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  const uint64_t buffer_bytes = (bytes + 7) & ~7ull;
  auto *bits = static_cast<uint8_t *>(std::calloc(buffer_bytes ? buffer_bytes : 8, 1));
  if (!bits)
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  int64_t got = ntfs_read_stream(vol->bitmap, 0, bits, bytes);
  if (got != static_cast<int64_t>(bytes)) {
    std::free(bits);
    return got < 0 ? -1 : NTFS_REPORT(vol, NTFS_ESHORT, kFile);
  }
  for (uint64_t i = 0; i < bytes; ++i) {
    uint8_t b = bits[i];
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    bits[i] = b;
  }
  map->bitmap = bits;
  map->bitmap_bytes = buffer_bytes ? buffer_bytes : 8;
  return 0;
}
