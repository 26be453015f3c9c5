// The on-disk layouts of NTFS the engine reads and writes: the boot sector,
// the file record header, attribute headers (resident and not), the index
// root, header, block and entry, $STANDARD_INFORMATION and $FILE_NAME,
// $ATTRIBUTE_LIST entries, $AttrDef, $VOLUME_INFORMATION, the $LogFile restart page
// and restart area, with their flags and magic values.
//
// All fields are little-endian on disk.  The structs declare the byte layout
// only: the engine takes each field's offset (offsetof) and reads or writes
// it with the loads of libfsutils/endian.h, since records, attributes and
// index entries lie at any offset of a buffer.  The namespaces below give
// those offsets by the fields' names (`attr + ntfs_attr::length`).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Magic values -----------------------------------------------------------

inline constexpr uint32_t NTFS_MAGIC_FILE = 0x454C4946; // "FILE"
// Written so that a 32-bit little-endian load compares equal: the low byte 0x49 is 'I', the first
// byte on disk, and 0x58 is 'X', the last.
inline constexpr uint32_t NTFS_MAGIC_INDX = 0x58444E49; // "INDX"

// Attribute types beyond those of ntfs.h.
inline constexpr uint32_t NTFS_AT_OBJECT_ID = 0x40;
// NTFS keeps a record's attributes in ascending order of type, so the numeric value also decides
// where an attribute stands in its record.
inline constexpr uint32_t NTFS_AT_SECURITY_DESCRIPTOR = 0x50;

// File record flags.
inline constexpr uint16_t NTFS_RECORD_IN_USE = 0x0001;
// The record flags are separate bits. A directory in use holds 0x0003, so test with a mask and not
// for equality.
inline constexpr uint16_t NTFS_RECORD_IS_DIRECTORY = 0x0002;

// Index entry flags.
inline constexpr uint16_t NTFS_INDEX_ENTRY_NODE = 0x0001; // a sub-node's VCN ends the entry
// Both bits can be set in one entry (0x0003): the end entry of an inner node has no key but still
// leads to the sub-node with the greatest keys. A walk that stops at the end bit before it looks
// at the node bit misses that subtree.
inline constexpr uint16_t NTFS_INDEX_ENTRY_END = 0x0002;  // the last entry, with no key
// Index header flags.
inline constexpr uint8_t NTFS_INDEX_LARGE = 0x01; // the index has blocks in $INDEX_ALLOCATION

// $FILE_NAME name spaces.
inline constexpr uint8_t NTFS_FILE_NAME_POSIX = 0;
// The value reads as two bits, 1 for Win32 and 2 for DOS, so a file with this kind needs no second
// $FILE_NAME for its short name.
inline constexpr uint8_t NTFS_FILE_NAME_WIN32_AND_DOS = 3; // one name for both

#pragma pack(push, 1)

// Needs the 1-byte packing: jump and oem_id take 11 bytes, so bytes_per_sector starts at the odd
// offset 11, which normal alignment would move to 12, shifting the fields after it.
struct ntfs_boot_sector_fields {
  uint8_t jump[3];
  char oem_id[8];
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint16_t reserved_sectors;
  uint8_t fats;
  uint16_t root_entries;
  uint16_t sectors;
  uint8_t media_type;
  uint16_t sectors_per_fat;
  uint16_t sectors_per_track;
  uint16_t heads;
  uint32_t hidden_sectors;
  uint32_t large_sectors;
  uint8_t physical_drive;
  uint8_t current_head;
  uint8_t extended_boot_signature;
  uint8_t reserved2;
  // The volume's length as a 64-bit count of sectors, not bytes or clusters. NTFS leaves the older
  // 16-bit and 32-bit counts above (sectors, large_sectors) at zero.
  uint64_t number_of_sectors;
  // This and mftmirr_lcn are cluster numbers counted from the start of the volume. With 4096-byte
  // clusters, LCN 4 is byte 16384.
  uint64_t mft_lcn;
  uint64_t mftmirr_lcn;
  // Signed because the value has two readings. A positive value is a number of clusters; a
  // negative one is a power of two in bytes, for records smaller than a cluster. The byte 0xF6 is
  // -10 and means 2^10 = 1024 bytes; loaded as unsigned it would look like 246 clusters.
  int8_t clusters_per_mft_record;
  uint8_t reserved0[3];
  // Read by the same signed rule as clusters_per_mft_record: 1 is one cluster, while -12 is 2^12 =
  // 4096 bytes.
  int8_t clusters_per_index_record;
  uint8_t reserved1[3];
  uint64_t volume_serial_number;
  uint32_t checksum;
  // Fills the sector up to the marker: the fields before it end at byte 84, and 84 + 426 = 510.
  uint8_t bootstrap[426];
  // The bytes on disk are 55 AA, which a little-endian load gives as 0xAA55.
  uint16_t end_of_sector_marker;
};

// The header of a file record ("FILE") and of an index block ("INDX")
// begins with the update sequence.
struct ntfs_record_header {
  uint32_t magic;
  // Offset of the update sequence array from the record's start. On disk the last two bytes of
  // every 512-byte stride hold the sequence number, and the array keeps the bytes they replaced.
  // These must be put back before the record is parsed and swapped out again before it is written;
  // a mismatch at a stride's end shows a torn write.
  uint16_t usa_offset;
  // Counted in 16-bit units: one for the sequence number and one per 512-byte stride. A 1024-byte
  // record has 1 + 2 = 3 units, or 6 bytes.
  uint16_t usa_count;
  uint64_t lsn;
  // Goes into the top 16 bits of a file reference, above the 48-bit record number. It changes when
  // the record is reused, so an old reference to a deleted file no longer matches.
  uint16_t sequence_number;
  uint16_t link_count;
  // Attributes start after the update sequence array, rounded up to 8 bytes. With the array at 48
  // and 3 units it ends at 54, so the first attribute is at 56.
  uint16_t attrs_offset;
  uint16_t flags;
  // Counts from the record's start and includes the end marker after the last attribute. It must
  // not exceed bytes_allocated; the difference is the room left for attributes to grow.
  uint32_t bytes_in_use;
  uint32_t bytes_allocated;
  // Zero in a base record. An extension record, which holds attributes that did not fit, has the
  // file reference of its base here.
  uint64_t base_mft_record;
  // The instance number the next added attribute takes. Instances tell apart attributes of one
  // record, so adding an attribute must also advance this field.
  uint16_t next_attr_instance;
  uint16_t reserved;
  // Present only when the header is the longer one. In older records the update sequence array
  // starts at 42, so bytes 44 to 47 belong to the array; usa_offset shows which form a record has.
  uint32_t mft_record_number;
};

// The 16 bytes that resident and non-resident attributes share. The list in a record ends with a
// bare type of 0xFFFFFFFF, so the type has to be tested before the other fields are read.
struct ntfs_attr_header {
  uint32_t type;
  // Bytes of the whole attribute, with header, name and value or mapping pairs, padded to 8.
  // Adding it gives the next attribute, so a zero length would keep a walk in place.
  uint32_t length;
  // Chooses the layout after the common header: 0 for ntfs_resident_attr, otherwise
  // ntfs_non_resident_attr. Bytes 16 onward mean different things in the two.
  uint8_t non_resident;
  // Counts UTF-16 units, not bytes: the name "$I30" has length 4 and takes 8 bytes at name_offset.
  uint8_t name_length;
  uint16_t name_offset;
  uint16_t flags;
  uint16_t instance;
};
// The value lies inside the record, at value_offset from the attribute's start, so value_offset +
// value_length must stay within the header's length.
struct ntfs_resident_attr {
  ntfs_attr_header header;
  uint32_t value_length;
  uint16_t value_offset;
  uint8_t resident_flags;
  uint8_t reserved;
};
struct ntfs_non_resident_attr {
  ntfs_attr_header header;
  // First cluster of the stream that this attribute's mapping pairs describe. It is above zero in
  // a continuation, when one stream's mapping is split over several records.
  uint64_t lowest_vcn;
  // Inclusive, so the extent has highest_vcn - lowest_vcn + 1 clusters: 0 to 9 is 10. An empty
  // stream stores all ones (-1), and the unsigned addition of 1 wraps to the right count, 0.
  uint64_t highest_vcn;
  uint16_t mapping_pairs_offset;
  // Base-2 logarithm of the clusters in a compression unit: 4 means 16 clusters. Zero means the
  // stream is not compressed.
  uint8_t compression_unit;
  uint8_t reserved[5];
  // The three sizes are in bytes and describe the whole stream, not one extent; they are
  // meaningful in the attribute whose lowest_vcn is 0. Data from initialized_size up to data_size
  // reads as zeros, whatever the clusters hold.
  uint64_t allocated_size;
  uint64_t data_size;
  uint64_t initialized_size;
};

// The same header is embedded in the root at byte 16 and in a block at byte 24, and its offsets
// count from itself. An entries_offset of 40 in a block means byte 24 + 40 = 64 of the block; 16
// in a root means byte 32 of the value.
struct ntfs_index_header {
  uint32_t entries_offset; // from this header
  uint32_t index_length;   // bytes in use, from this header
  // Room for header and entries, on the same base as index_length. In a 4096-byte block it is 4096
  // - 24 = 4072, not 4096.
  uint32_t allocated_size;
  uint8_t flags;
  uint8_t reserved[3];
};
struct ntfs_index_root {
  uint32_t type;
  uint32_t collation_rule;
  uint32_t index_block_size;
  uint8_t clusters_per_index_block;
  uint8_t reserved[3];
  ntfs_index_header index;
};
// Starts with the same magic, update sequence and LSN fields as a file record, so the update
// sequence can be handled alike for both. From byte 16 on the two layouts differ.
struct ntfs_index_block_fields {
  uint32_t magic;
  uint16_t usa_offset;
  uint16_t usa_count;
  uint64_t lsn;
  // The block's own position in the index allocation, which lets a reader check that it reached
  // the block its parent entry named.
  uint64_t index_block_vcn;
  ntfs_index_header index;
};
// The key follows the 16 bytes, and the entry is padded to 8. A $FILE_NAME key with a 5-unit name
// is 66 + 10 = 76 bytes, so the entry is 92, padded to 96. With a sub-node its length is 104, and
// the VCN is the last 8 bytes, at length - 8 = 96.
struct ntfs_index_entry {
  uint64_t indexed_file; // file reference (in a view index: data offset, length)
  uint16_t length;
  uint16_t key_length;
  uint16_t flags;
  uint16_t reserved;
};

// Volumes before NTFS 3.0 store just the first 48 bytes. The value's length must be checked before
// owner_id or a later field is read.
struct ntfs_standard_information_fields {
  // Times count 100-nanosecond steps since 1 January 1601 UTC.
  uint64_t creation_time;
  uint64_t last_data_change_time;
  uint64_t last_mft_change_time;
  uint64_t last_access_time;
  uint32_t file_attributes;
  uint32_t maximum_versions;
  uint32_t version_number;
  uint32_t class_id;
  // NTFS 3.0 and later
  uint32_t owner_id;
  // Number of a shared descriptor in $Secure, used in place of a $SECURITY_DESCRIPTOR attribute on
  // the file itself.
  uint32_t security_id;
  uint64_t quota_charged;
  uint64_t usn;
};

// The value of a $FILE_NAME attribute and also the key of a directory's index entries. Its times,
// sizes and attributes are copies that can lag behind the file's own, so they are not the
// authority on a file's size.
struct ntfs_file_name_fields {
  uint64_t parent_directory;
  uint64_t creation_time;
  uint64_t last_data_change_time;
  uint64_t last_mft_change_time;
  uint64_t last_access_time;
  uint64_t allocated_size;
  uint64_t data_size;
  uint32_t file_attributes;
  uint32_t reparse_point_tag;
  // In UTF-16 units, so the value ends at 66 + 2 * file_name_length; one byte limits a name to 255
  // units.
  uint8_t file_name_length;
  uint8_t file_name_type;
  // the name's UTF-16LE units follow
};

// One entry of $ATTRIBUTE_LIST: an attribute of the file and the record
// holding it; the name's UTF-16LE units follow at name_offset.
struct ntfs_attr_list_entry {
  // Packed to 26 bytes because a name normally begins right there. The length field includes
  // padding to 8: an entry without a name takes 32 bytes, one with a 4-unit name 26 + 8 = 34,
  // padded to 40.
  uint32_t type;
  uint16_t length;
  uint8_t name_length;
  uint8_t name_offset;
  // Tells apart the entries of one stream whose mapping is split: they share type and name and
  // differ in their first VCN.
  uint64_t lowest_vcn;
  uint64_t mft_reference;
  uint16_t instance;
};

// One 160-byte definition of $AttrDef: the attribute's name (UTF-16LE,
// zero-padded), its type, flags and the bounds of its value's length.
struct ntfs_attr_def {
  uint16_t name[64];
  uint32_t type;
  uint32_t display_rule;
  uint32_t collation_rule;
  uint32_t flags;
  // Signed, as is maximum_size, where -1 stands for no upper limit. An unsigned reading of that
  // would be a huge bound instead.
  int64_t minimum_size;
  int64_t maximum_size;
};

// The value of $VOLUME_INFORMATION (in $Volume).
struct ntfs_volume_information {
  uint64_t reserved;
  uint8_t major_version;
  uint8_t minor_version;
  uint16_t flags;
};

// The head of a $LogFile restart page ("RSTR", or "CHKD" after a check).
struct ntfs_restart_page_header {
  // Restart pages carry an update sequence like file records do, so the same restoring step comes
  // before the fields near a stride's end can be relied on.
  uint32_t magic;
  uint16_t usa_offset;
  uint16_t usa_count;
  uint64_t chkdsk_lsn;
  uint32_t system_page_size;
  uint32_t log_page_size;
  uint16_t restart_area_offset;
  int16_t minor_version;
  int16_t major_version;
};

// The head of the restart area that page points at.
struct ntfs_restart_area {
  // Lies at restart_area_offset from the start of its page, not of the log file. The client array
  // then starts client_array_offset bytes from this area.
  uint64_t current_lsn;
  uint16_t log_clients;
  uint16_t client_free_list;
  uint16_t client_in_use_list;
  uint16_t flags;
  uint32_t seq_number_bits;
  uint16_t restart_area_length;
  uint16_t client_array_offset;
  int64_t file_size;
  uint32_t last_lsn_data_length;
  uint16_t log_record_header_length;
  uint16_t log_page_data_offset;
  uint32_t restart_log_open_count;
  uint32_t reserved;
};

#pragma pack(pop)

static_assert(sizeof(ntfs_boot_sector_fields) == 512);
static_assert(offsetof(ntfs_boot_sector_fields, oem_id) == 3);
static_assert(offsetof(ntfs_boot_sector_fields, bytes_per_sector) == 11);
static_assert(offsetof(ntfs_boot_sector_fields, sectors_per_cluster) == 13);
static_assert(offsetof(ntfs_boot_sector_fields, media_type) == 21);
static_assert(offsetof(ntfs_boot_sector_fields, sectors_per_track) == 24);
static_assert(offsetof(ntfs_boot_sector_fields, heads) == 26);
static_assert(offsetof(ntfs_boot_sector_fields, hidden_sectors) == 28);
static_assert(offsetof(ntfs_boot_sector_fields, physical_drive) == 36);
static_assert(offsetof(ntfs_boot_sector_fields, extended_boot_signature) == 38);
static_assert(offsetof(ntfs_boot_sector_fields, number_of_sectors) == 40);
static_assert(offsetof(ntfs_boot_sector_fields, mft_lcn) == 48);
static_assert(offsetof(ntfs_boot_sector_fields, mftmirr_lcn) == 56);
static_assert(offsetof(ntfs_boot_sector_fields, clusters_per_mft_record) == 64);
static_assert(offsetof(ntfs_boot_sector_fields, clusters_per_index_record) == 68);
static_assert(offsetof(ntfs_boot_sector_fields, volume_serial_number) == 72);
static_assert(offsetof(ntfs_boot_sector_fields, checksum) == 80);
static_assert(offsetof(ntfs_boot_sector_fields, end_of_sector_marker) == 510);

static_assert(sizeof(ntfs_record_header) == 48);
static_assert(offsetof(ntfs_record_header, usa_offset) == 4);
static_assert(offsetof(ntfs_record_header, usa_count) == 6);
static_assert(offsetof(ntfs_record_header, lsn) == 8);
static_assert(offsetof(ntfs_record_header, sequence_number) == 16);
static_assert(offsetof(ntfs_record_header, link_count) == 18);
static_assert(offsetof(ntfs_record_header, attrs_offset) == 20);
static_assert(offsetof(ntfs_record_header, flags) == 22);
static_assert(offsetof(ntfs_record_header, bytes_in_use) == 24);
static_assert(offsetof(ntfs_record_header, bytes_allocated) == 28);
static_assert(offsetof(ntfs_record_header, base_mft_record) == 32);
static_assert(offsetof(ntfs_record_header, next_attr_instance) == 40);
static_assert(offsetof(ntfs_record_header, mft_record_number) == 44);

static_assert(sizeof(ntfs_attr_header) == 16);
static_assert(offsetof(ntfs_attr_header, length) == 4);
static_assert(offsetof(ntfs_attr_header, non_resident) == 8);
static_assert(offsetof(ntfs_attr_header, name_length) == 9);
static_assert(offsetof(ntfs_attr_header, name_offset) == 10);
static_assert(offsetof(ntfs_attr_header, flags) == 12);
static_assert(offsetof(ntfs_attr_header, instance) == 14);
static_assert(sizeof(ntfs_resident_attr) == 24);
static_assert(offsetof(ntfs_resident_attr, value_length) == 16);
static_assert(offsetof(ntfs_resident_attr, value_offset) == 20);
static_assert(offsetof(ntfs_resident_attr, resident_flags) == 22);
static_assert(sizeof(ntfs_non_resident_attr) == 64);
static_assert(offsetof(ntfs_non_resident_attr, lowest_vcn) == 16);
static_assert(offsetof(ntfs_non_resident_attr, highest_vcn) == 24);
static_assert(offsetof(ntfs_non_resident_attr, mapping_pairs_offset) == 32);
static_assert(offsetof(ntfs_non_resident_attr, compression_unit) == 34);
static_assert(offsetof(ntfs_non_resident_attr, allocated_size) == 40);
static_assert(offsetof(ntfs_non_resident_attr, data_size) == 48);
static_assert(offsetof(ntfs_non_resident_attr, initialized_size) == 56);

static_assert(sizeof(ntfs_index_header) == 16);
static_assert(offsetof(ntfs_index_header, index_length) == 4);
static_assert(offsetof(ntfs_index_header, allocated_size) == 8);
static_assert(offsetof(ntfs_index_header, flags) == 12);
static_assert(sizeof(ntfs_index_root) == 32);
static_assert(offsetof(ntfs_index_root, collation_rule) == 4);
static_assert(offsetof(ntfs_index_root, index_block_size) == 8);
static_assert(offsetof(ntfs_index_root, clusters_per_index_block) == 12);
static_assert(offsetof(ntfs_index_root, index) == 16);
static_assert(sizeof(ntfs_index_block_fields) == 40);
static_assert(offsetof(ntfs_index_block_fields, index_block_vcn) == 16);
static_assert(offsetof(ntfs_index_block_fields, index) == 24);
static_assert(sizeof(ntfs_index_entry) == 16);
static_assert(offsetof(ntfs_index_entry, length) == 8);
static_assert(offsetof(ntfs_index_entry, key_length) == 10);
static_assert(offsetof(ntfs_index_entry, flags) == 12);

static_assert(sizeof(ntfs_standard_information_fields) == 72);
static_assert(offsetof(ntfs_standard_information_fields, file_attributes) == 32);
static_assert(offsetof(ntfs_standard_information_fields, owner_id) == 48);
static_assert(offsetof(ntfs_standard_information_fields, security_id) == 52);
static_assert(offsetof(ntfs_standard_information_fields, usn) == 64);

// Without packing the 8-byte members would round the size up to 72, and the name would be looked
// for 6 bytes too late.
static_assert(sizeof(ntfs_file_name_fields) == 66);
static_assert(offsetof(ntfs_file_name_fields, allocated_size) == 40);
static_assert(offsetof(ntfs_file_name_fields, data_size) == 48);
static_assert(offsetof(ntfs_file_name_fields, file_attributes) == 56);
static_assert(offsetof(ntfs_file_name_fields, file_name_length) == 64);
static_assert(offsetof(ntfs_file_name_fields, file_name_type) == 65);

static_assert(sizeof(ntfs_attr_list_entry) == 26);
static_assert(offsetof(ntfs_attr_list_entry, length) == 4);
static_assert(offsetof(ntfs_attr_list_entry, name_length) == 6);
static_assert(offsetof(ntfs_attr_list_entry, name_offset) == 7);
static_assert(offsetof(ntfs_attr_list_entry, lowest_vcn) == 8);
static_assert(offsetof(ntfs_attr_list_entry, mft_reference) == 16);
static_assert(offsetof(ntfs_attr_list_entry, instance) == 24);

static_assert(sizeof(ntfs_attr_def) == 160);
static_assert(offsetof(ntfs_attr_def, type) == 128);
static_assert(offsetof(ntfs_attr_def, flags) == 140);
static_assert(offsetof(ntfs_attr_def, minimum_size) == 144);
static_assert(offsetof(ntfs_attr_def, maximum_size) == 152);

static_assert(sizeof(ntfs_volume_information) == 12);
static_assert(offsetof(ntfs_volume_information, major_version) == 8);
static_assert(offsetof(ntfs_volume_information, flags) == 10);

static_assert(offsetof(ntfs_restart_page_header, chkdsk_lsn) == 8);
static_assert(offsetof(ntfs_restart_page_header, system_page_size) == 16);
static_assert(offsetof(ntfs_restart_page_header, log_page_size) == 20);
static_assert(offsetof(ntfs_restart_page_header, restart_area_offset) == 24);
static_assert(offsetof(ntfs_restart_page_header, minor_version) == 26);
static_assert(offsetof(ntfs_restart_page_header, major_version) == 28);
static_assert(offsetof(ntfs_restart_area, client_in_use_list) == 12);
static_assert(offsetof(ntfs_restart_area, flags) == 14);
static_assert(offsetof(ntfs_restart_area, file_size) == 24 && sizeof(ntfs_restart_area) == 48);

// Field offsets by name.
namespace ntfs_boot {
// One word serves as both the constant's name and the member's, since offsetof looks it up inside
// the struct. The constants therefore need a namespace for each layout, as names such as flags and
// length recur.
#define NTFS_BOOT_FIELD(name) inline constexpr size_t name = offsetof(ntfs_boot_sector_fields, name)
NTFS_BOOT_FIELD(jump);
NTFS_BOOT_FIELD(oem_id);
NTFS_BOOT_FIELD(bytes_per_sector);
NTFS_BOOT_FIELD(sectors_per_cluster);
NTFS_BOOT_FIELD(media_type);
NTFS_BOOT_FIELD(sectors_per_track);
NTFS_BOOT_FIELD(heads);
NTFS_BOOT_FIELD(hidden_sectors);
NTFS_BOOT_FIELD(physical_drive);
NTFS_BOOT_FIELD(extended_boot_signature);
NTFS_BOOT_FIELD(number_of_sectors);
NTFS_BOOT_FIELD(mft_lcn);
NTFS_BOOT_FIELD(mftmirr_lcn);
NTFS_BOOT_FIELD(clusters_per_mft_record);
NTFS_BOOT_FIELD(clusters_per_index_record);
NTFS_BOOT_FIELD(volume_serial_number);
NTFS_BOOT_FIELD(end_of_sector_marker);
#undef NTFS_BOOT_FIELD
} // namespace ntfs_boot

namespace ntfs_record {
// The offsets of magic, usa_offset, usa_count and lsn also hold for an index block. Those after
// lsn do not: byte 16 is the sequence number here but the block's VCN there.
inline constexpr size_t magic = offsetof(ntfs_record_header, magic);
inline constexpr size_t usa_offset = offsetof(ntfs_record_header, usa_offset);
inline constexpr size_t usa_count = offsetof(ntfs_record_header, usa_count);
inline constexpr size_t lsn = offsetof(ntfs_record_header, lsn);
inline constexpr size_t sequence_number = offsetof(ntfs_record_header, sequence_number);
inline constexpr size_t link_count = offsetof(ntfs_record_header, link_count);
inline constexpr size_t attrs_offset = offsetof(ntfs_record_header, attrs_offset);
inline constexpr size_t flags = offsetof(ntfs_record_header, flags);
inline constexpr size_t bytes_in_use = offsetof(ntfs_record_header, bytes_in_use);
inline constexpr size_t bytes_allocated = offsetof(ntfs_record_header, bytes_allocated);
inline constexpr size_t base_mft_record = offsetof(ntfs_record_header, base_mft_record);
inline constexpr size_t next_attr_instance = offsetof(ntfs_record_header, next_attr_instance);
inline constexpr size_t mft_record_number = offsetof(ntfs_record_header, mft_record_number);
} // namespace ntfs_record

namespace ntfs_attr {
inline constexpr size_t type = offsetof(ntfs_attr_header, type);
inline constexpr size_t length = offsetof(ntfs_attr_header, length);
inline constexpr size_t non_resident = offsetof(ntfs_attr_header, non_resident);
inline constexpr size_t name_length = offsetof(ntfs_attr_header, name_length);
inline constexpr size_t name_offset = offsetof(ntfs_attr_header, name_offset);
inline constexpr size_t flags = offsetof(ntfs_attr_header, flags);
inline constexpr size_t instance = offsetof(ntfs_attr_header, instance);
// resident
inline constexpr size_t value_length = offsetof(ntfs_resident_attr, value_length);
inline constexpr size_t value_offset = offsetof(ntfs_resident_attr, value_offset);
inline constexpr size_t resident_flags = offsetof(ntfs_resident_attr, resident_flags);
// 24 bytes: with no name, the earliest place for a resident value.
inline constexpr size_t kResidentHeaderSize = sizeof(ntfs_resident_attr);
// non-resident
inline constexpr size_t lowest_vcn = offsetof(ntfs_non_resident_attr, lowest_vcn);
inline constexpr size_t highest_vcn = offsetof(ntfs_non_resident_attr, highest_vcn);
inline constexpr size_t mapping_pairs_offset = offsetof(ntfs_non_resident_attr, mapping_pairs_offset);
inline constexpr size_t compression_unit = offsetof(ntfs_non_resident_attr, compression_unit);
inline constexpr size_t allocated_size = offsetof(ntfs_non_resident_attr, allocated_size);
inline constexpr size_t data_size = offsetof(ntfs_non_resident_attr, data_size);
inline constexpr size_t initialized_size = offsetof(ntfs_non_resident_attr, initialized_size);
inline constexpr size_t kNonResidentHeaderSize = sizeof(ntfs_non_resident_attr);
// A compressed or sparse attribute's header goes on with its compressed size.
inline constexpr size_t compressed_size = sizeof(ntfs_non_resident_attr);
// 64 + 8 = 72 bytes. In an attribute with the shorter header, byte 64 already belongs to the name
// or the mapping pairs, so the attribute's flags must be checked before compressed_size is used.
inline constexpr size_t kCompressedHeaderSize = compressed_size + sizeof(uint64_t);
} // namespace ntfs_attr
// Attribute header flags.
inline constexpr uint16_t NTFS_ATTR_IS_COMPRESSED = 0x0001;
inline constexpr uint16_t NTFS_ATTR_IS_SPARSE = 0x8000;

namespace ntfs_index {
// In an index header.
inline constexpr size_t entries_offset = offsetof(ntfs_index_header, entries_offset);
inline constexpr size_t index_length = offsetof(ntfs_index_header, index_length);
inline constexpr size_t allocated_size = offsetof(ntfs_index_header, allocated_size);
// Equal to entry_flags (12), but counted from an index header and one byte wide; an entry's flags
// are 16 bits, counted from the entry.
inline constexpr size_t flags = offsetof(ntfs_index_header, flags);
inline constexpr size_t kHeaderSize = sizeof(ntfs_index_header);
// In an index root and an index block: where their index header lies.
inline constexpr size_t kRootHeader = offsetof(ntfs_index_root, index);
inline constexpr size_t kBlockHeader = offsetof(ntfs_index_block_fields, index);
inline constexpr size_t block_vcn = offsetof(ntfs_index_block_fields, index_block_vcn);
// In an index entry.
inline constexpr size_t entry_file = offsetof(ntfs_index_entry, indexed_file);
inline constexpr size_t entry_length = offsetof(ntfs_index_entry, length);
inline constexpr size_t entry_key_length = offsetof(ntfs_index_entry, key_length);
inline constexpr size_t entry_flags = offsetof(ntfs_index_entry, flags);
// Smallest entry: an end entry with no key and no sub-node is just these 16 bytes, and one with a
// sub-node is 24.
inline constexpr size_t kEntryHeaderSize = sizeof(ntfs_index_entry);
} // namespace ntfs_index

// In an index root (the index header follows at kRootHeader).
namespace ntfs_index_root_at {
inline constexpr size_t type = offsetof(ntfs_index_root, type);
inline constexpr size_t collation_rule = offsetof(ntfs_index_root, collation_rule);
inline constexpr size_t index_block_size = offsetof(ntfs_index_root, index_block_size);
inline constexpr size_t clusters_per_index_block = offsetof(ntfs_index_root, clusters_per_index_block);
} // namespace ntfs_index_root_at

namespace ntfs_std_info_at {
inline constexpr size_t creation_time = offsetof(ntfs_standard_information_fields, creation_time);
inline constexpr size_t file_attributes = offsetof(ntfs_standard_information_fields, file_attributes);
inline constexpr size_t owner_id = offsetof(ntfs_standard_information_fields, owner_id);
// Reading this needs a value of at least 52 + 4 = 56 bytes, which the 48-byte form does not have.
inline constexpr size_t security_id = offsetof(ntfs_standard_information_fields, security_id);
} // namespace ntfs_std_info_at

namespace ntfs_file_name_at {
inline constexpr size_t parent_directory = offsetof(ntfs_file_name_fields, parent_directory);
inline constexpr size_t creation_time = offsetof(ntfs_file_name_fields, creation_time);
inline constexpr size_t allocated_size = offsetof(ntfs_file_name_fields, allocated_size);
inline constexpr size_t data_size = offsetof(ntfs_file_name_fields, data_size);
inline constexpr size_t file_attributes = offsetof(ntfs_file_name_fields, file_attributes);
inline constexpr size_t file_name_length = offsetof(ntfs_file_name_fields, file_name_length);
inline constexpr size_t file_name_type = offsetof(ntfs_file_name_fields, file_name_type);
inline constexpr size_t kHeaderSize = sizeof(ntfs_file_name_fields); // the name follows
} // namespace ntfs_file_name_at

namespace ntfs_attr_list_at {
inline constexpr size_t type = offsetof(ntfs_attr_list_entry, type);
inline constexpr size_t length = offsetof(ntfs_attr_list_entry, length);
inline constexpr size_t name_length = offsetof(ntfs_attr_list_entry, name_length);
inline constexpr size_t name_offset = offsetof(ntfs_attr_list_entry, name_offset);
inline constexpr size_t lowest_vcn = offsetof(ntfs_attr_list_entry, lowest_vcn);
inline constexpr size_t mft_reference = offsetof(ntfs_attr_list_entry, mft_reference);
inline constexpr size_t instance = offsetof(ntfs_attr_list_entry, instance);
// Fewer bytes than this left in the list cannot hold an entry, and a smaller length field cannot
// be a valid step to the next one.
inline constexpr size_t kMinimumLength = sizeof(ntfs_attr_list_entry); // an entry without a name
} // namespace ntfs_attr_list_at

namespace ntfs_attr_def_at {
inline constexpr size_t name = offsetof(ntfs_attr_def, name);
inline constexpr size_t type = offsetof(ntfs_attr_def, type);
inline constexpr size_t flags = offsetof(ntfs_attr_def, flags);
inline constexpr size_t minimum_size = offsetof(ntfs_attr_def, minimum_size);
inline constexpr size_t maximum_size = offsetof(ntfs_attr_def, maximum_size);
// $AttrDef is a plain array, so definition n starts at n * 160.
inline constexpr size_t kLength = sizeof(ntfs_attr_def);
} // namespace ntfs_attr_def_at

namespace ntfs_volume_info_at {
inline constexpr size_t major_version = offsetof(ntfs_volume_information, major_version);
inline constexpr size_t minor_version = offsetof(ntfs_volume_information, minor_version);
inline constexpr size_t flags = offsetof(ntfs_volume_information, flags);
inline constexpr size_t kLength = sizeof(ntfs_volume_information);
} // namespace ntfs_volume_info_at
inline constexpr uint16_t NTFS_VOLUME_IS_DIRTY = 0x0001;

namespace ntfs_restart_at {
inline constexpr size_t magic = offsetof(ntfs_restart_page_header, magic);
inline constexpr size_t chkdsk_lsn = offsetof(ntfs_restart_page_header, chkdsk_lsn);
inline constexpr size_t system_page_size = offsetof(ntfs_restart_page_header, system_page_size);
inline constexpr size_t log_page_size = offsetof(ntfs_restart_page_header, log_page_size);
inline constexpr size_t restart_area_offset = offsetof(ntfs_restart_page_header, restart_area_offset);
inline constexpr size_t minor_version = offsetof(ntfs_restart_page_header, minor_version);
inline constexpr size_t major_version = offsetof(ntfs_restart_page_header, major_version);
// in the restart area
inline constexpr size_t client_in_use_list = offsetof(ntfs_restart_area, client_in_use_list);
// Counted from the restart area, unlike the offsets above, which count from the page. With the
// area at page byte 48, the flags are at 48 + 14 = 62.
inline constexpr size_t area_flags = offsetof(ntfs_restart_area, flags);
// The restart area's fields up to and with its flags, and the whole area.
inline constexpr size_t kAreaThroughFlags = offsetof(ntfs_restart_area, flags) + sizeof(uint16_t);
// 48 bytes, against 14 + 2 = 16 for kAreaThroughFlags, which is enough to read the client list and
// the flags.
inline constexpr size_t kAreaLength = sizeof(ntfs_restart_area);
} // namespace ntfs_restart_at
// Security identifiers and self-relative security descriptors (in
// $SECURITY_DESCRIPTOR values, $Secure's $SDS and quota keys).
#pragma pack(push, 1)
struct ntfs_sid_header {
  uint8_t revision;
  // Sets the identifier's length, 8 + 4 * count bytes: with two sub-authorities it is 16. The
  // count has to be checked against the space left before the sub-authorities are read.
  uint8_t sub_authority_count;
  // The byte order is the reverse of the other fields': 00 00 00 00 00 05 is authority 5, so a
  // little-endian load would give a wrong number.
  uint8_t identifier_authority[6]; // big-endian
  // uint32_t sub_authority[sub_authority_count] follows
};
// Self-relative: the parts are found by offset in the same buffer, so the descriptor can be copied
// as one block. An offset that is not 0 has to be at least 20, past this header.
struct ntfs_security_descriptor_header {
  uint8_t revision;
  uint8_t sbz1;
  uint16_t control;
  uint32_t owner; // offsets from the descriptor's start, 0 when absent
  uint32_t group;
  uint32_t sacl;
  uint32_t dacl;
};
#pragma pack(pop)
static_assert(sizeof(ntfs_sid_header) == 8 && offsetof(ntfs_sid_header, identifier_authority) == 2);
static_assert(sizeof(ntfs_security_descriptor_header) == 20);
static_assert(offsetof(ntfs_security_descriptor_header, owner) == 4 &&
              offsetof(ntfs_security_descriptor_header, group) == 8);
static_assert(offsetof(ntfs_security_descriptor_header, dacl) == 16);

namespace ntfs_sid_at {
inline constexpr size_t revision = offsetof(ntfs_sid_header, revision);
inline constexpr size_t sub_authority_count = offsetof(ntfs_sid_header, sub_authority_count);
inline constexpr size_t identifier_authority = offsetof(ntfs_sid_header, identifier_authority);
// The sub-authorities have no member in the struct, so their offset is the header's size, 8;
// number i is at 8 + 4 * i.
inline constexpr size_t sub_authority = sizeof(ntfs_sid_header);
inline constexpr size_t kAuthorityBytes = sizeof(ntfs_sid_header::identifier_authority);
} // namespace ntfs_sid_at
namespace ntfs_sd_at {
inline constexpr size_t owner = offsetof(ntfs_security_descriptor_header, owner);
inline constexpr size_t group = offsetof(ntfs_security_descriptor_header, group);
inline constexpr size_t kHeaderSize = sizeof(ntfs_security_descriptor_header);
} // namespace ntfs_sd_at

// A list head is an index into the client array, where 0 is a valid client, so all ones marks the
// empty list.
inline constexpr uint16_t NTFS_RESTART_NO_CLIENT = 0xFFFF;        // no client in use
// One bit of the restart area's 16-bit flags; other bits may be set beside it, so test it with a
// mask.
inline constexpr uint16_t NTFS_RESTART_VOLUME_IS_CLEAN = 0x0002;  // area flag
