// Wrapped volumes: the resize of a wrapper with its embedded volume, the
// size limits of wrapped volumes, wrap and unwrap.  Each of these closes
// the volumes it was given before it is done with the disk (the embedded
// volume is moved as raw sectors, the wrapper is rebuilt by writing
// sectors), so each keeps its own reference to the provider from start to
// end: the volume may have held the only one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libfsutils/unicode.h"
#include "libhfs/hfs_internal.h"
#include "libhfs/hfs_move.h"
#include "libhfs/hfs_wrapped.h"

namespace {

// Upper bound on the allocation block count. With 4096-byte blocks it gives 17,592,181,850,112
// bytes, 4 MiB short of 16 TiB.
constexpr uint32_t kMaxBlocks = 0xFFFFFC00u;
// Progress value for a step that has no measurable share done. The other values reported directly
// here are 0 at the start of a phase and 10000 at its end.
constexpr uint32_t kIndeterminate = 0xFFFFFFFFu;
constexpr uint32_t kWrapperSectorSize = 512;
// Past this embedded size the largest wrapper is the size limit itself.
constexpr uint64_t kLargestWrappableEmbedded = 0x3FFEBBB000ull;
// Master directory block fields of a wrapper.
constexpr size_t kMDBVolumeName = 36;   // drVN, Mac Roman Pascal string
// The name field holds at most 27 Mac Roman characters, and none needs more than 3 bytes in UTF-8,
// so 81 bytes plus the terminator fit.
constexpr size_t kWrapperNameBytes = 128;
// An HFS Plus name has up to 255 UTF-16 units. Each takes at most 3 bytes in UTF-8 (a surrogate
// pair takes 4 for its two units), and one byte is left for the terminator.
constexpr size_t kVolumeNameBytes = 255 * 3 + 1;

// The callback is optional. It takes the context last, while this helper takes it second.
void report(hfs_progress_fn progress, void *context, uint32_t phase, uint32_t value) {
  if (progress)
    progress(phase, value, context);
}

// Byte offset of the embedded volume from the wrapper's start.
uint64_t embedded_position(const hfs_wrapper_geometry &g) {
  // Allocation blocks are counted from first_alloc_sector, not from the start of the wrapper. With
  // first_alloc_sector 24, embedded_start 8 and 32768-byte blocks the result is 12288 + 262144 =
  // 274432. The casts keep the products in 64 bits.
  return uint64_t(g.first_alloc_sector) * kWrapperSectorSize + uint64_t(g.embedded_start) * g.wrapper_block_size;
}
uint64_t embedded_length(const hfs_wrapper_geometry &g) { return uint64_t(g.embedded_count) * g.wrapper_block_size; }

// Returns 0 with `g` filled in, or reports the size and sets errno to EINVAL. Callers test for a
// negative result and must not use `g` after one.
int geometry_for(uint64_t size, uint32_t embedded_block_size, uint32_t partition_block_size,
                 hfs_wrapper_geometry *g) {
  if (hfs_compute_wrapper_geometry(size, embedded_block_size, partition_block_size, g) == 0)
    return 0;
  errno = EINVAL;
  return HFS_REPORT(HFS_ERR_WRAPPER_SIZE, 0, "Unable to compute a valid wrapper volume size (size %llu)", (unsigned long long)size);
}

// The provider reference a function holds, released on every way out.
struct ProviderHold {
  cache *provider;
  explicit ProviderHold(cache *c) : provider(cache_retain(c)) {}
  ~ProviderHold() {
    // Releasing the reference may change errno, and this runs after the return value is chosen, so
    // the caller would otherwise see the wrong cause of a failure.
    int saved = errno;
    cache_release(provider);
    errno = saved;
  }
  // A copy would release the same reference a second time.
  ProviderHold(const ProviderHold &) = delete;
  ProviderHold &operator=(const ProviderHold &) = delete;
};

// Accepts null and leaves errno as it was, so error paths can call it after the failing step has
// set errno.
void close_volume(HFSVolume *v) {
  if (!v)
    return;
  int saved = errno;
  hfs_fs_set_alloc_limit(v, 0);
  hfs_fs_close(v);
  errno = saved;
}

// Common error exit: closes whichever volumes are still open, the embedded one before the wrapper
// that contains it, and yields the null the caller returns. Pass null for a volume that is already
// closed or consumed.
HFSVolume *fail(HFSVolume *embedded, HFSVolume *wrapper) {
  close_volume(embedded);
  close_volume(wrapper);
  return nullptr;
}

void set_wrapper_dates(HFSVolume *w, uint32_t date) {
  w->info.create_date = date;
  w->info.modify_date = date;
}

// After a failed move of the embedded volume: the old wrapper again, when
// the geometry of its length puts the embedded extent exactly where it was.
void restore_old_wrapper(cache *provider, uint64_t offset, uint64_t length, const char *name,
                         uint32_t embedded_block_size, uint32_t partition_block_size, uint64_t old_position,
                         uint64_t old_length) {
  hfs_wrapper_geometry g;
  if (hfs_compute_wrapper_geometry(length, embedded_block_size, partition_block_size, &g) < 0)
    return;
  // The embedded data still lies at its old place. A wrapper whose geometry differs in either
  // position or length would point at the wrong sectors, so none is written in that case.
  if (embedded_position(g) != old_position || embedded_length(g) != old_length) {
    HFS_REPORT(HFS_ERR_WRAPPER_RECREATE_SPACE, 0,
               "Insufficient space for new wrapper after volume resize failed due to bad sector or hardware fault "
               "(old embed extent <%llu, %llu>, new extent <%llu, %llu>)",
               (unsigned long long)embedded_position(g), (unsigned long long)embedded_length(g),
               (unsigned long long)old_position, (unsigned long long)old_length);
    return;
  }
  HFSVolume *w = hfs_build_wrapper(provider, offset, length, name, embedded_block_size, partition_block_size);
  if (!w) {
    HFS_REPORT(HFS_ERR_WRAPPER_RECREATE, 0, "Unable to recreate wrapper after volume resize failed due to bad sector or hardware fault");
    return;
  }
  hfs_fs_close(w);
}

// Closes the volume and opens it again with the values it was opened with.
HFSVolume *reopen(HFSVolume *v, cache *provider) {
  // Everything hfs_open needs is copied out first, because `v` can't be read once it is closed.
  uint64_t offset = v->offset, container = v->container_offset, length = v->length;
  char mode[sizeof v->mode];
  memcpy(mode, v->mode, sizeof mode);
  // The mode was copied as raw bytes, so the terminator is forced.
  mode[sizeof mode - 1] = 0;
  hfs_fs_close(v);
  return hfs_open(provider, offset, container, length, mode);
}

} // namespace

// Takes over `wrapper` on every path and returns an open volume for the rebuilt wrapper, or null.
// The size checks come first, while nothing on disk has changed. A shrinking embedded volume is
// resized before it is moved, so that it fits its new extent; a growing one is resized only after
// the new wrapper exists around it.
HFSVolume *hfs_fs_resize_wrapped(HFSVolume *wrapper, uint64_t new_length, hfs_progress_fn progress, void *context,
                                 uint32_t flags, uint32_t partition_block_size) {
  if (!wrapper || !hfs_fs_is_wrapper(wrapper)) {
    HFS_REPORT(HFS_ERR_NOT_WRAPPER, 0, "Not a wrapper volume");
    errno = EINVAL;
    return fail(nullptr, wrapper);
  }
  ProviderHold hold(wrapper->provider);
  cache *provider = hold.provider;
  // The old layout is copied while the wrapper is open. It is needed after the close, both to
  // compute the new offset and to rebuild the old wrapper if the move fails.
  const uint64_t old_length = wrapper->length, old_offset = wrapper->offset;
  const uint32_t old_block_size = wrapper->info.blk_size;
  const uint64_t old_front = uint64_t(wrapper->info.first_alloc_sector) * wrapper->sector_size;
  // The embedded extent is read from the raw header as two big-endian 16-bit numbers, counted in
  // wrapper allocation blocks.
  const uint32_t old_start = load_be16(wrapper->header + hfs_mdb::kEmbedStartBlock);
  const uint32_t old_count = load_be16(wrapper->header + hfs_mdb::kEmbedBlockCount);
  const uint64_t old_position = old_front + uint64_t(old_start) * old_block_size;
  const uint64_t old_embedded_length = uint64_t(old_count) * old_block_size;
  char name[kWrapperNameBytes + 1];
  pstring_to_utf8(wrapper->header + kMDBVolumeName, name, sizeof name);

  HFSVolume *e = hfs_fs_open_embedded(wrapper, "w");
  if (!e)
    return fail(nullptr, wrapper);
  const uint32_t E = e->info.blk_size;
  hfs_wrapper_geometry g;
  if (geometry_for(new_length, E, partition_block_size, &g) < 0)
    return fail(e, wrapper);
  // The builder refuses such a wrapper, and by then the embedded volume
  // would already have been shrunk or moved out of the old one.
  if (new_length > HFS_WRAPPER_MAX_SIZE && !(hfs_option_flags & HFS_OPTION_LARGE_WRAPPER)) {
    HFS_REPORT(HFS_ERR_WRAP_TOO_LARGE, 0,
               "File systems larger than 256GB cannot be wrapped (sector count %llu, size %u)",
               (unsigned long long)(new_length / kWrapperSectorSize), kWrapperSectorSize);
    return fail(e, wrapper);
  }
  const uint64_t position = embedded_position(g);
  const bool keep = flags & HFS_RESIZE_KEEP_EMBEDDED_IN_PLACE;
  const uint64_t provider_size = cache_size(provider);
  // Used only in the error messages. The test keeps the subtraction from wrapping when the wrapper
  // starts past the end of the provider.
  const uint64_t max = provider_size > old_offset ? provider_size - old_offset : 0;
  // In place, the wrapper's new front must still lie inside the provider.
  if (keep && old_offset + old_position < position) {
    HFS_REPORT(HFS_ERR_SECTOR_COUNT_TOO_LARGE, 0, "New sector count is too large (count %llu, max %llu)",
               (unsigned long long)new_length, (unsigned long long)max);
    return fail(e, wrapper);
  }
  // In place, the wrapper's start shifts so that the embedded data keeps its absolute position.
  // With old_offset 1048576, old_position 274432 and a new position of 339968, the wrapper starts
  // at 983040, and 983040 + 339968 is again 1323008.
  const uint64_t new_offset = keep ? old_offset + old_position - position : old_offset;
  // The first test guarantees that the subtraction in the second can't wrap. Adding new_offset and
  // new_length instead could overflow for a huge request.
  if (new_offset > provider_size || new_length > provider_size - new_offset) {
    HFS_REPORT(HFS_ERR_SECTOR_COUNT_TOO_LARGE, 0, "New sector count is too large (count %llu, max %llu)",
               (unsigned long long)new_length, (unsigned long long)max);
    return fail(e, wrapper);
  }
  const uint64_t new_embedded_length = embedded_length(g);
  // Rounds down: an extent of 1,000,000 bytes holds 244 blocks of 4096, and the last 576 bytes
  // belong to no block.
  const uint64_t new_blocks = new_embedded_length / E;
  if (new_blocks > kMaxBlocks) {
    HFS_REPORT(HFS_ERR_TOO_MANY_BLOCKS, 0, "Resize would result in more than 4bn blocks");
    return fail(e, wrapper);
  }

  report(progress, context, 2, kIndeterminate);
  const uint32_t created = e->info.create_date;
  // An equal block count isn't a shrink; it is handled after the rebuild, along with growth.
  const bool shrinks = new_blocks < e->info.num_blks;
  if (shrinks) {
    // The resize takes over `e` and returns its replacement, so after a failure only the wrapper
    // is left to close.
    e = hfs_fs_resize(e, new_blocks * E, progress, context, 0, 0);
    if (!e)
      return fail(nullptr, wrapper);
  }

  if (keep) {
    hfs_fs_close(e);
    hfs_fs_close(wrapper);
  } else {
    // The wrapper is closed before sectors move, while `e` stays open because the move works on
    // it. The values for the error message are copied first, since `e` isn't used after
    // hfs_fs_move.
    hfs_fs_close(wrapper);
    report(progress, context, 3, 0);
    const uint64_t from = e->offset, length = e->length;
    const uint64_t to = new_offset + position;
    hfs_resize_progress_context move_context{progress, context};
    if (hfs_fs_move(e, to, BM_RESTORE_ON_FAILURE, hfs_resize_move_progress, &move_context) < 0) {
      HFS_REPORT(HFS_ERR_BLOCK_MOVE, 0, "Disk block move failed (errno %d, from %llu, to %llu, blocks %llu, size %u)", errno,
                 (unsigned long long)from, (unsigned long long)to, (unsigned long long)length, 0u);
      restore_old_wrapper(provider, old_offset, old_length, name, E, partition_block_size, old_position,
                          old_embedded_length);
      return nullptr;
    }
  }

  report(progress, context, 3, 10000);
  report(progress, context, 4, kIndeterminate);
  // The embedded data already lies where `g` puts it, so the builder must get the same length,
  // block size and partition block size that `g` was computed from.
  HFSVolume *nw =
      hfs_build_wrapper(provider, new_offset, new_length, name, g.embedded_block_size, partition_block_size);
  if (!nw) {
    hfs_log_error("unable to create new wrapper filesystem for resize");
    return nullptr;
  }
  set_wrapper_dates(nw, created);
  if (shrinks)
    return nw;

  report(progress, context, 2, kIndeterminate);
  // Growth goes through the new wrapper, whose extent has the room that the old one lacked.
  e = hfs_fs_open_embedded(nw, "w");
  if (!e) {
    hfs_log_error("unable to open wrapped filesystem for growth");
    return fail(nullptr, nw);
  }
  // No blocks to add, but the extent can still differ by less than one block, so the length is
  // updated before the header is flushed.
  if (new_blocks == e->info.num_blks) {
    e->length = new_embedded_length;
    int rc = hfs_fs_flush_header(e);
    hfs_fs_close(e);
    if (rc < 0)
      return fail(nullptr, nw);
    return nw;
  }
  e = hfs_fs_resize(e, new_embedded_length, progress, context, 0, 0);
  if (!e)
    return fail(nullptr, nw);
  hfs_fs_close(e);
  // `nw` was opened before the embedded volume grew, so the caller gets a freshly opened volume
  // instead.
  return reopen(nw, provider);
}

// What the wrapped-size bounds measure: the volume itself when it is plain
// HFS Plus (`*plain`), else the volume its wrapper embeds.
static int measured_volume(HFSVolume *v, const uint64_t *bytes, bool *plain, uint32_t *blk_size,
                           uint64_t *used) {
  // `bytes` is only checked here. The callers fill it in once they have a result.
  if (!v || !bytes) {
    errno = EINVAL;
    return -1;
  }
  *plain = hfs_fs_is_hfs_plus(v);
  if (*plain) {
    *blk_size = v->info.blk_size;
    *used = uint64_t(v->info.num_blks - v->info.free_blks) * v->info.blk_size;
    return 0;
  }
  if (!hfs_fs_is_wrapper(v)) {
    errno = EINVAL;
    return -1;
  }
  // Opened read-only and closed again below; `v` itself stays open and remains the caller's.
  HFSVolume *e = hfs_fs_open_embedded(v, "r");
  if (!e)
    return -1;
  *blk_size = e->info.blk_size;
  *used = uint64_t(e->info.num_blks - e->info.free_blks) * e->info.blk_size;
  hfs_fs_close(e);
  return 0;
}

// For a plain volume the answer is the space in use: 1,000,000 blocks of 4096 with 400,000 free
// give 2,457,600,000 bytes. For a wrapper, the geometry is searched from that embedded size and
// the size of the whole wrapper is returned.
int hfs_fs_compute_minimum_wrapped_size(HFSVolume *volume, uint32_t partition_block_size, uint64_t *bytes) {
  bool plain;
  uint32_t E;
  uint64_t used;
  if (measured_volume(volume, bytes, &plain, &E, &used) < 0)
    return -1;
  if (plain) {
    *bytes = used;
    return 0;
  }
  hfs_wrapper_geometry g;
  if (hfs_find_wrapper_geometry(used, E, partition_block_size, &g) < 0)
    return -1;
  *bytes = hfs_wrapper_size(&g);
  return 0;
}

int hfs_fs_compute_maximum_wrapped_size(HFSVolume *volume, uint32_t partition_block_size, uint64_t *bytes) {
  bool plain;
  uint32_t b;
  uint64_t used;
  if (measured_volume(volume, bytes, &plain, &b, &used) < 0)
    return -1;
  // Even 512-byte blocks give almost 2 TiB here, so without the large wrapper option a wrapped
  // volume gets the fixed limit below.
  const uint64_t largest = uint64_t(b) * kMaxBlocks;
  if (plain) {
    *bytes = largest;
    return 0;
  }
  if (largest > kLargestWrappableEmbedded && !(hfs_option_flags & HFS_OPTION_LARGE_WRAPPER)) {
    *bytes = HFS_WRAPPER_MAX_SIZE;
    return 0;
  }
  hfs_wrapper_geometry g;
  if (hfs_find_wrapper_geometry(largest, b, partition_block_size, &g) < 0)
    return -1;
  *bytes = hfs_wrapper_size(&g);
  return 0;
}

// Takes over `volume` and returns the open wrapper, or null. The wrapper fills exactly the space
// the volume had, so the volume is first shrunk to the embedded extent, then moved up behind the
// wrapper's front, and only then is the wrapper written around it.
HFSVolume *hfs_fs_wrap(HFSVolume *volume, hfs_progress_fn progress, void *context, uint32_t partition_block_size) {
  if (!volume) {
    errno = EINVAL;
    return nullptr;
  }
  if (!hfs_fs_is_hfs_plus(volume)) {
    HFS_REPORT(HFS_ERR_WRAP_LEGACY, 0, "Cannot wrap a legacy HFS volume");
    errno = EINVAL;
    return fail(nullptr, volume);
  }
  ProviderHold hold(volume->provider);
  cache *provider = hold.provider;
  const uint32_t sector_length = cache_sector_length(provider);
  HFS_ASSERT(sector_length && volume->offset % sector_length == 0 && volume->length % sector_length == 0);
  // Saved now because the resize replaces `volume` and its length, while the wrapper needs the
  // original extent.
  const uint64_t offset = volume->offset, W = volume->length;
  const uint32_t created = volume->info.create_date, E = volume->info.blk_size;
  // Refused before the volume is shrunk and moved, not by the builder after.
  if (W > HFS_WRAPPER_MAX_SIZE && !(hfs_option_flags & HFS_OPTION_LARGE_WRAPPER)) {
    HFS_REPORT(HFS_ERR_WRAP_TOO_LARGE, 0, "File systems larger than 256GB cannot be wrapped (sector count %llu, size %u)",
               (unsigned long long)(W / kWrapperSectorSize), kWrapperSectorSize);
    return fail(nullptr, volume);
  }
  hfs_wrapper_geometry g;
  if (geometry_for(W, E, partition_block_size, &g) < 0)
    return fail(nullptr, volume);
  char name[kVolumeNameBytes];
  // An unreadable name doesn't stop the wrap.
  if (hfs_fs_get_volume_name(volume, name, sizeof name) < 0)
    snprintf(name, sizeof name, "%s", "Untitled");

  volume = hfs_fs_resize(volume, embedded_length(g), progress, context, 0, 0);
  if (!volume)
    return nullptr;
  report(progress, context, 3, 0);
  const uint64_t to = offset + embedded_position(g), length = volume->length;
  const uint32_t sector_size = volume->sector_size;
  hfs_resize_progress_context move_context{progress, context};
  if (hfs_fs_move(volume, to, BM_RESTORE_ON_FAILURE, hfs_resize_move_progress, &move_context) < 0) {
    HFS_REPORT(HFS_ERR_BLOCK_MOVE, 0, "Disk block move failed (errno %d, from %llu, to %llu, blocks %llu, size %u)", errno,
               (unsigned long long)offset, (unsigned long long)to, (unsigned long long)length, sector_size);
    return nullptr;
  }
  report(progress, context, 3, 10000);
  report(progress, context, 4, kIndeterminate);
  HFSVolume *w = hfs_build_wrapper(provider, offset, W, name, E, partition_block_size);
  if (!w)
    return nullptr;
  set_wrapper_dates(w, created);
  report(progress, context, 4, 10000);
  return w;
}

// Takes over `wrapper` and reverses the wrap: the embedded volume moves down to the wrapper's
// start and then grows to the wrapper's full length.
HFSVolume *hfs_fs_unwrap(HFSVolume *wrapper, hfs_progress_fn progress, void *context) {
  if (!wrapper) {
    errno = EINVAL;
    return nullptr;
  }
  if (!hfs_fs_is_wrapper(wrapper)) {
    HFS_REPORT(HFS_ERR_NOT_WRAPPER, 0, "Not a wrapper volume");
    errno = EINVAL;
    return fail(nullptr, wrapper);
  }
  ProviderHold hold(wrapper->provider);
  cache *provider = hold.provider;
  const uint32_t sector_length = cache_sector_length(provider);
  HFS_ASSERT(sector_length && wrapper->offset % sector_length == 0 && wrapper->length % sector_length == 0 &&
             wrapper->info.blk_size % sector_length == 0);
  const uint64_t offset = wrapper->offset, L = wrapper->length;
  const uint32_t sector_size = wrapper->sector_size;

  report(progress, context, 3, 0);
  HFSVolume *e = hfs_fs_open_embedded(wrapper, "w");
  // Closed whether or not the embedded volume opened. errno from a failed open survives, since
  // close_volume restores it.
  close_volume(wrapper);
  if (!e)
    return nullptr;
  const uint64_t from = e->offset, length = e->length;
  hfs_resize_progress_context move_context{progress, context};
  if (hfs_fs_move(e, offset, BM_RESTORE_ON_FAILURE, hfs_resize_move_progress, &move_context) < 0) {
    HFS_REPORT(HFS_ERR_BLOCK_MOVE, 0, "Disk block move failed (errno %d, from %llu, to %llu, blocks %llu, size %u)", errno,
               (unsigned long long)from, (unsigned long long)offset, (unsigned long long)length, sector_size);
    return nullptr;
  }
  report(progress, context, 3, 10000);
  report(progress, context, 2, kIndeterminate);
  // The wrapper's alternate master directory block would still name a
  // wrapper to whoever looks at the end of the volume.
  if (void *zeros = calloc(1, sector_size)) {
    // This is the second-to-last sector: with L of 1048576 and 512-byte sectors, 1047552 bytes
    // past the offset. It must be cleared before the final resize, because HFS Plus keeps its own
    // alternate volume header 1024 bytes before the end of the volume.
    cache_write(provider, offset + L - 2 * uint64_t(sector_size), zeros, sector_size);
    free(zeros);
  }
  // Opened at its embedded length, the size the moved volume still has. The container offset
  // equals the offset because no wrapper surrounds it any more.
  HFSVolume *v = hfs_open(provider, offset, offset, length, "w");
  report(progress, context, 2, 10000);
  if (!v)
    return nullptr;
  // Grows the volume over the space that the wrapper's front and tail took up. The resize takes
  // over `v`, so its result is returned directly.
  return hfs_fs_resize(v, L, progress, context, 0, 0);
}
