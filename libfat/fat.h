// The FAT engine: FAT12, FAT16 and FAT32 volumes inside a storage-library
// cache, at a byte offset.  A procedural library over opaque handles:
// functions answer 0, a count or a handle on success and -1 or null on
// failure, and store the reason as one process-wide last error
// (fat_last_error).  On-disk integers are little-endian.
//
// A volume is opened (fat_fs_open) or created (fat_fs_create), used, and
// released by fat_fs_close, which writes back the FAT, the boot sector with
// its backup and the FSInfo sector.  Every change stays in memory until then.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libfsutils/cache.h"
#include "libfsutils/used-bitmap.h"

struct fat_volume;
struct fat_table;
struct fat_file;
struct fat_dir;

// ---- Errors --------------------------------------------------------------------

enum fat_error_code : int {
  FAT_ERR_NONE = 0,
  FAT_ERR_INCONSISTENT = 1,      // inconsistent volume or structure
  FAT_ERR_IO = 2,                // input/output error
  FAT_ERR_TOO_SMALL = 3,         // resize below the used space
  FAT_ERR_INVALID = 4,           // invalid argument
  FAT_ERR_NO_SPACE = 5,          // no free cluster
  FAT_ERR_NO_MEMORY = 6,         // out of memory
  FAT_ERR_TOO_MANY_CLUSTERS = 7, // too many clusters for the FAT type
};

// The last error (one process-wide value).
int fat_last_error();
// Stores the code; with a format, also hands code and message to the log hook.
void fat_set_error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The log hook: one line "FAT error: " followed by the formatted message (the
// code is not printed).  The default writes through the process log
// (standard error); fat_set_log_hook replaces it (null restores the default)
// and answers the previous hook.
using fat_log_hook_fn = void (*)(int code, const char *format, va_list arguments);
void fat_log_error_v(int code, const char *format, va_list arguments);
fat_log_hook_fn fat_set_log_hook(fat_log_hook_fn hook);

// A broken invariant: prints "%s:%u: FAT assertion failure: %s in %s\n" on
// standard error and ends the process.
[[noreturn]] void fat_assertion_failed(const char *expression, const char *function, unsigned line,
                                       const char *file);
#define FAT_ASSERT(expr)                                                                           \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      ::fat_assertion_failed(#expr, __func__, __LINE__, __FILE__);                                 \
  } while (0)

// ---- Types and constants -------------------------------------------------------

enum fat_type : int { FAT12 = 1, FAT16 = 2, FAT32 = 3 };

// Classification by cluster count alone.
inline constexpr uint32_t FAT12_MAX_CLUSTERS = 4084;  // below 4085: FAT12
inline constexpr uint32_t FAT16_MAX_CLUSTERS = 65524; // 4085 to 65524: FAT16
int fat_type_for_cluster_count(uint32_t cluster_count);

// 28-bit entry values.
inline constexpr uint32_t FAT_ENTRY_FREE = 0;
inline constexpr uint32_t FAT_ENTRY_BAD = 0x0FFFFFF7;
inline constexpr uint32_t FAT_ENTRY_EOC_MIN = 0x0FFFFFF8;
inline constexpr uint32_t FAT_ENTRY_EOC = 0x0FFFFFFF;
inline constexpr uint32_t FAT_NOT_COUNTED = 0xFFFFFFFF;

// "w" opens a volume for changing, "r" (anything else) for reading.
using fat_open_mode = const char *;

// The parsed boot parameters (fat_fs_get_bpb).
struct fat_bpb {
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
  uint32_t reserved_sectors;
  uint32_t fat_count;
  uint32_t root_entries;
  uint32_t total_sectors;
  uint32_t media;
  uint32_t fat_size;            // sectors per FAT copy
  uint32_t sectors_per_track;
  uint32_t heads;
  uint32_t hidden_sectors;
  uint32_t drive_number;
  uint32_t reserved1;           // the byte after the drive number
  uint32_t serial_number;
  uint32_t ext_flags;           // FAT32
  uint32_t fs_version;          // FAT32
  uint32_t root_cluster;        // FAT32
  uint32_t fsinfo_sector;       // FAT32
  uint32_t backup_boot_sector;  // FAT32
  uint32_t free_count;          // FAT_NOT_COUNTED when not counted
  uint32_t next_free;           // FAT_NOT_COUNTED when none
  char oem_name[9];
  char label[12];
  char fs_type[9];
};

// ---- Volumes (fat_volume) -------------------------------------------------------

// Opens the volume of `size` bytes at byte `base` of the cache (retained
// until fat_fs_close).  Null for any missing argument, an unreadable or
// invalid boot or FSInfo sector, or no memory.
fat_volume *fat_fs_open(cache *c, uint64_t base, uint64_t size, fat_open_mode mode);
// Writes back the FAT, the boot sector and its backup, and the FSInfo
// sector (failures are not reported), then frees the handle.
void fat_fs_close(fat_volume *volume);
int fat_fs_type(const fat_volume *volume);
const fat_bpb *fat_fs_get_bpb(const fat_volume *volume);
uint32_t fat_fs_data_offset(const fat_volume *volume);   // first data sector x bytes per sector
uint32_t fat_fs_cluster_count(const fat_volume *volume);
uint32_t fat_fs_first_data_sector(const fat_volume *volume);
uint32_t fat_fs_root_dir_sectors(const fat_volume *volume);
fat_table *fat_fs_table(fat_volume *volume);
cache *fat_fs_cache(fat_volume *volume);
uint64_t fat_fs_base(const fat_volume *volume);
bool fat_fs_is_writable(const fat_volume *volume);
// The label (boot sector, or the root label entry when there is one).
const char *fat_fs_volume_name(const fat_volume *volume);
// Sets the boot-sector label and the root label entry (when there is one).
int fat_fs_set_volume_name(fat_volume *volume, const char *label);
int fat_fs_set_hidden_sectors(fat_volume *volume, uint32_t sectors);
// Sets the boot sector's heads and sectors per track (the CHS geometry
// other systems check before they use a volume).
int fat_fs_set_geometry(fat_volume *volume, uint32_t heads, uint32_t sectors_per_track);
int fat_fs_new_serial_number(fat_volume *volume);
void fat_fs_lock(fat_volume *volume);
void fat_fs_unlock(fat_volume *volume);
// Writes the boot sector (and its backup) / the FSInfo sector now when
// dirty; the resize uses these between its steps.
int fat_fs_write_boot_sector(fat_volume *volume);
int fat_fs_write_fsinfo(fat_volume *volume);

// ---- The FAT table (fat_table) ---------------------------------------------------

using fat_continue_fn = int (*)(uint64_t done, uint64_t total, void *context); // 0 stops

// A run of consecutive clusters: `length` clusters from `cluster`.
struct fat_run {
  uint32_t length;
  uint32_t cluster;
};

int fat_table_flush(fat_table *table);
int fat_table_sync(fat_table *table);
uint32_t fat_get_entry(fat_table *table, uint32_t cluster);
int fat_set_entry(fat_table *table, uint32_t cluster, uint32_t value);
fat_run fat_chain_run(fat_table *table, uint32_t cluster, uint32_t *next);
int fat_free_chain(fat_table *table, uint32_t first_cluster);
// First cluster of a new chain of `count` clusters all below `limit` (0:
// cluster count + 2), or FAT_ENTRY_EOC on failure.
uint32_t fat_alloc_chain(fat_table *table, uint32_t hint, uint32_t count, uint32_t limit);
int fat32_compute_free(fat_volume *volume, fat_continue_fn continue_fn, void *context);
// Fills the used-cluster bitmap; with `cluster` (in/out), answers there the
// used clusters from it on that are not bad.
int fat_fs_get_used_bitmap(fat_volume *volume, used_bitmap *map, uint32_t *cluster);

// ---- Directory entries, files and directories ----------------------------------------

inline constexpr uint8_t FAT_ATTR_READ_ONLY = 0x01;
inline constexpr uint8_t FAT_ATTR_HIDDEN = 0x02;
inline constexpr uint8_t FAT_ATTR_SYSTEM = 0x04;
inline constexpr uint8_t FAT_ATTR_VOLUME_ID = 0x08;
inline constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
inline constexpr uint8_t FAT_ATTR_ARCHIVE = 0x20;

// A parsed 32-byte directory entry.
struct fat_dirent {
  uint8_t root;            // 1 for the record standing for the root directory
  uint8_t attributes;
  uint8_t create_tenths;
  uint16_t create_time;
  uint16_t create_date;
  uint16_t access_date;
  uint16_t cluster_high;   // as stored
  uint16_t write_time;
  uint16_t write_date;
  uint32_t first_cluster;  // high word x 65536 + low word
  uint32_t size;
  char name[13];           // display name: BASE.EXT
  char raw_name[12];       // the 11 bytes as stored
};

// "w" writes the entry back on close after a change; a '-' as second
// character keeps the times on writes.
using fat_file_mode = const char *;

void fat_dirent_parse(const uint8_t raw[32], fat_dirent *entry);
void fat_dirent_format(const fat_volume *volume, const fat_dirent *entry, uint8_t raw[32]);

fat_file *fat_open(fat_volume *volume, const char *path, fat_file_mode mode);
int fat_close(fat_file *file);
int64_t fat_read(fat_file *file, uint64_t offset, void *buffer, uint64_t length);
int64_t fat_write(fat_file *file, uint64_t offset, const void *buffer, uint64_t length);
uint32_t fat_size(const fat_file *file);
int fat_file_set_size(fat_file *file, uint64_t size);
const fat_dirent *fat_file_entry(const fat_file *file);
unsigned fat_file_references(const fat_file *file);
int fat_dump_file(fat_file *file);

fat_dir *fat_opendir(fat_volume *volume, const char *path, fat_dir *relative_to);
void fat_closedir(fat_dir *dir);
int fat_readdir(fat_dir *dir, uint32_t index, fat_dirent *entry);
int64_t fat_dir_find(fat_dir *dir, const char *name, uint8_t raw[32]);
int fat_dir_lookup(fat_dir *dir, const char *name, fat_dirent *entry);
int fat_dir_update_entry(fat_dir *dir, const char *name, const fat_dirent *entry);
fat_file *fat_dir_file(fat_dir *dir);

// DOS times.
unsigned fat_dos_time_now(uint16_t *time_word, uint16_t *date_word);
void fat_tm_to_dos(const struct tm *tm, uint16_t *time_word, uint16_t *date_word);
void fat_dos_to_tm(uint16_t time_word, uint16_t date_word, struct tm *tm);
uint8_t fat_lfn_checksum(const uint8_t name[11]);

// Walks never take more than cluster count + 1 chain steps nor read more
// than this many entries of one directory.
inline constexpr uint32_t FAT_MAX_DIR_ENTRIES = 65536;

// ---- Format ------------------------------------------------------------------------

struct fat_format_parameters {
  char label[12];
  int32_t type;                    // 2 FAT16, 3 FAT32
  uint32_t sectors_per_cluster;    // 0: the format chooses
  uint32_t cluster_count;
  uint32_t fat_count;
  char oem_name[9];
  uint64_t data_offset;            // bytes
  uint32_t bytes_per_sector;       // 0: the cache's sector length (fat_fs_create only)
  uint32_t free_clusters;
  uint32_t total_sectors;
  uint32_t root_dir_sectors;
  uint32_t reserved_sectors;
  uint32_t fat_size;
};

inline constexpr uint32_t FAT16_MIN_FORMAT_CLUSTERS = 4101;
inline constexpr uint32_t FAT16_MAX_FORMAT_CLUSTERS = 65508;
inline constexpr uint32_t FAT32_MIN_FORMAT_CLUSTERS = 65541;
inline constexpr uint32_t FAT32_MAX_FORMAT_CLUSTERS = 0x0FFFFFF0;

int fat_fs_compute_clusters(fat_format_parameters *parameters);
int fat_fs_compute_format_parameters(uint64_t size, fat_format_parameters *parameters);
void fat_fs_allowed_cluster_sizes(uint64_t size, uint32_t bytes_per_sector, uint32_t *sizes, uint32_t *count);
void fat_fs_get_parameters(const fat_volume *volume, fat_format_parameters *parameters);
void fat_fs_set_parameters(const fat_format_parameters *parameters, fat_volume *volume);
fat_volume *fat_fs_create(cache *c, uint64_t base, uint64_t size, fat_format_parameters *parameters);

// ---- Resize ------------------------------------------------------------------------

// Phases: 0 relocating clusters from beyond the new end, 1 moving the data
// area, 2 moving the FAT copies after the first, 3 zeroing new FAT entries.
// Progress is in 1/10000 of the phase; each phase starts with 0.
using fat_progress_fn = void (*)(unsigned phase, unsigned progress, void *context);

// Grows or shrinks a FAT16 or FAT32 volume to `size` bytes in place (cluster
// size and type unchanged).  Answers the same volume, changed and marked for
// write-back at fat_fs_close, or null: then the handle has been released and
// must not be used.  A failure while clusters are being relocated writes the
// relocations already made back first, so the volume stays whole at its old
// size.
fat_volume *fat_fs_resize(fat_volume *volume, uint64_t size, fat_progress_fn progress, void *context);
// Smallest size in bytes the volume can be resized to, or 0 when not computed
// (a FAT32 free count left uncounted because *quick was set, which is then
// cleared, or a count stopped by continue_fn).
uint64_t fat_fs_compute_minimum_size(fat_volume *volume, uint8_t *quick, fat_continue_fn continue_fn, void *context);
// Largest size in bytes for the volume's cluster size, FAT count, reserved and
// root directory sectors.
uint64_t fat_fs_compute_maximum_size(const fat_volume *volume);
// The block mover's region callback and progress hook for data moves of a
// resize (the user data is the resize's working record).
block_extent fat_resize_region_callback(uint32_t operation, void *working);
int fat_move_progress(uint64_t total_blocks, uint64_t blocks_done, void *working);
