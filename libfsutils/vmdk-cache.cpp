/*
 * Presents VMDK disk images as cache objects whose offsets are those of the virtual disk. Opening
 * recognizes either a sparse extent, by its magic number, or a text descriptor naming several
 * extent files, then follows the parent link recursively. Reads go through the provider
 * operations, which turn a disk offset into an object and an offset below; sparse writes change
 * grains in place or append new ones. Table entries pass through pages held in a pool whose mutex
 * serializes the images sharing it. Changed entries and descriptors reach the file at flush, which
 * finalizing also runs.
 */
#include "libfsutils/vmdk-cache.h"
#include "libfsutils/endian.h"
#include "libfsutils/vmdk-layout.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/window-cache.h"
#include "platform/device/errno_compat.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

namespace {

// Header offsets, the capacity and the grain table entries all count in sectors, so each is
// multiplied by this before it becomes a byte position.
constexpr uint64_t kSector = 512;
constexpr uint64_t kCompareChunk = 4u << 20;   // redundant table comparison
// Entries take four bytes, so one piece of this many is 4 MiB of table in memory at a time.
constexpr uint64_t kCheckChunkEntries = 1u << 20;

// The header fields in host byte order. Offsets and sizes are in sectors, except that gtes_per_gt
// counts entries.
struct sparse_header {
  uint32_t magic;
  uint32_t version;
  uint32_t flags;
  uint64_t capacity;
  uint64_t grain_size;
  uint64_t descriptor_offset;
  uint64_t descriptor_size;
  uint32_t gtes_per_gt;
  uint64_t rgd_offset;
  uint64_t gd_offset;
  uint64_t overhead;
};

// Loads each field by its offset in the packed layout as little-endian, so neither host byte order
// nor alignment matters. It checks nothing; open_sparse does that.
sparse_header decode_header(const uint8_t *b) {
  using layout = vmdk_sparse_extent_header;
  sparse_header h{};
  h.magic = load_le32(b + offsetof(layout, magic_number));
  h.version = load_le32(b + offsetof(layout, version));
  h.flags = load_le32(b + offsetof(layout, flags));
  h.capacity = load_le64(b + offsetof(layout, capacity));
  h.grain_size = load_le64(b + offsetof(layout, grain_size));
  h.descriptor_offset = load_le64(b + offsetof(layout, descriptor_offset));
  h.descriptor_size = load_le64(b + offsetof(layout, descriptor_size));
  h.gtes_per_gt = load_le32(b + offsetof(layout, num_gtes_per_gt));
  h.rgd_offset = load_le64(b + offsetof(layout, rgd_offset));
  h.gd_offset = load_le64(b + offsetof(layout, gd_offset));
  h.overhead = load_le64(b + offsetof(layout, overhead));
  return h;
}

constexpr uint32_t kFlagRedundant = VMDK_FLAG_REDUNDANT_GRAIN_TABLE;
constexpr uint32_t kFlagZeroedGrains = VMDK_FLAG_ZEROED_GRAINS;

struct vmdk_image;

// One cached stretch of an image's grain table. The image and first_grain, a multiple of
// VMDK_GTES_PER_PAGE, identify it; the entries are in host byte order. A page sits in one hash
// bucket, and in the LRU list as well while it is unlocked.
struct gte_page {
  vmdk_image *image = nullptr;
  uint64_t first_grain = 0;
  bool locked = false;
  bool dirty = false;
  bool in_lru = false;
  // Meaningful only while in_lru is set. Locking a page erases this position from the list, and
  // unlocking stores a new one.
  std::list<gte_page *>::iterator lru_position;
  uint32_t gtes[VMDK_GTES_PER_PAGE];
};

} // namespace

// Page cache shared by a parent chain and the sparse extents of a master. The mutex is recursive
// because operations nest: a master write holds it while it calls the sparse write of an extent in
// the same pool.
struct gte_pool {
  // Counts images. The image that creates the pool owns the initial reference, and each further
  // image adds one in new_image.
  std::atomic<int> references{1};
  std::recursive_mutex mutex;
  std::list<gte_page *> buckets[VMDK_POOL_BUCKETS];
  std::list<gte_page *> lru;   // unlocked pages, least recently used first
  // Counts locked and unlocked pages alike, so it can be larger than the length of the LRU list.
  unsigned page_count = 0;
};

namespace {

// State of one open image, used for both classes. The cache header has to stay the first member,
// because as_image converts between the two pointers by a plain cast.
struct vmdk_image {
  cache header;
  cache *provider;
  uint8_t raw_header[sizeof(vmdk_sparse_extent_header)];
  sparse_header h;             // for a master only capacity is used
  vm_props_t *descriptor;
  cache *parent;
  cache *master;               // not retained
  vmdk_extent_t *extent;       // retained
  // Slots start as null and are filled by vmdk_master_extent_cache on first use. The master owns
  // one reference for each filled slot.
  cache **extent_caches;       // master only, one slot per extent
  uint32_t extent_cache_count;
  // Where the next new grain goes: the sector just past the highest grain in use, or the end of
  // the overhead when there is none.
  uint64_t next_free_sector;
  uint32_t gt_sector;
  uint32_t rgt_sector;         // 0: no redundant table
  // Slots in all tables together. Tables are whole, so this can be more than the grains that the
  // capacity needs.
  uint64_t gte_count;
  // Entries below this index are backed by bytes in the file; those from here on count as zero
  // without being read.
  uint64_t gte_present;
  // Set when a table entry changes, and tells flush that there are pages to write. Overwriting an
  // existing grain does not set it.
  bool dirty;
  // Set by writes to data as well as to tables. It stays set after a flush, and cid_updated keeps
  // the CID from changing again.
  bool changed;
  bool cid_updated;
  bool zeroed_grains;
  gte_pool *pool;
};

// The cast does not check the class, so callers must already know that the object is one of the
// two VMDK classes.
vmdk_image *as_image(cache *c) {
  return reinterpret_cast<vmdk_image *>(c);
}

int fail(int error) {
  errno = error;
  return -1;
}

cache *fail_null(int error) {
  errno = error;
  return nullptr;
}

// fetch_sub returns the count before the decrement, so 1 means that this was the last reference.
// Pages are freed through the buckets alone, since the LRU list holds only pointers to the same
// pages. A null pool is accepted.
void pool_release(gte_pool *pool) {
  if (pool && pool->references.fetch_sub(1) == 1) {
    for (auto &bucket : pool->buckets)
      for (gte_page *p : bucket)
        delete p;
    delete pool;
  }
}

uint64_t grain_bytes(const vmdk_image *img) {
  return img->h.grain_size * kSector;
}

uint64_t capacity_bytes(const vmdk_image *img) {
  return img->h.capacity * kSector;
}

// Names the file at the bottom of the stack for messages. The result is never null, so it can go
// straight to a %s.
const char *bottom_path(cache *c) {
  cache *bottom = c ? cache_bottom_provider(c) : nullptr;
  const char *path = is_kx_fd(bottom) ? kx_fd_path(bottom) : nullptr;
  return path ? path : "?";
}

// A split disk has its CID in the master's descriptor, so a write to an extent has to count as a
// change of the master too.
void mark_changed(vmdk_image *img) {
  img->changed = true;
  if (img->master)
    as_image(img->master)->changed = true;
}

// ---- grain table pages

unsigned bucket_of(const vmdk_image *img, uint64_t page_number) {
  // The image address takes part because images share the pool and would otherwise all put page 0
  // in the same bucket. The shift drops low address bits that barely differ between allocations,
  // and the multiplication scatters neighbouring page numbers.
  uint64_t key = (reinterpret_cast<uintptr_t>(img) >> 4) ^ (page_number * 0x9E3779B97F4A7C15ull);
  return static_cast<unsigned>(key % VMDK_POOL_BUCKETS);
}

// Works from the page's present identity, so an evicted page must be looked up here before its
// image and first_grain are overwritten.
std::list<gte_page *> &bucket_for(gte_pool *pool, const gte_page *p) {
  return pool->buckets[bucket_of(p->image, p->first_grain / VMDK_GTES_PER_PAGE)];
}

// Encodes the entries as little-endian in a temporary buffer and writes them at once. With the
// table at sector 21 and first = 128, the bytes go to 21 * 512 + 128 * 4 = 11264.
int write_gtes(vmdk_image *img, uint32_t table_sector, uint64_t first, const uint32_t *gtes, uint64_t count) {
  std::vector<uint8_t> bytes(count * 4);
  for (uint64_t i = 0; i < count; i++)
    store_le32(&bytes[i * 4], gtes[i]);
  return cache_write(img->provider, table_sector * kSector + first * 4, bytes.data(), bytes.size());
}

// Clears entries from `from` up to but not including `to`, in the main table and in the redundant
// one if there is one. An empty or reversed range succeeds without writing.
int zero_gtes(vmdk_image *img, uint64_t from, uint64_t to) {
  if (to <= from)
    return 0;
  if (cache_zero(img->provider, img->gt_sector * kSector + from * 4, (to - from) * 4) != 0)
    return -1;
  if (img->rgt_sector && cache_zero(img->provider, img->rgt_sector * kSector + from * 4, (to - from) * 4) != 0)
    return -1;
  return 0;
}

// Writes a changed page to both copies of the table. The dirty flag is cleared only after both
// writes succeed, so a page that failed is tried again by the next flush or eviction.
int flush_page(gte_page *p) {
  if (!p->dirty)
    return 0;
  vmdk_image *img = p->image;
  // The last page may reach past the end of the table, so only the entries that belong to it are
  // written.
  uint64_t n = std::min<uint64_t>(img->gte_count - p->first_grain, VMDK_GTES_PER_PAGE);
  // A page beyond the present part would leave a gap of undefined entries that then count as
  // present. With gte_present = 512 and first_grain = 1024, entries 512 to 1023 are zeroed before
  // the page is written.
  if (p->first_grain >= img->gte_present) {
    if (zero_gtes(img, img->gte_present, p->first_grain) != 0)
      return -1;
    img->gte_present = p->first_grain;
  }
  if (write_gtes(img, img->gt_sector, p->first_grain, p->gtes, n) != 0)
    return -1;
  if (img->rgt_sector && write_gtes(img, img->rgt_sector, p->first_grain, p->gtes, n) != 0)
    return -1;
  img->gte_present = std::max(img->gte_present, p->first_grain + n);
  p->dirty = false;
  return 0;
}

// A locked page and whether this holder must unlock it.
struct page_hold {
  gte_page *page = nullptr;
  bool owned = false;
};

// Finds or loads the page holding the grain's entry and locks it against eviction. If it is
// already locked by an outer call, `owned` comes back false and the caller must leave the
// unlocking to that call. The pool mutex must be held. Null means failure, with errno set.
gte_page *lock_gte_page(vmdk_image *img, uint64_t grain, bool *owned) {
  gte_pool *pool = img->pool;
  uint64_t page_number = grain / VMDK_GTES_PER_PAGE;
  uint64_t first = page_number * VMDK_GTES_PER_PAGE;
  auto &bucket = pool->buckets[bucket_of(img, page_number)];
  for (auto it = bucket.begin(); it != bucket.end(); ++it) {
    gte_page *p = *it;
    if (p->image != img || p->first_grain != first)
      continue;
    // Relinks the entry at the front without copying, so a page in frequent use is found after few
    // comparisons.
    bucket.splice(bucket.begin(), bucket, it);
    if (p->locked) {
      *owned = false;
      return p;
    }
    // Locked pages are kept out of the LRU list, which is what makes everything in that list free
    // to evict.
    pool->lru.erase(p->lru_position);
    p->in_lru = false;
    p->locked = true;
    *owned = true;
    return p;
  }

  gte_page *p;
  // When every page is locked there is nothing to evict, so the pool grows past its limit instead
  // of failing.
  if (pool->page_count < VMDK_POOL_MAX_PAGES || pool->lru.empty()) {
    p = new gte_page;
    pool->page_count++;
  } else {
    p = pool->lru.front();
    // The victim may belong to another image of the pool. It is written while still in its bucket
    // and the LRU list, so that on failure it stays cached with its changes.
    if (flush_page(p) != 0) {
      int saved = errno;
      log_printf("vmdk: unable to flush GTE page: %s\n", strerror(saved));
      errno = saved;
      return nullptr;
    }
    pool->lru.pop_front();
    p->in_lru = false;
    // The page still carries its old identity here, which is needed to find the bucket it has to
    // leave.
    auto &old_bucket = bucket_for(pool, p);
    old_bucket.remove(p);
  }
  p->image = img;
  p->first_grain = first;
  p->dirty = false;
  // How many of the page's entries the file can supply: none if it starts at or after gte_present,
  // fewer than a page if it straddles that point. The rest keep the zeros set below.
  uint64_t present = first < img->gte_present ? std::min<uint64_t>(img->gte_present - first, VMDK_GTES_PER_PAGE) : 0;
  std::memset(p->gtes, 0, sizeof p->gtes);
  if (present) {
    uint8_t bytes[VMDK_GTES_PER_PAGE * 4];
    if (cache_read(img->provider, img->gt_sector * kSector + first * 4, bytes, present * 4) != 0) {
      int saved = errno;
      log_printf("vmdk: problem reading GTEs: %s\n", strerror(saved));
      // The page is in neither a bucket nor the LRU list at this point, whether new or reused, so
      // it can be deleted without unlinking.
      delete p;
      pool->page_count--;
      errno = saved;
      return nullptr;
    }
    for (uint64_t i = 0; i < present; i++)
      p->gtes[i] = load_le32(bytes + i * 4);
  }
  p->locked = true;
  bucket.push_front(p);
  *owned = true;
  return p;
}

// Puts the page at the recently used end of the LRU list. A dirty page may go there too, since
// eviction and flush both write it first.
void vmdk_unlock_gte_page(gte_page *p) {
  KX_ASSERT(p->locked);
  gte_pool *pool = p->image->pool;
  p->locked = false;
  pool->lru.push_back(p);
  p->lru_position = std::prev(pool->lru.end());
  p->in_lru = true;
}

// Unlocks only what this holder locked itself. The hold is emptied, so a second call does nothing.
void release_hold(page_hold &hold) {
  if (hold.page && hold.owned)
    vmdk_unlock_gte_page(hold.page);
  hold = {};
}

// The entry of grain g through `hold` (switching pages as needed); null
// page on failure.
uint32_t *entry_of(vmdk_image *img, uint64_t grain, page_hold &hold) {
  // Only first_grain is compared when deciding whether the held page still fits, so one hold must
  // serve a single image. The returned pointer is good until the hold moves to another page or is
  // released.
  uint64_t first = grain / VMDK_GTES_PER_PAGE * VMDK_GTES_PER_PAGE;
  if (!hold.page || hold.page->first_grain != first) {
    // Letting go first means that a long scan pins only one page at a time.
    release_hold(hold);
    bool owned = false;
    gte_page *p = lock_gte_page(img, grain, &owned);
    if (!p)
      return nullptr;
    hold.page = p;
    hold.owned = owned;
  }
  return &hold.page->gtes[grain - first];
}

// Flushes (and with `drop` frees) the unlocked pages of one image.
int flush_pages(vmdk_image *img, bool drop) {
  // Goes on after a failure so that the other pages still get their chance, and reports the first
  // error. The pool mutex must be held.
  gte_pool *pool = img->pool;
  int result = 0;
  int saved = 0;
  for (auto &bucket : pool->buckets) {
    for (auto it = bucket.begin(); it != bucket.end();) {
      gte_page *p = *it;
      // A locked page is in use by an outer call and has no valid LRU position, so it is neither
      // written nor freed.
      if (p->image != img || p->locked) {
        ++it;
        continue;
      }
      if (flush_page(p) != 0 && result == 0) {
        saved = errno;
        result = -1;
      }
      // With `drop` the page goes even if it could not be written, because it must not outlive the
      // image it points to.
      if (drop) {
        pool->lru.erase(p->lru_position);
        it = bucket.erase(it);
        delete p;
        pool->page_count--;
      } else {
        ++it;
      }
    }
  }
  if (result)
    errno = saved;
  return result;
}

// ---- CID

void vmdk_update_cid(vmdk_image *img) {
  // Gives a changed image new content IDs, at most once while it is open. Children record the CID
  // of their parent, so after this a child made earlier no longer matches in open_parent. Only IDs
  // already in the descriptor are replaced.
  if (!img->descriptor || !img->changed || img->cid_updated)
    return;
  static std::mutex random_mutex;
  static std::random_device device;
  // The random device is shared by the whole process, while the callers hold only the mutex of
  // their own pool.
  std::lock_guard<std::mutex> guard(random_mutex);
  const void *cid = vm_props_value_for_key(img->descriptor, "CID");
  const void *long_id = vm_props_value_for_key(img->descriptor, "ddb.longContentID");
  char short_text[16], long_text[40];
  // Draws again until both texts differ from the present IDs. The long ID ends in the short one: a
  // = 0x1234abcd gives the CID 1234abcd and a long ID whose last eight digits are the same.
  for (;;) {
    uint32_t a, b = device(), c = device(), d = device();
    // ffffffff is what a descriptor without a parent carries as parentCID, and open_parent refuses
    // it, so an image with that CID could not be named as a parent.
    do
      a = device();
    while (a == 0 || a == 0xFFFFFFFE || a == 0xFFFFFFFF);
    std::snprintf(short_text, sizeof short_text, "%08x", a);
    std::snprintf(long_text, sizeof long_text, "%08x%08x%08x%08x", d, c, b, a);
    if (cid && vm_string_view(cid) == short_text)
      continue;
    if (long_id && strcasecmp(vm_string_cstr(long_id), long_text) == 0)
      continue;
    break;
  }
  if (cid) {
    const void *v = vm_string_create(short_text);
    vm_props_set_value_for_key(img->descriptor, "CID", v);
    vm_release(v);
  }
  if (long_id) {
    const void *v = vm_string_create(long_text);
    vm_props_set_value_for_key(img->descriptor, "ddb.longContentID", v);
    vm_release(v);
  }
  img->cid_updated = true;
}

// ---- opening

// The files of the chain being opened, to refuse a parent link that loops.
struct chain_context {
  std::vector<std::pair<dev_t, ino_t>> files;
  unsigned depth = 0;
};

// Identifies a file by device and inode, so different paths or links to one file compare equal.
// False means that the object has no path or cannot be examined; callers then skip the loop check
// for it.
bool file_identity(cache *file, std::pair<dev_t, ino_t> &id) {
  cache *bottom = cache_bottom_provider(file);
  const char *path = is_kx_fd(bottom) ? kx_fd_path(bottom) : nullptr;
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0)
    return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// Declared early because open_image and open_parent call each other along the chain.
cache *open_image(cache *file, gte_pool *pool, chain_context &chain);

// Creates the object with its own reference to the file; the caller keeps the one it had. Without
// a pool the image starts one, otherwise it joins the given one and adds a reference, which
// finalizing gives back.
cache *new_image(cache_fns *cls, cache *file, gte_pool *pool) {
  cache *c = cache_create_instance(cls, sizeof(vmdk_image));
  if (c == nullptr)
    return nullptr;
  vmdk_image *img = as_image(c);
  img->provider = cache_retain(file);
  if (pool) {
    pool->references.fetch_add(1);
    img->pool = pool;
  } else {
    img->pool = new gte_pool;
  }
  return c;
}

// The error is passed by value, so fail_release(c, errno) takes errno before the release can
// disturb it.
cache *fail_release(cache *c, int error) {
  cache_release(c);
  errno = error;
  return nullptr;
}

// Reads little-endian values into host order. A count of zero reads nothing and empties the
// output; a failed read leaves the output as it was.
bool read_u32_array(cache *file, uint64_t byte_offset, uint64_t count, std::vector<uint32_t> &out) {
  std::vector<uint8_t> bytes(count * 4);
  if (count && cache_read(file, byte_offset, bytes.data(), bytes.size()) != 0)
    return false;
  out.resize(count);
  for (uint64_t i = 0; i < count; i++)
    out[i] = load_le32(&bytes[i * 4]);
  return true;
}

// Checks a grain directory of `tables` entries at `sector`: back-to-back
// tables between `lowest` and `limit` (sectors).  Read in pieces, so that
// what is held stays small however large the directory claims to be.
// Answers the first table's sector; false with errno.
bool check_directory(cache *file, uint64_t sector, uint64_t tables, uint64_t lowest, uint64_t limit,
                     const char *bad, uint32_t &first) {
  // Tables take four sectors each, so with the first at 21 a directory of three must read 21, 25,
  // 29, and 21 + 4 * 3 = 33 must not exceed the limit. Since they are contiguous, the first sector
  // is all that needs to be remembered.
  std::vector<uint32_t> piece;
  uint64_t expected = 0;
  for (uint64_t done = 0; done < tables;) {
    uint64_t n = std::min(kCheckChunkEntries, tables - done);
    if (!read_u32_array(file, sector * kSector + done * 4, n, piece))
      return false;
    if (done == 0) {
      first = piece[0];
      expected = first;
      if (first < lowest || first + 4 * tables > limit) {
        log_printf("%s", bad);
        errno = EILSEQ;
        return false;
      }
    }
    // The expected sector carries over from piece to piece, so contiguity is checked across the
    // piece boundaries as well.
    for (uint64_t i = 0; i < n; i++, expected += 4)
      if (piece[i] != expected) {
        // Entries past the limit say the directory is bad; others that it
        // is not contiguous.
        if (static_cast<uint64_t>(piece[i]) + 4 > limit || piece[i] < lowest)
          log_printf("%s", bad);
        else
          log_printf("vmdk_cache: grain table not contiguous!\n");
        errno = EILSEQ;
        return false;
      }
    done += n;
  }
  return true;
}

// Opens the image named by parentFileNameHint and attaches it. Having no hint is success without a
// parent. On failure errno is set, and the caller releases the child, which also releases a parent
// already attached.
int open_parent(cache *c, chain_context &chain) {
  vmdk_image *img = as_image(c);
  const void *hint = vm_props_value_for_key(img->descriptor, "parentFileNameHint");
  if (hint == nullptr)
    return 0;
  if (!vm_is_string(hint)) {
    log_printf("vmdk: bad parent file name!\n");
    return fail(EILSEQ);
  }
  const void *parent_cid = vm_props_value_for_key(img->descriptor, "parentCID");
  if (!vm_is_string(parent_cid)) {
    log_printf("vmdk: bad/missing parentCID!\n");
    return fail(EILSEQ);
  }
  // This value stands for having no parent, which contradicts the file name hint found above.
  if (vm_string_view(parent_cid) == "ffffffff") {
    log_printf("vmdk: bad parentCID!\n");
    return fail(EILSEQ);
  }
  // Bounds the recursion even for files that file_identity cannot identify and that the loop check
  // therefore misses.
  if (chain.depth >= VMDK_MAX_CHAIN_DEPTH) {
    log_printf("vmdk: parent chain deeper than %u images!\n", VMDK_MAX_CHAIN_DEPTH);
    return fail(EILSEQ);
  }
  cache *file = cache_open_related(img->provider, vm_string_cstr(hint), 1);
  if (file == nullptr) {
    int saved = errno;
    log_printf("vmdk: unable to open parent (%s)!\n", vm_string_cstr(hint));
    return fail(saved);
  }
  std::pair<dev_t, ino_t> id;
  if (file_identity(file, id)) {
    if (std::find(chain.files.begin(), chain.files.end(), id) != chain.files.end()) {
      log_printf("vmdk: parent chain loops at `%s'!\n", vm_string_cstr(hint));
      cache_release(file);
      return fail(EILSEQ);
    }
    chain.files.push_back(id);
  }
  chain.depth++;
  // Handing over the child's pool puts the whole chain under one page cache and one mutex.
  cache *parent = open_image(file, img->pool, chain);
  chain.depth--;
  cache_release(file);
  if (parent == nullptr)
    return -1;
  // Attached before the remaining checks, so the child owns the parent and their failure paths
  // need no release of their own.
  img->parent = parent;
  vmdk_image *p = as_image(parent);
  if (p->h.capacity != img->h.capacity) {
    log_printf("vmdk: parent size doesn't match!\n");
    return fail(EILSEQ);
  }
  // The child stores the CID that its parent had. A difference means the parent's contents have
  // changed since, so the child's holes would show the wrong data.
  const void *cid = vm_props_value_for_key(p->descriptor, "CID");
  if (!vm_value_equal(cid, parent_cid)) {
    if (cid)
      log_printf("vmdk: parent CID for `%s' doesn't match (%s, %s)!\n", bottom_path(parent), vm_string_cstr(cid),
                 vm_string_cstr(parent_cid));
    return fail(EILSEQ);
  }
  return 0;
}

// A length of zero counts as all zero, which open_sparse relies on when the header gives a
// descriptor area of no sectors.
bool all_zero(const void *buffer, size_t length) {
  const uint8_t *b = static_cast<const uint8_t *>(buffer);
  for (size_t i = 0; i < length; i++)
    if (b[i])
      return false;
  return true;
}

// Validates the header, directories, descriptor and every table entry before answering an image.
// EFTYPE stands for a format this code does not handle, EILSEQ for inconsistent contents; failed
// reads pass on their own errno.
cache *open_sparse(cache *file, uint64_t file_size, const uint8_t *raw, gte_pool *pool, chain_context &chain) {
  sparse_header h = decode_header(raw);
  if ((h.version != 1 && h.version != 2) || h.gtes_per_gt != VMDK_GTES_PER_GT)
    return fail_null(EFTYPE);
  // Accepts only combinations of the lowest three flag bits.
  if (h.flags >= 8) {
    log_printf("vmdk: flags 0x%x not supported\n", h.flags);
    return fail_null(EFTYPE);
  }
  if (h.version == 1 && (h.flags & kFlagZeroedGrains)) {
    log_printf("vmdk: zeroed grains not allowed with version < 2\n");
    return fail_null(EILSEQ);
  }
  // A power of two has no bit in common with the number below it: 128 & 127 is 0, while 96 & 95 is
  // 64 and is refused.
  if (h.grain_size < 8 || h.grain_size > VMDK_MAX_GRAIN_SIZE || (h.grain_size & (h.grain_size - 1))) {
    log_printf("vmdk: bad grain size %llu\n", static_cast<unsigned long long>(h.grain_size));
    return fail_null(EILSEQ);
  }
  if (h.capacity < 1 || h.capacity > VMDK_MAX_CAPACITY) {
    log_printf("vmdk: bad capacity: %llu (grain size: %llu)\n", static_cast<unsigned long long>(h.capacity),
               static_cast<unsigned long long>(h.grain_size));
    return fail_null(EILSEQ);
  }
  // Products below cannot overflow: capacity <= 2^44, grain size <= 2^16.
  const uint64_t sectors_per_table = h.grain_size * VMDK_GTES_PER_GT;
  // Rounds up, so a partly used last table counts. If a table covers 65536 sectors, a capacity of
  // 100000 needs (100000 + 65535) / 65536 = 2 tables.
  const uint64_t tables = (h.capacity + sectors_per_table - 1) / sectors_per_table;
  // Drops a partial sector at the end. Such a file is refused below anyway, as its data area is
  // then no whole number of grains.
  const uint64_t file_sectors = file_size / kSector;
  const uint64_t directory_bytes = tables * 4;
  const uint64_t directory_sectors = (directory_bytes + kSector - 1) / kSector;
  // Everything the header points at lies inside the file (this also bounds
  // what is allocated below by the file's size).
  if (h.overhead > file_sectors || (file_size - h.overhead * kSector) % (h.grain_size * kSector) != 0) {
    log_printf("vmdk_cache: end not on grain boundary!\n");
    return fail_null(EILSEQ);
  }

  uint32_t rgt_sector = 0, gt_sector = 0;
  if (h.flags & kFlagRedundant) {
    // Compared by subtraction because the sum of two 64-bit header values could wrap around and
    // pass.
    if (h.rgd_offset > file_sectors || directory_sectors > file_sectors - h.rgd_offset) {
      log_printf("vmdk_cache: bad rgdes!\n");
      return fail_null(EILSEQ);
    }
    // The redundant tables have to lie between the end of their own directory and the start of the
    // main one.
    if (!check_directory(file, h.rgd_offset, tables, h.rgd_offset + directory_sectors, h.gd_offset,
                         "vmdk_cache: bad rgdes!\n", rgt_sector))
      return nullptr;
  }
  if (h.gd_offset > file_sectors || directory_sectors > file_sectors - h.gd_offset) {
    log_printf("vmdk_cache: bad gdes!\n");
    return fail_null(EILSEQ);
  }
  // The main tables follow their directory and must end by the overhead, where the grains begin.
  if (!check_directory(file, h.gd_offset, tables, h.gd_offset + directory_sectors, h.overhead,
                       "vmdk_cache: bad gdes!\n", gt_sector))
    return nullptr;
  // A zero sector means "no redundant table" in the image, and would make later table writes skip
  // the second copy.
  if ((h.flags & kFlagRedundant) && rgt_sector == 0) {
    log_printf("vmdk_cache: bad rgdes!\n");
    return fail_null(EILSEQ);
  }

  if (h.descriptor_size > VMDK_MAX_DESCRIPTOR_SECTORS) {
    log_printf("vmdk_cache: descriptor too big!\n");
    return fail_null(EILSEQ);
  }
  vm_props_t *descriptor = nullptr;
  // An offset of zero means no embedded descriptor; the image is then opened with a null one.
  if (h.descriptor_offset) {
    if (h.descriptor_offset > file_sectors || h.descriptor_size > file_sectors - h.descriptor_offset) {
      log_printf("vmdk_cache: bad descriptor extents!\n");
      return fail_null(EILSEQ);
    }
    std::vector<uint8_t> text(h.descriptor_size * kSector);
    if (!text.empty() && cache_read(file, h.descriptor_offset * kSector, text.data(), text.size()) != 0)
      return nullptr;
    // An area of zeros holds no descriptor (extents of a split image).
    if (!all_zero(text.data(), text.size())) {
      descriptor = vm_parse_descriptor(text.data(), text.size(), true);
      const vm_extent_array *extents = vm_props_extents(descriptor);
      const vmdk_extent_t *only = vm_props_extent_at(extents, 0);
      // The embedded descriptor has to agree with the header: exactly one extent, sparse, and of
      // the same capacity.
      if (descriptor == nullptr || extents->count != 1 || only->type != VMDK_EXTENT_SPARSE ||
          only->sector_count != h.capacity) {
        log_printf("vmdk_cache: bad descriptor extents!\n");
        vm_release(descriptor);
        return fail_null(EILSEQ);
      }
    }
  }

  // Once the image exists it owns the descriptor, so from here on errors go through fail_release
  // instead of releasing the descriptor directly.
  cache *c = new_image(&vmdk_sparse_fns, file, pool);
  if (c == nullptr) {
    vm_release(descriptor);
    return nullptr;
  }
  vmdk_image *img = as_image(c);
  std::memcpy(img->raw_header, raw, sizeof img->raw_header);
  img->h = h;
  img->descriptor = descriptor;
  img->gt_sector = gt_sector;
  img->rgt_sector = rgt_sector;
  img->gte_count = tables * VMDK_GTES_PER_GT;
  img->zeroed_grains = (h.flags & kFlagZeroedGrains) != 0;
  // Entries whose table bytes lie in the file (all of them, given the checks).
  uint64_t table_room = (file_size - uint64_t{gt_sector} * kSector) / 4;
  img->gte_present = std::min(img->gte_count, table_room);

  const uint64_t table_bytes = img->gte_count * 4;
  if (rgt_sector) {
    std::vector<uint8_t> a, b;
    // The two copies are compared piece by piece, which bounds the memory however large the tables
    // are.
    for (uint64_t done = 0; done < table_bytes;) {
      uint64_t n = std::min(kCompareChunk, table_bytes - done);
      a.resize(n);
      b.resize(n);
      if (cache_read(file, gt_sector * kSector + done, a.data(), n) != 0 ||
          cache_read(file, rgt_sector * kSector + done, b.data(), n) != 0)
        return fail_release(c, errno);
      if (a != b) {
        log_printf("vmdk_cache: redundant GTEs inconsistent!\n");
        return fail_release(c, EILSEQ);
      }
      done += n;
    }
  }

  img->next_free_sector = h.overhead;
  // Grains are packed from the overhead to the end of the file. The bitmap below has one bit for
  // each, so the file's size bounds it.
  const uint64_t file_grains = (file_sectors - h.overhead) / h.grain_size;
  std::vector<bool> used(file_grains, false);
  std::vector<uint32_t> gtes;
  for (uint64_t done = 0; done < img->gte_present;) {
    uint64_t n = std::min(kCheckChunkEntries, img->gte_present - done);
    if (!read_u32_array(file, gt_sector * kSector + done * 4, n, gtes))
      return fail_release(c, errno);
    for (uint64_t i = 0; i < n; i++) {
      // 0 means not allocated, so the grain reads from the parent or as zeros; 1 means an explicit
      // grain of zeros that hides the parent; anything else is the sector where the grain's data
      // starts.
      uint64_t e = gtes[i];
      if (e == 0)
        continue;
      if (e == 1) {
        if (!img->zeroed_grains) {
          log_printf("vmdk_cache: unexpected sparse grain!\n");
          return fail_release(c, EILSEQ);
        }
        continue;
      }
      if (e < h.overhead) {
        log_printf("vmdk_cache: Bad GTE: < %llu!\n", static_cast<unsigned long long>(h.overhead));
        return fail_release(c, EILSEQ);
      }
      // Even with every grain allocated, the last one starts less than the capacity past the
      // overhead, so a larger entry cannot be right.
      if (e >= h.overhead + h.capacity) {
        log_printf("vmdk_cache: Bad GTE: > %llu!\n", static_cast<unsigned long long>(h.overhead + h.capacity));
        return fail_release(c, EILSEQ);
      }
      // Grains are aligned relative to the overhead, not to the start of the file. With overhead
      // and grain size both 128, entry 384 is grain (384 - 128) / 128 = 2.
      if ((e - h.overhead) % h.grain_size) {
        log_printf("vmdk_cache: Bad GTE: not on grain boundary!\n");
        return fail_release(c, EILSEQ);
      }
      if (e + h.grain_size > file_sectors) {
        log_printf("vmdk_cache: GTE beyond end!\n");
        return fail_release(c, EILSEQ);
      }
      uint64_t grain = (e - h.overhead) / h.grain_size;
      // Two entries for one grain would let a write at one disk position change another.
      if (used[grain]) {
        log_printf("vmdk_cache: Bad GTE: overlapping!\n");
        return fail_release(c, EILSEQ);
      }
      used[grain] = true;
      img->next_free_sector = std::max(img->next_free_sector, e + h.grain_size);
    }
    done += n;
  }
  bool orphans = false;
  // Every grain in the file must have an entry. All orphans are logged before the open fails.
  for (uint64_t g = 0; g < file_grains; g++)
    if (!used[g]) {
      log_printf("vmdk_cache: orphaned grain at %llu\n", static_cast<unsigned long long>(g));
      orphans = true;
    }
  if (orphans)
    return fail_release(c, EILSEQ);
  if (img->next_free_sector * kSector != file_size)
    log_printf("vmdk_cache: extra space at end of VMDK file (%llu, %llu)\n",
               static_cast<unsigned long long>(img->next_free_sector * kSector),
               static_cast<unsigned long long>(file_size));

  // The parent comes last, so a damaged child is refused before any further file is opened.
  if (open_parent(c, chain) != 0)
    return fail_release(c, errno);
  return c;
}

// Opens a file that is only descriptor text. The size limit comes first because the whole file is
// read into memory, and a file without a createType is not treated as an image.
cache *open_master(cache *file, uint64_t file_size, gte_pool *pool, chain_context &chain) {
  if (file_size < 1 || file_size > VMDK_MAX_DESCRIPTOR_FILE)
    return fail_null(EFTYPE);
  std::vector<char> text(file_size);
  if (cache_read(file, 0, text.data(), text.size()) != 0)
    return nullptr;
  vm_props_t *descriptor = vm_parse_descriptor(text.data(), text.size(), true);
  const void *type = vm_props_value_for_key(descriptor, "createType");
  if (descriptor == nullptr || !vm_is_string(type)) {
    vm_release(descriptor);
    return fail_null(EFTYPE);
  }
  // The one extent type that the createType permits; an image mixing types is refused below.
  uint32_t wanted;
  const char *create_type = vm_string_cstr(type);
  if (strcasecmp(create_type, "twoGbMaxExtentSparse") == 0) {
    wanted = VMDK_EXTENT_SPARSE;
  } else if (strcasecmp(create_type, "twoGbMaxExtentFlat") == 0 || strcasecmp(create_type, "monolithicFlat") == 0) {
    wanted = VMDK_EXTENT_FLAT;
  } else {
    log_printf("vmdk-cache: Unsupported type: %s\n", *create_type ? create_type : "?");
    vm_release(descriptor);
    return fail_null(ENOTSUP);
  }
  const vm_extent_array *extents = vm_props_extents(descriptor);
  uint64_t capacity = 0;
  for (uint32_t i = 0; i < extents->count; i++) {
    const vmdk_extent_t *x = vm_props_extent_at(extents, i);
    if (x->type != wanted) {
      vm_release(descriptor);
      return fail_null(EFTYPE);
    }
    capacity += x->sector_count;   // the parser bounds the sum
  }
  if (capacity > VMDK_MAX_CAPACITY) {
    log_printf("vmdk: bad capacity: %llu\n", static_cast<unsigned long long>(capacity));
    vm_release(descriptor);
    return fail_null(EILSEQ);
  }
  cache *c = new_image(&vmdk_master_fns, file, pool);
  if (c == nullptr) {
    vm_release(descriptor);
    return nullptr;
  }
  vmdk_image *img = as_image(c);
  img->descriptor = descriptor;
  // There is no sparse header here, so only the fields that a master uses are filled in.
  img->h.capacity = capacity;
  img->h.grain_size = 1;
  img->extent_cache_count = extents->count;
  // The parentheses set every slot to null, which means not opened yet.
  img->extent_caches = extents->count ? new cache *[extents->count]() : nullptr;
  if (open_parent(c, chain) != 0)
    return fail_release(c, errno);
  return c;
}

// Chooses the format by the magic number. A file too short for a sparse header, or without the
// magic, is tried as descriptor text. The result carries its own reference to the file.
cache *open_image(cache *file, gte_pool *pool, chain_context &chain) {
  uint64_t size = 0;
  if (cache_get_size(file, &size, nullptr) != 0)
    return nullptr;
  uint8_t raw[sizeof(vmdk_sparse_extent_header)] = {};
  if (size >= sizeof raw) {
    if (cache_read(file, 0, raw, sizeof raw) != 0)
      return nullptr;
    if (load_le32(raw + offsetof(vmdk_sparse_extent_header, magic_number)) == VMDK_SPARSE_MAGIC)
      return open_sparse(file, size, raw, pool, chain);
  }
  return open_master(file, size, pool, chain);
}

// ---- master extents

cache *vmdk_master_extent_cache(vmdk_image *master, uint32_t index) {
  // Opens an extent on first use and keeps it in its slot. The returned pointer is borrowed from
  // the master. A failure leaves the slot null, so the next access tries again.
  if (index >= master->extent_cache_count)
    return fail_null(EIO);
  if (master->extent_caches[index])
    return master->extent_caches[index];
  vmdk_extent_t *x = vm_props_extent_at(vm_props_extents(master->descriptor), index);
  cache *file = cache_open_related(master->provider, x->file_name, 0);
  if (file == nullptr) {
    int saved = errno;
    log_printf("vmdk: unable to open `%s': %s\n", x->file_name, strerror(saved));
    return fail_null(saved);
  }
  cache *storage = nullptr;
  if (x->type == VMDK_EXTENT_SPARSE) {
    // Starts a new chain containing only the master's file, so an extent whose parent link leads
    // back to the master is caught.
    chain_context chain;
    std::pair<dev_t, ino_t> id;
    if (file_identity(master->provider, id))
      chain.files.push_back(id);
    storage = open_image(file, master->pool, chain);
    // Taken before the file is released, since releasing may change errno.
    int saved = errno;
    cache_release(file);
    if (storage == nullptr)
      return fail_null(saved);
    vmdk_image *e = as_image(storage);
    // A split image's extents read through the master's parent; an extent
    // of its own that is a descriptor file or names a parent is not one.
    if (!is_vmdk_sparse(storage) || e->parent) {
      log_printf("vmdk: extent #%u is not a plain sparse extent!\n", index);
      return fail_release(storage, EFTYPE);
    }
    if (e->h.capacity != x->sector_count) {
      log_printf("vmdk: sector count mismatch!\n");
      return fail_release(storage, EILSEQ);
    }
    // Not retained, as the master already owns the extent and a cycle would keep both alive.
    // Finalizing and renaming clear it before they let the extent go.
    e->master = &master->header;
    // Its start_sector translates an offset in the extent into one on the whole disk, which is
    // needed to read holes from the master's parent.
    e->extent = static_cast<vmdk_extent_t *>(const_cast<void *>(vm_retain(x)));
  } else if (x->offset == 0) {
    // A flat extent that starts at the beginning of its file needs no window; the reference from
    // opening moves into the slot.
    storage = file;
  } else {
    // Keeps the two multiplications into bytes from overflowing.
    if (x->offset > UINT64_MAX / kSector || x->sector_count > VMDK_MAX_CAPACITY) {
      cache_release(file);
      return fail_null(EILSEQ);
    }
    // Makes offset 0 of the storage the extent's first byte, so callers use extent offsets for
    // every kind of storage.
    storage = window_cache_create(file, x->offset * kSector, x->sector_count * kSector);
    int saved = errno;
    cache_release(file);
    if (storage == nullptr)
      return fail_null(saved);
  }
  master->extent_caches[index] = storage;
  return storage;
}

// The extent holding byte `offset` of a master, or UINT32_MAX.
uint32_t extent_index_at(vmdk_image *master, uint64_t offset) {
  // Start sectors are inclusive and ends exclusive. For extents of 100 and 50 sectors, sector 99
  // is in extent 0, sector 100 in extent 1, and sector 150 in none.
  const vm_extent_array *extents = vm_props_extents(master->descriptor);
  uint64_t sector = offset / kSector;
  for (uint32_t i = 0; i < extents->count; i++) {
    const vmdk_extent_t *x = vm_props_extent_at(extents, i);
    if (sector >= x->start_sector && sector - x->start_sector < x->sector_count)
      return i;
  }
  return UINT32_MAX;
}

// Tells whether an unallocated range of this image already reads as zeros. An extent has no parent
// of its own, so its offset is shifted to its place on the whole disk and asked of the master's
// parent. Without any parent the answer is true.
bool vmdk_parents_read_zero(vmdk_image *img, uint64_t offset, uint64_t length) {
  if (img->parent)
    return cache_range_is_hole(img->parent, offset, length, false);
  if (img->extent && img->master && as_image(img->master)->parent)
    return cache_range_is_hole(as_image(img->master)->parent, offset + img->extent->start_sector * kSector, length,
                               false);
  return true;
}

// Splits a write at extent boundaries; a null source writes zeros. The range is checked as a whole
// before anything is written, but pieces finished before a later failure stay written.
int master_transfer(vmdk_image *img, uint64_t offset, const uint8_t *source, uint64_t length) {
  uint64_t capacity = capacity_bytes(img);
  if (offset > capacity || length > capacity - offset)
    return fail(EIO);
  while (length) {
    uint32_t i = extent_index_at(img, offset);
    if (i == UINT32_MAX)
      return fail(EIO);
    const vmdk_extent_t *x = vm_props_extent_at(vm_props_extents(img->descriptor), i);
    cache *storage = vmdk_master_extent_cache(img, i);
    if (storage == nullptr)
      return -1;
    uint64_t within = offset - x->start_sector * kSector;
    // With an extent of 100 sectors and a write starting at its sector 90, at most 10 sectors go
    // to it and the loop continues in the next extent.
    uint64_t piece = std::min(length, x->sector_count * kSector - within);
    int r;
    if (is_vmdk_sparse(storage)) {
      r = vmdk_cache_sparse_write(storage, within, source, piece);
    } else {
      // A flat extent is plain storage with no image state to call mark_changed, so the master is
      // marked here.
      img->changed = true;
      r = source ? cache_write(storage, within, source, piece) : cache_zero(storage, within, piece);
    }
    if (r != 0)
      return -1;
    offset += piece;
    length -= piece;
    if (source)
      source += piece;
  }
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Class operations

int vmdk_cache_get_size(cache *c, uint64_t *size, uint32_t *sector_length) {
  if (size)
    *size = capacity_bytes(as_image(c));
  if (sector_length)
    *sector_length = 512;
  return 0;
}

// Maps a disk range to the object and offset that hold its first bytes, or to CACHE_HOLE_OFFSET
// for zeros. The length may come back shorter than asked, and the caller continues after it. A
// null offset just asks for the image's own file.
cache *vmdk_cache_sparse_provider(cache *c, uint64_t *offset, uint64_t *length) {
  vmdk_image *img = as_image(c);
  if (offset == nullptr)
    return img->provider;
  std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
  const uint64_t capacity = capacity_bytes(img);
  if (*offset >= capacity)
    return fail_null(EIO);
  uint64_t len = length ? *length : capacity - *offset;
  len = std::min(len, capacity - *offset);
  const uint64_t G = grain_bytes(img);
  uint64_t grain = *offset / G, within = *offset % G;
  page_hold hold;
  uint32_t *entry = entry_of(img, grain, hold);
  if (entry == nullptr)
    return nullptr;
  const uint32_t e = *entry;
  vmdk_image *master = img->master ? as_image(img->master) : nullptr;
  // An extent cut off from its master counts as having a parent, since it can no longer tell. Its
  // holes then fail with EINVAL below instead of reading as zeros.
  const bool has_parent = img->parent || (img->extent && (!master || master->parent));
  uint64_t run = G - within;
  if (e <= 1) {
    // Limits how many entries are scanned before the parent is asked, as the parent may answer for
    // only part of the range.
    if (e == 0 && has_parent)
      len = std::min(len, 16 * G);
    // Extends the answer over following grains with the same entry. With 65536-byte grains and a
    // start 4096 bytes into one, the run is 61440, then 126976 with one more grain.
    for (uint64_t g = grain + 1; run < len; g++) {
      uint32_t *next = entry_of(img, g, hold);
      // A page that cannot be loaded here merely ends the run; the entries already seen are enough
      // for a correct, shorter answer.
      if (next == nullptr || *next != e)
        break;
      run += G;
    }
    // Released before the parent is asked, because the parent locks pages in the same pool.
    release_hold(hold);
    len = std::min(len, run);
    if (e == 0 && has_parent) {
      cache *parent = img->parent;
      uint64_t o = *offset;
      if (!parent) {
        if (!master)
          return fail_null(EINVAL);
        parent = master->parent;
        o += img->extent->start_sector * kSector;
      }
      uint64_t l = len;
      cache *answer = cache_provider(parent, &o, &l, true);
      if (answer == nullptr)
        return nullptr;
      // The parent holds real data, so its answer is passed on directly and reads skip this layer.
      // Otherwise the range is a hole here too, of the length the parent gave.
      if (o != CACHE_HOLE_OFFSET) {
        *offset = o;
        if (length)
          *length = l;
        return answer;
      }
      len = l;
    }
    // A hole: any object below will do, cache_read fills it with zeros.
    *offset = CACHE_HOLE_OFFSET;
    if (length)
      *length = len;
    return img->provider;
  }
  // Joins grains that also follow each other in the file. With a grain size of 128, entries 128,
  // 256, 384 form one run, while 128, 512 stops after the first.
  uint64_t previous = e;
  for (uint64_t g = grain + 1; run < len; g++) {
    uint32_t *next = entry_of(img, g, hold);
    if (next == nullptr || *next != previous + img->h.grain_size)
      break;
    previous = *next;
    run += G;
  }
  release_hold(hold);
  *offset = uint64_t{e} * kSector + within;
  if (length)
    *length = std::min(len, run);
  return img->provider;
}

// Writes grain by grain; a null buffer stands for zeros. An allocated grain is overwritten in
// place. For others a new grain is appended, unless the data is zero and the range reads as zero
// already. Grains finished before a failure stay written.
int vmdk_cache_sparse_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  vmdk_image *img = as_image(c);
  std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
  const uint64_t capacity = capacity_bytes(img);
  if (offset > capacity || length > capacity - offset)
    return fail(EIO);
  const uint64_t G = grain_bytes(img);
  const uint8_t *source = static_cast<const uint8_t *>(buffer);
  std::vector<uint8_t> grain_buffer;
  page_hold hold;
  int result = 0;
  while (length) {
    uint64_t grain = offset / G, within = offset % G;
    uint64_t piece = std::min(length, G - within);
    uint32_t *entry = entry_of(img, grain, hold);
    if (entry == nullptr) {
      result = -1;
      break;
    }
    uint32_t e = *entry;
    if (e <= 1) {
      bool zeros = source == nullptr || all_zero(source, piece);
      // Entry 1 reads as zeros whatever the parent holds, so zeros need no grain. For entry 0 that
      // is true only if the parents read as zero there; otherwise a grain must be written to hide
      // their data.
      if (!(zeros && (e == 1 || vmdk_parents_read_zero(img, offset, piece)))) {
        // The grain's new contents: what it reads as now (its parent's
        // bytes for a hole), with the piece laid over.
        const void *data = source;
        // A piece covering the whole grain needs no old contents, so the read is skipped.
        if (piece < G) {
          grain_buffer.assign(G, 0);
          uint64_t start = grain * G;
          // The last grain may extend past the end of the disk. With a capacity of 100 sectors and
          // 64-sector grains, only 36 sectors of the second are readable; the rest keeps the zeros
          // from assign.
          uint64_t readable = std::min(G, capacity - start);
          // Reads through this same image, so the parent's bytes or zeros appear as a reader would
          // see them. That takes the pool mutex again, and the lock on the held page keeps `entry`
          // valid meanwhile.
          if (cache_read(c, start, grain_buffer.data(), readable) != 0) {
            result = -1;
            break;
          }
          if (source)
            std::memcpy(&grain_buffer[within], source, piece);
          else
            std::memset(&grain_buffer[within], 0, piece);
          data = grain_buffer.data();
        }
        // Entries are 32-bit sector numbers.
        if (img->next_free_sector + img->h.grain_size > UINT32_MAX) {
          errno = EFBIG;
          result = -1;
          break;
        }
        mark_changed(img);
        uint64_t place = img->next_free_sector;
        uint64_t end = (place + img->h.grain_size) * kSector;
        uint64_t file_size = 0;
        // The file is lengthened to hold the whole grain before its data is written.
        if (cache_get_size(img->provider, &file_size, nullptr) != 0 ||
            (file_size < end && cache_set_size(img->provider, end) != 0)) {
          result = -1;
          break;
        }
        img->next_free_sector += img->h.grain_size;
        int w = data ? cache_write(img->provider, place * kSector, data, G) : cache_zero(img->provider, place * kSector, G);
        if (w != 0) {
          // Gives the place back for the next allocation. The entry is set only after the data is
          // written, so no table entry ever points at this failed grain.
          img->next_free_sector = place;   // the grain stays unused
          result = -1;
          break;
        }
        *entry = static_cast<uint32_t>(place);
        // Only the cached page is changed here; the entry reaches the file when the page is
        // flushed or evicted.
        hold.page->dirty = true;
        img->dirty = true;
      }
    } else {
      // The grain keeps its place, so the table is untouched and only the content IDs need
      // renewing. Zeros are written out too; the grain is not given back.
      mark_changed(img);
      uint64_t at = uint64_t{e} * kSector + within;
      int w = source ? cache_write(img->provider, at, source, piece) : cache_zero(img->provider, at, piece);
      if (w != 0) {
        result = -1;
        break;
      }
    }
    offset += piece;
    length -= piece;
    if (source)
      source += piece;
  }
  // Every break leads here, so the held page is unlocked on failure as well.
  release_hold(hold);
  return result;
}

int vmdk_cache_sparse_zero(cache *c, uint64_t offset, uint64_t length) {
  return vmdk_cache_sparse_write(c, offset, nullptr, length);
}

// Writes the cached table pages, then the tail of the table, trims the file, renews the IDs, saves
// the descriptor, and flushes the file last so that it covers all of this.
int vmdk_cache_sparse_flush(cache *c) {
  vmdk_image *img = as_image(c);
  std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
  if (img->dirty) {
    mark_changed(img);
    if (flush_pages(img, false) != 0)
      return -1;
    img->dirty = false;
    // Zeroes any entries after the last present one, so the file then contains the complete table.
    if (zero_gtes(img, img->gte_present, img->gte_count) != 0)
      return -1;
    img->gte_present = img->gte_count;
    uint64_t size = 0;
    if (cache_get_size(img->provider, &size, nullptr) != 0)
      return -1;
    // A grain whose write failed can leave the file longer than the grains in use. Cutting it back
    // matters because open_sparse refuses a file with orphaned grains.
    if (size > img->next_free_sector * kSector && cache_set_size(img->provider, img->next_free_sector * kSector) != 0)
      return -1;
  }
  // Has to come before the test below, or the new CID would miss this flush.
  vmdk_update_cid(img);
  if (vm_props_needs_write(img->descriptor)) {
    size_t length = 0;
    const char *text = vm_props_get_data(img->descriptor, &length);
    // The embedded descriptor has a fixed area in front of the data and cannot grow; text that
    // does not fit fails with ENOSPC.
    uint64_t area = img->h.descriptor_size * kSector;
    if (length > area) {
      log_printf("vmdk: descriptor too big!\n");
      return fail(ENOSPC);
    }
    uint64_t at = img->h.descriptor_offset * kSector;
    if (cache_write(img->provider, at, text, length) != 0) {
      int saved = errno;
      log_printf("vmdk: failed to write descriptor!\n");
      return fail(saved);
    }
    // Clears what an earlier, longer text left behind. In an area of 20 sectors, 900 bytes of text
    // are followed by 10240 - 900 = 9340 zeros.
    if (cache_zero(img->provider, at + length, area - length) != 0) {
      int saved = errno;
      log_printf("vmdk: failed to zero out descriptor remainder!\n");
      return fail(saved);
    }
    vm_props_set_needs_write(img->descriptor, false);
  }
  return cache_flush(img->provider);
}

// Finds the extent for the offset, opens it if needed and passes the question on to its storage.
// The answer ends at the extent's end at the latest. Offset and length are changed only on
// success.
cache *vmdk_cache_master_provider(cache *c, uint64_t *offset, uint64_t *length) {
  vmdk_image *img = as_image(c);
  if (offset == nullptr)
    return img->provider;
  std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
  uint32_t i = extent_index_at(img, *offset);
  if (i == UINT32_MAX)
    return fail_null(EIO);
  const vmdk_extent_t *x = vm_props_extent_at(vm_props_extents(img->descriptor), i);
  cache *storage = vmdk_master_extent_cache(img, i);
  if (storage == nullptr) {
    int saved = errno;
    log_printf("vmdk: unable to open vmdk for extent #%u\n", i);
    return fail_null(saved);
  }
  uint64_t within = *offset - x->start_sector * kSector;
  uint64_t room = x->sector_count * kSector - within;
  uint64_t len = length ? std::min(*length, room) : room;
  uint64_t o = within;
  // Asking the storage for its own provider takes the reader straight to the object that holds the
  // data. The offset that comes back can also be the hole marker.
  cache *answer = cache_provider(storage, &o, &len, true);
  if (answer == nullptr)
    return nullptr;
  *offset = o;
  if (length)
    *length = len;
  return answer;
}

int vmdk_cache_master_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  vmdk_image *img = as_image(c);
  std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
  return master_transfer(img, offset, static_cast<const uint8_t *>(buffer), length);
}

int vmdk_cache_master_zero(cache *c, uint64_t offset, uint64_t length) {
  return vmdk_cache_master_write(c, offset, nullptr, length);
}

// Extents are flushed before the descriptor. If one fails, the others are still tried, but the
// descriptor is left unwritten and the first error is returned.
int vmdk_cache_master_flush(cache *c) {
  vmdk_image *img = as_image(c);
  std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
  int result = 0, saved = 0;
  for (uint32_t i = 0; i < img->extent_cache_count; i++) {
    cache *storage = img->extent_caches[i];
    if (storage == nullptr)
      continue;
    if (cache_flush(storage) != 0 && result == 0) {
      saved = errno;
      result = -1;
    }
    // Gathered before the CID update below, so that a change in any open extent renews the
    // master's ID.
    if (is_vmdk_sparse(storage) && as_image(storage)->changed)
      img->changed = true;
  }
  if (result)
    return fail(saved);
  vmdk_update_cid(img);
  if (vm_props_needs_write(img->descriptor)) {
    size_t length = 0;
    const char *text = vm_props_get_data(img->descriptor, &length);
    // The descriptor is the whole file here, so the file is set to exactly the text's length and
    // needs no zero padding.
    if (cache_set_size(img->provider, length) != 0 || cache_write(img->provider, 0, text, length) != 0) {
      int error = errno;
      log_printf("vmdk: failed to write descriptor: %s!\n", strerror(error));
      return fail(error);
    }
    vm_props_set_needs_write(img->descriptor, false);
  }
  return cache_flush(img->provider);
}

// The image's own file and, for a master, every open extent's storage; the
// first failure is answered.
int vmdk_cache_sparse_sync(cache *c) { return cache_sync(as_image(c)->provider); }

// An extent not opened yet has had nothing written through this master and is skipped. A failure
// does not keep the remaining files from being synced.
int vmdk_cache_master_sync(cache *c) {
  vmdk_image *img = as_image(c);
  std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
  int result = 0, saved = 0;
  for (uint32_t i = 0; i < img->extent_cache_count; i++) {
    cache *storage = img->extent_caches[i];
    if (storage && cache_sync(storage) != 0 && result == 0) {
      saved = errno;
      result = -1;
    }
  }
  if (cache_sync(img->provider) != 0 && result == 0) {
    saved = errno;
    result = -1;
  }
  return result ? fail(saved) : 0;
}

// Flushes and takes an image apart. Its result cannot report errors, and errno is restored so that
// failure paths which release an image keep their own error. Without a pool the image was never
// completed and only the provider is released.
void vmdk_cache_finalize(cache *c) {
  int saved = errno;
  vmdk_image *img = as_image(c);
  gte_pool *pool = img->pool;
  if (pool) {
    std::unique_lock<std::recursive_mutex> guard(pool->mutex);
    if (img->provider)
      cache_flush(c);
    // Other images may keep the pool alive, so no page may remain that points to this one.
    flush_pages(img, true);
    for (uint32_t i = 0; i < img->extent_cache_count; i++) {
      cache *storage = img->extent_caches[i];
      // Someone else may still hold a reference to the extent, and its back pointer would then
      // dangle.
      if (storage && is_vmdk_sparse(storage))
        as_image(storage)->master = nullptr;
      cache_release(storage);
    }
    delete[] img->extent_caches;
    img->extent_caches = nullptr;
    vm_release(img->descriptor);
    cache_release(img->provider);
    cache_release(img->parent);
    vm_release(img->extent);
    // The mutex lives inside the pool, which the next call may delete, so it has to be unlocked
    // first.
    guard.unlock();
    pool_release(pool);
  } else {
    cache_release(img->provider);
  }
  errno = saved;
}

// There is no read operation: reads resolve through the provider. The table's address also
// identifies the class in is_vmdk_sparse.
cache_fns vmdk_sparse_fns = {
    .runtime_class = {.version = 0, .class_name = "vmdk_sparse"},
    .flush = vmdk_cache_sparse_flush,
    .write = vmdk_cache_sparse_write,
    .sync = vmdk_cache_sparse_sync,
    .get_size = vmdk_cache_get_size,
    .provider = vmdk_cache_sparse_provider,
    .zero = vmdk_cache_sparse_zero,
    .finalize = vmdk_cache_finalize,
};

cache_fns vmdk_master_fns = {
    .runtime_class = {.version = 0, .class_name = "vmdk_master"},
    .flush = vmdk_cache_master_flush,
    .write = vmdk_cache_master_write,
    .sync = vmdk_cache_master_sync,
    .get_size = vmdk_cache_get_size,
    .provider = vmdk_cache_master_provider,
    .zero = vmdk_cache_master_zero,
    .finalize = vmdk_cache_finalize,
};

// ---------------------------------------------------------------------------
// Public functions

cache *vmdk_cache_open(cache *file, gte_pool *pool) {
  // Opens an image and its parents; extents of a split image wait until they are used. A null pool
  // creates a new one, and the pool of another image can be given to share it. The caller keeps
  // its own reference to the file.
  if (file == nullptr)
    return fail_null(EINVAL);
  // Parent and extent names come from the image's contents, and with differing real and effective
  // IDs they would be opened with rights the user does not have.
  if (getuid() != geteuid() || getgid() != getegid()) {
    log_printf("vmdk: images are not opened with elevated privileges\n");
    return fail_null(EPERM);
  }
  chain_context chain;
  std::pair<dev_t, ino_t> id;
  // The first file opens the chain, so a parent link leading back to it is found as a loop.
  if (file_identity(file, id))
    chain.files.push_back(id);
  return open_image(file, pool, chain);
}

// No reference is added, so the pool can be relied on only while the image is alive.
gte_pool *vmdk_cache_pool(cache *image) {
  return is_vmdk_cache(image) ? as_image(image)->pool : nullptr;
}

bool is_vmdk_sparse(const cache *object) {
  return cache_is_of_class(object, &vmdk_sparse_fns);
}

bool is_vmdk_master(const cache *object) {
  return cache_is_of_class(object, &vmdk_master_fns);
}

bool is_vmdk_cache(const cache *object) {
  return is_vmdk_sparse(object) || is_vmdk_master(object);
}

// Borrowed from the image. Null also for a sparse extent that has no embedded descriptor.
vm_props_t *vmdk_descriptor(cache *image) {
  return is_vmdk_cache(image) ? as_image(image)->descriptor : nullptr;
}

cache *vmdk_parent(cache *image) {
  return is_vmdk_cache(image) ? as_image(image)->parent : nullptr;
}

const vm_extent_array *vmdk_master_extents(cache *image) {
  return is_vmdk_master(image) ? vm_props_extents(as_image(image)->descriptor) : nullptr;
}

// Searches from the image towards its oldest parent, so the nearest descriptor that has the key
// decides.
const void *vmdk_get_value_for_key(cache *image, const char *key) {
  for (cache *c = image; is_vmdk_cache(c); c = as_image(c)->parent) {
    const void *value = vm_props_value_for_key(as_image(c)->descriptor, key);
    if (value)
      return value;
  }
  return nullptr;
}

namespace {

// Adds the size of the bottom file, rounded up to its sector length: 1000 bytes with 512-byte
// sectors count as 1024. A reported length of 0 is taken as 512.
int add_file_usage(cache *file, uint64_t &total) {
  cache *bottom = cache_bottom_provider(file);
  uint64_t size = 0;
  uint32_t sector = 0;
  if (cache_get_size(bottom, &size, &sector) != 0)
    return -1;
  if (sector == 0)
    sector = 512;
  total += (size + sector - 1) / sector * sector;
  return 0;
}

} // namespace

// Sums the files of the image, its parents and all their extents. Extents not yet open are opened
// for this, so one missing file makes the call fail with -1.
int64_t vmdk_disk_usage(cache *image) {
  if (!is_vmdk_cache(image)) {
    errno = EINVAL;
    return -1;
  }
  uint64_t total = 0;
  for (cache *c = image; c; c = as_image(c)->parent) {
    vmdk_image *img = as_image(c);
    std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
    if (add_file_usage(img->provider, total) != 0)
      return -1;
    for (uint32_t i = 0; i < img->extent_cache_count; i++) {
      cache *storage = vmdk_master_extent_cache(img, i);
      if (storage == nullptr || add_file_usage(storage, total) != 0)
        return -1;
    }
  }
  return static_cast<int64_t>(total);
}

namespace {

std::string base_name(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Adapts names to a new image path. The image's own file is not moved here. A sparse image only
// gets the name in its descriptor changed; a split one has its extent files renamed too. The
// changed descriptor is written by a later flush.
int vmdk_rename(cache *image, const char *old_path, const char *new_path) {
  if (!is_vmdk_cache(image) || old_path == nullptr || new_path == nullptr)
    return fail(EINVAL);
  vmdk_image *img = as_image(image);
  std::lock_guard<std::recursive_mutex> guard(img->pool->mutex);
  // Pending changes are written while the files still have their old names.
  if (cache_flush(image) != 0)
    return -1;
  std::string new_base = base_name(new_path);
  if (is_vmdk_sparse(image)) {
    const vm_extent_array *extents = vm_props_extents(img->descriptor);
    if (extents && extents->count == 1)
      vm_props_set_extent_file_name(img->descriptor, extents->entries[0], new_base.c_str());
    return 0;
  }
  // Closes the open extents before their files move. The emptied slots make the next access open
  // them under the new names.
  for (uint32_t i = 0; i < img->extent_cache_count; i++) {
    cache *storage = img->extent_caches[i];
    if (storage && is_vmdk_sparse(storage))
      as_image(storage)->master = nullptr;
    cache_release(storage);
    img->extent_caches[i] = nullptr;
  }
  if (new_base.size() >= 5 && new_base.compare(new_base.size() - 5, 5, ".vmdk") == 0)
    new_base.resize(new_base.size() - 5);
  // Leaves room for the suffix, as the paths below are built in buffers of 1024 bytes.
  if (new_base.size() >= 1014)
    return fail(ENAMETOOLONG);
  const vm_extent_array *extents = vm_props_extents(img->descriptor);
  for (uint32_t i = 0; i < extents->count; i++) {
    const vmdk_extent_t *x = vm_props_extent_at(extents, i);
    std::string old_name = x->file_name ? x->file_name : "";
    size_t slash = old_name.find_last_of('/');
    // Keeps the extent's folder and replaces only the file name: renaming to new.vmdk turns
    // disks/old-s002.vmdk into disks/new-s002.vmdk.
    std::string directory = slash == std::string::npos ? "" : old_name.substr(0, slash + 1);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-s%03u.vmdk", i + 1);
    std::string new_name = directory + new_base + suffix;
    char from[1024], to[1024];
    if (resolve_related_path(old_path, old_name.c_str(), from, sizeof from) == nullptr ||
        resolve_related_path(new_path, new_name.c_str(), to, sizeof to) == nullptr)
      return fail(ENAMETOOLONG);
    if (::rename(from, to) != 0)
      return -1;
    // Updated right after each file is renamed, so if a later rename fails, the names in memory
    // match the files moved so far.
    vm_props_set_extent_file_name(img->descriptor, extents->entries[i], new_name.c_str());
  }
  return 0;
}

std::string vmdk_cache_description(cache *image) {
  const char *type = is_vmdk_master(image) ? "vmdk_master" : is_vmdk_sparse(image) ? "vmdk_sparse" : "?";
  return std::string("<") + type + " \"" + bottom_path(image) + "\">";
}

namespace {

// Keeps the trailing slash, so a file directly under the root gives "/"; a bare file name gives
// the current folder.
std::string folder_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

} // namespace

// Creates a small descriptor that presents an existing raw file as a flat image. The raw file is
// only examined, and must be a regular file with a nonzero whole number of sectors.
int vmdk_write_flat_descriptor(const char *descriptor_path, const char *raw_path) {
  if (descriptor_path == nullptr || raw_path == nullptr)
    return fail(EINVAL);
  struct stat st;
  if (stat(raw_path, &st) != 0)
    return -1;
  if (!S_ISREG(st.st_mode))
    return fail(EINVAL);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0 || size % kSector != 0 || size / kSector > VMDK_MAX_CAPACITY)
    return fail(EINVAL);

  // The extent's name: relative when both files share a folder.
  char *raw_real = realpath(raw_path, nullptr);
  if (raw_real == nullptr)
    return -1;
  std::string name = raw_real;
  free(raw_real);
  // The folder is resolved instead of the descriptor path, because that file is not there yet and
  // realpath needs an existing one.
  char *folder_real = realpath(folder_of(descriptor_path).c_str(), nullptr);
  if (folder_real == nullptr)
    return -1;
  std::string folder = std::string(folder_real) + "/";
  free(folder_real);
  // Shortened only for a file directly in the folder: with the folder /vm/, /vm/disk.raw becomes
  // disk.raw, while /vm/sub/disk.raw stays absolute.
  if (name.compare(0, folder.size(), folder) == 0 && name.find('/', folder.size()) == std::string::npos)
    name = name.substr(folder.size());
  // The name is placed between quotes on a single line, so a quote or a line break in it would
  // damage the descriptor.
  for (unsigned char c : name)
    if (c == '"' || c == '|' || c < 0x20 || c == 0x7F)
      return fail(EINVAL);
  if (name.size() > 1023)
    return fail(ENAMETOOLONG);

  uint64_t sectors = size / kSector;
  // With 16 heads and 63 sectors a cylinder is 1008 sectors, so 2097152 sectors give 2080
  // cylinders. The value is capped at 16383; the extent line still carries the full size.
  uint64_t cylinders = std::min<uint64_t>(sectors / (16 * 63), 16383);
  std::random_device random;
  uint32_t cid;
  // Avoids the same reserved values as vmdk_update_cid.
  do
    cid = random();
  while (cid == 0 || cid == 0xFFFFFFFE || cid == 0xFFFFFFFF);
  char text[2048];
  int length = std::snprintf(text, sizeof text,
                             "# Disk DescriptorFile\n"
                             "encoding=\"UTF-8\"\n"
                             "version=1\n"
                             "CID=%08x\n"
                             "parentCID=ffffffff\n"
                             "createType=\"monolithicFlat\"\n"
                             "\n"
                             "# Extent description\n"
                             "RW %llu FLAT \"%s\" 0\n"
                             "\n"
                             "# The Disk Data Base\n"
                             "#DDB\n"
                             "\n"
                             "ddb.virtualHWVersion = \"4\"\n"
                             "ddb.geometry.cylinders = \"%llu\"\n"
                             "ddb.geometry.heads = \"16\"\n"
                             "ddb.geometry.sectors = \"63\"\n"
                             "ddb.adapterType = \"ide\"\n",
                             cid, static_cast<unsigned long long>(sectors), name.c_str(),
                             static_cast<unsigned long long>(cylinders));
  // snprintf returns the length it wanted, so a value at or above the buffer size means the text
  // was cut off.
  if (length < 0 || static_cast<size_t>(length) >= sizeof text)
    return fail(ENAMETOOLONG);
  // O_EXCL refuses an existing file, so nothing is overwritten, and the unlink calls below remove
  // only a file created here.
  int fd = open(descriptor_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  ssize_t written = write(fd, text, static_cast<size_t>(length));
  int saved = errno;
  if (written != length || fsync(fd) != 0) {
    // Chooses the error by case: a failed write has its errno in `saved`, a short write sets none
    // and becomes EIO, and otherwise fsync failed and errno is its own.
    saved = written < 0 ? saved : (written != length ? EIO : errno);
    close(fd);
    unlink(descriptor_path);
    return fail(saved);
  }
  // Closing can still report a write error, so the descriptor counts as written only after it
  // succeeds.
  if (close(fd) != 0) {
    saved = errno;
    unlink(descriptor_path);
    return fail(saved);
  }
  return 0;
}
