// The HFS Plus engine's error ring, debug and option masks, and the hooks
// the host program supplies.
//
// Every failure is reported where it happens with a numbered code, the
// source position and a formatted message, into a ring of the 64 newest
// records of the calling thread.  Callers clear the ring before an engine
// call and read it back on the same thread after a failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct cache;

// A numbered engine error; each reporting site passes its code with its own
// message.  0 is no error.
using hfs_error_code = uint32_t;

// The engine's error codes: number, name and the message the code is
// reported with (a site's message gives the same text; its conversions are
// filled by the site).  Codes 8, 43, 50, 61, 92, 112, 117, 120, 121, 123,
// 124, 131 and 138 are not used.
//
// The one message of code 29, which many sites report as it is.
#define HFS_TEXT_INCONSISTENT "Volume is inconsistent and needs repair"

#define HFS_ERROR_TABLE(X) \
  X(1, HFS_ERR_NO_MEMORY, "Out of memory") \
  X(2, HFS_ERR_MUTEX_INIT, "Unable to initialise mutex (errno %d)") \
  X(3, HFS_ERR_BAD_OPEN_MODE, "Bad mode flags in hfs_open()") \
  X(4, HFS_ERR_READ_VOLUME_HEADER, "Unable to read volume header (errno %d, offset %llu, cklen %u)") \
  X(5, HFS_ERR_UNRECOGNISED_VOLUME_HEADER, "Unrecognised volume header (drSigWord %04x)") \
  X(6, HFS_ERR_UNSUPPORTED_VERSION, "Unsupported HFS+ version (drSigWord %04x, version %u)") \
  X(7, HFS_ERR_VOLUME_TOO_SMALL, "Volume size smaller than computed size (size %llu, computed %llu)") \
  X(9, HFS_ERR_READ_JOURNAL_INFO, "Unable to read journal info block (errno %d, offset %llu)") \
  X(10, HFS_ERR_JOURNAL_ON_OTHER_DEVICE, "Journal is marked as present but on another device (flags %08x)") \
  X(11, HFS_ERR_READ_JOURNAL_HEADER, "Unable to read journal header (errno %d, offset %llu)") \
  X(12, HFS_ERR_JOURNAL_HEADER_INCORRECT, "The journal header seems incorrect") \
  X(13, HFS_ERR_JOURNAL_HEADER_CHECKSUM, "The journal header is corrupt (checksum %08x, should be %08x)") \
  X(14, HFS_ERR_JOURNAL_UNKNOWN_MOUNTER, "The journal contains transactions, but we don't recognised the software that last mounted the volume (lastMountedVersion %08x)") \
  X(15, HFS_ERR_NO_JOURNAL, "The journalling code was invoked for a volume with no journal") \
  X(16, HFS_ERR_READ_DATA, "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)") \
  X(17, HFS_ERR_WRITE_DATA, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)") \
  X(18, HFS_ERR_WRITE_JOURNAL_HEADER, "Unable to write journal header (errno %d, offset %llu, buffer %p, bytes %lu)") \
  X(19, HFS_ERR_FLUSH_JOURNAL_HEADER, "Unable to flush journal header (errno %d, offset %llu, bytes %lu)") \
  X(20, HFS_ERR_JOURNAL_HEADER_FSYNC, "fsync() failed during journal header flush (errno %d, cache %p)") \
  X(21, HFS_ERR_CACHE_FLUSH, "Cache flush failed (errno %d)") \
  X(22, HFS_ERR_FSYNC, "fsync() failed (errno %d)") \
  X(23, HFS_ERR_READ_BLOCK_LIST, "Unable to read block list from journal (len %d)") \
  X(24, HFS_ERR_BLOCK_LIST_CHECKSUM, "Bad block list checksum (checksum %08x, should be %08x)") \
  X(25, HFS_ERR_BLOCK_LIST_TOO_LARGE, "Block list too large (claims to be %lu bytes, max is %lu bytes)") \
  X(26, HFS_ERR_SHORT_JOURNAL_READ, "Insufficient bytes read from journal block (got %zu, needed %zu)") \
  X(27, HFS_ERR_OPEN_EXTENTS_FILE, "Unable to open extents overflow file") \
  X(28, HFS_ERR_OPEN_CATALOG_FILE, "Unable to open catalog file") \
  X(29, HFS_ERR_INCONSISTENT, HFS_TEXT_INCONSISTENT) \
  X(30, HFS_ERR_NOT_WRAPPER, "Not a wrapper volume") \
  X(31, HFS_ERR_WRITE_VOLUME_HEADER, "Unable to write volume header (errno %d, offset %llu, buffer %p, bytes %lu)") \
  X(32, HFS_ERR_OUT_OF_CNIDS, "Out of catalog node IDs") \
  X(33, HFS_ERR_FIND_ROOT_ENTRY, "Unable to find first catalog entry in HFS(+) root folder (btree error %d)") \
  X(34, HFS_ERR_READ_VOLUME_NAME, "Unable to read volume name catalog entry") \
  X(35, HFS_ERR_CREATE_ROOT_ENTRY, "Unable to create new catalog entry for HFS root folder (btree error %d)") \
  X(36, HFS_ERR_FIND_OLD_VOLUME_NAME, "Unable to find original volume name for removal (iterator error %d, btree error %d)") \
  X(37, HFS_ERR_DELETE_OLD_VOLUME_NAME, "Unable to delete original volume name (iterator error %d, btree error %d)") \
  X(38, HFS_ERR_FIND_OLD_ROOT_THREAD, "Unable to find original thread record for remocal (iterator error %d, btree error %d)") \
  X(39, HFS_ERR_DELETE_OLD_ROOT_THREAD, "Unable to delete original thread record (iterator error %d, btree error %d)") \
  X(40, HFS_ERR_CREATE_ROOT_THREAD, "Unable to create thread record for volume name (btree error %d)") \
  X(41, HFS_ERR_WRAPPER_SIZE, "Unable to compute a valid wrapper volume size (size %llu)") \
  X(42, HFS_ERR_WRAP_TOO_LARGE, "File systems larger than 256GB cannot be wrapped (sector count %llu, size %u)") \
  X(44, HFS_ERR_BUILD_WRAPPER_MDB, "Unable to build a new MDB on disk (errno %d)") \
  X(45, HFS_ERR_BUILD_WRAPPER_BITMAP, "Unable to build a new allocation bitmap on disk (errno %d)") \
  X(46, HFS_ERR_BUILD_WRAPPER_EXTENTS, "Unable to build a new extents overflow file on disk (errno %d)") \
  X(47, HFS_ERR_BUILD_WRAPPER_CATALOG, "Unable to build a new catlaog file on disk (errno %d)") \
  X(48, HFS_ERR_RESIZE_LEGACY, "Cannot resize legacy HFS volumes") \
  X(49, HFS_ERR_SECTOR_COUNT_TOO_LARGE, "New sector count is too large (count %llu, max %llu)") \
  X(51, HFS_ERR_TOO_MANY_BLOCKS, "Resize would result in more than 4bn blocks") \
  X(52, HFS_ERR_BLOCK_COUNT_TOO_SMALL, "New block count %u is too small to contain file system data (need at least %u)") \
  X(53, HFS_ERR_NO_CONTIGUOUS_SPACE, "Insufficient contiguous free space on volume (need %u blocks)") \
  X(54, HFS_ERR_BLOCK_MOVE, "Disk block move failed (errno %d, from %llu, to %llu, blocks %llu, size %u)") \
  X(55, HFS_ERR_BLOCK_MOVE_CANCELLED, "Disk block move cancelled by user") \
  X(56, HFS_ERR_WRAP_LEGACY, "Cannot wrap a legacy HFS volume") \
  X(57, HFS_ERR_CATALOG_CLUMP, "Catalog file clump size must be a multiple of node size (clump size %u, node size %u)") \
  X(58, HFS_ERR_EXTENTS_CLUMP, "Extents file clump size must be a multiple of node size (clump size %u, node size %u)") \
  X(59, HFS_ERR_ATTRIBUTES_CLUMP, "Attribute file clump size must be a multiple of node size (clump size %u, node size %u)") \
  X(60, HFS_ERR_BITMAP_CLUMP, "Allocation bitmap clump size too small (clump size %u blocks, minimum %u blocks)") \
  X(62, HFS_ERR_FIND_BLOCK_EXTENT, "Unable to find the extent for block %2$u of file with CNID %3$u, fork %6$u (tree error %1$d, total blocks %4$u, extents %5$u)") \
  X(63, HFS_ERR_CREATE_ITERATOR, "Unable to create B-Tree iterator (btree error %d)") \
  X(64, HFS_ERR_LOCATE_EXTENT, "Unable to locate extent for file %u (resource fork? %u, start block %u, length %u)") \
  X(65, HFS_ERR_LOCATE_EXTENT_RECORD, "Unable to locate extent for file %u (resource fork? %u, start block %u, length %u, iterator error %d, btree error %d)") \
  X(66, HFS_ERR_NEXT_EXTENT_RECORD, "Unable to proceed to next extent record for file %u (resource fork? %u, curblock %u, iterator error %d, btree error %d)") \
  X(67, HFS_ERR_FINAL_EXTENT_RECORD, "Unable to locate the final extent record for file %u (resource fork? %u, iterator error %d, btree error %d)") \
  X(68, HFS_ERR_PREVIOUS_EXTENT_RECORD, "Unable to proceed to previous extent record for file %u (resource fork? %u, iterator error %d, btree error %d)") \
  X(69, HFS_ERR_INSERT_EXTENT_RECORD, "Unable to insert new extent record for file %u (resource fork? %u, new block %u, btree error %d)") \
  X(70, HFS_ERR_FIND_OLD_EXTENT_RECORD, "Unable to find old extent record for file %u (resource fork? %u, block %u, iterator error %d, btree error %d)") \
  X(71, HFS_ERR_DELETE_EXTENTS_CHAIN, "Unable to delete original extents chain during collapse of file %u (resource fork? %u, oldCurBlock %u, endBlock %u)") \
  X(72, HFS_ERR_FIND_EXTENT_RECORD, "Unable to find extent record for file %2$u (resource fork? %3$u, block %4$u, tree error %1$d)") \
  X(73, HFS_ERR_DELETE_EXTENT_RECORD, "Unable to delete extent record of file %u (resource fork? %u, iterator error %d, btree error %d)") \
  X(74, HFS_ERR_GROW_BTREE_FILE, "Insufficient space to grow btree file %u (need %u nodes, node size %u)") \
  X(75, HFS_ERR_OPEN_HOT_FILES, "Unable to open hot files btree") \
  X(76, HFS_ERR_HOT_FILES_MAGIC, "Hot files btree header contains incorrect magic value (should be %u, found %u)") \
  X(77, HFS_ERR_HOT_FILES_VERSION, "Unsupported hot files btree version %u") \
  X(78, HFS_ERR_NO_HOT_FILES, "The hot files btree code was invoked but there is no hot files btree") \
  X(79, HFS_ERR_HOT_FILE_RECORD, "Unable to obtain hot file record from hot files btree (length %u, data %p)") \
  X(80, HFS_ERR_HOT_FILE_DELETE_OLD, "Unable to delete original hot file record whilst setting temperature of file %u (resource fork? %u, old temp %u, iterator error %d, btree error %d)") \
  X(81, HFS_ERR_HOT_FILE_INSERT_POINT, "Unable to find an appropriate place to insert a new hot file record for file %u (resource fork? %u, temperature %u, iterator error %d, btree error %d)") \
  X(82, HFS_ERR_HOT_FILE_INSERT, "Unable to insert a new hot file record for file %u (resource fork? %u, temperature %u, iterator error %d, btree error %d)") \
  X(83, HFS_ERR_HOT_FILE_FIND_FOR_DELETE, "Cannot file hot file record for deletion (file %u, resource fork? %u, temperature %u)") \
  X(84, HFS_ERR_HOT_FILE_DELETE, "Unable to delete hot file record for file %u (resource fork? %u, temperature %u, iterator error %d, btree error %d)") \
  X(85, HFS_ERR_NO_LEGACY_SPECIAL_FILE, "There is no attributes or startup file on HFS") \
  X(86, HFS_ERR_READ_EXTENT, "Unable to locate extent of file %u (resource fork? %u) for read of logical block %u") \
  X(87, HFS_ERR_WRITE_EXTENT, "Unable to locate extent of file %u (resource fork? %u) for write of logical block %u") \
  X(88, HFS_ERR_WRITE_READ_ONLY_FILE, "Attempt to write to file %u opened as read only (resource fork? %u)") \
  X(89, HFS_ERR_GROW_FILE, "Unable to grow file %u for write (resource fork? %u, current len %llu, required len %llu)") \
  X(90, HFS_ERR_TRUNCATE_EXTENTS, "Unable to truncate extents of file %u (resource fork? %u, current size %u blocks, wanted size %u blocks)") \
  X(91, HFS_ERR_APPEND_EXTENT, "Unable to append extent to file %u (resource fork? %u, start block %u, block count %u)") \
  X(93, HFS_ERR_EXTEND_OUT_OF_SPACE, "Out of disk space during extend of file %u (resource fork? %u, wanted %u blocks, got %u)") \
  X(94, HFS_ERR_FLUSH_FIND_ENTRY, "Unable to find catalog entry for file %u for metadata flush") \
  X(95, HFS_ERR_OPEN_WRITE_READ_ONLY_VOLUME, "Attempted to open file %u for write on a read-only volume") \
  X(96, HFS_ERR_NOT_A_FILE, "Attempted to open something that isn't a file (record type %u)") \
  X(97, HFS_ERR_FILE_NOT_FOUND, "Couldn't find the specified file") \
  X(98, HFS_ERR_CREATE_ALLOCATE_CNID, "Unable to allocate a new catalog node ID whilst trying to create a new file") \
  X(99, HFS_ERR_CREATE_ENTRY, "Unable to create a catalog entry whilst trying to create a new file") \
  X(100, HFS_ERR_CREATE_THREAD, "Unable to create a catalog thread record whilst trying to create a new file") \
  X(101, HFS_ERR_INCREASE_VALENCE, "Unable to locate the containing folder %u to increase its valence") \
  X(102, HFS_ERR_FILE_NOT_FOUND_CNID, "Couldn't find the specified file (cnid %u)") \
  X(103, HFS_ERR_TRUNCATE, "Unable to truncate file") \
  X(104, HFS_ERR_FIND_FIRST_IN_FOLDER, "Unable to locate the first catalog entry in the folder %u (iterator error %d, btree error %d)") \
  X(105, HFS_ERR_SPECIAL_FILE_NO_ENTRY, "Special files do not have catalog entries (cnid %u)") \
  X(106, HFS_ERR_FIND_ENTRY_IN_PARENT, "Unable to find the catalog entry for file with parent %1$u") \
  X(107, HFS_ERR_FIND_INSERT_POINT, "Unable to find the insertion point for new catalog entry (iterator error %d, btree error %d)") \
  X(108, HFS_ERR_ENTRY_EXISTS, "Attempted to insert a catalog entry matches one that already exists (parent %u, type %u)") \
  X(109, HFS_ERR_INSERT_CATALOG_RECORD, "Unable to insert new catalog record (iterator error %d, btree error %d)") \
  X(110, HFS_ERR_CREATE_RECORD_FOR_THREAD, "Unable to create a new catalog record whilst trying to create a thread record (parent %u, cnid %u, type %u)") \
  X(111, HFS_ERR_FIND_THREAD, "Unable to locate thread record for cnid %u") \
  X(113, HFS_ERR_FIND_RECORD_FROM_THREAD, "Unable to locate the catalog record for cnid %2$u based on its thread record (btree error %1$x)") \
  X(114, HFS_ERR_RECORD_DATA, "Unable to get the data from the catalog record for cnid %u") \
  X(115, HFS_ERR_CATALOG_INCONSISTENT, "The catalog btree is inconsistent and needs repair (btree error %d)") \
  X(116, HFS_ERR_EXTENTS_INCONSISTENT, "The extents overflow btree is inconsistent and needs repair (btree error %d)") \
  X(118, HFS_ERR_FIND_FIRST_CATALOG_RECORD, "Unable to find first record in catalog (iterator error %d, btree error %d)") \
  X(119, HFS_ERR_OVERLAPPED_ALLOCATION, "Overlapped allocation detected near block %u") \
  X(122, HFS_ERR_NEXT_CATALOG_ENTRY, "Unable to move to next catalog entry (iterator error %d, btree error %d)") \
  X(125, HFS_ERR_BAD_MODE_SPECIFIER, "Bad mode specifier '%c'") \
  X(126, HFS_ERR_COLLAPSE_ITERATOR_PLACE, "Iterator in wrong place during collapse (file %u, resource fork? %u, at %u, should be at %u)") \
  X(127, HFS_ERR_EXTENT_RECORD_KEY, "Unable to retrieve extent record key (file %u, resource fork? %u, iterator error %d, btree error %d)") \
  X(128, HFS_ERR_COLLAPSE_READ_EXTENT, "Unable to read extent record during collapse (file %u, resource fork? %u, block %u, iterator error %d, btree error %d)") \
  X(129, HFS_ERR_EXTENT_REFILL, "Extent refill failed (file %u, resource fork? %u, block %u, should be at %u, iterator error %d, btree error %d)") \
  X(130, HFS_ERR_COLLAPSE_FLUSH, "Unable to flush file metadata during collapse (file %u, resource fork? %u)") \
  X(132, HFS_ERR_DELETE_CATALOG_RECORD, "Unable to delete the catalog record for file %u in folder %u (btree error %d, iterator error %d)") \
  X(133, HFS_ERR_DELETE_THREAD_RECORD, "Unable to delete the thread record for file %2$u in folder %3$u (btree error %1$x)") \
  X(134, HFS_ERR_FIND_RECORD_FOR_DELETE, "Unable to locate catalog record for file %u for deletion in folder %u (btree error %d)") \
  X(135, HFS_ERR_REPLACE_CREATE_TEMPORARY, "Unable to create a temporary file for B-Tree replacement") \
  X(136, HFS_ERR_REPLACE_INIT_TREE, "Unable to initialise new B-Tree for B-Tree replacement") \
  X(137, HFS_ERR_REPLACE_CLONE, "Unable to clone B-Tree (old tree error %d, new tree error %d)") \
  X(139, HFS_ERR_REPLACE_DELETE_TEMPORARY, "Unable to delete temporary file during B-Tree replacement") \
  X(140, HFS_ERR_REPLACE_OPEN, "Unable to open replacement B-Tree after B-Tree replacement") \
  X(141, HFS_ERR_DECREASE_VALENCE, "Unable to locate the containing folder %u to decrease its valence whilst trying to delete a new file") \
  X(142, HFS_ERR_WRAPPER_RECREATE_SPACE, "Insufficient space for new wrapper after volume resize failed due to bad sector or hardware fault (old embed extent <%llu, %llu>, new extent <%llu, %llu>)") \
  X(143, HFS_ERR_WRAPPER_RECREATE, "Unable to recreate wrapper after volume resize failed due to bad sector or hardware fault") \
  X(144, HFS_ERR_RECORD_TOO_LARGE, "Catalog record too large for buffer (parent CNID %u)") \
  X(145, HFS_ERR_FOLDER_NOT_FOUND, "Folder not found (parent CNID %u)") \
  X(146, HFS_ERR_RMDIR_NOT_FOLDER, "Attempt to rmdir() something in CNID %u that isn't a folder.") \
  X(147, HFS_ERR_FOLDER_NOT_EMPTY, "Folder with CNID %u is not empty") \
  X(148, HFS_ERR_FOLDER_NO_THREAD, "Cannot find a thread record for folder with CNID %u") \
  X(149, HFS_ERR_DELETE_HARD_LINK, "Unable to delete the hard link with iNode number %u") \
  X(150, HFS_ERR_FIND_HARD_LINK, "Unable to find the hard link with iNode number %u") \
  X(151, HFS_ERR_ZERO_ALLOCATION_FILE, "Unable to zero extended allocation file") \
  X(152, HFS_ERR_MOVE_FILE_FOR_RESIZE, "Unable to move file for resize") \
  X(153, HFS_ERR_MOVE_NEEDS_DEFRAGMENT, "Not enough contiguous space to move file (defragmentation required)") \
  X(154, HFS_ERR_JOURNAL_RESIZE_READ_ONLY, "Cannot change journal size on read-only file system") \
  X(155, HFS_ERR_WRITE_JOURNAL_INFO, "Cannot write journal info block (errno %d, block %llu)") \
  X(156, HFS_ERR_TRUNCATE_JOURNAL, "Unable to truncate journal file (current block count %u, we want %u)") \
  X(157, HFS_ERR_OPEN_ATTRIBUTES_FILE, "Unable to open attributes file") \
  X(158, HFS_ERR_SEARCH_SYSTEM_FILE, "Problem searching system file (error %x, id %u)") \
  X(159, HFS_ERR_DELETE_ATTRIBUTE_RECORD, "Unable to delete record in attributes file (error %x)") \
  X(160, HFS_ERR_ATTRIBUTE_EXTENTS, "Attribute extents are unsupported") \
  X(161, HFS_ERR_COMPRESSED_CORRUPT, "Compressed file is corrupt (error %u); volume is inconsistent and needs repair") \
  X(162, HFS_ERR_JOURNAL_DEVICE, "Unable to access journal device") \
  X(163, HFS_ERR_SPLIT_BTREE_FILE, "Unable to split b-tree file (%u) within node") \
  X(164, HFS_ERR_BAD_BLOCK_SIZE, "Bad block size (%u)") \
  X(165, HFS_ERR_FIND_RENAME_SOURCE, "Unable to locate source for renaming in folder %u (btree error %d)") \
  X(166, HFS_ERR_MOVE_INTO_ITSELF, "Attempt to move folder within itself") \
  X(167, HFS_ERR_FIND_RENAME_DESTINATION, "Unable to locate destination %u for renaming") \
  X(168, HFS_ERR_ROOT_DIRECTORY_LINK, "Directory hard links are not allowed in the root folder (id: %u)") \
  X(169, HFS_ERR_RENAME_LINK_RESTRICTED, "This rename operation is not permitted due to hard link restrictions (ids: %u, %u, %u)") \
  X(170, HFS_ERR_DESTINATION_NOT_FOLDER, "The destination does not appear to be a folder (id: %u)") \
  X(171, HFS_ERR_JOURNAL_FRAGMENTED, "The journal file must remain unfragmented") \
  X(172, HFS_ERR_EXTENTS_FILE_FRAGMENTED, "The extents file cannot be fragmented further") \
  X(173, HFS_ERR_INVALID_ARGUMENTS, "Invalid arguments") \
  X(174, HFS_ERR_BTREE, "BTree error (%d)") \
  X(175, HFS_ERR_ATTRIBUTE_NOT_FOUND, "Unable to find attribute") \
  X(176, HFS_ERR_SPLIT_ATTRIBUTE_EXTENTS, "Splitting attribute extents is not supported") \
  X(177, HFS_ERR_PATH_IN_PRIVATE_FOLDER, "Unable to get path because object is in a private folder") \
  X(178, HFS_ERR_NOT_SUPPORTED, "Operation not supported") \
  X(179, HFS_ERR_SHRINK_NO_ROOM, "The volume does not have enough room to shrink to that size.")

enum hfs_error_name : hfs_error_code {
  HFS_ERR_NONE = 0,
#define HFS_ERROR_NAME(number, name, text) name = number,
  HFS_ERROR_TABLE(HFS_ERROR_NAME)
#undef HFS_ERROR_NAME
};

// The table's message of a code (its conversions unfilled), or NULL for a
// code that is not in the table.
const char *hfs_error_text(hfs_error_code code);
// The name of a report's source file without its folders ("volume.cpp"),
// as log lines and traces show it; "" for none.
const char *hfs_source_name(const char *file);


struct hfs_error_record {
  time_t time;
  hfs_error_code code; // 0 marks an empty record
  uint32_t value;   // the message's first argument as a 32-bit integer
  const char *file;
  uint32_t line;
  const void *caller;
  uint32_t flags;
  char *message;    // 4096 bytes, reallocated for each report
};

// Report flags.
inline constexpr uint32_t HFS_REPORT_BTREE_DECIMAL = 1; // first argument is a B-tree error
inline constexpr uint32_t HFS_REPORT_BTREE_HEX = 2;
inline constexpr uint32_t HFS_REPORT_QUIET = 4;         // record only, do not log
inline constexpr uint32_t HFS_REPORT_EXPECTED = 8;      // expected failure (a missing record)

inline constexpr size_t HFS_ERROR_RING_SIZE = 64;
inline constexpr size_t HFS_ERROR_MESSAGE_SIZE = 4096;

int hfs_report_error(hfs_error_code code, uint32_t flags, uint32_t line, const char *file, const void *caller,
                     const char *format, ...) __attribute__((format(printf, 6, 7)));
void hfs_clear_errors();
hfs_error_code hfs_last_error();
uint32_t hfs_last_error_value();
const char *hfs_last_error_file();
uint32_t hfs_last_error_line();
const void *hfs_last_error_caller();
// A new copy (free with free()) of the newest message, or of "No error".
char *hfs_last_error_message();
const hfs_error_record *hfs_error_at(size_t n);
hfs_error_code hfs_last_significant_error();

extern uint32_t hfs_debug_flags;
extern uint32_t hfs_option_flags;
void hfs_set_debug_flags(uint32_t bits);
void hfs_clear_debug_flags(uint32_t bits);
void hfs_set_option_flags(uint32_t bits);
void hfs_clear_option_flags(uint32_t bits);
void hfs_debug_print(uint32_t mask, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Values of hfs_option_flags.  Each is a value of its own, not a bit index:
// the wrapper's "option bit 2" is the value 2.
inline constexpr uint32_t HFS_OPTION_LARGE_LEGACY_HFS = 1; // format accepts legacy HFS over 256 GiB
inline constexpr uint32_t HFS_OPTION_LARGE_WRAPPER = 2;    // the wrapper size limit is lifted
inline constexpr uint32_t HFS_OPTION_NO_COPY_MOVES = 4;    // ordinary files' extent moves copy nothing

// ---- Hooks of the host (hooks-app.cpp is the application's) ----------------
[[noreturn]] void hfs_assertion_failure(const char *expression, const char *function, unsigned line,
                                        const char *file);
void hfs_log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void hfs_log_error_v(const char *format, va_list arguments);
cache *cache_for_partition_uuid(const char *uuid, int writable);

// Report at the calling site.  `code` is a name of the table above (a bare
// number does not compile).
constexpr hfs_error_code hfs_named_code(hfs_error_name code) { return code; }
#define HFS_REPORT(code, flags, ...)                                                               \
  hfs_report_error(hfs_named_code(code), (flags), __LINE__, __FILE__, __builtin_return_address(0), __VA_ARGS__)

// Code 29 with its message.
#define HFS_REPORT_INCONSISTENT(flags) HFS_REPORT(HFS_ERR_INCONSISTENT, (flags), HFS_TEXT_INCONSISTENT)

// The engine's own assertion: ends in the host's hook.
#define HFS_ASSERT(expression)                                                                     \
  do {                                                                                             \
    if (!(expression))                                                                             \
      hfs_assertion_failure(#expression, __func__, __LINE__, __FILE__);                            \
  } while (0)

// The same, printing `text` where the expression is spelt otherwise in
// this code than the engine's message names it.
#define HFS_ASSERT_TEXT(expression, text)                                                          \
  do {                                                                                             \
    if (!(expression))                                                                             \
      hfs_assertion_failure((text), __func__, __LINE__, __FILE__);                                 \
  } while (0)
