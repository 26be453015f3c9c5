// Opening files by CNID, by folder and name, and by path (following
// directory hard links and relative symbolic links); small path queries and
// the header of compressed files.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// Options parsed from an open mode string by parse_file_mode. The defaults describe a plain
// read-only open, so an empty or null mode string means the same as "r".
struct file_mode {
  // Set by '+' and also by 'w', so truncate implies writable and the read-only volume check covers
  // both.
  bool writable = false;
  bool truncate = false;  // 'w'
  bool quiet = false;     // '?'
  // Set by 't'; passed on to the open file as HFSFF_KEEP_EXTRA.
  bool keep_extra = false;
  // Accepted only when opening by CNID. It silences the report for a record that is not a file;
  // the open still returns null.
  bool not_file_quiet = false; // '/'
  // Accepted only when opening by name. It makes a file hard link open the inode file it refers to
  // instead of the link record.
  bool inode = false;     // '&'
};

// Longest path or link target in bytes, without the terminator; buffers holding one are therefore
// kMaxPath + 1 long.
constexpr size_t kMaxPath = 1024;
// Slots for folder CNIDs during path resolution. The root takes the first, which leaves 255 nested
// folders below it.
constexpr uint32_t kMaxStack = 256;
constexpr int kMaxLinkDepth = 63;

// Letters only add options, so their order does not matter and none cancels another. A letter that
// does not suit the kind of open jumps into the default case, so it is reported like an unknown
// one. On false, *m may already hold options from earlier letters.
bool parse_file_mode(const char *mode, bool by_cnid, file_mode *m) {
  for (const char *p = mode ? mode : ""; *p; p++) {
    switch (*p) {
    case 'r': break;
    case '+': m->writable = true; break;
    case 'w': m->writable = m->truncate = true; break;
    case '?': m->quiet = true; break;
    case 't': m->keep_extra = true; break;
    case '/':
      if (!by_cnid)
        goto bad;
      m->not_file_quiet = true;
      break;
    case '&':
      if (by_cnid)
        goto bad;
      m->inode = true;
      break;
    default:
    bad:
      HFS_REPORT(HFS_ERR_BAD_MODE_SPECIFIER, 0, "Bad mode specifier '%c'", *p);
      return false;
    }
  }
  return true;
}

// Gives length 0 together with a null pointer, so callers can test the length alone before reading
// the record.
uint16_t record_of(BTreeIterator *it, const uint8_t **rec) {
  uint16_t len = 0;
  *rec = bti_data(it, &len);
  return *rec ? len : 0;
}

// Two bytes are needed to read the record type. The file type constant differs between HFS Plus
// and HFS, so the volume kind picks the one to compare with.
bool is_file_record(const HFSVolume *v, const uint8_t *r, uint16_t len) {
  if (!r || len < 2)
    return false;
  return hfs_fs_is_hfs_plus(v) ? hfs_record_type(r) == kHFSPlusFileRecord : hfs_record_type(r) == kHFSFileRecord;
}

// Copies forks, CNID and, on HFS Plus, the BSD owner, group and mode into the open file. A record
// too short for its format leaves the file untouched. HFS has no BSD data, so HFSFF_BSD_INFO stays
// clear there.
void fill_from_record(HFSFile *f, const uint8_t *r, uint16_t len) {
  HFSVolume *v = f->volume;
  if (hfs_fs_is_hfs_plus(v)) {
    if (len < hfs_file::kSize)
      return;
    hfs_fork_data_from_disk(&f->data_fork, r + hfs_file::dataFork);
    hfs_fork_data_from_disk(&f->rsrc_fork, r + hfs_file::resourceFork);
    f->cnid = load_be32(r + hfs_file::fileID);
    f->owner_id = load_be32(r + hfs_file::bsdInfo + hfs_bsd::ownerID);
    f->group_id = load_be32(r + hfs_file::bsdInfo + hfs_bsd::groupID);
    f->file_mode = load_be16(r + hfs_file::bsdInfo + hfs_bsd::fileMode);
    f->flags |= HFSFF_BSD_INFO;
    if (hfs_is_directory_hard_link(r, len))
      f->flags |= HFSFF_DIR_LINK;
    return;
  }
  if (len < hfs_legacy_file::kSize)
    return;
  uint32_t bs = v->info.blk_size;
  f->cnid = load_be32(r + hfs_legacy_file::fileID);
  f->data_fork.logicalSize = load_be32(r + hfs_legacy_file::dataLogicalSize);
  // HFS stores the allocated size in bytes while the fork data counts blocks: 8192 bytes on a
  // volume with 4096-byte blocks gives 2.
  f->data_fork.totalBlocks = load_be32(r + hfs_legacy_file::dataPhysicalSize) / bs;
  f->rsrc_fork.logicalSize = load_be32(r + hfs_legacy_file::rsrcLogicalSize);
  f->rsrc_fork.totalBlocks = load_be32(r + hfs_legacy_file::rsrcPhysicalSize) / bs;
  for (int i = 0; i < 3; i++) {
    f->data_fork.extents[i] = hfs_legacy_extent_get(r + hfs_legacy_file::dataExtents, i);
    f->rsrc_fork.extents[i] = hfs_legacy_extent_get(r + hfs_legacy_file::rsrcExtents, i);
  }
}

// The CNID a record names (folders and files), 0 for anything else.
uint32_t record_cnid(const HFSVolume *v, const uint8_t *r, uint16_t len) {
  if (!r || len < 2)
    return 0;
  uint16_t t = hfs_record_type(r);
  // Folder and file records on HFS Plus hold their CNID at the same offset, so fileID serves for
  // both. HFS lays the two out differently and needs separate cases below.
  if (hfs_fs_is_hfs_plus(v))
    return (t == kHFSPlusFolderRecord || t == kHFSPlusFileRecord) && len >= hfs_file::fileID + 4
               ? load_be32(r + hfs_file::fileID)
               : 0;
  if (t == kHFSFolderRecord && len >= hfs_legacy_folder::folderID + 4)
    return load_be32(r + hfs_legacy_folder::folderID);
  if (t == kHFSFileRecord && len >= hfs_legacy_file::fileID + 4)
    return load_be32(r + hfs_legacy_file::fileID);
  return 0;
}

bool is_folder_record(const HFSVolume *v, const uint8_t *r, uint16_t len) {
  if (!r || len < 2)
    return false;
  return hfs_record_type(r) == (hfs_fs_is_hfs_plus(v) ? kHFSPlusFolderRecord : kHFSFolderRecord);
}

// Tests the type as well as the mode, because only HFS Plus file records carry a file mode at this
// offset. A null or short record counts as no link.
bool is_symlink_record(const uint8_t *r, uint16_t len) {
  return r && len >= hfs_file::kSize && hfs_record_type(r) == kHFSPlusFileRecord &&
         (load_be16(r + hfs_file::bsdInfo + hfs_bsd::fileMode) & kHFSFileModeTypeMask) == kHFSFileModeSymbolicLink;
}

// Creates the catalog records of a new empty file (volume lock held).  A
// failure after a record went in leaves it in place.
bool create_file(HFSVolume *v, HFSFile *f, uint32_t parent, const char *name, uint32_t type, uint32_t creator,
                 uint32_t finder_flags) {
  bool plus = hfs_fs_is_hfs_plus(v);
  uint32_t cnid = hfs_fs_next_cnid(v);
  if (!cnid) {
    HFS_REPORT(HFS_ERR_CREATE_ALLOCATE_CNID, 0, "Unable to allocate a new catalog node ID whilst trying to create a new file");
    return false;
  }
  if (plus) {
    // The thread record is keyed by CNID, so inserting it first settles which CNID the file gets.
    // A result of -2 draws the next CNID and tries again; any other failure, a failed draw, or a
    // -2 once tries has passed 1000 ends the creation. HFS volumes get no thread record here.
    for (int tries = 0;; tries++) {
      int rc = hfs_catalog_insert_thread(v, parent, cnid, name, kHFSPlusFileThreadRecord);
      if (rc == 0)
        break;
      if (rc != -2 || tries > 1000 || !(cnid = hfs_fs_next_cnid(v))) {
        HFS_REPORT(HFS_ERR_CREATE_THREAD, 0, "Unable to create a catalog thread record whilst trying to create a new file");
        return false;
      }
    }
  }
  BTreeIterator *it = hfs_catalog_insert(v, parent, name, plus ? kHFSPlusFileRecord : kHFSFileRecord, nullptr);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ENTRY, 0, "Unable to create a catalog entry whilst trying to create a new file");
    return false;
  }
  uint16_t len = 0;
  auto *r = const_cast<uint8_t *>(bti_data(it, &len));
  if (plus) {
    uint32_t now = hfs_time_now();
    store_be16(r + hfs_file::flags, 0x0002);
    store_be32(r + hfs_file::fileID, cnid);
    // The date fields lie next to each other, four bytes apart, so one loop gives them the same
    // time.
    for (size_t off = hfs_file::createDate; off <= hfs_file::accessDate; off += 4)
      store_be32(r + off, now);
    store_be32(r + hfs_file::userInfo + hfs_finfo::fileType, type);
    store_be32(r + hfs_file::userInfo + hfs_finfo::fileCreator, creator);
    store_be16(r + hfs_file::userInfo + hfs_finfo::finderFlags, uint16_t(finder_flags));
    store_be16(r + hfs_file::bsdInfo + hfs_bsd::fileMode, 0x81B4);
    f->file_mode = 0x81B4;
    f->flags |= HFSFF_BSD_INFO;
  } else {
    // HFS dates are kept in local time, unlike the HFS Plus ones above.
    uint32_t now = hfs_local_time_now();
    store_be32(r + hfs_legacy_file::fileID, cnid);
    store_be32(r + hfs_legacy_file::createDate, now);
    store_be32(r + hfs_legacy_file::modifyDate, now);
    store_be32(r + hfs_legacy_file::userInfo + hfs_finfo::fileType, type);
    store_be32(r + hfs_legacy_file::userInfo + hfs_finfo::fileCreator, creator);
    store_be16(r + hfs_legacy_file::userInfo + hfs_finfo::finderFlags, uint16_t(finder_flags));
  }
  bti_mark_dirty(it);
  f->cnid = cnid;
  // The record's position is saved while the iterator is still held, so that the open file can
  // find its catalog record later.
  f->catalog_node = it->node;
  f->catalog_record = it->record;
  bti_release(it);
  // The parent's valence counts its direct children, so it must grow by one with the new record.
  // If the folder can't be found, the file's records are already in the tree and the caller has to
  // undo them.
  BTreeIterator *folder = hfs_catalog_lookup_cnid(v, parent, nullptr, true);
  if (!folder) {
    HFS_REPORT(HFS_ERR_INCREASE_VALENCE, 0, "Unable to locate the containing folder %u to increase its valence", parent);
    return false;
  }
  auto *d = const_cast<uint8_t *>(bti_data(folder, &len));
  uint32_t now = hfs_time_now();
  if (plus && len >= hfs_folder::kSize) {
    store_be32(d + hfs_folder::valence, load_be32(d + hfs_folder::valence) + 1);
    // Starts at contentModDate, so the folder's own creation date is kept.
    for (size_t off = hfs_folder::contentModDate; off <= hfs_folder::accessDate; off += 4)
      store_be32(d + off, now);
  } else if (!plus && len >= hfs_legacy_folder::kSize) {
    store_be16(d + hfs_legacy_folder::valence, uint16_t(load_be16(d + hfs_legacy_folder::valence) + 1));
    store_be32(d + hfs_legacy_folder::modifyDate, hfs_local_time_now());
  }
  bti_mark_dirty(folder);
  bti_release(folder);
  v->info.file_count += 1;
  // HFS keeps a separate count of files directly in the root folder, next to the count for the
  // whole volume.
  if (!plus && parent == kHFSRootFolderID)
    v->info.root_file_count += 1;
  return true;
}

} // namespace

// Reads the name and, if parent is not null, the parent folder's CNID from the iterator's key
// rather than from its data. The buffer size fits the longest HFS Plus name: 255 UTF-16 units at
// up to 3 bytes of UTF-8 each, plus the terminator, make 766. A key shorter than the fixed part
// gives null.
char *hfs_catalog_record_name(HFSVolume *v, uint32_t *parent, char buffer[766], BTreeIterator *it) {
  uint16_t kl = 0;
  const uint8_t *k = bti_key(it, &kl);
  if (!k || kl < kHFSCatalogKeyFixedLength)
    return nullptr;
  if (hfs_fs_is_hfs_plus(v)) {
    if (parent)
      *parent = load_be32(k + hfs_catalog_key::parentID);
    uint16_t units = load_be16(k + hfs_catalog_key::nodeNameLength);
    // The stored length may claim more than the key holds, so it is cut to what is there. With the
    // name at offset 8 and a 20-byte key, a claimed 10 units would end at 28, so units becomes (20
    // - 8) / 2 = 6.
    if (hfs_catalog_key::nodeName + 2u * units > kl)
      units = uint16_t((kl - hfs_catalog_key::nodeName) / 2);
    utf16_to_utf8(reinterpret_cast<const uint16_t *>(k + hfs_catalog_key::nodeName), units, buffer, 766, false);
    return buffer;
  }
  if (parent)
    *parent = load_be32(k + hfs_legacy_catalog_key::parentID);
  uint8_t p[32];
  uint8_t name_length = k[hfs_legacy_catalog_key::nodeNameLength];
  p[0] = name_length > 31 ? 31 : name_length;
  if (hfs_legacy_catalog_key::nodeName + p[0] > kl)
    p[0] = uint8_t(kl - hfs_legacy_catalog_key::nodeName);
  memcpy(p + 1, k + hfs_legacy_catalog_key::nodeName, p[0]);
  pstring_to_utf8(p, buffer, 766);
  HFS_REPORT(HFS_ERR_NOT_SUPPORTED, 0, "Operation not supported");
  return nullptr;
}

// Parses the mode before taking the volume lock, then holds the lock until it returns. A file
// already open under this CNID is shared; otherwise the catalog record is looked up and a new
// HFSFile is filled from it. Unlike opening by name, 'w' here empties an existing file but never
// creates one.
HFSFile *hfs_open_by_cnid(HFSVolume *v, uint32_t cnid, const char *mode) {
  file_mode m;
  if (!parse_file_mode(mode, true, &m))
    return nullptr;
  if (m.writable && !v->writable) {
    HFS_REPORT(HFS_ERR_OPEN_WRITE_READ_ONLY_VOLUME, 0, "Attempted to open file %u for write on a read-only volume", cnid);
    return nullptr;
  }
  hfs_fs_lock_real(v);
  // The open object is shared, so options are only added to it: a read-only open does not take
  // write access from an earlier user.
  if (HFSFile *open = hfs_find_open_file(v, cnid)) {
    if (m.writable)
      open->flags |= HFSFF_WRITABLE;
    if (m.keep_extra)
      open->flags |= HFSFF_KEEP_EXTRA;
    if (m.truncate && (hfs_set_fork_length(open, HFSDataFork, 0, false, true) < 0 ||
                       hfs_set_fork_length(open, HFSRsrcFork, 0, false, true) < 0)) {
      HFS_REPORT(HFS_ERR_TRUNCATE, 0, "Unable to truncate file");
      cache_release(&open->header);
      hfs_fs_unlock_real(v);
      return nullptr;
    }
    hfs_fs_unlock_real(v);
    return open;
  }
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, m.quiet || m.truncate);
  if (!it) {
    if (!m.quiet && !m.truncate)
      HFS_REPORT(HFS_ERR_FILE_NOT_FOUND_CNID, HFS_REPORT_EXPECTED, "Couldn't find the specified file (cnid %u)", cnid);
    hfs_fs_unlock_real(v);
    return nullptr;
  }
  char name[766];
  uint32_t parent = 0;
  if (!hfs_catalog_record_name(v, &parent, name, it)) {
    bti_release(it);
    hfs_fs_unlock_real(v);
    return nullptr;
  }
  // A '/' is legal inside an HFS name but separates components in a path, so the stored name has
  // ':' in its place, a character HFS names can't contain.
  for (char *c = name; *c; c++)
    if (*c == '/')
      *c = ':';
  HFSFile *f = hfs_file_create();
  if (!f || !(f->name = strdup(name))) {
    if (f)
      cache_release(&f->header);
    bti_release(it);
    HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    hfs_fs_unlock_real(v);
    return nullptr;
  }
  f->volume = v;
  f->parent = parent;
  f->cnid = cnid;
  f->catalog_node = it->node;
  f->catalog_record = it->record;
  if (m.writable)
    f->flags |= HFSFF_WRITABLE;
  if (m.keep_extra)
    f->flags |= HFSFF_KEEP_EXTRA;
  const uint8_t *r = nullptr;
  uint16_t len = record_of(it, &r);
  if (!is_file_record(v, r, len)) {
    if (!m.not_file_quiet)
      HFS_REPORT(HFS_ERR_NOT_A_FILE, 0, "Attempted to open something that isn't a file (record type %u)", r ? hfs_record_type(r) : 0u);
    bti_release(it);
    f->flags &= ~HFSFF_WRITABLE;
    cache_release(&f->header);
    hfs_fs_unlock_real(v);
    return nullptr;
  }
  fill_from_record(f, r, len);
  bti_release(it);
  // Truncation works on the forks of f, so it has to come after they have been read from the
  // record.
  if (m.truncate && (hfs_set_fork_length(f, HFSDataFork, 0, false, true) < 0 ||
                     hfs_set_fork_length(f, HFSRsrcFork, 0, false, true) < 0)) {
    HFS_REPORT(HFS_ERR_TRUNCATE, 0, "Unable to truncate file");
    cache_release(&f->header);
    hfs_fs_unlock_real(v);
    return nullptr;
  }
  // Registered last, so that a later lookup by CNID finds only a completely filled file.
  hfs_file_register(f);
  hfs_fs_unlock_real(v);
  return f;
}

// Common body of the opens by name and by path. The file comes from the iterator if there is one,
// else from a lookup of name in the parent folder; a null name is read from the iterator's key.
// With 'w' a missing file is created, and args must hold type, creator and Finder flags.
HFSFile *hfs_open_in_folder_v(HFSVolume *v, uint32_t parent, const char *name, BTreeIterator *iterator,
                              const char *mode, va_list args) {
  hfs_fs_lock_real(v);
  char namebuf[766];
  if (!name) {
    if (!iterator || !hfs_catalog_record_name(v, nullptr, namebuf, iterator)) {
      hfs_fs_unlock_real(v);
      return nullptr;
    }
    name = namebuf;
  }
  HFSFile *f = hfs_file_create();
  if (!f || !(f->name = strdup(name))) {
    if (f)
      cache_release(&f->header);
    HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    hfs_fs_unlock_real(v);
    return nullptr;
  }
  f->volume = v;
  f->parent = parent;
  // Shared way out for failures: releases the given iterator, if any, then the file and the volume
  // lock. It captures f by reference and so acts on the object f points to at the time of the
  // call.
  auto fail = [&](BTreeIterator *it) -> HFSFile * {
    if (it)
      bti_release(it);
    f->flags &= ~HFSFF_WRITABLE;
    cache_release(&f->header);
    hfs_fs_unlock_real(v);
    return nullptr;
  };
  file_mode m;
  if (!parse_file_mode(mode, false, &m))
    return fail(nullptr);
  uint32_t type = 0, creator = 0, finder_flags = 0;
  // The three extra arguments are read only for 'w', so other modes can be called without them.
  // The Finder flags are fetched as int because narrower integers are promoted to int in a
  // variable argument list.
  if (m.truncate) {
    type = va_arg(args, uint32_t);
    creator = va_arg(args, uint32_t);
    finder_flags = uint16_t(va_arg(args, int));
  }
  if (m.writable && !v->writable) {
    HFS_REPORT(HFS_ERR_OPEN_WRITE_READ_ONLY_VOLUME, 0, "Attempted to open file %u for write on a read-only volume", 0u);
    return fail(nullptr);
  }
  BTreeIterator *it;
  int found = 0;
  if (iterator) {
    // Works on a copy, so that releasing it below leaves the passed iterator to the caller.
    it = bti_copy(iterator);
    found = it != nullptr;
  } else {
    it = hfs_catalog_lookup(v, parent, name, nullptr, &found);
  }
  if ((!it || !found) && m.truncate && v->writable) {
    if (it)
      bti_release(it);
    // The thread, the record and the valence change go in together or not
    // at all: a failure half-way leaves no orphan records.
    bool own = !hfs_in_transaction(v);
    // Inside a caller's transaction, commit and rollback belong to the caller. A failed creation
    // can't be undone here then, so the volume is marked damaged instead.
    if (own)
      hfs_begin_transaction(v);
    // Creation may draw several CNIDs before one fits; the counter is remembered so it can be put
    // back after a rollback.
    uint32_t next_cnid = v->info.next_cnid;
    bool created = create_file(v, f, parent, name, type, creator, finder_flags);
    if (own) {
      if (created) {
        hfs_commit_transaction(v);
      } else {
        hfs_rollback_transaction(v);
        v->info.next_cnid = next_cnid;
      }
    } else if (!created) {
      v->damaged = true;
    }
    if (!created) {
      f->flags &= ~HFSFF_WRITABLE;
      cache_release(&f->header);
      hfs_fs_unlock_real(v);
      return nullptr;
    }
    // A new file has empty forks and already carries its type and creator, so the truncation
    // further down is not needed.
    f->flags |= HFSFF_WRITABLE;
    if (m.keep_extra)
      f->flags |= HFSFF_KEEP_EXTRA;
    hfs_file_register(f);
    hfs_fs_unlock_real(v);
    return f;
  }
  if (!it || !found) {
    if (!m.quiet && !m.truncate) {
      HFS_REPORT(HFS_ERR_FILE_NOT_FOUND, 0, "Couldn't find the specified file");
      hfs_log_error("(filename was %s in parent folder %u)", name, parent);
    }
    return fail(it);
  }
  const uint8_t *r = nullptr;
  uint16_t len = record_of(it, &r);
  if (!is_file_record(v, r, len)) {
    HFS_REPORT(HFS_ERR_NOT_A_FILE, 0, "Attempted to open something that isn't a file (record type %u)", r && len >= 2 ? hfs_record_type(r) : 0u);
    return fail(it);
  }
  // A file hard link keeps the inode number in the special field of its BSD data, and the contents
  // belong to a file named after it in the volume's file links folder: 57 leads to "iNode57".
  // Without '&' the link record itself is opened.
  if (m.inode && hfs_fs_is_hfs_plus(v) && hfs_is_file_hard_link(r, len)) {
    char inode_name[32];
    snprintf(inode_name, sizeof inode_name, "iNode%u",
             len >= hfs_file::bsdInfo + hfs_bsd::special + 4 ? load_be32(r + hfs_file::bsdInfo + hfs_bsd::special)
                                                             : 0u);
    bti_release(it);
    it = nullptr;
    found = 0;
    if (v->file_links_folder)
      it = hfs_catalog_lookup(v, v->file_links_folder, inode_name, nullptr, &found);
    // From here on r and len describe the inode file's record instead of the link's. They are set
    // only if the lookup succeeded; a missing links folder, a missing entry or a record of the
    // wrong kind counts as an inconsistent volume.
    if (!it || !found || (len = record_of(it, &r)) < hfs_file::kSize || hfs_record_type(r) != kHFSPlusFileRecord) {
      HFS_REPORT_INCONSISTENT(0);
      return fail(it);
    }
    // Name and parent must follow the switch to the inode file, because together they form the key
    // of its catalog record.
    free(f->name);
    f->name = strdup(inode_name);
    f->parent = v->file_links_folder;
    if (!f->name) {
      HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
      return fail(it);
    }
  }
  f->catalog_node = it->node;
  f->catalog_record = it->record;
  uint32_t cnid = record_cnid(v, r, len);
  // The CNID is known only now that the record has been read. If that file is already open, the
  // new object is dropped and the open one used, so several links opened with '&' end up sharing
  // one HFSFile.
  if (HFSFile *open = hfs_find_open_file(v, cnid)) {
    cache_release(&f->header);
    f = open;
  } else {
    fill_from_record(f, r, len);
    if (m.keep_extra)
      f->flags |= HFSFF_KEEP_EXTRA;
  }
  if (m.truncate) {
    // The record is changed in place through the iterator's data, so the iterator must stay held
    // until the new values are stored and it has been marked dirty.
    auto *w = const_cast<uint8_t *>(r);
    if (hfs_fs_is_hfs_plus(v)) {
      store_be32(w + hfs_file::userInfo + hfs_finfo::fileType, type);
      store_be32(w + hfs_file::userInfo + hfs_finfo::fileCreator, creator);
      store_be16(w + hfs_file::userInfo + hfs_finfo::finderFlags, uint16_t(finder_flags));
    } else {
      store_be32(w + hfs_legacy_file::userInfo + hfs_finfo::fileType, type);
      store_be32(w + hfs_legacy_file::userInfo + hfs_finfo::fileCreator, creator);
      store_be16(w + hfs_legacy_file::userInfo + hfs_finfo::finderFlags, uint16_t(finder_flags));
    }
    bti_mark_dirty(it);
    f->flags |= HFSFF_WRITABLE;
    if (hfs_set_fork_length(f, HFSDataFork, 0, false, true) < 0 ||
        hfs_set_fork_length(f, HFSRsrcFork, 0, false, true) < 0) {
      HFS_REPORT(HFS_ERR_TRUNCATE, 0, "Unable to truncate file");
      return fail(it);
    }
  }
  bti_release(it);
  if (m.writable)
    f->flags |= HFSFF_WRITABLE;
  hfs_file_register(f);
  hfs_fs_unlock_real(v);
  return f;
}

HFSFile *hfs_open_in_folder(HFSVolume *v, uint32_t parent, const char *name, const char *mode, ...) {
  va_list ap;
  va_start(ap, mode);
  HFSFile *f = hfs_open_in_folder_v(v, parent, name, nullptr, mode, ap);
  va_end(ap);
  return f;
}

// The resolver yields either an iterator for an existing item or the parent and name of a missing
// last component. The second case lets 'w' create a file, provided that its folder exists.
HFSFile *hfs_open_with_path(HFSVolume *v, const char *path, const char *mode, ...) {
  uint32_t parent = 0;
  const char *name = nullptr;
  BTreeIterator *it = nullptr;
  if (!hfs_resolve_path(v, path, &parent, &name, &it))
    return nullptr;
  HFS_ASSERT_TEXT(name || it, "name || iter");
  // The resolver's name points into the caller's path, up to its end or a
  // trailing '/'.
  char component[kMaxPath + 1];
  // The copy fits because the resolver refuses paths longer than kMaxPath. With an iterator,
  // component stays unset and null is passed in its place.
  if (name) {
    size_t n = strcspn(name, "/");
    memcpy(component, name, n);
    component[n] = 0;
  }
  va_list ap;
  va_start(ap, mode);
  HFSFile *f = hfs_open_in_folder_v(v, parent, it ? nullptr : component, it, mode, ap);
  va_end(ap);
  if (it)
    bti_release(it);
  return f;
}

// Replaces *iterator by what a symbolic link finally points to; a record that is no link is left
// as it is. The stack holds the folder CNIDs from the root to the folder containing the item, and
// is updated to match the result. On false, *iterator still belongs to the caller, but the stack
// may have changed and should not be used further.
bool hfs_follow_symlink(HFSVolume *v, uint32_t *stack, uint32_t *depth, int link_depth, BTreeIterator **iterator) {
  const uint8_t *r = nullptr;
  uint16_t len = record_of(*iterator, &r);
  if (!hfs_fs_is_hfs_plus(v) || !is_symlink_record(r, len))
    return true;
  // Ends chains of links that lead back to themselves. The first link has depth 0, so 64 nested
  // levels are followed and the next one fails.
  if (link_depth > kMaxLinkDepth)
    return false;
  HFSFile *link = hfs_open_by_cnid(v, load_be32(r + hfs_file::fileID), "r");
  if (!link)
    return false;
  char target[kMaxPath + 1];
  int64_t n = hfs_read(link, HFSDataFork, 0, target, kMaxPath);
  hfs_close(link);
  // Only relative targets are followed; an empty target, a failed read and an absolute path all
  // fail.
  if (n <= 0 || target[0] == '/')
    return false;
  target[n] = 0;
  BTreeIterator *result = nullptr;
  bool ends_in_folder = false;
  char *save = nullptr;
  char *comp = strtok_r(target, "/", &save);
  while (comp) {
    char *next = strtok_r(nullptr, "/", &save);
    if (strcmp(comp, ".") == 0) {
      ends_in_folder = true;
    } else if (strcmp(comp, "..") == 0) {
      // The root is the bottom of the stack, so a ".." that would climb above it makes the link
      // fail.
      if (*depth <= 1) {
        if (result)
          bti_release(result);
        return false;
      }
      (*depth)--;
      ends_in_folder = true;
    } else {
      ends_in_folder = false;
      if (result)
        bti_release(result);
      int found = 0;
      result = hfs_catalog_lookup(v, stack[*depth - 1], comp, nullptr, &found);
      if (!result || !found) {
        if (result)
          bti_release(result);
        return false;
      }
      // Links within the target are resolved by recursion on the same stack, so a following
      // component is looked up relative to where the inner link led.
      if (!hfs_follow_symlink(v, stack, depth, link_depth + 1, &result)) {
        if (result)
          bti_release(result);
        return false;
      }
      // With more components to come, this one must be a folder and is pushed as the place to
      // search next. The last component is not pushed, which leaves its parent on top.
      if (next) {
        const uint8_t *fr = nullptr;
        uint16_t fl = record_of(result, &fr);
        if (!fr || fl < hfs_folder::kSize || hfs_record_type(fr) != kHFSPlusFolderRecord || *depth >= kMaxStack) {
          bti_release(result);
          return false;
        }
        stack[(*depth)++] = load_be32(fr + hfs_folder::folderID);
        ends_in_folder = true;
      }
    }
    comp = next;
  }
  // When the target ends in a folder step such as "..", the result is the folder on top of the
  // stack. It is popped so that its parent is on top, as for any other result. With the stack at
  // 2, 20, 21, the target ".." drops 21, takes 20 as the result and leaves 2; the caller pushes 20
  // again if its path goes on.
  if (ends_in_folder || !result) {
    if (result)
      bti_release(result);
    uint32_t folder = stack[*depth - 1];
    if (*depth > 1)
      (*depth)--;
    result = hfs_catalog_lookup_cnid(v, folder, nullptr, true);
    if (!result)
      return false;
  }
  // The link's iterator is given up only after the replacement has been found, so failures above
  // leave it intact.
  bti_release(*iterator);
  *iterator = result;
  return true;
}

// Walks the path from the root, one folder at a time. True has two meanings: the item exists and
// *out_it holds it, or only the last component is missing and *out_name points at it. In both
// cases *out_parent is the containing folder. A missing folder on the way gives false. Output
// pointers may be null.
bool hfs_resolve_path(HFSVolume *v, const char *path, uint32_t *out_parent, const char **out_name,
                      BTreeIterator **out_it) {
  if (out_name)
    *out_name = nullptr;
  if (out_it)
    *out_it = nullptr;
  // Checking the whole path here also bounds each component copied below.
  if (!path || strlen(path) > kMaxPath)
    return false;
  const char *p = path;
  while (*p == '/')
    p++;
  // An empty path, or one made only of slashes, means the root folder.
  if (!*p) {
    BTreeIterator *root = hfs_catalog_lookup_cnid(v, kHFSRootFolderID, nullptr, true);
    if (!root)
      return false;
    if (out_parent)
      *out_parent = kHFSRootParentID;
    if (out_it)
      *out_it = root;
    else
      bti_release(root);
    return true;
  }
  uint32_t stack[kMaxStack];
  uint32_t depth = 1;
  stack[0] = kHFSRootFolderID;
  while (*p) {
    const char *end = strchr(p, '/');
    size_t n = end ? size_t(end - p) : strlen(p);
    const char *rest = p + n;
    while (*rest == '/')
      rest++;
    // Trailing slashes don't count as a further component: in "a/b//", b is the last one.
    bool last = !*rest;
    char comp[kMaxPath + 1];
    memcpy(comp, p, n);
    comp[n] = 0;
    int found = 0;
    BTreeIterator *it = hfs_catalog_lookup(v, stack[depth - 1], comp, nullptr, &found);
    if (!it || !found) {
      if (it)
        bti_release(it);
      if (!last)
        return false;
      if (out_parent)
        *out_parent = stack[depth - 1];
      if (out_name)
        *out_name = p;
      return true;
    }
    if (!hfs_follow_symlink(v, stack, &depth, 0, &it)) {
      bti_release(it);
      return false;
    }
    const uint8_t *r = nullptr;
    uint16_t len = record_of(it, &r);
    // A directory hard link is a file record whose special field holds the CNID of the real
    // folder. Switching to that folder's record lets the next component be searched among its
    // children, while the stack still ends at the folder the link lies in.
    if (hfs_fs_is_hfs_plus(v) && hfs_is_directory_hard_link(r, len) &&
        len >= hfs_file::bsdInfo + hfs_bsd::special + 4) {
      BTreeIterator *target =
          hfs_catalog_lookup_cnid(v, load_be32(r + hfs_file::bsdInfo + hfs_bsd::special), nullptr, true);
      bti_release(it);
      if (!target)
        return false;
      it = target;
      len = record_of(it, &r);
    }
    if (last) {
      if (out_parent)
        *out_parent = stack[depth - 1];
      // Ownership of the iterator passes to the caller, who has to release it.
      if (out_it)
        *out_it = it;
      else
        bti_release(it);
      return true;
    }
    if (!is_folder_record(v, r, len) || depth >= kMaxStack) {
      bti_release(it);
      return false;
    }
    stack[depth++] = record_cnid(v, r, len);
    bti_release(it);
    p = rest;
  }
  return false;
}

// Null covers both a failed resolution and a missing last component, since the resolver sets the
// iterator only for an item that exists.
BTreeIterator *hfs_lookup_path(HFSVolume *v, const char *path) {
  BTreeIterator *it = nullptr;
  if (!hfs_resolve_path(v, path, nullptr, nullptr, &it))
    return nullptr;
  return it;
}

// Works for files and folders; 0 means that the path was not found or its record carries no CNID.
uint32_t hfs_path_to_cnid(HFSVolume *v, const char *path) {
  BTreeIterator *it = hfs_lookup_path(v, path);
  if (!it)
    return 0;
  const uint8_t *r = nullptr;
  uint16_t len = record_of(it, &r);
  uint32_t cnid = record_cnid(v, r, len);
  bti_release(it);
  return cnid;
}

// Takes the uncompressed size from an inline attribute record. Nothing is stored in the outputs
// until the record type, the sizes and the magic have been checked.
int hfs_decmpfs_header(BTreeIterator *it, uint64_t *size, uint32_t *record_size) {
  uint16_t dl = 0, kl = 0;
  const uint8_t *d = bti_data(it, &dl);
  bti_key(it, &kl);
  if (!d || dl < hfs_attr_record::attrData + 2 || load_be32(d + hfs_attr_record::recordType) != kHFSPlusAttrInlineData)
    return HFS_REPORT_INCONSISTENT(0);
  uint32_t asize = load_be32(d + hfs_attr_record::attrSize) & 0xFFFF;
  // The attribute must be long enough for the header and must itself lie within the record.
  if (asize < hfs_decmpfs::kSize || asize + hfs_attr_record::attrData > dl)
    return HFS_REPORT_INCONSISTENT(0);
  const uint8_t *header = d + hfs_attr_record::attrData;
  // The header is little-endian, unlike the big-endian attribute record around it, so the magic's
  // bytes appear reversed on disk.
  if (memcmp(header + hfs_decmpfs::compression_magic, "fpmc", 4) != 0)
    return HFS_REPORT(HFS_ERR_COMPRESSED_CORRUPT, 0, "Compressed file is corrupt (error %u); volume is inconsistent and needs repair", 2u);
  *size = load_le64(header + hfs_decmpfs::uncompressed_size);
  // Key and data length plus 4: a 40-byte key and 60 bytes of data give 104.
  if (record_size)
    *record_size = uint32_t(kl) + dl + 4;
  return 0;
}

// Meant for files already known to be compressed, since a missing attribute is reported as
// corruption rather than as an uncompressed file. A failed search returns -1 without a further
// report here.
int hfs_get_compressed_size(HFSVolume *v, uint32_t cnid, uint64_t *size, uint32_t *record_size) {
  BTreeIterator *it = nullptr;
  int found = hfs_find_attr(v, cnid, "com.apple.decmpfs", &it);
  if (found < 0)
    return -1;
  if (!found)
    return HFS_REPORT(HFS_ERR_COMPRESSED_CORRUPT, 0, "Compressed file is corrupt (error %u); volume is inconsistent and needs repair", 1u);
  int rc = hfs_decmpfs_header(it, size, record_size);
  bti_release(it);
  return rc;
}
