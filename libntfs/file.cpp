// MFT file records: update sequence fix-ups, reading records, the record
// cache with its group rings, protected reads, and file-name readers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libfsutils/unicode.h"
#include "libntfs/ntfs_internal.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
// Passed to NTFS_REPORT as the source tag for errors raised here.
const char kFile[] = "libntfs/file";
// A soft limit: enter_cached_record drops records from the list's tail while their reference count
// is zero, so the cache can grow past 64 when the tail is in use.
constexpr size_t kCacheLimit = 64;
} // namespace

// This and the next three readers take any buffer that holds a record, because they look at the
// on-disk bytes alone.
uint16_t ntfs_record_sequence(const uint8_t *record) { return load_le16(record + ntfs_record::sequence_number); }
uint16_t ntfs_record_flags(const uint8_t *record) { return load_le16(record + ntfs_record::flags); }
uint32_t ntfs_record_bytes_in_use(const uint8_t *record) { return load_le32(record + ntfs_record::bytes_in_use); }
uint64_t ntfs_record_base_ref(const uint8_t *record) { return load_le64(record + ntfs_record::base_mft_record); }
// Unlike the readers above, this one and the next two step back from the bytes to the
// cached_record around them. They need a pointer that came from the record cache, not a plain
// buffer.
ntfs_volume *ntfs_record_volume(const uint8_t *record) { return record_header(record)->volume; }
uint64_t ntfs_record_ref(const uint8_t *record) { return record_header(record)->ref; }
int ntfs_record_ref_count(const uint8_t *record) { return record_header(record)->ref_cnt; }
size_t ntfs_cached_record_count(const ntfs_volume *vol) { return vol->record_count; }

// The update sequence stride of a protected structure of `length` bytes with
// `count` words, or 0 when neither form fits.  NTFS strides by 512 bytes
// whatever the sector size; volumes protected with the sector size as the
// stride are accepted too.
static uint32_t fixup_stride(const ntfs_volume *vol, uint64_t length, uint32_t count) {
  // The count includes the sequence number itself, so a single word would leave no sector end to
  // protect.
  if (count < 2)
    return 0;
  // A 1024-byte record has 3 words, the number and two saved ends: (3 - 1) * 512 = 1024.
  if (static_cast<uint64_t>(count - 1) * 512 == length)
    return 512;
  // With 4096-byte sectors, a 4096-byte record may have just 2 words: (2 - 1) * 4096 = 4096.
  if (vol->bytes_per_sector && static_cast<uint64_t>(count - 1) * vol->bytes_per_sector == length)
    return vol->bytes_per_sector;
  return 0;
}

// Turns a structure as stored on disk into its plain form, in place. Every sector end is compared
// before the first one is changed, so a structure that fails the check keeps the bytes it was read
// with.
int ntfs_apply_fixups(ntfs_volume *vol, void *buffer, uint64_t length) {
  auto *b = static_cast<uint8_t *>(buffer);
  // The two fields read next lie within the first 8 bytes.
  if (length < 8)
    return NTFS_REPORT(vol, NTFS_EFIXUP, kFile);
  uint32_t offset = load_le16(b + ntfs_record::usa_offset);
  uint32_t count = load_le16(b + ntfs_record::usa_count);
  // No update sequence means the structure is unprotected, which counts as success and leaves the
  // buffer alone.
  if (count == 0)
    return 0;
  // The offset and count come from disk, so the array has to be shown to lie inside the buffer
  // before it is read. The sum is made in 64 bits and cannot wrap.
  if (static_cast<uint64_t>(offset) + 2ull * count > length)
    return NTFS_REPORT(vol, NTFS_EFIXUP, kFile);
  uint32_t stride = fixup_stride(vol, length, count);
  if (!stride)
    return NTFS_REPORT(vol, NTFS_EFIXUP, kFile);
  const uint8_t *usa = b + offset;
  uint16_t usn = load_le16(usa);
  // With a stride of 512 the words compared are at 510, 1022 and so on. A mismatch means that a
  // sector does not belong to the same write as the array.
  for (uint32_t i = 1; i < count; ++i) {
    if (load_le16(b + static_cast<uint64_t>(i) * stride - 2) != usn)
      return NTFS_REPORT(vol, NTFS_EFIXUP, kFile);
  }
  // The array may overlap a sector end only if it is damaged; copy it first.
  std::basic_string<uint8_t> saved(usa, usa + 2ull * count);
  // Word 0 of the copy is the sequence number, so the end of sector i comes from word i, at byte 2
  // * i.
  for (uint32_t i = 1; i < count; ++i)
    std::memcpy(b + static_cast<uint64_t>(i) * stride - 2, saved.data() + 2ull * i, 2);
  return 0;
}

// Returns the byte count of the read, or -1. A full-length read has been checked and fixed up; a
// shorter one is handed back raw, so the caller must compare the result with the length before
// using the bytes.
int64_t ntfs_read_protected(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length,
                            const char magic[4]) {
  ntfs_volume *vol = stream->volume;
  guard g(vol->lock);
  int64_t got = ntfs_read_stream(stream, offset, buffer, length);
  if (got < 0)
    return -1;
  if (static_cast<uint64_t>(got) < length)
    return got;
  // Reported quietly because the caller decides whether a wrong magic is worth a message;
  // ntfs_read_mft_record repeats it aloud.
  if (std::memcmp(buffer, magic, 4) != 0)
    return NTFS_REPORT_QUIET(vol, NTFS_EMAGIC, kFile);
  if (ntfs_apply_fixups(vol, buffer, length) != 0)
    return -1;
  return got;
}

// Fills the buffer with one record in plain form. Record 0 describes $MFT itself, so it is found
// through the boot sector; the others are read through the open $MFT stream.
int ntfs_read_mft_record(ntfs_volume *vol, uint64_t ref, void *buffer) {
  // ntfs_read_protected takes this same lock again further down, so it has to be one that its
  // holder can re-enter.
  guard g(vol->lock);
  uint64_t index = ntfs_ref_index(ref);
  uint32_t size = vol->mft_record_size;
  if (index == 0) {
    uint64_t at = vol->base_offset + static_cast<uint64_t>(vol->cluster_size) * load_le64(vol->boot + ntfs_boot::mft_lcn);
    if (cache_read(vol->cache_ref, at, buffer, size) != 0)
      return NTFS_REPORT(vol, NTFS_EIO, kFile);
    if (std::memcmp(buffer, "FILE", 4) != 0)
      return NTFS_REPORT(vol, NTFS_EMAGIC, kFile);
    if (ntfs_apply_fixups(vol, buffer, size) != 0)
      return -1;
  } else {
    // $MFT is not open until record 0 has been read and its stream set up, so a higher record
    // cannot be reached before that.
    if (!vol->mft)
      return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
    // Keeps index * size from wrapping round to a low offset, which would read some other record.
    if (index > UINT64_MAX / size)
      return NTFS_REPORT_QUIET(vol, NTFS_ESHORT, kFile);
    int64_t got = ntfs_read_protected(vol->mft, index * size, buffer, size, "FILE");
    if (got < 0) {
      if (vol->last_error == NTFS_EMAGIC)   // quiet inside, loud here
        return NTFS_REPORT(vol, NTFS_EMAGIC, kFile);
      return -1;
    }
    if (static_cast<uint64_t>(got) < size)
      return NTFS_REPORT_QUIET(vol, NTFS_ESHORT, kFile);
  }
  const auto *r = static_cast<const uint8_t *>(buffer);
  // A sequence number of 0 in the reference accepts whatever the record holds; another value must
  // match, which catches a reference to a record that has since been reused.
  uint16_t seq = ntfs_ref_sequence(ref);
  if (std::memcmp(r, "FILE", 4) != 0 || (seq != 0 && seq != ntfs_record_sequence(r)))
    return NTFS_REPORT(vol, NTFS_EMAGIC, kFile);
  // A used length beyond the record would lead readers past the end of the buffer.
  if (ntfs_record_bytes_in_use(r) > size)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  return 0;
}

// Leaves the record as a ring of one, linked to itself, so that unlinking it again or walking its
// ring still works.
static void ring_unlink(cached_record *e) {
  e->ring_prev->ring_next = e->ring_next;
  e->ring_next->ring_prev = e->ring_prev;
  e->ring_prev = e->ring_next = e;
}

// Returns a record with one reference added, which the caller gives back through
// ntfs_release_file, or null after an error. A hit returns the same bytes to each holder, so
// changes made through one pointer show through the others.
uint8_t *ntfs_get_file(ntfs_volume *vol, uint64_t ref) {
  guard g(vol->lock);
  uint64_t index = ntfs_ref_index(ref);
  uint16_t seq = ntfs_ref_sequence(ref);
  for (list_links *l = vol->records.next; l != &vol->records; l = l->next) {
    cached_record *e = from_lru(l);
    if (ntfs_ref_index(e->ref) == index && (seq == 0 || seq == ntfs_ref_sequence(e->ref))) {
      // A hit moves to the front, which keeps recently used records away from the tail where
      // eviction starts.
      list_unlink(l);
      list_insert_after(&vol->records, l);
      e->ref_cnt++;
      return e->bytes;
    }
  }
  // The header and the record share one allocation; that is what lets record_header get from the
  // bytes back to the header.
  auto *e = static_cast<cached_record *>(std::calloc(1, offsetof(cached_record, bytes) + vol->mft_record_size));
  if (!e) {
    NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
    return nullptr;
  }
  // The record is read before it enters the cache, so a failed read leaves nothing behind to be
  // found later.
  if (ntfs_read_mft_record(vol, ref, e->bytes) != 0) {
    std::free(e);
    return nullptr;
  }
  // Stored with the sequence number found in the record, not the one asked for: a lookup that
  // passed 0 still leaves a full reference for later ones to match.
  enter_cached_record(vol, e, ntfs_make_ref(index, ntfs_record_sequence(e->bytes)));
  return e->bytes;
}

// Gives back one reference and accepts null. At zero the record stays cached and may be dropped by
// a later insertion, so the caller must not use the pointer afterwards.
void ntfs_release_file(uint8_t *record) {
  if (!record)
    return;
  cached_record *e = record_header(record);
  ntfs_volume *vol = e->volume;
  guard g(vol->lock);
  KX_ASSERT(e->ref_cnt > 0);
  if (--e->ref_cnt != 0)
    return;
  // The rest moves the record behind the in-use ones that follow it, since eviction stops at the
  // first tail record still in use. With counts A1 B0 C2 D0, releasing B gives A C B D.
  list_links *after = e->lru.next;
  if (after == &vol->records || from_lru(after)->ref_cnt == 0)
    return;
  while (after != &vol->records && from_lru(after)->ref_cnt != 0)
    after = after->next;
  list_unlink(&e->lru);
  list_insert_before(after, &e->lru);
}

// Returns an extension record with a reference added and links it into its base's ring. The ring
// is searched first, so a second request for the same extension does not go through the record
// cache.
uint8_t *ntfs_get_extension_file(uint8_t *base, uint64_t ref) {
  cached_record *b = record_header(base);
  ntfs_volume *vol = b->volume;
  guard g(vol->lock);
  cached_record *e = b;
  do {
    // The whole reference is compared, sequence number included. The search starts at the base, so
    // the base's own reference returns the base.
    if (e->ref == ref) {
      e->ref_cnt++;
      return e->bytes;
    }
    e = e->ring_next;
  } while (e != b);
  uint8_t *rec = ntfs_get_file(vol, ref);
  if (!rec)
    return nullptr;
  cached_record *x = record_header(rec);
  // A fresh record is a ring of one. Any other state means it already belongs to a ring, and
  // joining two rings would mix the extensions of different files.
  if (x->ring_next != x) {
    log_printf("ntfs: ntfs volume inconsistent (extended file entries crossed)");
    ntfs_release_file(rec);
    return nullptr;
  }
  // The new record goes right after the base. The old neighbour's back link must be set before
  // b->ring_next is overwritten, since it is reached through that pointer.
  x->ring_prev = b;
  x->ring_next = b->ring_next;
  b->ring_next->ring_prev = x;
  b->ring_next = x;
  return rec;
}

namespace ntfs_detail {
// Both lists are unlinked before the free, so neither the cache list nor a remaining ring
// neighbour points at released memory.
void drop_cached_record(ntfs_volume *vol, cached_record *e) {
  list_unlink(&e->lru);
  ring_unlink(e);
  std::free(e);
  vol->record_count--;
}

// Hands the allocated record over to the cache and gives the caller the first reference. The
// record must already hold its bytes.
void enter_cached_record(ntfs_volume *vol, cached_record *e, uint64_t ref) {
  e->volume = vol;
  e->ref = ref;
  e->ring_prev = e->ring_next = e;
  e->lru.prev = e->lru.next = &e->lru;
  vol->record_count++;
  // The count already includes the new record, which is not in the list yet and so cannot be
  // chosen. With 64 cached it reaches 65 and one tail record goes.
  while (vol->record_count > kCacheLimit && !list_empty(&vol->records)) {
    cached_record *last = from_lru(vol->records.prev);
    if (last->ref_cnt != 0)
      break;
    drop_cached_record(vol, last);
  }
  list_insert_after(&vol->records, &e->lru);
  e->ref_cnt = 1;
}

// Frees every cached record, even those still referenced, so pointers from ntfs_get_file are dead
// afterwards. Rings need no unlinking because their members go too.
void free_record_cache(ntfs_volume *vol, bool report_leaks) {
  list_links *l = vol->records.next;
  // The null test covers a volume whose list was not set up yet.
  while (l && l != &vol->records) {
    list_links *next = l->next;
    cached_record *e = from_lru(l);
    if (report_leaks && e->ref_cnt != 0)
      log_printf("ntfs: warning: file entry leaked (ndx %llu)",
                 static_cast<unsigned long long>(ntfs_ref_index(e->ref)));
    std::free(e);
    vol->record_count--;
    l = next;
  }
  // The walk took one off the count for each listed record, so a remainder means that the count
  // and the list disagreed.
  if (report_leaks && vol->record_count != 0)
    log_printf("ntfs: warning: unexpected inconsistency");
  vol->record_count = 0;
  list_init(&vol->records);
}

// Returns malloc'd, terminated text that the caller frees, or null when there is no memory.
char *le_units_to_utf8(const uint8_t *raw, size_t count) {
  std::basic_string<uint16_t> units(count, 0);
  for (size_t i = 0; i < count; ++i)
    units[i] = load_le16(raw + 2 * i);
  // One UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair needs 4 for its two
  // units. Five units get 16 bytes with the terminator.
  size_t room = 3 * count + 1;
  auto *text = static_cast<char *>(std::malloc(room));
  if (!text)
    return nullptr;
  size_t n = utf16_to_utf8(units.data(), count, text, room, true);
  text[n < room ? n : room - 1] = '\0';
  return text;
}

size_t utf8_name_to_units(const char *name, uint16_t *units, size_t capacity) {
  return utf8_to_utf16(name, UTF8_NUL_TERMINATED, units, capacity, true);
}
} // namespace ntfs_detail

// The value of the record's first $FILE_NAME, or an empty string.
static std::basic_string<uint8_t> file_name_value(ntfs_volume *vol, uint64_t index, bool *failed) {
  *failed = true;
  // The failure flag is already set here and is cleared only after the full value has been read,
  // so each early return counts as a failure.
  ntfs_stream *s = ntfs_open_stream(vol, index, NTFS_AT_FILE_NAME, "");
  if (!s)
    return {};
  uint64_t size = ntfs_stream_size(s);
  // The lower bound lets callers read the fixed fields without checks of their own; the upper one
  // limits the allocation made from a size found on disk.
  if (size < ntfs_file_name_at::kHeaderSize || size >= 16385) {
    ntfs_close_stream(s);
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    return {};
  }
  std::basic_string<uint8_t> value(size, 0);
  int64_t got = ntfs_read_stream(s, 0, value.data(), size);
  ntfs_close_stream(s);
  if (got != static_cast<int64_t>(size)) {
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    return {};
  }
  *failed = false;
  return value;
}

// Returns malloc'd text for the caller to free, or null after reporting.
char *ntfs_file_name(ntfs_volume *vol, uint64_t index) {
  guard g(vol->lock);
  bool failed;
  auto value = file_name_value(vol, index, &failed);
  if (failed)
    return nullptr;
  size_t units = value[ntfs_file_name_at::file_name_length];
  // The length byte counts UTF-16 units, so 5 units need 10 bytes after the header. It comes from
  // disk and may claim more than the value holds.
  if (ntfs_file_name_at::kHeaderSize + 2 * units > value.size()) {
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    return nullptr;
  }
  char *text = le_units_to_utf8(value.data() + ntfs_file_name_at::kHeaderSize, units);
  if (!text)
    NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  return text;
}

// Reads the size kept in the file name, not the one in the $DATA attribute. Failure gives all
// ones.
uint64_t ntfs_file_name_allocated_size(ntfs_volume *vol, uint64_t index) {
  guard g(vol->lock);
  bool failed;
  auto value = file_name_value(vol, index, &failed);
  if (failed)
    return static_cast<uint64_t>(-1);
  return load_le64(value.data() + ntfs_file_name_at::allocated_size);
}

void ntfs_dump_stream(ntfs_volume *vol, uint64_t index, uint64_t offset, uint64_t count) {
  guard g(vol->lock);
  ntfs_stream *s = ntfs_open_stream(vol, index, NTFS_AT_DATA, "");
  if (!s) {
    log_printf("Failed to open stream");
    return;
  }
  uint8_t block[512];
  std::string line;
  // Kept across blocks, so a short read in the middle does not break the rows of 16.
  unsigned on_line = 0;
  while (count > 0) {
    uint64_t want = count < sizeof block ? count : sizeof block;
    int64_t got = ntfs_read_stream(s, offset, block, want);
    // Zero bytes means the end of the stream, which ends the dump without a message even if the
    // count has not been used up.
    if (got <= 0) {
      if (got < 0)
        log_printf("Failed to read stream");
      break;
    }
    for (int64_t i = 0; i < got; ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x ", block[i]);
      line += hex;
      if (++on_line == 16) {
        log_line(line);
        line.clear();
        on_line = 0;
      }
    }
    offset += static_cast<uint64_t>(got);
    count -= static_cast<uint64_t>(got);
  }
  if (!line.empty())
    log_line(line);
  ntfs_close_stream(s);
}

// ---------------------------------------------------------------------------
// Writing records

int ntfs_prepare_fixups(ntfs_volume *vol, void *buffer, uint64_t length) {
  // The reverse of ntfs_apply_fixups: afterwards the buffer is in its on-disk form and is not fit
  // for parsing until the ends are put back. All the failing returns come before the first change.
  auto *b = static_cast<uint8_t *>(buffer);
  if (length < 8)
    return -1;
  uint32_t offset = load_le16(b + ntfs_record::usa_offset);
  uint32_t count = load_le16(b + ntfs_record::usa_count);
  if (count == 0)
    return 0;
  if (static_cast<uint64_t>(offset) + 2ull * count > length)
    return -1;
  uint32_t stride = fixup_stride(vol, length, count);
  if (!stride)
    return -1;
  uint8_t *usa = b + offset;
  uint16_t usn = load_le16(usa);
  // The number skips 0 and 0xFFFF: 0xFFFD becomes 0xFFFE, and 0xFFFE becomes 1. Changing it on
  // each write is what lets a reader notice sectors left over from an older one.
  usn = usn <= 0xFFFD ? static_cast<uint16_t>(usn + 1) : 1;
  store_le16(usa, usn);
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t *end = b + static_cast<uint64_t>(i) * stride - 2;
    // The real word must be saved before the number is stored over it.
    std::memcpy(usa + 2ull * i, end, 2);
    store_le16(end, usn);
  }
  return 0;
}

// Puts the saved sector ends back after a write (the reverse of prepare).
static void unprepare_fixups(ntfs_volume *vol, uint8_t *b, uint64_t length) {
  uint32_t count = load_le16(b + ntfs_record::usa_count);
  uint32_t stride = fixup_stride(vol, length, count);
  // An unprotected structure, with a count of 0, also ends here, as prepare changed nothing in it.
  if (!stride)
    return;
  const uint8_t *usa = b + load_le16(b + ntfs_record::usa_offset);
  std::basic_string<uint8_t> saved(usa, usa + 2ull * count);
  for (uint32_t i = 1; i < count; ++i)
    std::memcpy(b + static_cast<uint64_t>(i) * stride - 2, saved.data() + 2ull * i, 2);
}

// Writes through the caller's own buffer, which is in on-disk form during the write. The ends are
// restored whether or not the write succeeded; the raised sequence number stays.
int64_t ntfs_write_protected(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length) {
  ntfs_volume *vol = stream->volume;
  guard g(vol->lock);
  if (ntfs_prepare_fixups(vol, buffer, length) != 0)
    return -1;
  int64_t n = ntfs_write_stream(stream, offset, buffer, length);
  unprepare_fixups(vol, static_cast<uint8_t *>(buffer), length);
  return n;
}

// The first cluster of the unnamed $DATA of a record held in `bytes` (which
// need not be a cached record), or -1 with code 12.
static int64_t first_data_cluster(ntfs_volume *vol, uint8_t *bytes) {
  bool invalid = false;
  for (uint8_t *a = ntfs_first_attr(bytes, &invalid); a; a = ntfs_next_attr(bytes, a, &invalid)) {
    if (ntfs_attr_type(a) != NTFS_AT_DATA)
      continue;
    // Only the first $DATA is considered. It has to be unnamed, non-resident and start at VCN 0,
    // or the record cannot tell where the stream begins.
    if (a[9] != 0 || !ntfs_attr_is_non_resident(a) || ntfs_attr_start_vcn(a) != 0)
      break;
    ntfs_run_iterator *it = ntfs_runs_of_attr(a);
    if (!it)
      break;
    const ntfs_run *r = ntfs_next_run(it);
    int64_t lcn = r && r->offset != NTFS_SPARSE ? r->offset : -1;
    // The cluster number was copied out before this, so the run is not used after its iterator is
    // gone.
    ntfs_free_run_iterator(it);
    if (lcn < 0 || static_cast<uint64_t>(lcn) >= vol->num_clusters)
      break;
    return lcn;
  }
  return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
}

// Writes one record and whatever depends on it: the mirror copy, and the boot sector fields that
// locate $MFT and $MFTMirr. The bytes may be a cached record or a plain buffer, and are back in
// plain form on return, with a new sequence number.
int ntfs_write_mft_record(ntfs_volume *vol, uint64_t index, uint8_t *bytes) {
  guard g(vol->lock);
  const uint32_t size = vol->mft_record_size;
  int64_t first = 0;
  // Records 0 and 1 say where $MFT and $MFTMirr start. This is read before the fix-ups go in,
  // while the attributes can still be parsed.
  if (index <= 1) {
    first = first_data_cluster(vol, bytes);
    if (first < 0)
      return -1;
  }
  if (ntfs_prepare_fixups(vol, bytes, size) != 0)
    return -1;
  int result = 0;
  if (index != 0) {
    if (!vol->mft || index > UINT64_MAX / size ||
        ntfs_write_stream(vol->mft, index * size, bytes, size) != static_cast<int64_t>(size))
      result = -1;
  } else {
    // If $MFT starts elsewhere now, the boot sector and the MFT zone must follow, since record 0
    // is looked up through the boot sector.
    if (static_cast<uint64_t>(first) != load_le64(vol->boot + ntfs_boot::mft_lcn)) {
      // Stored low byte first: cluster 0x12345 becomes 45 23 01 and five zeros.
      for (int i = 0; i < 8; ++i)
        vol->boot[48 + i] = static_cast<uint8_t>(static_cast<uint64_t>(first) >> (8 * i));
      vol->boot_dirty = true;
      vol->mft_zone_start = static_cast<uint64_t>(first);
      ntfs_recompute_mft_zone(vol);
    }
    vol->written = true;
    // Record 0 goes straight to the place its own runs name, which also works while $MFT is not
    // open yet.
    if (cache_write(vol->cache_ref, vol->base_offset + static_cast<uint64_t>(first) * vol->cluster_size, bytes,
                    size) != 0)
      result = NTFS_REPORT(vol, NTFS_EIO, kFile);
  }
  // The mirror is touched only after the main copy was written, so a failed write leaves the older
  // mirror copy in place.
  if (result == 0 && index < mirror_records(vol)) {
    if (index == 1 && static_cast<uint64_t>(first) != load_le64(vol->boot + ntfs_boot::mftmirr_lcn)) {
      for (int i = 0; i < 8; ++i)
        vol->boot[56 + i] = static_cast<uint8_t>(static_cast<uint64_t>(first) >> (8 * i));
      vol->boot_dirty = true;
    }
    // Without an open $MFT the mirror is skipped. A new volume's record 0 is first written in that
    // state and has to be written again once the mirror exists.
    if (vol->mft) {
      // Readers compare every record the mirror holds with $MFT; records
      // past the four always mirrored are written where the mirror has room
      // for them (never growing it).
      ntfs_stream *mirror = ntfs_open_stream(vol, NTFS_FILE_MFTMIRR, NTFS_AT_DATA, "");
      if (!mirror)
        result = -1;
      else if ((index < 4 || (index + 1) * size <= ntfs_stream_size(mirror)) &&
               ntfs_write_stream(mirror, index * size, bytes, size) != static_cast<int64_t>(size))
        result = -1;
      ntfs_close_stream(mirror);
    }
  }
  // Reached on failure as well, so that a cached record stays usable.
  unprepare_fixups(vol, bytes, size);
  return result;
}

// Takes a cached record only, as its volume and number come from the cache header. It does not
// release the reference.
int ntfs_write_file(uint8_t *record) {
  ntfs_volume *vol = ntfs_record_volume(record);
  guard g(vol->lock);
  return ntfs_write_mft_record(vol, ntfs_ref_index(ntfs_record_ref(record)), record);
}
