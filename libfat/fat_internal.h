// The FAT engine's own structures, shared by its source files (and by the
// resize, which works on the volume's fields directly).  Callers outside
// libfat use fat.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "libfat/fat.h"
#include "libfat/fat_layout.h"
#include "libfsutils/endian.h"

inline constexpr uint32_t FAT_OPEN_FILE_BUCKETS = 1024;

// The FAT12 array (4086 packed 12-bit entries) and the FAT16 array (65526
// entries): the most a table of the type can hold.
inline constexpr uint32_t FAT12_TABLE_BYTES = 6129;
inline constexpr uint32_t FAT16_TABLE_BYTES = 131052;
inline constexpr uint32_t FAT32_WINDOW_COUNT = 64;
inline constexpr uint32_t FAT32_WINDOW_ENTRIES = 16384;
inline constexpr uint32_t FAT32_WINDOW_LOADED = 1;
inline constexpr uint32_t FAT32_WINDOW_CHANGED = 2;

struct fat32_window {
  uint32_t state = 0;   // FAT32_WINDOW_ bits
  uint32_t start = 0;   // first entry number
  uint32_t bytes = 0;   // bytes read (and written back)
  uint32_t *entries = nullptr;
};

struct fat_table {
  fat_volume *volume = nullptr;
  std::mutex mutex;
  bool dirty = false;
  uint8_t *array = nullptr;   // FAT12/16
  uint32_t array_bytes = 0;   // bytes of the array read from (and written to) each FAT copy
  fat32_window windows[FAT32_WINDOW_COUNT];
};

// Where an open file's directory entry lives: the key of the open-file table.
struct fat_file_key {
  bool root = false;          // the root directory's own record
  uint32_t dir_cluster = 0;   // first cluster of the directory holding the entry (0: FAT12/16 root)
  uint32_t offset = 0;        // byte offset of the entry in that directory
};

inline constexpr uint32_t FAT_FILE_WRITABLE = 1;
inline constexpr uint32_t FAT_FILE_CHANGED = 2;
inline constexpr uint32_t FAT_FILE_KEEP_TIMES = 4;

struct fat_file {
  fat_file *next = nullptr;
  fat_file *prev = nullptr;
  fat_volume *volume = nullptr;
  uint32_t flags = 0;
  uint32_t references = 0;
  fat_dirent entry{};
  char *path = nullptr;
  fat_file_key key;
};

struct fat_dir {
  fat_volume *volume = nullptr;
  fat_file *file = nullptr;
};

struct fat_volume {
  uint8_t boot_sector[512]{};
  uint8_t fsinfo_sector[512]{};
  fat_bpb bpb{};
  uint32_t root_dir_sectors = 0;
  uint32_t cluster_count = 0;
  uint32_t first_data_sector = 0;
  fat_table *table = nullptr;
  fat_file *open_files[FAT_OPEN_FILE_BUCKETS]{};
  bool writable = false;
  bool boot_dirty = false;
  bool fsinfo_dirty = false;
  // Clusters moved since the cache was last synced (see fat_sync_moves).
  bool moves_unsynced = false;
  cache *cache_object = nullptr;
  uint64_t base = 0;
  uint64_t size = 0;
  std::recursive_mutex mutex;
};

// Cluster moves leave the cache's sync to this: before anything is written
// that may point at moved clusters (a FAT copy, a directory entry, the boot
// sector), the moved data is made durable once.  0, or -1 with the error set.
int fat_sync_moves(fat_volume *volume);

// Table creation and release (the volume owns its table).
fat_table *fat_table_create(fat_volume *volume);
void fat_table_release(fat_table *table);

// Entry access for code that already holds the table's mutex.
uint32_t fat_get_entry_locked(fat_table *table, uint32_t cluster);
int fat_set_entry_locked(fat_table *table, uint32_t cluster, uint32_t value);
int fat_free_chain_locked(fat_table *table, uint32_t first_cluster);

// Byte position (in the cache) of a cluster's data, and the cluster size.
inline uint64_t fat_cluster_bytes(const fat_volume *v) {
  return static_cast<uint64_t>(v->bpb.sectors_per_cluster) * v->bpb.bytes_per_sector;
}
inline uint64_t fat_cluster_position(const fat_volume *v, uint32_t cluster) {
  return v->base + (static_cast<uint64_t>(v->first_data_sector) +
                    static_cast<uint64_t>(cluster - 2) * v->bpb.sectors_per_cluster) *
                       v->bpb.bytes_per_sector;
}
inline bool fat_cluster_valid(const fat_volume *v, uint32_t cluster) {
  return cluster >= 2 && cluster <= v->cluster_count + 1;
}

// Root label scan of opening (needs the directory code).
void fat_read_root_label(fat_volume *volume);
// The record that stands for the root directory, opened "w" with an empty path.
fat_file *fat_open_root(fat_volume *volume);
// Destroys a volume without writing anything back.
void fat_volume_free(fat_volume *volume);
