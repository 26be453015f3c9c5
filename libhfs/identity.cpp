// The volume lock, transactions, catalog node IDs, the engine's clock, the
// volume name and the volume's identity.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>

#include "libfsutils/btree/btrecops.h"
#include "libfsutils/simple-cache.h"
#include "libfsutils/tree-bitmap.h"
#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// Seconds from 1 January 1904, where HFS dates start, to the Unix epoch: 24107 days of 86400
// seconds.
constexpr uint32_t kHFSEpochDelta = 2082844800u;
// Zero means that no time is fixed and now_unix() reads the real clock, so the Unix epoch itself
// cannot be fixed.
int64_t fixed_time = 0;

// The namespace of name-based volume UUIDs.
const uint8_t kVolumeUUIDNamespace[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                          0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

int64_t now_unix() { return fixed_time ? fixed_time : int64_t(time(nullptr)); }

// Where the 8-byte volume identifier lives in the header image: the last
// two words of the Finder information.
constexpr size_t kVolumeIDWord = 6;
// Returns a pointer into the header image and not a copy. hfs_fs_new_volume_id() writes through
// it, so a change shows in v->header at once.
const uint8_t *volume_id_bytes(const HFSVolume *v) {
  return hfs_fs_is_hfs_plus(v) ? v->header + hfs_vh::finderInfo + sizeof(uint32_t) * kVolumeIDWord
                               : v->header + hfs_mdb::drFndrInfo + sizeof(uint32_t) * kVolumeIDWord;
}

} // namespace

// The lock nests: hfs_fs_set_volume_name() holds it while set_volume_name_records() takes it
// again, so the mutex has to be a recursive one. Each call needs its own hfs_fs_unlock_real().
void hfs_fs_lock_real(HFSVolume *v) {
  int rc = pthread_mutex_lock(&v->mutex);
  if (rc) {
    fprintf(stderr, "pthread_mutex_lock() returned %d\n", rc);
    hfs_assertion_failure("0", "hfs_fs_lock_real", __LINE__, __FILE__);
  }
  // Owner and count are written only while the mutex is held, so they need no protection of their
  // own.
  v->owner = pthread_self();
  v->lockcount += 1;
}

void hfs_fs_unlock_real(HFSVolume *v) {
  if (!v->lockcount)
    hfs_assertion_failure("volume->lockcount", __func__, __LINE__, __FILE__);
  v->lockcount -= 1;
  // An inner unlock, say from count 2 to 1, keeps the owner. Both fields change before the mutex
  // is released, because afterwards another thread may already be setting them.
  if (!v->lockcount)
    v->owner = pthread_t();
  int mutex_ret = pthread_mutex_unlock(&v->mutex);
  if (mutex_ret) {
    fprintf(stderr, "pthread_mutex_unlock() returned %d\n", mutex_ret);
    hfs_assertion_failure("mutex_ret == 0", __func__, __LINE__, __FILE__);
  }
}

// False means that another thread holds the lock and nothing was changed. True adds a level like
// hfs_fs_lock_real() and must be paired with an unlock.
bool hfs_fs_trylock_real(HFSVolume *v) {
  int rc = pthread_mutex_trylock(&v->mutex);
  if (rc == EBUSY)
    return false;
  if (rc) {
    fprintf(stderr, "pthread_mutex_lock() returned %d\n", rc);
    hfs_assertion_failure("0", "hfs_fs_trylock_real", __LINE__, __FILE__);
  }
  v->owner = pthread_self();
  v->lockcount += 1;
  return true;
}

// Transactions do not nest, so code that may run inside one asks hfs_in_transaction() first. The
// trees are flushed before the cache transaction starts; changes still buffered in them would
// otherwise be lost when a rollback invalidates their buffers.
void hfs_begin_transaction(HFSVolume *v) {
  HFS_ASSERT_TEXT(!v->rollback_data, "!volume->rollback_data");
  for (HFSFile *f : v->special)
    if (f && f->btree)
      bt_flush(f->btree);
  cache_begin_transaction(v->provider);
  v->rollback_data = static_cast<hfs_rollback_data *>(calloc(1, sizeof(hfs_rollback_data)));
  HFS_ASSERT(v->rollback_data);
  for (int s = 0; s < HFS_SPECIAL_COUNT; s++) {
    if (!v->special[s])
      continue;
    // The forks are copied by value, since block allocation during the transaction can change the
    // extents and sizes held in the open special files.
    v->rollback_data->forks[s][0] = v->special[s]->data_fork;
    v->rollback_data->forks[s][1] = v->special[s]->rsrc_fork;
  }
}

// Clearing rollback_data is what ends the transaction for hfs_in_transaction().
void hfs_commit_transaction(HFSVolume *v) {
  cache_commit_transaction(v->provider);
  free(v->rollback_data);
  v->rollback_data = nullptr;
}

// The cache goes back first, then the forks, and then each tree drops its buffers, so that nodes
// read later come from the restored cache through the restored extents.
void hfs_rollback_transaction(HFSVolume *v) {
  cache_rollback_transaction(v->provider);
  for (int s = 0; s < HFS_SPECIAL_COUNT; s++) {
    HFSFile *f = v->special[s];
    if (!f || !v->rollback_data)
      continue;
    f->data_fork = v->rollback_data->forks[s][0];
    f->rsrc_fork = v->rollback_data->forks[s][1];
    if (f->btree)
      bt_invalidate_buffers(f->btree);
    // The fork data just changed in memory again, so the file is marked dirty; the bad blocks file
    // is left out.
    if (s != HFS_SPECIAL_BADBLOCKS)
      f->flags |= HFSFF_DIRTY;
  }
  free(v->rollback_data);
  v->rollback_data = nullptr;
  // The free-space tree is rebuilt from the bitmap when next needed.
  tb_destroy(v->free_tree);
  // The null pointer marks the tree as absent; a kept one would still show the allocations that
  // were just undone.
  v->free_tree = nullptr;
}

bool hfs_in_transaction(const HFSVolume *v) { return v->rollback_data != nullptr; }

// Returns the next ID, or 0 when a plain HFS volume has run out. With next_cnid at 100 it returns
// 100 and stores 101.
uint32_t hfs_fs_next_cnid(HFSVolume *v) {
  hfs_fs_lock_real(v);
  uint32_t n = v->info.next_cnid;
  // 0xFFFFFFFF is an end mark and is not handed out. HFS Plus starts again at the first user ID
  // and records in the attributes that IDs are reused, so from then on an ID returned here may
  // already belong to a file.
  if (n == 0xFFFFFFFF) {
    if (!hfs_fs_is_hfs_plus(v)) {
      HFS_REPORT(HFS_ERR_OUT_OF_CNIDS, 0, "Out of catalog node IDs");
      hfs_fs_unlock_real(v);
      return 0;
    }
    v->info.attributes |= kHFSCatalogNodeIDsReusedMask;
    n = kHFSFirstUserCatalogNodeID;
  }
  // Lower IDs are reserved for the volume's own files and folders, so a header with a smaller
  // value is raised to the first user ID.
  if (n < kHFSFirstUserCatalogNodeID)
    n = kHFSFirstUserCatalogNodeID;
  v->info.next_cnid = n + 1;
  hfs_fs_unlock_real(v);
  return n;
}

void hfs_set_fixed_time(int64_t unix_time) { fixed_time = unix_time; }

// The sum is cut to the 32 bits of an HFS date, which run out in February 2040.
uint32_t hfs_time_now() { return uint32_t(uint64_t(now_unix()) + kHFSEpochDelta); }

uint32_t hfs_time_from_unix(uint32_t unix_time) { return unix_time + kHFSEpochDelta; }

// Gives the local wall clock as an HFS date. Reading the local fields back as if they were UTC
// adds the zone offset: two hours east of UTC, Unix time 1000 becomes 8200 before the epoch shift.
uint32_t hfs_local_time_now() {
  time_t now = time_t(now_unix());
  struct tm local;
  localtime_r(&now, &local);
  time_t as_utc = timegm(&local);
  return uint32_t(uint64_t(as_utc) + kHFSEpochDelta);
}

// Plain HFS keeps the name in its header. HFS Plus has it only in the catalog, as the name in the
// key of the root folder's record, which is the first one under kHFSRootParentID. Returns the
// converted length, or a negative value on failure.
int hfs_fs_get_volume_name(HFSVolume *v, char *buffer, size_t size) {
  if (!hfs_fs_is_hfs_plus(v))
    return int(pstring_to_utf8(v->header + hfs_mdb::drVN, buffer, size));
  BTreeIterator *it = hfs_catalog_first_in_folder(v, kHFSRootParentID, true);
  if (!it)
    return HFS_REPORT(HFS_ERR_FIND_ROOT_ENTRY, 0, "Unable to find first catalog entry in HFS(+) root folder (btree error %d)",
                      bt_error(v->catalog_tree));
  uint16_t klen = 0;
  const uint8_t *key = bti_key(it, &klen);
  if (!key || klen < kHFSCatalogKeyFixedLength) {
    bti_release(it);
    return HFS_REPORT(HFS_ERR_READ_VOLUME_NAME, 0, "Unable to read volume name catalog entry");
  }
  // The stored length is cut to what the key really holds: a length of 20 in a key with room for 6
  // bytes of name becomes 3 units.
  uint16_t units = load_be16(key + hfs_catalog_key::nodeNameLength);
  if (hfs_catalog_key::nodeName + 2u * units > klen)
    units = uint16_t((klen - hfs_catalog_key::nodeName) / 2);
  size_t n = utf16_to_utf8(reinterpret_cast<const uint16_t *>(key + hfs_catalog_key::nodeName), units, buffer, size, false);
  // The key points into the iterator's data, so the release has to wait until the name is
  // converted.
  bti_release(it);
  return int(n);
}

// Builds a name-based (version 3) UUID: the MD5 of the namespace followed by the 8-byte volume
// identifier. The same identifier gives the same UUID, and hfs_fs_new_volume_id() therefore
// changes it.
void hfs_fs_get_uuid(const HFSVolume *v, uint8_t uuid[16]) {
  uint8_t input[24];
  memcpy(input, kVolumeUUIDNamespace, 16);
  memcpy(input + 16, volume_id_bytes(v), 8);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input, sizeof input, digest, &n, EVP_md5(), nullptr);
  memcpy(uuid, digest, 16);
  // The high four bits become version 3, so 0x9C turns into 0x3C. The next line sets the variant
  // bits in the same way, turning 0xF5 into 0xB5.
  uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x30);
  uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
}

void hfs_fs_new_volume_id(HFSVolume *v) {
  uint32_t a = 0, b = 0;
  // Both halves must be nonzero. A short or interrupted getrandom() leaves them as they were, and
  // the loop draws again.
  while (!a || !b) {
    uint32_t pair[2];
    if (getrandom(pair, sizeof pair, 0) != sizeof pair)
      continue;
    a = pair[0];
    b = pair[1];
  }
  // Only the image in memory changes here; writing the header to the volume is left to the caller.
  uint8_t *id = const_cast<uint8_t *>(volume_id_bytes(v));
  memcpy(id, &b, 4);
  memcpy(id + 4, &a, 4);
}

void hfs_fs_set_on_allocate(HFSVolume *v, hfs_alloc_callback callback) { v->on_allocate = callback; }
void hfs_fs_set_on_free(HFSVolume *v, hfs_alloc_callback callback) { v->on_free = callback; }
void hfs_fs_set_alloc_context(HFSVolume *v, void *context) { v->alloc_context = context; }

namespace {
int set_volume_name_records(HFSVolume *v, const char *name);
}

// The new root record, the old one's removal and the new thread go in one
// transaction: a failure half-way leaves neither two roots nor none.
int hfs_fs_set_volume_name(HFSVolume *v, const char *name) {
  if (!v->writable)
    return -1;
  hfs_fs_lock_real(v);
  // Inside a caller's transaction this function neither commits nor rolls back, as that would end
  // work it did not start.
  bool own = !hfs_in_transaction(v);
  if (own)
    hfs_begin_transaction(v);
  uint8_t saved_header[kHFSVolumeHeaderSize];
  // The cache rollback does not touch v->header, which the plain HFS path changes, so the image is
  // saved and put back by hand.
  memcpy(saved_header, v->header, sizeof saved_header);
  int rc = set_volume_name_records(v, name);
  if (own) {
    if (rc < 0) {
      hfs_rollback_transaction(v);
      memcpy(v->header, saved_header, sizeof saved_header);
    } else {
      hfs_commit_transaction(v);
    }
  } else if (rc < 0) {
    // The records may be half changed and the outer transaction belongs to the caller, so the
    // volume is marked damaged instead.
    v->damaged = true;
  }
  hfs_fs_unlock_real(v);
  return rc;
}

namespace {
int set_volume_name_records(HFSVolume *v, const char *name) {
  bool plus = hfs_fs_is_hfs_plus(v);
  if (!plus) {
    uint8_t bytes[hfs_mdb::kMaxVolumeName];
    size_t n = utf8_to_macroman(name, bytes, sizeof bytes);
    // The whole field is cleared first, so a shorter name leaves no bytes of the old one behind
    // it.
    memset(v->header + hfs_mdb::drVN, 0, hfs_mdb::kMaxVolumeName + 1);
    v->header[hfs_mdb::drVN] = uint8_t(n);
    memcpy(v->header + hfs_mdb::drVN + 1, bytes, n);
    if (hfs_fs_flush_header(v) < 0)
      return -1;
  }
  BTreeIterator *root = hfs_catalog_first_in_folder(v, kHFSRootParentID, true);
  if (!root)
    return HFS_REPORT(HFS_ERR_FIND_ROOT_ENTRY, 0, "Unable to find first catalog entry in HFS(+) root folder (btree error %d)",
                      bt_error(v->catalog_tree));
  uint16_t klen = 0, dlen = 0;
  const uint8_t *k = bti_key(root, &klen);
  const uint8_t *d = bti_data(root, &dlen);
  uint16_t want = plus ? hfs_folder::kSize : hfs_legacy_folder::kSize;
  if (!k || !d || dlen < want) {
    bti_release(root);
    return HFS_REPORT(HFS_ERR_READ_VOLUME_NAME, 0, "Unable to read volume name catalog entry");
  }
  // Key and data are copied because the pointers belong to the iterator, and the insertion below
  // may move records within the tree.
  uint8_t old_key[kHFSCatalogKeyFixedLength + 2 * 256];
  uint8_t old_data[hfs_folder::kSize];
  memcpy(old_key, k, klen);
  memcpy(old_data, d, want);
  bti_release(root);

  int found = 0;
  BTreeIterator *same = hfs_catalog_lookup(v, kHFSRootParentID, name, nullptr, &found);
  if (same)
    bti_release(same);
  // The name is already there, and inserting it again would give two records with one key.
  if (found)
    return 0;

  // Adds a level to the caller's lock, so every return from here to the matching unlock has to
  // release it first.
  hfs_fs_lock_real(v);
  BTreeIterator *it = hfs_catalog_insert(v, kHFSRootParentID, name, plus ? kHFSPlusFolderRecord : kHFSFolderRecord,
                                         nullptr);
  if (!it) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_CREATE_ROOT_ENTRY, 0, "Unable to create new catalog entry for HFS root folder (btree error %d)",
                      bt_error(v->catalog_tree));
  }
  auto *rec = const_cast<uint8_t *>(bti_data(it, &dlen));
  // The new record takes over the old one's contents, so the root folder keeps its ID and its
  // other fields; only the dates below are renewed.
  memcpy(rec, old_data, want);
  uint32_t now = hfs_time_now();
  if (plus) {
    store_be32(rec + hfs_folder::attributeModDate, now);
    store_be32(rec + hfs_folder::accessDate, now);
  } else {
    store_be32(rec + hfs_legacy_folder::modifyDate, now);
  }
  bti_mark_dirty(it);
  bti_release(it);

  // The find may stop at a neighbouring record, so the key is compared before anything is deleted.
  BTreeStackIterator old(v->catalog_tree);
  BTreePathEntry path[BT_MAX_PATH] = {};
  uint16_t fl = 0;
  const uint8_t *fk;
  if (bti_find_key_unsafe(old, old_key, klen, path) < 0 || !(fk = bti_key(old, &fl)) ||
      bt_compare_keys(v->catalog_tree, old_key, klen, fk, fl) != 0) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_FIND_OLD_VOLUME_NAME, 0, "Unable to find original volume name for removal (iterator error %d, btree error %d)",
                      bti_error(old), bt_error(v->catalog_tree));
  }
  if (bti_delete_record_unsafe(old, path) < 0) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_DELETE_OLD_VOLUME_NAME, 0, "Unable to delete original volume name (iterator error %d, btree error %d)",
                      bti_error(old), bt_error(v->catalog_tree));
  }
  // The root folder's thread record holds the volume name too. Its key is the folder's own ID with
  // an empty name, so it stays the same and the old record must go before the new one can be
  // inserted.
  uint8_t thread_key[8];
  uint16_t tlen = hfs_catalog_make_key(v, thread_key, kHFSRootFolderID, nullptr);
  BTreeStackIterator thread(v->catalog_tree);
  BTreePathEntry tpath[BT_MAX_PATH] = {};
  if (bti_find_key_unsafe(thread, thread_key, tlen, tpath) < 0 || !(fk = bti_key(thread, &fl)) ||
      bt_compare_keys(v->catalog_tree, thread_key, tlen, fk, fl) != 0) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_FIND_OLD_ROOT_THREAD, 0,
                      "Unable to find original thread record for remocal (iterator error %d, btree error %d)",
                      bti_error(thread), bt_error(v->catalog_tree));
  }
  if (bti_delete_record_unsafe(thread, tpath) < 0) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_DELETE_OLD_ROOT_THREAD, 0, "Unable to delete original thread record (iterator error %d, btree error %d)",
                      bti_error(thread), bt_error(v->catalog_tree));
  }
  hfs_fs_unlock_real(v);
  if (hfs_catalog_insert_thread(v, kHFSRootParentID, kHFSRootFolderID, name,
                                plus ? kHFSPlusFolderThreadRecord : kHFSFolderThreadRecord) < 0)
    return HFS_REPORT(HFS_ERR_CREATE_ROOT_THREAD, 0, "Unable to create thread record for volume name (btree error %d)",
                      bt_error(v->catalog_tree));
  return 0;
}
} // namespace
