// The on-disk layouts of FAT the engine reads and writes: the boot sector
// (its common part and the FAT12/16 and FAT32 extensions), the FSInfo
// sector, the directory entry and the long-name entry, with their magic
// values.
//
// All fields are little-endian on disk.  The structs declare the byte layout
// only: the engine takes each field's offset and reads or writes it with the
// loads of libfsutils/endian.h.  The namespaces give the offsets by name
// (`boot + fat_boot::bytes_per_sector`).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t FAT_EXTENDED_BOOT_SIGNATURE = 0x29; // serial, label and type follow
inline constexpr uint16_t FAT_BOOT_SIGNATURE = 0xAA55;       // bytes 55 AA at 510
inline constexpr uint32_t FAT_FSINFO_LEAD_SIGNATURE = 0x41615252;   // "RRaA"
inline constexpr uint32_t FAT_FSINFO_STRUCT_SIGNATURE = 0x61417272; // "rrAa"
inline constexpr uint32_t FAT_FSINFO_TRAIL_SIGNATURE = 0xAA550000;
inline constexpr uint8_t FAT_DIRENT_FREE = 0xE5;       // first name byte of a deleted entry
inline constexpr uint8_t FAT_DIRENT_KANJI_E5 = 0x05;   // stands for a name's first byte 0xE5
inline constexpr uint32_t FAT_DIRENT_SIZE = 32;
inline constexpr uint32_t FAT_DIRENT_NAME_SIZE = 11; // 8.3, blank-padded, no dot
inline constexpr uint8_t FAT_DIRENT_END = 0x00;      // first name byte: no entries follow
// The attribute bits a short entry may carry (the two above are reserved).
inline constexpr uint8_t FAT_DIRENT_ATTRIBUTE_BITS = 0x3F;

#pragma pack(push, 1)

// The BIOS parameter block up to the extensions (offset 36).
struct fat_boot_common {
  uint8_t jump[3];
  char oem_name[8];
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint16_t reserved_sectors;
  uint8_t fat_count;
  uint16_t root_entries;
  uint16_t total_sectors16;
  uint8_t media;
  uint16_t fat_size16;
  uint16_t sectors_per_track;
  uint16_t heads;
  uint32_t hidden_sectors;
  uint32_t total_sectors32;
};

// What follows the common part on FAT12 and FAT16, and on FAT32.
struct fat_boot_ext16 {
  uint8_t drive_number;
  uint8_t reserved1;
  uint8_t boot_signature;
  uint32_t serial_number;
  char label[11];
  char fs_type[8];
};
struct fat_boot_ext32 {
  uint32_t fat_size32;
  uint16_t ext_flags;
  uint16_t fs_version;
  uint32_t root_cluster;
  uint16_t fsinfo_sector;
  uint16_t backup_boot_sector;
  uint8_t reserved[12];
  fat_boot_ext16 ext;
};

struct fat_fsinfo_fields {
  uint32_t lead_signature;
  uint8_t reserved1[480];
  uint32_t struct_signature;
  uint32_t free_count;
  uint32_t next_free;
  uint8_t reserved2[12];
  uint32_t trail_signature;
};

struct fat_dir_entry {
  uint8_t name[11]; // 8.3, blank-padded
  uint8_t attributes;
  uint8_t nt_reserved;
  uint8_t create_tenths;
  uint16_t create_time;
  uint16_t create_date;
  uint16_t access_date;
  uint16_t cluster_high;
  uint16_t write_time;
  uint16_t write_date;
  uint16_t cluster_low;
  uint32_t size;
};

struct fat_lfn_entry {
  uint8_t order; // sequence number, 0x40 on the last (first stored) entry
  uint8_t name1[10];
  uint8_t attributes; // FAT_ATTR_LONG_NAME
  uint8_t type;
  uint8_t checksum;
  uint8_t name2[12];
  uint16_t cluster_low; // always 0
  uint8_t name3[4];
};

#pragma pack(pop)

static_assert(sizeof(fat_dir_entry::name) == FAT_DIRENT_NAME_SIZE);
static_assert(sizeof(fat_boot_common) == 36);
static_assert(offsetof(fat_boot_common, oem_name) == 3);
static_assert(offsetof(fat_boot_common, bytes_per_sector) == 11);
static_assert(offsetof(fat_boot_common, sectors_per_cluster) == 13);
static_assert(offsetof(fat_boot_common, reserved_sectors) == 14);
static_assert(offsetof(fat_boot_common, fat_count) == 16);
static_assert(offsetof(fat_boot_common, root_entries) == 17);
static_assert(offsetof(fat_boot_common, total_sectors16) == 19);
static_assert(offsetof(fat_boot_common, media) == 21);
static_assert(offsetof(fat_boot_common, fat_size16) == 22);
static_assert(offsetof(fat_boot_common, sectors_per_track) == 24);
static_assert(offsetof(fat_boot_common, heads) == 26);
static_assert(offsetof(fat_boot_common, hidden_sectors) == 28);
static_assert(offsetof(fat_boot_common, total_sectors32) == 32);
static_assert(sizeof(fat_boot_ext16) == 26);
static_assert(offsetof(fat_boot_ext16, boot_signature) == 2);
static_assert(offsetof(fat_boot_ext16, serial_number) == 3);
static_assert(offsetof(fat_boot_ext16, label) == 7);
static_assert(offsetof(fat_boot_ext16, fs_type) == 18);
static_assert(sizeof(fat_boot_ext32) == 54);
static_assert(offsetof(fat_boot_ext32, ext_flags) == 4);
static_assert(offsetof(fat_boot_ext32, root_cluster) == 8);
static_assert(offsetof(fat_boot_ext32, fsinfo_sector) == 12);
static_assert(offsetof(fat_boot_ext32, backup_boot_sector) == 14);
static_assert(offsetof(fat_boot_ext32, ext) == 28);
static_assert(sizeof(fat_fsinfo_fields) == 512);
static_assert(offsetof(fat_fsinfo_fields, struct_signature) == 484);
static_assert(offsetof(fat_fsinfo_fields, free_count) == 488);
static_assert(offsetof(fat_fsinfo_fields, next_free) == 492);
static_assert(offsetof(fat_fsinfo_fields, trail_signature) == 508);
static_assert(sizeof(fat_dir_entry) == FAT_DIRENT_SIZE);
static_assert(offsetof(fat_dir_entry, attributes) == 11);
static_assert(offsetof(fat_dir_entry, create_tenths) == 13);
static_assert(offsetof(fat_dir_entry, create_time) == 14);
static_assert(offsetof(fat_dir_entry, create_date) == 16);
static_assert(offsetof(fat_dir_entry, access_date) == 18);
static_assert(offsetof(fat_dir_entry, cluster_high) == 20);
static_assert(offsetof(fat_dir_entry, write_time) == 22);
static_assert(offsetof(fat_dir_entry, write_date) == 24);
static_assert(offsetof(fat_dir_entry, cluster_low) == 26);
static_assert(offsetof(fat_dir_entry, size) == 28);
static_assert(sizeof(fat_lfn_entry) == FAT_DIRENT_SIZE);
static_assert(offsetof(fat_lfn_entry, name1) == 1);
static_assert(offsetof(fat_lfn_entry, attributes) == 11);
static_assert(offsetof(fat_lfn_entry, checksum) == 13);
static_assert(offsetof(fat_lfn_entry, name2) == 14);
static_assert(offsetof(fat_lfn_entry, cluster_low) == 26);
static_assert(offsetof(fat_lfn_entry, name3) == 28);

// Field offsets in the boot sector.
namespace fat_boot {
#define FAT_BOOT_FIELD(name) inline constexpr size_t name = offsetof(fat_boot_common, name)
FAT_BOOT_FIELD(jump);
FAT_BOOT_FIELD(oem_name);
FAT_BOOT_FIELD(bytes_per_sector);
FAT_BOOT_FIELD(sectors_per_cluster);
FAT_BOOT_FIELD(reserved_sectors);
FAT_BOOT_FIELD(fat_count);
FAT_BOOT_FIELD(root_entries);
FAT_BOOT_FIELD(total_sectors16);
FAT_BOOT_FIELD(media);
FAT_BOOT_FIELD(fat_size16);
FAT_BOOT_FIELD(sectors_per_track);
FAT_BOOT_FIELD(heads);
FAT_BOOT_FIELD(hidden_sectors);
FAT_BOOT_FIELD(total_sectors32);
#undef FAT_BOOT_FIELD
inline constexpr size_t kExtension = sizeof(fat_boot_common);
// FAT32's extension
inline constexpr size_t fat_size32 = kExtension + offsetof(fat_boot_ext32, fat_size32);
inline constexpr size_t ext_flags = kExtension + offsetof(fat_boot_ext32, ext_flags);
inline constexpr size_t fs_version = kExtension + offsetof(fat_boot_ext32, fs_version);
inline constexpr size_t root_cluster = kExtension + offsetof(fat_boot_ext32, root_cluster);
inline constexpr size_t fsinfo_sector = kExtension + offsetof(fat_boot_ext32, fsinfo_sector);
inline constexpr size_t backup_boot_sector = kExtension + offsetof(fat_boot_ext32, backup_boot_sector);
// Where the drive number, signature, serial, label and type lie: after the
// common part on FAT12/16, after the FAT32 fields on FAT32.
inline constexpr size_t kExt16 = kExtension;
inline constexpr size_t kExt32 = kExtension + offsetof(fat_boot_ext32, ext);
inline constexpr size_t drive_number = offsetof(fat_boot_ext16, drive_number);
inline constexpr size_t reserved1 = offsetof(fat_boot_ext16, reserved1);
inline constexpr size_t boot_signature = offsetof(fat_boot_ext16, boot_signature);
inline constexpr size_t serial_number = offsetof(fat_boot_ext16, serial_number);
inline constexpr size_t label = offsetof(fat_boot_ext16, label);
inline constexpr size_t fs_type = offsetof(fat_boot_ext16, fs_type);
inline constexpr size_t signature = 510;
} // namespace fat_boot

static_assert(fat_boot::root_cluster == 44 && fat_boot::kExt32 == 64 && fat_boot::kExt16 == 36);

namespace fat_fsinfo {
inline constexpr size_t lead_signature = offsetof(fat_fsinfo_fields, lead_signature);
inline constexpr size_t struct_signature = offsetof(fat_fsinfo_fields, struct_signature);
inline constexpr size_t free_count = offsetof(fat_fsinfo_fields, free_count);
inline constexpr size_t next_free = offsetof(fat_fsinfo_fields, next_free);
inline constexpr size_t trail_signature = offsetof(fat_fsinfo_fields, trail_signature);
} // namespace fat_fsinfo

namespace fat_dirent_at {
#define FAT_DIRENT_FIELD(name) inline constexpr size_t name = offsetof(fat_dir_entry, name)
FAT_DIRENT_FIELD(name);
FAT_DIRENT_FIELD(attributes);
FAT_DIRENT_FIELD(nt_reserved);
FAT_DIRENT_FIELD(create_tenths);
FAT_DIRENT_FIELD(create_time);
FAT_DIRENT_FIELD(create_date);
FAT_DIRENT_FIELD(access_date);
FAT_DIRENT_FIELD(cluster_high);
FAT_DIRENT_FIELD(write_time);
FAT_DIRENT_FIELD(write_date);
FAT_DIRENT_FIELD(cluster_low);
FAT_DIRENT_FIELD(size);
#undef FAT_DIRENT_FIELD
inline constexpr size_t kExtension = 8; // the name's three extension bytes
} // namespace fat_dirent_at

namespace fat_lfn_at {
inline constexpr size_t order = offsetof(fat_lfn_entry, order);
inline constexpr size_t name1 = offsetof(fat_lfn_entry, name1);
inline constexpr size_t attributes = offsetof(fat_lfn_entry, attributes);
inline constexpr size_t type = offsetof(fat_lfn_entry, type);
inline constexpr size_t checksum = offsetof(fat_lfn_entry, checksum);
inline constexpr size_t name2 = offsetof(fat_lfn_entry, name2);
inline constexpr size_t cluster_low = offsetof(fat_lfn_entry, cluster_low);
inline constexpr size_t name3 = offsetof(fat_lfn_entry, name3);
inline constexpr uint8_t kLastOrder = 0x40; // on the last (first stored) entry
} // namespace fat_lfn_at
