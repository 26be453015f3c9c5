// Hard links: recognising link records, the private folders, and the links
// of an inode.  Legacy HFS volumes have none.
#include <cstdlib>
#include <cstring>

#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// Tells hard link records from other catalog records and follows the chain of links that belong to
// one inode. A caller with an iterator on an inode asks for its first link, by the file or the
// directory route, then passes each ID it gets to the matching next function until that returns 0.
// Zero stands both for the end of a chain and for a record that could not be used, and must not be
// passed back in as an ID. Nothing is remembered between calls; the volume supplies the IDs of the
// two private folders.
constexpr uint32_t kTypeHardLink = 0x686C6E6B;    // 'hlnk'
constexpr uint32_t kCreatorHFSPlus = 0x6866732B;  // 'hfs+'
constexpr uint32_t kTypeDirLink = 0x66647270;     // 'fdrp'
constexpr uint32_t kCreatorMACS = 0x4D414353;     // 'MACS'

// Bytes of a file record up to the end of its Finder type and creator.
constexpr size_t kThroughTypeAndCreator = hfs_file::userInfo + hfs_finfo::fileCreator + sizeof(uint32_t);
// The shortest inline attribute that holds a link ID: one digit and its NUL.
constexpr size_t kShortestLinkIDAttr = hfs_attr_record::attrData + 2;

// Judges by the parent ID in the iterator's key, so the record's data is not read. A key that ends
// before nodeName may not hold a whole parent ID; it is reported and counts as outside the folder.
bool in_folder(HFSVolume *v, BTreeIterator *it, uint32_t folder) {
  if (!hfs_fs_is_hfs_plus(v))
    return false;
  uint16_t kl = 0;
  const uint8_t *k = bti_key(it, &kl);
  if (!k || kl < hfs_catalog_key::nodeName) {
    HFS_REPORT_INCONSISTENT(0);
    return false;
  }
  return load_be32(k + hfs_catalog_key::parentID) == folder;
}

} // namespace

bool hfs_is_file_hard_link(const uint8_t *r, uint16_t len) {
  return r && len >= kThroughTypeAndCreator && load_be32(r + hfs_file::userInfo + hfs_finfo::fileType) == kTypeHardLink &&
         load_be32(r + hfs_file::userInfo + hfs_finfo::fileCreator) == kCreatorHFSPlus;
}

// Unlike the file test, this also needs a file record with the link chain flag set. The length
// test comes first so that the loads stay inside the record.
bool hfs_is_directory_hard_link(const uint8_t *r, uint16_t len) {
  return r && len >= kThroughTypeAndCreator && load_be16(r + hfs_file::recordType) == kHFSPlusFileRecord &&
         (load_be16(r + hfs_file::flags) & kHFSHasLinkChainMask) &&
         load_be32(r + hfs_file::userInfo + hfs_finfo::fileType) == kTypeDirLink &&
         load_be32(r + hfs_file::userInfo + hfs_finfo::fileCreator) == kCreatorMACS;
}

bool hfs_in_file_link_folder(HFSVolume *v, BTreeIterator *it) { return in_folder(v, it, v->file_links_folder); }

bool hfs_in_dir_link_folder(HFSVolume *v, BTreeIterator *it) { return in_folder(v, it, v->dir_links_folder); }

uint32_t hfs_file_inode_first_link(HFSVolume *v, BTreeIterator *it) {
  if (!hfs_in_file_link_folder(v, it))
    return 0;
  uint16_t len = 0;
  const uint8_t *r = bti_data(it, &len);
  if (!r || len < hfs_file::kSize || load_be16(r + hfs_file::recordType) != kHFSPlusFileRecord) {
    HFS_REPORT_INCONSISTENT(0);
    return 0;
  }
  // The link field is read only when the chain flag is set; an inode without the flag yields 0 and
  // no report.
  return (load_be16(r + hfs_file::flags) & kHFSHasLinkChainMask) ? load_be32(r + hfs_link::firstLinkID) : 0;
}

uint32_t hfs_dir_inode_first_link(HFSVolume *v, BTreeIterator *it) {
  if (!hfs_in_dir_link_folder(v, it))
    return 0;
  uint16_t len = 0;
  const uint8_t *r = bti_data(it, &len);
  if (!r || len < hfs_folder::kSize || load_be16(r + hfs_folder::recordType) != kHFSPlusFolderRecord)
    return 0;
  BTreeIterator *attr = nullptr;
  // A directory inode keeps its first link as decimal text in an extended attribute, found by the
  // folder's own ID.
  if (hfs_find_attr(v, load_be32(r + hfs_folder::folderID), "com.apple.system.hfs.firstlink", &attr) != 1)
    return 0;
  uint16_t alen = 0;
  const uint8_t *a = bti_data(attr, &alen);
  uint32_t result = 0;
  if (!a || alen < kShortestLinkIDAttr || load_be32(a + hfs_attr_record::recordType) != kHFSPlusAttrInlineData) {
    HFS_REPORT_INCONSISTENT(0);
  } else {
    uint32_t size = load_be32(a + hfs_attr_record::attrSize) & 0xFFFF;
    // The size counts the closing NUL: "27" has size 3 and needs a zero byte at attrData + 2.
    // Testing for zero first keeps size - 1 from wrapping, and the NUL gives strtoul a place to
    // stop.
    if (size == 0 || size + hfs_attr_record::attrData > alen || a[hfs_attr_record::attrData + size - 1] != 0) {
      HFS_REPORT_INCONSISTENT(0);
    } else {
      unsigned long n = strtoul(reinterpret_cast<const char *>(a + hfs_attr_record::attrData), nullptr, 10);
      // Text without digits parses as 0 and is refused here, as are the reserved IDs below the
      // first user ID.
      if (n < kHFSFirstUserCatalogNodeID || n > UINT32_MAX)
        HFS_REPORT_INCONSISTENT(0);
      else
        result = uint32_t(n);
    }
  }
  bti_release(attr);
  return result;
}

uint32_t hfs_next_hard_link_file(HFSVolume *v, uint32_t cnid) {
  HFS_ASSERT(cnid != 0);
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, false);
  if (!it)
    return 0;
  uint16_t len = 0;
  const uint8_t *r = bti_data(it, &len);
  uint32_t next = 0;
  if (r && len >= hfs_file::kSize && load_be16(r + hfs_file::recordType) == kHFSPlusFileRecord &&
      (load_be16(r + hfs_file::flags) & kHFSHasLinkChainMask))
    next = load_be32(r + hfs_link::nextLinkID);
  bti_release(it);
  return next;
}

// Differs from the file variant in that the record must also carry the directory link type and
// creator, so a file link's ID ends the walk with 0.
uint32_t hfs_next_hard_link_folder(HFSVolume *v, uint32_t cnid) {
  HFS_ASSERT(cnid != 0);
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, false);
  if (!it)
    return 0;
  uint16_t len = 0;
  const uint8_t *r = bti_data(it, &len);
  uint32_t next = 0;
  if (r && len >= hfs_file::kSize && load_be16(r + hfs_file::recordType) == kHFSPlusFileRecord &&
      (load_be16(r + hfs_file::flags) & kHFSHasLinkChainMask) && hfs_is_directory_hard_link(r, len))
    next = load_be32(r + hfs_link::nextLinkID);
  bti_release(it);
  return next;
}
