// The NTFS volume library: opening a volume that lies in a storage-library
// cache at a byte offset, its MFT file records and their cache, attributes and
// attribute lists, run lists, streams (resident, non-resident, sparse and
// LZNT1-compressed), directory look-ups and the $LogFile check; writing
// records and streams (holes filled by whole compression units), the
// cluster allocator, the $LogFile reset and the boot sector at close.
//
// Conventions: every operation takes the volume (or an object of it) first;
// integer results are 0 (or a count) on success and -1 on failure, which has
// stored an `ntfs_error_code` in the volume (ntfs_last_error) unless the
// operation says "no code".  On-disk integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libfsutils/cache.h"

struct ntfs_volume;
struct ntfs_stream;
struct ntfs_run_iterator;
struct ntfs_index_position;

// Error codes kept in the volume.
enum ntfs_error_code : uint32_t {
  NTFS_OK = 0,
  NTFS_ENOMEM = 4,          // out of memory
  NTFS_EIO = 5,             // the cache failed a read or a write
  NTFS_ESHORT = 6,          // short read of an MFT record or of $Bitmap
  NTFS_EFIXUP = 7,          // update sequence out of bounds, wrong size or a torn sector
  NTFS_EMAGIC = 8,          // wrong magic, or an MFT reference of another sequence
  NTFS_EINVAL = 9,          // invalid structure or argument (names, indexes)
  NTFS_ENOSPC = 10,         // no free clusters / too fragmented / runs do not fit
  NTFS_EDIRTY = 11,         // $LogFile restart pages disagree, or the volume is dirty
  NTFS_EINCONSISTENT = 12,  // the volume is inconsistent
  NTFS_ENOATTR = 13,        // the attribute list has no entry for the attribute sought
  NTFS_ENOTSUP = 14,        // not supported
  NTFS_ELOGVERSION = 15,    // unsupported $LogFile version
  NTFS_ECOMPRESSED = 16,    // damaged compressed data
};

// Attribute types.
inline constexpr uint32_t NTFS_AT_STANDARD_INFORMATION = 0x10;
inline constexpr uint32_t NTFS_AT_ATTRIBUTE_LIST = 0x20;
inline constexpr uint32_t NTFS_AT_FILE_NAME = 0x30;
inline constexpr uint32_t NTFS_AT_VOLUME_NAME = 0x60;
inline constexpr uint32_t NTFS_AT_VOLUME_INFORMATION = 0x70;
inline constexpr uint32_t NTFS_AT_DATA = 0x80;
inline constexpr uint32_t NTFS_AT_INDEX_ROOT = 0x90;
inline constexpr uint32_t NTFS_AT_INDEX_ALLOCATION = 0xA0;
inline constexpr uint32_t NTFS_AT_BITMAP = 0xB0;
inline constexpr uint32_t NTFS_AT_END = 0xFFFFFFFFu;

// Well-known records.
inline constexpr uint64_t NTFS_FILE_MFT = 0;
inline constexpr uint64_t NTFS_FILE_MFTMIRR = 1;
inline constexpr uint64_t NTFS_FILE_LOGFILE = 2;
inline constexpr uint64_t NTFS_FILE_VOLUME = 3;
inline constexpr uint64_t NTFS_FILE_ATTRDEF = 4;
inline constexpr uint64_t NTFS_FILE_ROOT = 5;
inline constexpr uint64_t NTFS_FILE_BITMAP = 6;
inline constexpr uint64_t NTFS_FILE_BOOT = 7;
inline constexpr uint64_t NTFS_FILE_BADCLUS = 8;
inline constexpr uint64_t NTFS_FILE_SECURE = 9;
inline constexpr uint64_t NTFS_FILE_UPCASE = 10;
inline constexpr uint64_t NTFS_FILE_EXTEND = 11;
// Records 12-15 are reserved.
inline constexpr uint64_t NTFS_FILE_FIRST_RESERVED = 12;
inline constexpr uint64_t NTFS_FILE_LAST_RESERVED = 15;

// MFT references: index in the low 48 bits, sequence in the high 16 (0 =
// any sequence).
inline constexpr uint64_t NTFS_REF_INDEX_MASK = 0x0000FFFFFFFFFFFFull;
inline uint64_t ntfs_ref_index(uint64_t ref) { return ref & NTFS_REF_INDEX_MASK; }
inline uint16_t ntfs_ref_sequence(uint64_t ref) { return static_cast<uint16_t>(ref >> 48); }
inline uint64_t ntfs_make_ref(uint64_t index, uint16_t sequence) {
  return (index & NTFS_REF_INDEX_MASK) | (static_cast<uint64_t>(sequence) << 48);
}
// The answer of ntfs_lookup_name for a name that is not there.
inline constexpr uint64_t NTFS_NO_REFERENCE = ~0ull;

// ---------------------------------------------------------------------------
// Volume (volume.cpp)

// Bit 0: print every reported error except code 10 on standard error.
inline constexpr uint32_t NTFS_OPTION_PRINT_ERRORS = 0x1;
void ntfs_set_option_flags(uint32_t bits);
void ntfs_clear_option_flags(uint32_t bits);
bool ntfs_test_option_flags(uint32_t bits);

// A handle, not yet open (null when out of memory).
ntfs_volume *ntfs_alloc_volume();
// Opens the volume at `base_offset` in `cache` (retained while open).  The
// mode letters: "r", "w" (no effect), "!" (accept a dirty volume), "*" (as
// "!", and accept a partition smaller than the volume).  A failed open
// leaves the handle for ntfs_free_volume; a handle may be opened again.
int ntfs_open_volume(ntfs_volume *vol, cache *c, uint64_t base_offset, uint64_t partition_size,
                     const char *mode);
// Flushes and frees the handle: resets the $LogFile when a stream was
// written, rewrites the boot sector and its backup when a boot field
// changed, then releases everything.
void ntfs_close_volume(ntfs_volume *vol);
// Releases what the handle holds and leaves it as ntfs_alloc_volume made it.
void ntfs_reset_volume(ntfs_volume *vol);
// Releases everything and frees the handle without writing.
void ntfs_free_volume(ntfs_volume *vol);

uint64_t ntfs_num_clusters(const ntfs_volume *vol);
uint32_t ntfs_cluster_size(const ntfs_volume *vol);
uint32_t ntfs_sector_size(const ntfs_volume *vol);
uint32_t ntfs_mft_record_size(const ntfs_volume *vol);
uint64_t ntfs_total_sectors(const ntfs_volume *vol);
uint64_t ntfs_num_mft_records(ntfs_volume *vol);
cache *ntfs_get_cache(const ntfs_volume *vol);
uint64_t ntfs_base_offset(const ntfs_volume *vol);
const uint8_t *ntfs_boot_sector(const ntfs_volume *vol);   // the 512 bytes
uint32_t ntfs_get_hidden_sectors(const ntfs_volume *vol);
void ntfs_get_geometry(const ntfs_volume *vol, uint32_t *heads, uint32_t *sectors_per_track);
// Where the backup boot sector goes, relative to the volume: the middle
// cluster when the boot sector's sector count fills the partition, else the
// partition's last sector.  (A volume opened with "*" over a smaller
// partition gets no backup at close.)
uint64_t ntfs_backup_boot_offset(const ntfs_volume *vol);
// Boot-sector setters; each marks the boot sector for rewriting at close
// only when a value changes (the serial number always changes).
int ntfs_set_hidden_sectors(ntfs_volume *vol, uint32_t hidden);
void ntfs_set_geometry(ntfs_volume *vol, uint32_t heads, uint32_t sectors_per_track);
int ntfs_new_serial_number(ntfs_volume *vol);
uint64_t ntfs_serial_number(const ntfs_volume *vol);
bool ntfs_boot_dirty(const ntfs_volume *vol);
bool ntfs_log_was_reset(const ntfs_volume *vol);   // the volume's log_reset flag
uint64_t ntfs_mft_zone_start(const ntfs_volume *vol);
uint64_t ntfs_mft_zone_length(const ntfs_volume *vol);
ntfs_error_code ntfs_last_error(const ntfs_volume *vol);
// 100-nanosecond units since 1601-01-01.
uint64_t ntfs_time_now();

// $Volume readers.  The name is UTF-8 in `buffer` (code 9 when it does not
// fit with its terminator); the version is "major.minor" in `buffer` (null
// when $VOLUME_INFORMATION is shorter than 12 bytes or `size` is too small).
int ntfs_get_volume_name(ntfs_volume *vol, char *buffer, size_t size);
char *ntfs_get_version(ntfs_volume *vol, char *buffer, size_t size);
uint16_t ntfs_get_volume_flags(ntfs_volume *vol);
// Sets the dirty bit (bit 0) of $VOLUME_INFORMATION's flags.
int ntfs_mark_volume_dirty(ntfs_volume *vol);
// Stores the UTF-8 name (its first 128 UTF-16 units) in $VOLUME_NAME; an
// empty or unconvertible name: code 9.
int ntfs_set_volume_name(ntfs_volume *vol, const char *name);

// Records a failure: prints it unless quiet (code 10 always on standard
// output, others on standard error with option bit 0), stores the code, and
// answers -1.  Use NTFS_REPORT / NTFS_REPORT_QUIET.
int ntfs_report_error(bool quiet, ntfs_volume *vol, uint32_t code, unsigned line, const char *file,
                      const void *caller);
#define NTFS_REPORT(vol, code, file)                                                               \
  ntfs_report_error(false, (vol), (code), __LINE__, (file), __builtin_return_address(0))
#define NTFS_REPORT_QUIET(vol, code, file)                                                         \
  ntfs_report_error(true, (vol), (code), __LINE__, (file), __builtin_return_address(0))

// ---------------------------------------------------------------------------
// MFT records and the record cache (file.cpp).  A record is `mft_record_size`
// bytes with the fix-ups removed, owned by the volume's cache.

int ntfs_apply_fixups(ntfs_volume *vol, void *buffer, uint64_t length);
int ntfs_read_mft_record(ntfs_volume *vol, uint64_t ref, void *buffer);
// Takes a reference to the cached record (read on a miss).
uint8_t *ntfs_get_file(ntfs_volume *vol, uint64_t ref);
void ntfs_release_file(uint8_t *record);
// Takes a reference to an extension record and joins it to the base
// record's group.
uint8_t *ntfs_get_extension_file(uint8_t *base, uint64_t ref);
// The volume of a cached record, its full reference, its reference count.
ntfs_volume *ntfs_record_volume(const uint8_t *record);
uint64_t ntfs_record_ref(const uint8_t *record);
int ntfs_record_ref_count(const uint8_t *record);
// Records in the cache now.
size_t ntfs_cached_record_count(const ntfs_volume *vol);
// Reads `length` bytes through the stream's read function, then checks the
// magic (code 8, quiet) and removes the fix-ups; a short read answers its
// byte count unchecked.
int64_t ntfs_read_protected(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length,
                            const char magic[4]);
// The name in the record's first $FILE_NAME as UTF-8 (free() it), or null.
char *ntfs_file_name(ntfs_volume *vol, uint64_t index);
// The allocated size from that $FILE_NAME, or (uint64_t)-1.
uint64_t ntfs_file_name_allocated_size(ntfs_volume *vol, uint64_t index);
// Prints bytes of the record's first $DATA as hex, 16 to a line.
void ntfs_dump_stream(ntfs_volume *vol, uint64_t index, uint64_t offset, uint64_t count);

// Inserts the update sequence before a write (-1, no code, when it does not
// fit); the update sequence number goes up by one, from 0xFFFE back to 1.
int ntfs_prepare_fixups(ntfs_volume *vol, void *buffer, uint64_t length);
// Writes a protected structure through ntfs_write_stream; the buffer is
// unchanged afterwards but for its new update sequence number.
int64_t ntfs_write_protected(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length);
// Writes record `index` from `bytes` (fix-ups removed; they are put in for
// the write and taken out again).  Records 0-3 also go to $MFTMirr; records 0
// and 1 move the boot sector's $MFT / $MFTMirr cluster with their first run.
int ntfs_write_mft_record(ntfs_volume *vol, uint64_t index, uint8_t *bytes);
int ntfs_write_file(uint8_t *record);

// Record header accessors.
uint16_t ntfs_record_sequence(const uint8_t *record);
uint16_t ntfs_record_flags(const uint8_t *record);      // bit 0 in use, bit 1 directory
uint32_t ntfs_record_bytes_in_use(const uint8_t *record);
uint64_t ntfs_record_base_ref(const uint8_t *record);

// ---------------------------------------------------------------------------
// Attributes (attr.cpp).  An attribute is a pointer into a record.

bool ntfs_attr_valid(const uint8_t *record, const uint8_t *attr);
uint8_t *ntfs_first_attr(uint8_t *record, bool *invalid);
uint8_t *ntfs_next_attr(uint8_t *record, uint8_t *attr, bool *invalid);
// name_length -1: any name; 0: unnamed; instance -1: any.  With out_record,
// the record holding the attribute is stored there with one reference that
// the caller releases.
uint8_t *ntfs_find_attr(uint8_t *record, uint32_t type, const uint16_t *name, int name_length,
                        int instance, uint64_t vcn, uint8_t **out_record);
uint8_t *ntfs_find_attr_utf8(uint8_t *record, uint32_t type, const char *name, uint64_t vcn);
uint32_t ntfs_attr_type(const uint8_t *attr);
uint32_t ntfs_attr_length(const uint8_t *attr);
bool ntfs_attr_is_non_resident(const uint8_t *attr);
uint16_t ntfs_attr_flags(const uint8_t *attr);
uint16_t ntfs_attr_instance(const uint8_t *attr);
uint64_t ntfs_attr_size(const uint8_t *attr);
uint64_t ntfs_attr_start_vcn(const uint8_t *attr);
uint64_t ntfs_attr_end_vcn(const uint8_t *attr);
// The name as UTF-8 in a per-thread buffer replaced by the next call, or null.
const char *ntfs_attr_name(const uint8_t *attr);
// Replaces `removed` value bytes at `position` by `length` new bytes (zeros
// when `bytes` is null), moving the rest of the record; *room (optional) is
// the value's new rounded room.  -1 with nothing changed (no code) when the
// record has no room.
int ntfs_resize_resident_value(uint8_t *record, uint8_t *attr, uint32_t position, uint32_t removed,
                               const void *bytes, uint32_t length, uint32_t *room);

// ---------------------------------------------------------------------------
// Runs (runs.cpp)

struct ntfs_run {
  int64_t offset;   // first cluster, or INT64_MAX for a sparse run
  uint64_t count;   // clusters
};
inline constexpr int64_t NTFS_SPARSE = INT64_MAX;

// Decodes the pair at `cursor`, never reading at or past `end`: the bytes
// used; 0 at the end of the array (or a bad header, which is printed); -1
// when the pair is damaged (it runs past `end`, or its length is negative).
int ntfs_decode_run(const uint8_t *cursor, const uint8_t *end, ntfs_run *run, int64_t *delta);
// Encodes one pair in the fewest bytes against the previous first cluster;
// the bytes written, 0 when it (and a terminating 0) does not fit in room.
size_t ntfs_encode_run(const ntfs_run *run, uint8_t *out, size_t room, int64_t previous);
ntfs_run_iterator *ntfs_runs_of_attr(const uint8_t *attr);
ntfs_run_iterator *ntfs_runs_of_stream(ntfs_stream *stream, uint64_t vcn);
// The next run (cluster resolved, INT64_MAX for holes), or null at the end.
const ntfs_run *ntfs_next_run(ntfs_run_iterator *it);
uint64_t ntfs_run_iterator_vcn(const ntfs_run_iterator *it);
// Whether the walk ended on damage rather than at the end of the runs.
bool ntfs_run_iterator_damaged(const ntfs_run_iterator *it);
ntfs_run_iterator *ntfs_copy_run_iterator(const ntfs_run_iterator *it);
void ntfs_free_run_iterator(ntfs_run_iterator *it);

// Builds a run list: runs added one by one (contiguous and sparse neighbours
// merge), then finished into an attribute's mapping pairs.
struct ntfs_run_writer {
  ntfs_volume *volume;
  uint8_t *buffer;        // mft_record_size bytes
  size_t room;            // bytes the pairs may fill (one left for the 0)
  size_t used;
  ntfs_run pending;       // not yet encoded (count 0: none)
  int64_t last_start;     // last encoded non-sparse first cluster
};
ntfs_run_writer *ntfs_new_run_writer(ntfs_volume *vol);   // null with code 4
void ntfs_free_run_writer(ntfs_run_writer *writer);
size_t ntfs_run_writer_memory_size(const ntfs_volume *vol);
// A writer in caller memory of ntfs_run_writer_memory_size bytes.
ntfs_run_writer *ntfs_init_run_writer(void *memory, ntfs_volume *vol);
int ntfs_run_writer_add(ntfs_run_writer *writer, const ntfs_run *run);   // code 10 when full
// Flushes, terminates and replaces the attribute's mapping pairs.
int ntfs_run_writer_finish(ntfs_run_writer *writer, uint8_t *record, uint8_t *attr);
// Finishes, then writes the record.
int ntfs_run_writer_commit(ntfs_run_writer *writer, uint8_t *record, uint8_t *attr);

// Whether new mapping pairs of `pairs_length` bytes fit the record (code 10
// otherwise); replacing them moves the rest of the record.
int ntfs_attr_check_fit(uint8_t *record, uint8_t *attr, size_t pairs_length);
int ntfs_attr_replace_runs(uint8_t *record, uint8_t *attr, const uint8_t *pairs, size_t pairs_length);

// ---------------------------------------------------------------------------
// Cluster bitmap and allocator (bitmap.cpp)

// Set or clear the run's bits in $Bitmap (used_clusters follows when known).
// A mark made while another is writing $Bitmap is queued and written by the
// outer call.
int ntfs_mark_run_used(ntfs_volume *vol, const ntfs_run *run);
int ntfs_free_run(ntfs_volume *vol, const ntfs_run *run);
// The read function layered over $Bitmap while changes are pending.
int64_t ntfs_bitmap_overlay_read(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length,
                                 void *context);
// First fit of run->count clusters in the range: 0 found (run->offset set);
// 1 not found (run = the longest free run, count 0 when none); -1.
int ntfs_find_free_run(ntfs_volume *vol, ntfs_run *run, uint64_t range_first, uint64_t range_length);
// As ntfs_find_free_run over the volume, outside the MFT zone first; the
// zone is given up by halves from the top when nothing else is free.
int ntfs_allocate_run(ntfs_volume *vol, ntfs_run *run);
// Allocates (accepting the longest run when none is long enough) and marks.
int ntfs_allocate_and_mark(ntfs_volume *vol, ntfs_run *run);
// runs[0].count clusters in at most n runs, marked: the runs used, 0 when it
// does not fit (nothing marked), -1.
int ntfs_allocate_runs(ntfs_volume *vol, ntfs_run *runs, size_t n);
// A free run of run->count clusters from the hint run->offset on, else from
// the start; does not mark.
int ntfs_find_free_run_near(ntfs_volume *vol, ntfs_run *run);
void ntfs_recompute_mft_zone(ntfs_volume *vol);
// The volume's own $Bitmap stream (the one the allocator reads and writes).
ntfs_stream *ntfs_volume_bitmap(ntfs_volume *vol);

// ---------------------------------------------------------------------------
// Streams (stream.cpp)

using ntfs_read_fn = int64_t (*)(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length,
                                 void *context);

// name: "" = the first attribute of the type whatever its name; null = the
// unnamed one; otherwise that name exactly.
ntfs_stream *ntfs_open_stream(ntfs_volume *vol, uint64_t ref, uint32_t type, const char *name);
ntfs_stream *ntfs_stream_from_attr(uint8_t *record, uint8_t *attr);
void ntfs_close_stream(ntfs_stream *stream);
int64_t ntfs_read_stream(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length);
int64_t ntfs_real_read(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length,
                       void *context);
// Writes inside the allocation (holes get whole compression units of new
// clusters); sizes never change.  The bytes written (0 past the
// allocation), or -1 (code 14 for a compressed stream).
int64_t ntfs_write_stream(ntfs_stream *stream, uint64_t offset, const void *buffer, uint64_t length);
// Sets the stream's length: resident values grow (zeros) and shrink in
// place (code 14 when the record has no room); non-resident ones free the
// clusters past the new end or gain zero-filled clusters (one new run, or a
// longer sparse run for sparse streams; code 10 without a free run that
// long).  Streams spread over extension records: code 14.  For the unnamed
// $DATA, every resident $FILE_NAME and its parent's index entry take the new
// sizes.
int ntfs_truncate_stream(ntfs_stream *stream, uint64_t new_size);
uint64_t ntfs_stream_size(const ntfs_stream *stream);
uint32_t ntfs_stream_compression_block_size(const ntfs_stream *stream);
ntfs_volume *ntfs_stream_volume(const ntfs_stream *stream);
ntfs_read_fn ntfs_set_read_function(ntfs_stream *stream, ntfs_read_fn fn, void *context,
                                    void **old_context);
uint8_t *ntfs_stream_find_attr(ntfs_stream *stream, uint64_t vcn, uint8_t **out_record);
// One LZNT1 chunk: bytes produced, or -1 for damage; *next is where decoding
// stopped (left on a terminating header of 0).
int64_t ntfs_lznt1_decompress_chunk(const uint8_t *chunk, size_t available, uint8_t *destination,
                                    size_t room, const uint8_t **next);

// ---------------------------------------------------------------------------
// $LogFile (logfile.cpp)

int ntfs_check_log_file(ntfs_volume *vol, bool *clean);
// Fills the whole $LogFile with 0xFF (nothing when it is already reset).
int ntfs_reset_log_file(ntfs_volume *vol);

// ---------------------------------------------------------------------------
// Directory index (index.cpp)

int ntfs_collate_names(ntfs_volume *vol, const uint16_t *a, size_t alen, const uint16_t *b, size_t blen);
ntfs_index_position *ntfs_index_lookup(ntfs_volume *vol, uint64_t dir_index, const uint16_t *name,
                                       size_t name_length);
uint64_t ntfs_index_position_reference(const ntfs_index_position *pos);
const uint8_t *ntfs_index_position_key(const ntfs_index_position *pos);
// Closes the position; with write_back, the node (root value or INDX block,
// fix-ups renewed) is written first: 0 only when all of it was written.
int ntfs_close_index_position(ntfs_index_position *pos, bool write_back);
// The entry's key (a $FILE_NAME value) for changing before a write-back.
uint8_t *ntfs_index_position_mutable_key(ntfs_index_position *pos);
uint64_t ntfs_lookup_name(ntfs_volume *vol, uint64_t dir_index, const char *name);

// ---------------------------------------------------------------------------
// Building records and volumes (attr-add.cpp, index-insert.cpp, new-file.cpp,
// format.cpp)

// Initial content markers of ntfs_add_non_resident_attribute: leave the
// clusters as they are, or fill them with 0xFF bytes (null fills zeros).
inline const void *const NTFS_CONTENT_KEEP = reinterpret_cast<const void *>(1);
inline const void *const NTFS_CONTENT_FILL = reinterpret_cast<const void *>(3);

// Where an attribute of `type` goes in the record (before the first one of a
// higher type), or null when the walk meets an invalid attribute before the
// used end.
uint8_t *ntfs_attr_insert_point(uint8_t *record, uint32_t type);
// Adds a resident attribute (name: ASCII UTF-8 or null); code 14 when it does
// not fit the record.
int ntfs_add_resident_attribute(uint8_t *record, uint32_t type, const char *name, uint32_t value_length,
                                const void *value, uint8_t resident_flags);
// Adds a non-resident attribute of `size` bytes over `run` (null: a sparse
// attribute, which in record 8 keeps the plain header).  While $Bitmap is
// open the run moves to a free place at or after its start and is marked
// used.  `content`: the bytes, null (zeros), NTFS_CONTENT_KEEP or
// NTFS_CONTENT_FILL.  *placed (optional) receives the run used.
int ntfs_add_non_resident_attribute(uint8_t *record, uint32_t type, const char *name, const ntfs_run *run,
                                    uint64_t size, const void *content, ntfs_run *placed = nullptr);

// Inserts an index entry with `key` (a $FILE_NAME value) and `ref` into the
// directory's index `index_name`: into its root, or into its first index
// block.  Nodes are never split.
int ntfs_index_insert(ntfs_volume *vol, uint64_t dir_index, const char *index_name, const uint8_t *key,
                      uint64_t ref, bool into_root);
// Inserts into one node whose buffer ends at `buffer_end` (code 9 for a
// damaged node, an existing name, or no room).
int ntfs_index_node_insert(ntfs_volume *vol, uint8_t *node, const uint8_t *buffer_end, uint64_t ref,
                           const uint8_t *key);

// Sets record `index`'s bit in $MFT's $BITMAP (code 9 on a short transfer).
int ntfs_mark_mft_record_used(ntfs_volume *vol, uint64_t index);
// A new file record named `name` in directory `parent` (code 14 when no
// record from 24 on is free); the answer is referenced (ntfs_release_file).
uint8_t *ntfs_new_file(ntfs_volume *vol, uint64_t parent, const char *name, uint64_t data_size,
                       uint32_t file_attributes);

// Writes a new NTFS file system (4096-byte clusters) into the partition of
// `partition_size` bytes at `base_offset` and opens it for writing; -1 with
// the cache cleared and the volume's last error set.
int ntfs_format_volume(ntfs_volume *vol, cache *c, uint64_t base_offset, uint64_t partition_size,
                       const char *name);
// Writes the binary SID of a text "S-R-A-S1-S2..." into `buffer` (room for 8
// + 4 x 15 bytes); its length, or 0 for a malformed text.
size_t ntfs_sid_from_text(uint8_t *buffer, const char *text);
// The $LogFile size that a format gives a volume of `volume_bytes`.
uint64_t ntfs_format_log_file_size(uint64_t volume_bytes);
// The built-in tables a format writes.
const uint16_t *ntfs_default_upcase_table();   // 65536 units
size_t ntfs_default_attrdef(uint8_t *buffer);  // 2560 bytes

// ---------------------------------------------------------------------------
// Consistency check, used clusters, used-block bitmap, record dump
// (check.cpp, check-index.cpp, dump.cpp)

struct used_bitmap;

// Reads every MFT record, checks headers, attributes, runs and sizes, builds
// the cluster bitmap the records imply and compares it with $Bitmap, and
// compares the records $MFTMirr holds with $MFT.  Problems go to the log.
// 0 when the volume is consistent, -1 otherwise (also after a fix, and when
// a read fails).  With `fix`, attribute end VCNs, $Bitmap bytes and the
// mirror are repaired; $Bitmap is left alone when some record could not be
// read or walked whole, since its clusters would then look free.  The count
// of used clusters found is kept in the volume.
int ntfs_check_volume(ntfs_volume *vol, int fix);
// Copies the records $MFTMirr mirrors from $MFT over its start.
int ntfs_rewrite_mft_mirror(ntfs_volume *vol);
// A diagnostic walk of a directory's (or view's) first index: keys in order,
// node bounds, sub-node VCNs.  With `dump`, every key is printed to standard
// output.  0 when nothing was wrong.
int ntfs_verify_index(ntfs_volume *vol, uint64_t record, bool dump);
// The volume's used clusters; the first call runs the check without fixing
// (0 when it fails).
uint64_t ntfs_used_clusters(ntfs_volume *vol);
// Fills `map` from $Bitmap: one bit per cluster, most significant bit first
// (the caller frees map->bitmap with used_bitmap_release).
int ntfs_get_used_bitmap(ntfs_volume *vol, used_bitmap *map);
// Prints a record's header and attributes to standard output, read from
// $MFT or, with `from_mirror`, from $MFTMirr.  `flags` is reserved (0).
void ntfs_dump_info(ntfs_volume *vol, uint64_t ref, bool from_mirror, uint32_t flags);

// ---------------------------------------------------------------------------
// Resize (resize.cpp)

// Progress of a resize: phase 1 while data is relocated, phase 0 while the
// volume itself is resized; progress in 1/10000 of the phase, or
// NTFS_PROGRESS_INDETERMINATE.
using ntfs_progress_fn = void (*)(unsigned phase, uint32_t progress, void *context);
inline constexpr uint32_t NTFS_PROGRESS_INDETERMINATE = 0xFFFFFFFFu;
inline constexpr unsigned NTFS_PHASE_RESIZE = 0;
inline constexpr unsigned NTFS_PHASE_RELOCATE = 1;

// Runs of one attribute that may be moved at once.
inline constexpr size_t NTFS_MOVE_ENTRIES = 16384;
struct ntfs_move_entry {
  uint64_t old_first;
  uint64_t new_first;
  uint64_t count;
};

// What the block mover's progress hook needs during a resize.
struct ntfs_move_progress_record {
  ntfs_progress_fn progress;
  void *context;
  uint64_t total;                  // clusters to move, counted first
  uint64_t moved;                  // clusters moved before the current copy
  unsigned phase;
  uint64_t blocks_per_cluster;     // mover blocks in one cluster
};

// Grows or shrinks the volume in place to `new_size` bytes (one sector
// after the volume stays free for the backup boot sector).  Shrinking moves
// every run that reaches past the new end into free clusters below it.  The
// volume is marked dirty and the boot sector's sector count is written at
// close.  Code 10 when the data cannot be relocated; the cluster count is
// then back at its old value and runs already moved stay moved.
int ntfs_resize(ntfs_volume *vol, uint64_t new_size, ntfs_progress_fn progress, void *context);
// The block mover's progress hook: (blocks done + clusters moved before) x
// 10000 / total, under the record's phase.
int ntfs_move_progress(uint64_t total_blocks, uint64_t blocks_done, void *record);
// Allocates run->count clusters in at most `free_places` runs (marked used)
// and fills one move entry per piece from run->offset on: the number of
// pieces, 0 (code 10 when nothing could be allocated) on failure.
size_t ntfs_allocate_replacement(ntfs_volume *vol, const ntfs_run *run, ntfs_move_entry *place,
                                 size_t free_places);
