// The journal of HFS Plus volumes: the info block and the header in either
// byte order, replay of the transactions a journal still holds, the header
// write and flush, and the default journal sizes.  The engine itself keeps
// the journal empty and writes its changes straight to the volume.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// The length of the header image that is read, checksummed and written back as one unit.
constexpr uint32_t kHeaderBytes = hfs_jhdr::kSize;
constexpr uint32_t kInfoBytes = hfs_jib::kSize;
// Upper limit of one read and write during replay: a block of 40 MiB goes out as 16, 16 and 8 MiB.
constexpr uint64_t kReplayBuffer = 16ull << 20;

uint32_t swap32(uint32_t x) { return __builtin_bswap32(x); }
uint64_t swap64(uint64_t x) { return __builtin_bswap64(x); }
uint16_t swap16(uint16_t x) { return __builtin_bswap16(x); }

// Journal integers are in the writer's byte order: host order, or swapped.
template <typename T> T get(const uint8_t *p, bool swapped) {
  T x;
  // Copied bytewise because fields in a disk image need not be aligned for their type.
  memcpy(&x, p, sizeof x);
  if (!swapped)
    return x;
  if constexpr (sizeof(T) == 2)
    return swap16(x);
  else if constexpr (sizeof(T) == 4)
    return swap32(x);
  else
    return swap64(x);
}

// The inverse of get(): what it stores with a given swapped flag, get() reads back unchanged with
// the same flag.
template <typename T> void put(uint8_t *p, T x, bool swapped) {
  if (swapped) {
    if constexpr (sizeof(T) == 2)
      x = swap16(x);
    else if constexpr (sizeof(T) == 4)
      x = swap32(x);
    else
      x = swap64(x);
  }
  memcpy(p, &x, sizeof x);
}

// Without a journal device of its own, the journal is reached through the volume's provider.
cache *journal_cache(const HFSVolume *v) { return v->journal_device ? v->journal_device : v->provider; }

// Bytes readable from start towards end in one piece (no wrap inside it).
uint64_t piece_towards(const journal_header &h, uint64_t from, uint64_t to) {
  // In a journal of 8192 bytes, going from 1000 to 5000 gives 4000. From 7000 to 1000 it gives the
  // 1192 bytes up to the end, and the caller wraps and asks again. Equal positions mean an empty
  // journal and must be ruled out before the call.
  if (from < to)
    return to - from;
  return h.size - from;
}

// Each round takes one block list and then the data of its blocks from the journal.
// hfs_journal_read() moves h.start forward, which is what ends the loop. Transactions run oldest
// first, so a later copy of a block overwrites an earlier one. On failure the header on disk is
// not rewritten, and the transactions are still there for the next open.
int replay(HFSVolume *v) {
  journal_header &h = v->jhdr;
  // hfs_journal_open() has already limited blhdr_size to 1 MiB and made sure it covers the
  // checksummed part.
  auto *list = static_cast<uint8_t *>(malloc(h.blhdr_size));
  auto *data = static_cast<uint8_t *>(malloc(kReplayBuffer));
  if (!list || !data) {
    free(list);
    free(data);
    return HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
  }
  int rc = 0;
  bool sw = v->journal_swapped;
  // Block numbers count from the container when there is one, otherwise from the volume. The
  // bounds below are those of the volume in both cases.
  uint64_t base = v->container_offset ? v->container_offset : v->offset;
  uint64_t vol_start = v->offset;
  uint64_t vol_end = v->offset + v->length;
  while (h.start != h.end) {
    int64_t n = hfs_journal_read(v, list, h.blhdr_size);
    // A short count means that the journal ended in the middle of a block list.
    if (n != int64_t(h.blhdr_size)) {
      rc = HFS_REPORT(HFS_ERR_READ_BLOCK_LIST, 0, "Unable to read block list from journal (len %d)", int(n));
      break;
    }
    // The checksum was made with its own field at zero, so the stored value is taken out before
    // the field is cleared. It covers only the first kChecksummed bytes and says nothing about the
    // later block entries.
    uint32_t stored = get<uint32_t>(list + hfs_blhdr::checksum, sw);
    memset(list + hfs_blhdr::checksum, 0, sizeof stored);
    uint32_t want = hfs_journal_checksum(list, hfs_blhdr::kChecksummed);
    if (stored != want) {
      rc = HFS_REPORT(HFS_ERR_BLOCK_LIST_CHECKSUM, 0, "Bad block list checksum (checksum %08x, should be %08x)", stored, want);
      break;
    }
    uint16_t num_blocks = get<uint16_t>(list + hfs_blhdr::num_blocks, sw);
    // Checked before the entries are walked, so the loop stays inside the list buffer.
    if (uint64_t(num_blocks) * hfs_binfo::kSize > h.blhdr_size - hfs_blhdr::kChecksummed) {
      rc = HFS_REPORT(HFS_ERR_BLOCK_LIST_TOO_LARGE, 0, "Block list too large (claims to be %lu bytes, max is %lu bytes)",
                      (unsigned long)(uint64_t(num_blocks) * hfs_binfo::kSize),
                      (unsigned long)(h.blhdr_size - hfs_blhdr::kChecksummed));
      break;
    }
    // num_blocks counts entry 0, which describes no block to replay: a count of 3 means two
    // blocks, and 0 or 1 means none.
    for (uint32_t i = 1; i < num_blocks && rc == 0; i++) {
      const uint8_t *entry = list + hfs_blhdr::binfo + hfs_binfo::kSize * i;
      uint64_t bnum = get<uint64_t>(entry + hfs_binfo::bnum, sw);
      uint32_t bsize = get<uint32_t>(entry + hfs_binfo::bsize, sw);
      // A block number of all ones marks a cancelled block. Its data still takes up space in the
      // journal, so it is read to reach the next block but not written.
      bool cancelled = bnum == UINT64_MAX;
      uint64_t dest = 0;
      if (!cancelled) {
        // Every destination lies inside the volume, computed without wrapping.
        uint64_t rel, last;
        // Block numbers are in units of jhdr_size: number 100 with 512 bytes and a base of 0 gives
        // offset 51200, and a block of 4096 bytes ends at 55296. An overflow or an end outside the
        // volume stops the replay.
        if (__builtin_mul_overflow(bnum, uint64_t(h.jhdr_size), &rel) || __builtin_add_overflow(rel, base, &dest) ||
            __builtin_add_overflow(dest, uint64_t(bsize), &last) || dest < vol_start || last > vol_end) {
          rc = HFS_REPORT_INCONSISTENT(0);
          break;
        }
      }
      uint64_t left = bsize;
      while (left) {
        size_t piece = left > kReplayBuffer ? size_t(kReplayBuffer) : size_t(left);
        int64_t got = hfs_journal_read(v, data, piece);
        if (got != int64_t(piece)) {
          rc = HFS_REPORT(HFS_ERR_SHORT_JOURNAL_READ, 0, "Insufficient bytes read from journal block (got %zu, needed %zu)",
                          size_t(got < 0 ? 0 : got), piece);
          break;
        }
        if (!cancelled) {
          if (cache_write(v->provider, dest, data, piece) < 0) {
            rc = HFS_REPORT(HFS_ERR_WRITE_DATA, 0, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                            (unsigned long long)dest, (void *)data, piece);
            break;
          }
          dest += piece;
        }
        left -= piece;
      }
    }
    // The inner breaks leave only their own loop; this one carries the error out of the
    // transaction loop.
    if (rc)
      break;
  }
  free(list);
  free(data);
  return rc;
}

} // namespace

// Works byte by byte, so the byte order of the host has no effect. For the bytes 1 and 2 the sum
// goes 1, then 0x100 ^ 3 = 0x103, and the result is 0xFFFFFEFC. An empty buffer gives 0xFFFFFFFF.
uint32_t hfs_journal_checksum(const void *buffer, size_t length) {
  const auto *p = static_cast<const uint8_t *>(buffer);
  uint32_t sum = 0;
  for (size_t i = 0; i < length; i++)
    sum = (sum << 8) ^ (sum + p[i]);
  return ~sum;
}

// Unlike the journal itself, the info block is big-endian whatever machine wrote it. The UUID,
// serial number and reserved bytes are copied as they are.
void hfs_journal_info_from_disk(JournalInfoBlock *j, const uint8_t *d) {
  j->flags = load_be32(d + hfs_jib::flags);
  for (int i = 0; i < 8; i++)
    j->device_signature[i] = load_be32(d + hfs_jib::device_signature + sizeof(uint32_t) * i);
  j->offset = load_be64(d + hfs_jib::offset);
  j->size = load_be64(d + hfs_jib::size);
  memcpy(j->ext_jnl_uuid, d + hfs_jib::ext_jnl_uuid, sizeof j->ext_jnl_uuid);
  memcpy(j->machine_serial_num, d + hfs_jib::machine_serial_num, sizeof j->machine_serial_num);
  memcpy(j->reserved, d + hfs_jib::reserved, sizeof j->reserved);
}

void hfs_journal_info_to_disk(const JournalInfoBlock *j, uint8_t *d) {
  store_be32(d + hfs_jib::flags, j->flags);
  for (int i = 0; i < 8; i++)
    store_be32(d + hfs_jib::device_signature + sizeof(uint32_t) * i, j->device_signature[i]);
  store_be64(d + hfs_jib::offset, j->offset);
  store_be64(d + hfs_jib::size, j->size);
  memcpy(d + hfs_jib::ext_jnl_uuid, j->ext_jnl_uuid, sizeof j->ext_jnl_uuid);
  memcpy(d + hfs_jib::machine_serial_num, j->machine_serial_num, sizeof j->machine_serial_num);
  memcpy(d + hfs_jib::reserved, j->reserved, sizeof j->reserved);
}

// Can be called at any time and more than once. A null jhdr_image is how the other functions see
// that no journal is open.
void hfs_journal_release(HFSVolume *v) {
  free(v->jhdr_image);
  v->jhdr_image = nullptr;
  // A journal inside the volume uses the volume's own provider, which must not be released here.
  if (v->journal_device && v->journal_device != v->provider) {
    // The bottom cache is looked up while the upper one still exists. The upper one is flushed
    // first, so that what it writes down is included in the flush of the bottom one.
    cache *bottom = cache_bottom_provider(v->journal_device);
    cache_flush(v->journal_device);
    if (bottom && bottom != v->journal_device) {
      cache_flush(bottom);
      cache_release(bottom);
    }
    cache_release(v->journal_device);
  }
  v->journal_device = nullptr;
}

bool hfs_journal_is_external(const HFSVolume *v) {
  return hfs_fs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask) &&
         !(v->jib.flags & kJIJournalInFSMask);
}

const char *hfs_fs_journal_device_uuid(const HFSVolume *v) {
  if (!hfs_fs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask) ||
      (v->jib.flags & kJIJournalInFSMask))
    return nullptr;
  // Without a zero byte inside the array the text has no end and could not be used as a C string.
  // The pointer returned below belongs to the volume.
  if (!memchr(v->jib.ext_jnl_uuid, 0, sizeof v->jib.ext_jnl_uuid))
    return nullptr;
  return v->jib.ext_jnl_uuid;
}

// Returning 0 does not mean that a journal is open: volumes without one, or with one still to be
// initialised, also return 0 and leave jhdr_image null. When the volume is writable, pending
// transactions are replayed here.
int hfs_journal_open(HFSVolume *v) {
  // Drops the state of an earlier open, which lets hfs_journal_reopen() and hfs_journal_resize()
  // simply call this again.
  hfs_journal_release(v);
  if (!hfs_fs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask))
    return 0;
  uint64_t at = 0;
  uint8_t info[kInfoBytes];
  // Block 2 of 4096 bytes gives offset 8192. The block number comes from the disk, so the whole
  // info block has to fit in the volume before it is read.
  if (__builtin_mul_overflow(uint64_t(v->info.journal_info_block), uint64_t(v->info.blk_size), &at) ||
      at + kInfoBytes > v->length) {
    errno = EINVAL;
    return HFS_REPORT(HFS_ERR_READ_JOURNAL_INFO, 0, "Unable to read journal info block (errno %d, offset %llu)", errno,
                      (unsigned long long)(v->offset + at));
  }
  if (cache_read(v->provider, v->offset + at, info, kInfoBytes) < 0)
    return HFS_REPORT(HFS_ERR_READ_JOURNAL_INFO, 0, "Unable to read journal info block (errno %d, offset %llu)", errno,
                      (unsigned long long)(v->offset + at));
  hfs_journal_info_from_disk(&v->jib, info);
  // With this flag set there is no valid header yet, so none is read.
  if (v->jib.flags & kJIJournalNeedInitMask)
    return 0;
  uint64_t device_length = 0;
  if (v->jib.flags & kJIJournalInFSMask) {
    v->journal_device = v->provider;
    // An internal journal is placed relative to the volume; for an external one the same field
    // counts from the start of its device.
    v->journal_offset = v->offset + v->jib.offset;
    device_length = v->length;
    // The journal must lie inside the volume before its header is read or
    // ever rewritten.
    uint64_t last;
    if (__builtin_add_overflow(v->jib.offset, v->jib.size, &last) || last > v->length || v->jib.size < 512) {
      return HFS_REPORT(HFS_ERR_JOURNAL_HEADER_INCORRECT, 0, "The journal header seems incorrect");
    }
  } else {
    // The UUID is looked up only when it is terminated and not empty.
    if (memchr(v->jib.ext_jnl_uuid, 0, sizeof v->jib.ext_jnl_uuid) && v->jib.ext_jnl_uuid[0])
      v->journal_device = cache_for_partition_uuid(v->jib.ext_jnl_uuid, v->writable ? 1 : 0);
    if (!v->journal_device)
      return HFS_REPORT(HFS_ERR_JOURNAL_ON_OTHER_DEVICE, 0, "Journal is marked as present but on another device (flags %08x)", v->jib.flags);
    v->journal_offset = v->jib.offset;
    device_length = cache_size(v->journal_device);
    uint64_t last;
    if (device_length &&
        (__builtin_add_overflow(v->jib.offset, v->jib.size, &last) || last > device_length || v->jib.size < 512)) {
      hfs_journal_release(v);
      return HFS_REPORT(HFS_ERR_JOURNAL_HEADER_INCORRECT, 0, "The journal header seems incorrect");
    }
  }
  v->jhdr_image = static_cast<uint8_t *>(calloc(1, kHeaderBytes));
  if (!v->jhdr_image) {
    hfs_journal_release(v);
    return HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
  }
  if (cache_read(journal_cache(v), v->journal_offset, v->jhdr_image, kHeaderBytes) < 0) {
    // Kept because the frees and flushes of the release may change errno before the report uses
    // it.
    int e = errno;
    hfs_journal_release(v);
    return HFS_REPORT(HFS_ERR_READ_JOURNAL_HEADER, 0, "Unable to read journal header (errno %d, offset %llu)", e,
                      (unsigned long long)v->journal_offset);
  }
  const uint8_t *img = v->jhdr_image;
  uint32_t endian_raw;
  memcpy(&endian_raw, img + hfs_jhdr::endian, sizeof endian_raw);
  // A marker that does not match is taken as the other byte order. If the bytes are not a journal
  // header at all, the swapped marker and magic fail the test below.
  bool sw = endian_raw != kJournalEndian;
  journal_header h{};
  h.magic = get<uint32_t>(img + hfs_jhdr::magic, sw);
  h.endian = get<uint32_t>(img + hfs_jhdr::endian, sw);
  h.start = get<uint64_t>(img + hfs_jhdr::start, sw);
  h.end = get<uint64_t>(img + hfs_jhdr::end, sw);
  h.size = get<uint64_t>(img + hfs_jhdr::size, sw);
  h.blhdr_size = get<uint32_t>(img + hfs_jhdr::blhdr_size, sw);
  h.checksum = get<uint32_t>(img + hfs_jhdr::checksum, sw);
  h.jhdr_size = get<uint32_t>(img + hfs_jhdr::jhdr_size, sw);
  // A block list needs its header and first block info; positions lie inside the
  // journal, and the journal on its device.
  if (h.magic != kJournalMagic || h.endian != kJournalEndian || h.size != v->jib.size || h.start > h.size ||
      h.end > h.size || h.jhdr_size < kHeaderBytes || h.jhdr_size > h.start || h.jhdr_size > h.end ||
      h.blhdr_size > 0x100000 || h.blhdr_size < hfs_blhdr::kChecksummed || h.jhdr_size >= h.size ||
      h.blhdr_size > h.size - h.jhdr_size) {
    hfs_journal_release(v);
    return HFS_REPORT(HFS_ERR_JOURNAL_HEADER_INCORRECT, 0, "The journal header seems incorrect");
  }
  v->jhdr = h;
  v->journal_swapped = sw;
  // The sum is taken with the checksum field at zero, as when it was written. The stored value
  // goes back afterwards, so the image again matches the disk.
  memset(v->jhdr_image + hfs_jhdr::checksum, 0, sizeof h.checksum);
  uint32_t sum = hfs_journal_checksum(v->jhdr_image, kHeaderBytes);
  if (sum != h.checksum) {
    hfs_journal_release(v);
    return HFS_REPORT(HFS_ERR_JOURNAL_HEADER_CHECKSUM, 0, "The journal header is corrupt (checksum %08x, should be %08x)", h.checksum, sum);
  }
  put<uint32_t>(v->jhdr_image + hfs_jhdr::checksum, h.checksum, sw);
  // On a read-only volume the journal stays open with its transactions pending, and nothing is
  // replayed.
  if (h.start == h.end || !v->writable)
    return 0;
  // Transactions are replayed only if the last mounter is the known journalling one; after other
  // software the volume may have changed without the journal.
  if (v->info.last_mounted_version != kHFSJMountVersion) {
    int rc = HFS_REPORT(HFS_ERR_JOURNAL_UNKNOWN_MOUNTER, 0,
                        "The journal contains transactions, but we don't recognised the software that last mounted "
                        "the volume (lastMountedVersion %08x)",
                        v->info.last_mounted_version);
    hfs_journal_release(v);
    return rc;
  }
  if (replay(v) < 0) {
    hfs_journal_release(v);
    return -1;
  }
  // By now replay has brought start up to end. For a journal inside the volume, the sync puts the
  // replayed blocks on disk before the header declares the journal empty; in the other order a
  // crash between the two could lose them.
  if (hfs_journal_sync_device(v) < 0 || hfs_journal_write_header(v) < 0) {
    hfs_journal_release(v);
    return -1;
  }
  return 0;
}

int hfs_journal_reopen(HFSVolume *v) { return hfs_journal_open(v); }

// Consumes journal data: start moves forward in memory, and the disk header changes only through
// hfs_journal_write_header(). Returns fewer bytes than asked when the journal runs empty, so
// callers compare the count.
int64_t hfs_journal_read(HFSVolume *v, void *buffer, uint64_t length) {
  if (!v->jhdr_image)
    return HFS_REPORT(HFS_ERR_NO_JOURNAL, 0, "The journalling code was invoked for a volume with no journal");
  hfs_fs_lock_real(v);
  journal_header &h = v->jhdr;
  auto *out = static_cast<uint8_t *>(buffer);
  uint64_t done = 0;
  while (done < length && h.start != h.end) {
    // A position at the very end stands for the first byte after the header.
    if (h.start >= h.size) {
      h.start = h.jhdr_size;
      continue;
    }
    // With a header of 512 bytes, a size of 8192, start 8000 and end 1000, a request for 680 bytes
    // reads 192, wraps to 512 and reads the other 488.
    uint64_t piece = piece_towards(h, h.start, h.end);
    if (piece > length - done)
      piece = length - done;
    uint64_t at = v->journal_offset + h.start;
    if (cache_read(journal_cache(v), at, out + done, piece) < 0) {
      hfs_fs_unlock_real(v);
      return HFS_REPORT(HFS_ERR_READ_DATA, 0, "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                        (unsigned long long)at, (void *)(out + done), size_t(piece));
    }
    h.start += piece;
    if (h.start >= h.size)
      h.start = h.jhdr_size;
    done += piece;
  }
  hfs_fs_unlock_real(v);
  return int64_t(done);
}

// Writes into the free part of the ring from *position on and moves *position past the data. The
// end in the journal header is not touched; hfs_journal_append() does that.
int hfs_journal_write_at(HFSVolume *v, uint64_t *position, const void *buffer, uint64_t length) {
  if (!v->jhdr_image)
    return HFS_REPORT(HFS_ERR_NO_JOURNAL, 0, "The journalling code was invoked for a volume with no journal");
  hfs_fs_lock_real(v);
  journal_header &h = v->jhdr;
  const auto *in = static_cast<const uint8_t *>(buffer);
  uint64_t pos = *position;
  uint64_t done = 0;
  // Positions before jhdr_size would overwrite the header itself.
  if (pos < h.jhdr_size || pos > h.size) {
    hfs_fs_unlock_real(v);
    errno = EINVAL;
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  }
  while (done < length) {
    // The free space runs from the position up to start (one byte short, so
    // that a full journal never looks empty).
    uint64_t room;
    // With a header of 512 bytes, a size of 8192, start 2048 and position 8000, there are 192
    // bytes to the end and 1535 after the wrap, 1727 in all.
    if (pos >= h.start)
      room = h.size - pos + (h.start > h.jhdr_size ? h.start - h.jhdr_size - 1 : 0);
    else
      room = h.start - pos - 1;
    if (room == 0)
      break;
    // One write covers only the stretch up to the end of the journal or the byte before start; the
    // loop handles the rest after the wrap.
    uint64_t piece = pos >= h.start ? h.size - pos : h.start - 1 - pos;
    if (piece > length - done)
      piece = length - done;
    if (piece == 0)
      break;
    uint64_t at = v->journal_offset + pos;
    if (hfs_sync_moves(v) < 0 || cache_write(journal_cache(v), at, in + done, piece) < 0) {
      hfs_fs_unlock_real(v);
      return HFS_REPORT(HFS_ERR_WRITE_DATA, 0, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                        (unsigned long long)at, (void *)(in + done), size_t(piece));
    }
    pos += piece;
    if (pos >= h.size)
      pos = h.jhdr_size;
    done += piece;
  }
  *position = pos;
  hfs_fs_unlock_real(v);
  // Part of the data may be in the journal already when the room runs out. It counts for nothing
  // as long as the end is not moved over it.
  if (done < length) {
    errno = ENOSPC;
    return HFS_REPORT(HFS_ERR_WRITE_DATA, 0, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                      (unsigned long long)(v->journal_offset + pos), buffer, size_t(length - done));
  }
  return 0;
}

int hfs_journal_append(HFSVolume *v, const void *buffer, uint64_t length) {
  if (!v->jhdr_image)
    return HFS_REPORT(HFS_ERR_NO_JOURNAL, 0, "The journalling code was invoked for a volume with no journal");
  hfs_fs_lock_real(v);
  // Works on a copy, so end moves only after the whole buffer is written and a failed append
  // leaves the journal's contents as they were.
  uint64_t end = v->jhdr.end;
  int rc = hfs_journal_write_at(v, &end, buffer, length);
  if (rc == 0)
    v->jhdr.end = end;
  hfs_fs_unlock_real(v);
  return rc;
}

// Does nothing and returns 0 without an open journal or on a read-only volume. The fields go into
// the image kept from the open, in the byte order the journal already has, so its other bytes are
// written back as read.
int hfs_journal_write_header(HFSVolume *v) {
  hfs_fs_lock_real(v);
  if (!v->jhdr_image || !v->writable) {
    hfs_fs_unlock_real(v);
    return 0;
  }
  bool sw = v->journal_swapped;
  uint8_t *img = v->jhdr_image;
  const journal_header &h = v->jhdr;
  put<uint32_t>(img + hfs_jhdr::magic, h.magic, sw);
  put<uint32_t>(img + hfs_jhdr::endian, h.endian, sw);
  put<uint64_t>(img + hfs_jhdr::start, h.start, sw);
  put<uint64_t>(img + hfs_jhdr::end, h.end, sw);
  put<uint64_t>(img + hfs_jhdr::size, h.size, sw);
  put<uint32_t>(img + hfs_jhdr::blhdr_size, h.blhdr_size, sw);
  // The field has to be zero while the sum is taken; the result is stored in it afterwards.
  put<uint32_t>(img + hfs_jhdr::checksum, 0u, sw);
  put<uint32_t>(img + hfs_jhdr::jhdr_size, h.jhdr_size, sw);
  uint32_t sum = hfs_journal_checksum(img, kHeaderBytes);
  v->jhdr.checksum = sum;
  put<uint32_t>(img + hfs_jhdr::checksum, sum, sw);
  cache *c = journal_cache(v);
  int rc = 0;
  // Each step runs only if the one before succeeded: write into the cache, flush that region, then
  // sync. A return of 0 thus means that the sync went through.
  if (hfs_sync_moves(v) < 0)
    rc = -1;
  else if (cache_write(c, v->journal_offset, img, kHeaderBytes) < 0)
    rc = HFS_REPORT(HFS_ERR_WRITE_JOURNAL_HEADER, 0, "Unable to write journal header (errno %d, offset %llu, buffer %p, bytes %lu)", errno,
                    (unsigned long long)v->journal_offset, (void *)img, (unsigned long)kHeaderBytes);
  else if (cache_flush_region(c, v->journal_offset, kHeaderBytes) < 0)
    rc = HFS_REPORT(HFS_ERR_FLUSH_JOURNAL_HEADER, 0, "Unable to flush journal header (errno %d, offset %llu, bytes %lu)", errno,
                    (unsigned long long)v->journal_offset, (unsigned long)kHeaderBytes);
  else if (cache_sync(c) < 0)
    rc = HFS_REPORT(HFS_ERR_JOURNAL_HEADER_FSYNC, 0, "fsync() failed during journal header flush (errno %d, cache %p)", errno, (void *)c);
  hfs_fs_unlock_real(v);
  return rc;
}

// The flush comes first, because a sync can only cover what has left the cache.
int hfs_journal_sync_device(HFSVolume *v) {
  if (!v->journal_device)
    return 0;
  hfs_fs_lock_real(v);
  int rc = 0;
  if (cache_flush(v->journal_device) < 0)
    rc = HFS_REPORT(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
  else if (cache_sync(v->journal_device) < 0)
    rc = HFS_REPORT(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
  hfs_fs_unlock_real(v);
  return rc;
}

int hfs_journal_flush(HFSVolume *v) {
  if (!v->jhdr_image)
    return 0;
  if (hfs_journal_write_header(v) < 0)
    return -1;
  return hfs_journal_sync_device(v);
}

// The journal is released even when the flush fails; the result still tells of the failure.
int hfs_journal_close(HFSVolume *v) {
  int rc = hfs_journal_flush(v);
  hfs_journal_release(v);
  return rc;
}

// Fits a requested size between a lower limit and 512 MiB, then rounds down to whole blocks:
// 1050000 bytes with blocks of 4096 become 1048576. A block size of 0 skips the rounding.
uint64_t hfs_journal_size_for_request(uint64_t requested, uint32_t block_size, uint32_t device_block_size) {
  uint64_t m = 512ull << 10;
  // A device block of 4096 bytes gives 256 * 4096 = 1 MiB and raises the minimum; one of 512 bytes
  // gives 16 KiB and leaves it at 512 KiB.
  uint64_t dev = (uint64_t(device_block_size) / 16) * device_block_size;
  if (dev > m)
    m = dev;
  if (requested > (512ull << 20))
    return 512ull << 20;
  if (requested < m)
    return m;
  return block_size ? requested / block_size * block_size : requested;
}

uint64_t hfs_journal_size_for_volume(uint64_t volume_size, uint32_t block_size, uint32_t device_block_size) {
  uint64_t m = 512ull << 10;
  uint64_t dev = (uint64_t(device_block_size) / 16) * device_block_size;
  if (dev > m)
    m = dev;
  uint64_t s;
  if (volume_size < (128ull << 20))
    s = 512ull << 10;
  else {
    // 8 MiB plus another 8 MiB for each full 100 GiB: a volume of 250 GiB gets 24 MiB. The limit
    // of 512 MiB is reached at 6300 GiB.
    s = volume_size / 107374182400ull * (8ull << 20) + (8ull << 20);
    if (s > (512ull << 20))
      s = 512ull << 20;
  }
  if (s < m)
    return m;
  return block_size ? s / block_size * block_size : s;
}

// Resizes the .journal file and points the info block at its new place. A size of 0 selects the
// default, and an external journal is left alone with a return of 0.
int hfs_journal_resize(HFSVolume *v, uint64_t new_size) {
  if (hfs_journal_is_external(v))
    return 0;
  uint32_t bs = v->info.blk_size;
  if (!new_size)
    new_size = hfs_journal_size_for_volume(v->length, bs, v->sector_size);
  // Rounds up to whole blocks: 8 MiB and one byte in blocks of 4096 make 2049. The 64-bit count is
  // checked against the volume before it is narrowed.
  uint64_t n64 = (new_size + bs - 1) / bs;
  if (!v->writable)
    return HFS_REPORT(HFS_ERR_JOURNAL_RESIZE_READ_ONLY, 0, "Cannot change journal size on read-only file system");
  if (n64 == 0 || n64 >= v->info.num_blks) {
    errno = EINVAL;
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  }
  uint32_t n = uint32_t(n64);
  if (hfs_journal_flush(v) < 0)
    return -1;
  HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, ".journal", "r+");
  if (!f)
    return -1;
  hfs_fs_lock_real(v);
  HFSPlusForkData &fd = f->data_fork;
  int rc = 0;
  auto fail_truncate = [&](uint32_t want) {
    return HFS_REPORT(HFS_ERR_TRUNCATE_JOURNAL, 0, "Unable to truncate journal file (current block count %u, we want %u)", fd.totalBlocks,
                      want);
  };
  // The info block has one offset and one size, so the journal must be a single extent; whatever
  // lies beyond the first is cut off.
  if (fd.totalBlocks != fd.extents[0].blockCount &&
      hfs_truncate_fork_extents(f, HFSDataFork, fd.extents[0].blockCount) < 0)
    rc = fail_truncate(fd.extents[0].blockCount);
  if (rc == 0 && n < fd.extents[0].blockCount) {
    if (hfs_truncate_fork_extents(f, HFSDataFork, n) < 0)
      rc = fail_truncate(n);
  } else if (rc == 0 && n > fd.extents[0].blockCount) {
    // Growing in place needs the blocks right behind the extent: one at 100 with 50 blocks that
    // should have 80 asks for 30 blocks at 150.
    HFSPlusExtentDescriptor more{fd.extents[0].startBlock + fd.extents[0].blockCount, n - fd.extents[0].blockCount};
    if (uint64_t(more.startBlock) + more.blockCount <= v->info.num_blks && hfs_test_extent_free(v, &more) == 0 &&
        hfs_allocate_extent(v, &more) == 0) {
      fd.extents[0].blockCount = n;
    } else {
      // The journal's contents need no copy: it was emptied above.
      HFSPlusExtentDescriptor fresh{0, n};
      // The new extent is allocated before the old one is freed, so if no contiguous run is found
      // the journal keeps its present blocks.
      if (hfs_allocate_contiguous(v, &fresh) == 0) {
        HFSPlusExtentDescriptor old = fd.extents[0];
        hfs_free_extent(v, &old);
        fd.extents[0] = fresh;
      } else {
        rc = -1;
      }
    }
  }
  // Taken from the extent as it now is, not from the wanted size, so the file and the info block
  // agree even after a failed step.
  uint32_t count = fd.extents[0].blockCount;
  fd.totalBlocks = count;
  fd.logicalSize = uint64_t(bs) * count;
  f->flags |= HFSFF_DIRTY;
  v->jib.offset = uint64_t(bs) * fd.extents[0].startBlock;
  v->jib.size = fd.logicalSize;
  // The need-init flag declares the old header void, as it may describe another size or place.
  v->jib.flags = kJIJournalInFSMask | kJIJournalNeedInitMask;
  v->journal_offset = v->jib.offset + v->offset;
  hfs_fs_unlock_real(v);
  hfs_close(f);
  uint8_t info[kInfoBytes];
  hfs_journal_info_to_disk(&v->jib, info);
  uint64_t at = v->offset + uint64_t(v->info.journal_info_block) * bs;
  if (hfs_sync_moves(v) < 0)
    return -1;
  if (cache_write(v->provider, at, info, kInfoBytes) < 0)
    return HFS_REPORT(HFS_ERR_WRITE_JOURNAL_INFO, 0, "Cannot write journal info block (errno %d, block %llu)", errno,
                      (unsigned long long)v->info.journal_info_block);
  // Reads the info block just written, sees the need-init flag and returns with the old header
  // released, so no journal is open afterwards.
  if (hfs_journal_open(v) < 0)
    return -1;
  // An error from the extent changes is returned only now, after the info block has been brought
  // in line with the file.
  return rc;
}
