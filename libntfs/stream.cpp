// Streams: open attributes read byte by byte (resident, non-resident,
// sparse and LZNT1-compressed data).
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "libntfs/ntfs_internal.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {

// Sparse and compressed attributes' 72-byte headers carry a compressed size.
bool has_compressed_size(const uint8_t *attr) {
  return load_le16(attr + ntfs_attr::mapping_pairs_offset) >= ntfs_attr::kCompressedHeaderSize &&
         (ntfs_attr_flags(attr) & (NTFS_ATTR_IS_SPARSE | NTFS_ATTR_IS_COMPRESSED));
}
const char kFile[] = "libntfs/stream";
constexpr size_t kChunkSize = 4096;
// A compressed chunk's 16-bit header: its stored length less one and, set,
// that its data are compressed.
constexpr uint16_t kChunkLengthMask = 0x0FFF;
constexpr uint16_t kChunkCompressed = 0x8000;
} // namespace

// On success the stream takes over the caller's reference to record; on failure the caller still
// owns it. The name is copied, and the stream is linked into the volume's list, so the caller must
// hold the volume lock.
static ntfs_stream *make_stream(ntfs_volume *vol, uint8_t *record, const uint8_t *attr, const uint16_t *name,
                                int name_length) {
  auto *s = static_cast<ntfs_stream *>(std::calloc(1, sizeof(ntfs_stream)));
  if (!s) {
    NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
    return nullptr;
  }
  if (name_length > 0) {
    s->name = static_cast<uint16_t *>(std::malloc(2 * static_cast<size_t>(name_length)));
    if (!s->name) {
      std::free(s);
      NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
      return nullptr;
    }
    std::memcpy(s->name, name, 2 * static_cast<size_t>(name_length));
  }
  s->volume = vol;
  s->ref = ntfs_record_ref(record);
  s->type = load_le32(attr + ntfs_attr::type);
  s->name_length = name_length;
  s->instance = load_le16(attr + ntfs_attr::instance);
  s->record = record;
  s->read_fn = ntfs_real_read;
  s->read_context = nullptr;
  s->size = ntfs_attr_size(attr);
  s->compression_block_size = 0;
  const uint8_t unit = attr[ntfs_attr::compression_unit];
  // The field is a power of two in clusters: 4 gives blocks of 16. Zero and values from 32 up,
  // which would overflow the shift, leave the block size 0, and ntfs_real_read then takes the
  // uncompressed path.
  if (ntfs_attr_is_non_resident(attr) && (ntfs_attr_flags(attr) & NTFS_ATTR_IS_COMPRESSED) && unit != 0 && unit < 32)
    s->compression_block_size = 1u << unit;
  list_insert_before(&vol->streams, &s->links);
  return s;
}

ntfs_stream *ntfs_open_stream(ntfs_volume *vol, uint64_t ref, uint32_t type, const char *name) {
  guard g(vol->lock);
  uint16_t units[256];
  int name_length = 0;
  // A null name asks for the unnamed attribute (length 0), an empty one for an attribute of any
  // name (length -1).
  if (name && !*name) {
    name_length = -1;
  } else if (name) {
    size_t n = utf8_name_to_units(name, units, 255);
    if (n == 0) {
      NTFS_REPORT(vol, NTFS_EINVAL, kFile);
      return nullptr;
    }
    name_length = static_cast<int>(n);
  }
  uint8_t *record = ntfs_get_file(vol, ref);
  if (!record)
    return nullptr;
  if (!(ntfs_record_flags(record) & NTFS_RECORD_IN_USE)) {
    ntfs_release_file(record);
    return nullptr;
  }
  // The attribute may sit in another record than the base one. That holder is needed only until
  // make_stream has copied the fields, while the base record stays referenced by the stream.
  uint8_t *holder = nullptr;
  uint8_t *attr = ntfs_find_attr(record, type, units, name_length, -1, 0, &holder);
  if (!attr) {
    ntfs_release_file(record);
    return nullptr;
  }
  // The stream keeps the name it was asked for (or the attribute's own when
  // any name would do), so that later extents are found under it.
  std::vector<uint16_t> own;
  const uint16_t *sname = units;
  int slen = name_length;
  if (name_length < 0) {
    slen = attr[ntfs_attr::name_length];
    own.resize(slen);
    for (int i = 0; i < slen; ++i)
      own[i] = load_le16(attr + load_le16(attr + ntfs_attr::name_offset) + 2 * i);
    sname = own.data();
  }
  ntfs_stream *s = make_stream(vol, record, attr, sname, slen);
  ntfs_release_file(holder);
  if (!s)
    ntfs_release_file(record);
  return s;
}

// Opens a stream on an attribute already at hand. The stream is tied to the base record even when
// the attribute lies in an extension record, since later lookups start from the base.
ntfs_stream *ntfs_stream_from_attr(uint8_t *record, uint8_t *attr) {
  ntfs_volume *vol = ntfs_record_volume(record);
  guard g(vol->lock);
  // Size and instance are taken from this attribute, and the instance is used for lookups at VCN
  // 0, so it has to be the first extent.
  KX_ASSERT(!ntfs_attr_is_non_resident(attr) || ntfs_attr_start_vcn(attr) == 0);
  uint8_t *base = record;
  uint64_t base_ref = ntfs_record_base_ref(record);
  if (base_ref != 0) {
    base = ntfs_get_file(vol, base_ref);
    if (!base)
      return nullptr;
    if (!(ntfs_record_flags(base) & NTFS_RECORD_IN_USE)) {
      ntfs_release_file(base);
      return nullptr;
    }
  } else {
    // The record is its own base: the stream takes an extra reference and the caller keeps its
    // own.
    record_header(record)->ref_cnt++;
  }
  std::vector<uint16_t> name(attr[ntfs_attr::name_length]);
  for (size_t i = 0; i < name.size(); ++i)
    name[i] = load_le16(attr + load_le16(attr + ntfs_attr::name_offset) + 2 * i);
  ntfs_stream *s = make_stream(vol, base, attr, name.data(), static_cast<int>(name.size()));
  if (!s)
    ntfs_release_file(base);
  return s;
}

void ntfs_close_stream(ntfs_stream *s) {
  if (!s)
    return;
  ntfs_volume *vol = s->volume;
  guard g(vol->lock);
  // Unlinking, dropping the record and freeing happen under the lock that guards the list.
  // Iterators from ntfs_runs_of_stream keep a pointer to the stream, so they must be done with it
  // before this.
  list_unlink(&s->links);
  ntfs_release_file(s->record);
  std::free(s->name);
  std::free(s);
}

uint64_t ntfs_stream_size(const ntfs_stream *s) { return s->size; }
uint32_t ntfs_stream_compression_block_size(const ntfs_stream *s) { return s->compression_block_size; }
ntfs_volume *ntfs_stream_volume(const ntfs_stream *s) { return s->volume; }

// Replaces the function behind ntfs_read_stream and hands back the old pair, so that a caller can
// chain to it or restore it. The function is called with the volume lock held.
ntfs_read_fn ntfs_set_read_function(ntfs_stream *s, ntfs_read_fn fn, void *context, void **old_context) {
  guard g(s->volume->lock);
  ntfs_read_fn old = s->read_fn;
  if (old_context)
    *old_context = s->read_context;
  s->read_fn = fn;
  s->read_context = context;
  return old;
}

uint8_t *ntfs_stream_find_attr(ntfs_stream *s, uint64_t vcn, uint8_t **out_record) {
  guard g(s->volume->lock);
  // The instance number picks out the first extent only. Later extents carry numbers of their own,
  // so they are matched by type, name and VCN.
  return ntfs_find_attr(s->record, s->type, s->name, s->name_length, vcn == 0 ? s->instance : -1, vcn,
                        out_record);
}

int64_t ntfs_read_stream(ntfs_stream *s, uint64_t offset, void *buffer, uint64_t length) {
  guard g(s->volume->lock);
  // ntfs_real_read takes the same lock again, so the lock has to allow nesting in one thread.
  return s->read_fn(s, offset, buffer, length, s->read_context);
}

// ---------------------------------------------------------------------------
// LZNT1

int64_t ntfs_lznt1_decompress_chunk(const uint8_t *chunk, size_t available, uint8_t *dst, size_t room,
                                    const uint8_t **next) {
  // next is set even on failure, then pointing at the chunk itself. After a success it marks where
  // decoding stopped, which is the end of the chunk only if room didn't run out first.
  if (next)
    *next = chunk;
  if (available < 2)
    return -1;
  const uint16_t header = load_le16(chunk);
  // A zero header marks the end of the data; the caller sees 0 bytes and an unmoved next.
  if (header == 0)
    return 0;
  // The stored length is one less than the real one: header 0xB003 means 4 bytes of compressed
  // data after the header.
  const size_t size = (header & kChunkLengthMask) + 1u;
  if (available - 2 < size)
    return -1;
  const uint8_t *src = chunk + 2;
  const uint8_t *end = src + size;
  // A chunk stored as is must hold exactly 4096 bytes; only the copy is cut to room.
  if (!(header & kChunkCompressed)) {
    if (size != kChunkSize)
      return -1;
    size_t n = room < kChunkSize ? room : kChunkSize;
    std::memcpy(dst, src, n);
    if (next)
      *next = src + n;
    return static_cast<int64_t>(n);
  }
  size_t p = 0;   // bytes produced in this chunk
  // Each flag byte governs up to eight items, lowest bit first: a clear bit is a literal byte, a
  // set bit a two-byte token that copies earlier output.
  while (src < end && p < room) {
    uint8_t flags = *src++;
    // A zero flag byte means eight literals. They are copied at once when source, room and chunk
    // all have eight bytes left; otherwise the bitwise loop handles them with its own checks.
    if (flags == 0 && end - src >= 8 && room - p >= 8 && p + 8 <= kChunkSize) {
      std::memcpy(dst + p, src, 8);
      src += 8;
      p += 8;
      continue;
    }
    for (int bit = 0; bit < 8 && src < end && p < room; ++bit, flags >>= 1) {
      if (!(flags & 1)) {
        if (p >= kChunkSize)
          return -1;
        dst[p++] = *src++;
        continue;
      }
      // A token needs two bytes and something already produced to copy from.
      if (end - src < 2 || p == 0)
        return -1;
      uint16_t token = load_le16(src);
      src += 2;
      // The split of the 16 bits moves as output grows, since distances get longer. Up to p = 16
      // the length has 12 bits; at p = 100, i runs 99, 49, 24, 12, three steps, leaving 9 for the
      // length and 7 for the distance.
      unsigned length_bits = 12;
      for (size_t i = p - 1; i >= 0x10; i >>= 1)
        length_bits--;
      // The shortest match is 3 bytes and the smallest distance 1, so a zero token at p = 1
      // repeats the first byte three times.
      size_t length = (token & ((1u << length_bits) - 1)) + 3u;
      size_t distance = (token >> length_bits) + 1u;
      // Matches may reach neither before this chunk's first byte nor past its 4096 bytes.
      if (distance > p || p + length > kChunkSize)
        return -1;
      // The copy goes byte by byte because source and target may overlap: distance 1 repeats the
      // last byte, which memcpy could not do.
      for (size_t i = 0; i < length && p < room; ++i, ++p)
        dst[p] = dst[p - distance];
    }
  }
  if (next)
    *next = src;
  return static_cast<int64_t>(p);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// A walk of a stream's runs from some VCN, one cluster range at a time.
struct RunWalk {
  // Owned by the walk and freed by the destructor, so a RunWalk must not be copied.
  ntfs_run_iterator *it = nullptr;
  uint64_t vcn = 0;       // VCN of the remaining part of the current run
  uint64_t left = 0;      // clusters left in it
  int64_t lcn = 0;        // its first remaining cluster, or NTFS_SPARSE
  ~RunWalk() { ntfs_free_run_iterator(it); }

  // Positions on `target`; false when the runs end first.
  bool seek(uint64_t target) {
    for (;;) {
      // The first pass has left = 0 and fetches a run. Runs that end before the target are passed
      // over.
      if (left && target < vcn + left) {
        if (target > vcn) {
          uint64_t skip = target - vcn;
          vcn += skip;
          left -= skip;
          if (lcn != NTFS_SPARSE)
            lcn += static_cast<int64_t>(skip);
        }
        // Seeking only goes forward. A target before the current run can't be reached again and
        // answers false.
        return target >= vcn;
      }
      const ntfs_run *r = ntfs_next_run(it);
      if (!r)
        return false;
      vcn = ntfs_run_iterator_vcn(it);
      left = r->count;
      lcn = r->offset;
    }
  }
  // The caller may take no more than left clusters; at 0 the next seek fetches a new run.
  void advance(uint64_t clusters) {
    vcn += clusters;
    left -= clusters;
    if (lcn != NTFS_SPARSE)
      lcn += static_cast<int64_t>(clusters);
  }
};

// The clusters a transfer may reach: the volume's, or during a resize the
// larger of its old and new counts.
uint64_t transfer_limit(const ntfs_volume *vol) {
  return vol->transfer_clusters > vol->num_clusters ? vol->transfer_clusters : vol->num_clusters;
}

// Reads bytes that may start inside a cluster and span several, as long as the clusters are
// contiguous on the volume.
int read_clusters(ntfs_volume *vol, int64_t lcn, uint64_t byte_in_cluster, void *buffer, uint64_t length) {
  uint64_t cs = vol->cluster_size;
  // Rounds up to the clusters touched: with 4096-byte clusters, 200 bytes from byte 4000 touch
  // two.
  uint64_t clusters = (byte_in_cluster + length + cs - 1) / cs;
  const uint64_t limit = transfer_limit(vol);
  // lcn is compared with the limit first, so limit - lcn can't wrap.
  if (lcn < 0 || static_cast<uint64_t>(lcn) > limit || clusters > limit - lcn)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  if (cache_read(vol->cache_ref, vol->base_offset + static_cast<uint64_t>(lcn) * cs + byte_in_cluster, buffer,
                 length) != 0)
    return NTFS_REPORT(vol, NTFS_EIO, kFile);
  return 0;
}

int64_t read_uncompressed(ntfs_stream *s, uint64_t offset, uint8_t *out, uint64_t length) {
  ntfs_volume *vol = s->volume;
  const uint64_t cs = vol->cluster_size;
  RunWalk walk;
  walk.it = ntfs_runs_of_stream(s, offset / cs);
  if (!walk.it)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  uint64_t done = 0;
  while (done < length) {
    uint64_t pos = offset + done;
    // Runs that end before the requested bytes are an error, never a short read. A damaged pair
    // list gets a different code from one that merely stops early.
    if (!walk.seek(pos / cs))
      return NTFS_REPORT(vol, walk.it && ntfs_run_iterator_damaged(walk.it) ? NTFS_EINVAL : NTFS_EINCONSISTENT,
                         kFile);
    uint64_t in_cluster = pos % cs;
    // Bytes left in this run, capped where the product would overflow. With 4096-byte clusters,
    // position 5000 and 3 clusters left, in_cluster is 904 and avail is 12288 - 904 = 11384.
    uint64_t avail = walk.left > UINT64_MAX / cs ? UINT64_MAX : walk.left * cs - in_cluster;
    uint64_t n = length - done < avail ? length - done : avail;
    // Holes take no space on the volume and read as zeros.
    if (walk.lcn == NTFS_SPARSE)
      std::memset(out + done, 0, n);
    else if (read_clusters(vol, walk.lcn, in_cluster, out + done, n) != 0)
      return -1;
    done += n;
    // Only clusters read to their end are passed; one left half read stays current.
    walk.advance((in_cluster + n) / cs);
  }
  return static_cast<int64_t>(done);
}

// Decompresses the part [from, from + length) of a unit whose compressed
// bytes are `data` (`size` bytes) into out.
int decompress_unit(ntfs_volume *vol, const uint8_t *data, size_t size, uint64_t from, uint8_t *out,
                    uint64_t length) {
  const uint8_t *chunk = data;
  const uint8_t *end = data + size;
  // Skip whole chunks before the wanted offset by their headers.
  for (uint64_t k = 0; k < from / kChunkSize; ++k) {
    if (end - chunk < 2)
      return NTFS_REPORT(vol, NTFS_ECOMPRESSED, kFile);
    uint16_t header = load_le16(chunk);
    if (header == 0)
      return NTFS_REPORT(vol, NTFS_ECOMPRESSED, kFile);
    size_t csize = (header & kChunkLengthMask) + 1u;
    if ((!(header & kChunkCompressed) && csize != kChunkSize) || static_cast<size_t>(end - chunk) - 2 < csize)
      return NTFS_REPORT(vol, NTFS_ECOMPRESSED, kFile);
    chunk += 2 + csize;
  }
  uint64_t done = 0;
  uint64_t skip = from % kChunkSize;
  // A start inside a chunk has to be decoded from the chunk's beginning, since its matches refer
  // back to it. The leading bytes go to temp and are thrown away.
  if (skip) {
    uint8_t temp[kChunkSize];
    uint64_t want = skip + length < kChunkSize ? skip + length : kChunkSize;
    const uint8_t *next = chunk;
    int64_t got = ntfs_lznt1_decompress_chunk(chunk, static_cast<size_t>(end - chunk), temp, want, &next);
    // Fewer bytes than wanted is an error, which also covers an end marker met too soon.
    if (got < 0 || static_cast<uint64_t>(got) < want)
      return NTFS_REPORT(vol, NTFS_ECOMPRESSED, kFile);
    done = want - skip;
    std::memcpy(out, temp + skip, done);
    // If want was below 4096, next may lie inside the chunk, but then the request is already
    // complete and the loop below doesn't run.
    chunk = next;
  }
  while (done < length) {
    uint64_t want = length - done < kChunkSize ? length - done : kChunkSize;
    const uint8_t *next = chunk;
    int64_t got = ntfs_lznt1_decompress_chunk(chunk, static_cast<size_t>(end - chunk), out + done, want, &next);
    if (got < 0 || static_cast<uint64_t>(got) < want)
      return NTFS_REPORT(vol, NTFS_ECOMPRESSED, kFile);
    done += want;
    chunk = next;
  }
  return 0;
}

// Works unit by unit, because a compression unit can be decoded only from its beginning. The
// clusters behind each unit decide whether it is a hole, stored as is or compressed.
int64_t read_compressed(ntfs_stream *s, uint64_t offset, uint8_t *out, uint64_t length) {
  ntfs_volume *vol = s->volume;
  const uint64_t cs = vol->cluster_size;
  const uint64_t u = s->compression_block_size;
  // The division guards the product against overflow. The cap of 16 MiB bounds the buffer
  // allocated below, whose size comes from the attribute.
  if (u > UINT64_MAX / cs || u * cs > (1u << 24))
    return NTFS_REPORT(vol, NTFS_ECOMPRESSED, kFile);
  const uint64_t unit_bytes = u * cs;
  // Rounds down to the unit's first cluster: with u = 16, cluster 37 belongs to the unit at 32.
  uint64_t unit_vcn = (offset / cs) / u * u;
  RunWalk walk;
  walk.it = ntfs_runs_of_stream(s, unit_vcn);
  if (!walk.it)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  std::vector<uint8_t> unit(unit_bytes);
  uint64_t done = 0;
  while (done < length) {
    uint64_t pos = offset + done;
    unit_vcn = (pos / cs) / u * u;
    uint64_t in_unit = pos - unit_vcn * cs;
    uint64_t n = unit_bytes - in_unit;
    if (n > length - done)
      n = length - done;
    // The unit's clusters: real ones first, then an optional sparse tail.
    struct piece { int64_t lcn; uint64_t count; };
    std::vector<piece> pieces;
    uint64_t real = 0;
    bool sparse_seen = false;
    // Collects exactly u clusters, splitting runs that cross the unit's end; walk keeps the rest
    // for the next unit.
    for (uint64_t v = unit_vcn; v < unit_vcn + u;) {
      if (!walk.seek(v))
        return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
      uint64_t take = walk.left < unit_vcn + u - v ? walk.left : unit_vcn + u - v;
      if (walk.lcn == NTFS_SPARSE) {
        sparse_seen = true;
      } else {
        // Compressed data fill the front of a unit, so a real cluster behind a hole is damage.
        if (sparse_seen)
          return NTFS_REPORT(vol, NTFS_ECOMPRESSED, kFile);
        pieces.push_back({walk.lcn, take});
        real += take;
      }
      walk.advance(take);
      v += take;
    }
    // No real cluster at all: the whole unit is a hole.
    if (real == 0) {
      // The count of real clusters tells the form: of 16, none is a hole, 16 is plain data, and 5
      // real with 11 sparse is compressed data in 5 clusters.
      std::memset(out + done, 0, n);
    } else if (real == u) {
      uint64_t vcn_in_unit = in_unit / cs;
      uint64_t copied = 0;
      uint64_t in_cluster = in_unit % cs;
      // Finds the piece that holds the wanted cluster. With pieces of 6 and 10 clusters and
      // vcn_in_unit = 8, the first is passed and reading starts at cluster 2 of the second.
      for (const piece &p : pieces) {
        if (copied >= n)
          break;
        if (vcn_in_unit >= p.count) {
          vcn_in_unit -= p.count;
          continue;
        }
        uint64_t avail = (p.count - vcn_in_unit) * cs - in_cluster;
        uint64_t m = n - copied < avail ? n - copied : avail;
        if (read_clusters(vol, p.lcn + static_cast<int64_t>(vcn_in_unit), in_cluster, out + done + copied, m) != 0)
          return -1;
        copied += m;
        // Later pieces are read from their beginning.
        vcn_in_unit = 0;
        in_cluster = 0;
      }
    } else {
      // All real clusters are gathered first, as chunks may cross from one piece into the next.
      // They fit into the buffer because real is below u here.
      uint64_t at = 0;
      for (const piece &p : pieces) {
        if (read_clusters(vol, p.lcn, 0, unit.data() + at, p.count * cs) != 0)
          return -1;
        at += p.count * cs;
      }
      if (decompress_unit(vol, unit.data(), static_cast<size_t>(at), in_unit, out + done, n) != 0)
        return -1;
    }
    done += n;
  }
  return static_cast<int64_t>(done);
}

} // namespace

// The default read function. Returns the bytes read, fewer than asked for at the end of the data,
// or -1. It expects to be called for any offset and cuts the request before handing it to the two
// non-resident readers.
int64_t ntfs_real_read(ntfs_stream *s, uint64_t offset, void *buffer, uint64_t length, void *) {
  ntfs_volume *vol = s->volume;
  guard g(vol->lock);
  if (length == 0)
    return 0;
  const uint64_t cs = vol->cluster_size;
  uint8_t *record = nullptr;
  uint8_t *attr = ntfs_stream_find_attr(s, offset / cs, &record);
  if (!attr) {
    log_printf("ntfs: couldn't find extended attribute for read");
    return -1;
  }
  auto *out = static_cast<uint8_t *>(buffer);
  if (!ntfs_attr_is_non_resident(attr)) {
    // Resident data lie in the record itself, so they must be copied before the record is
    // released.
    uint64_t value_length = load_le32(attr + ntfs_attr::value_length);
    int64_t n = 0;
    if (offset < value_length) {
      uint64_t m = value_length - offset < length ? value_length - offset : length;
      std::memcpy(out, attr + load_le16(attr + ntfs_attr::value_offset) + offset, m);
      n = static_cast<int64_t>(m);
    }
    ntfs_release_file(record);
    return n;
  }
  // The record was needed only to tell the two forms apart; the readers look up their extents
  // again through run iterators.
  ntfs_release_file(record);
  if (offset >= s->size)
    return 0;
  // Written as a subtraction so that offset + length can't overflow; the check above makes sure it
  // doesn't go negative.
  if (length > s->size - offset)
    length = s->size - offset;
  if (s->compression_block_size)
    return read_compressed(s, offset, out, length);
  return read_uncompressed(s, offset, out, length);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The counterpart of read_clusters, with the same bounds, which keep a damaged run from sending a
// write past the volume's clusters.
int write_clusters(ntfs_volume *vol, int64_t lcn, uint64_t byte_in_cluster, const void *buffer, uint64_t length) {
  uint64_t cs = vol->cluster_size;
  uint64_t clusters = (byte_in_cluster + length + cs - 1) / cs;
  const uint64_t limit = transfer_limit(vol);
  if (lcn < 0 || static_cast<uint64_t>(lcn) > limit || clusters > limit - lcn)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  if (cache_write(vol->cache_ref, vol->base_offset + static_cast<uint64_t>(lcn) * cs + byte_in_cluster, buffer,
                  length) != 0)
    return NTFS_REPORT(vol, NTFS_EIO, kFile);
  return 0;
}

// Fills the new clusters [vcn, vcn + count) at lcn with the part of the data
// (which covers the stream bytes [data_from, data_from + data_length)) that
// falls in them, and zeros elsewhere.
int fill_new_run(ntfs_volume *vol, uint64_t vcn, int64_t lcn, uint64_t count, uint64_t data_from,
                 const uint8_t *data, uint64_t data_length) {
  const uint64_t cs = vol->cluster_size;
  const uint64_t begin = vcn * cs, end = (vcn + count) * cs;
  // Whole clusters per step: 64 KiB, or one cluster where clusters are larger. That keeps (at -
  // begin) / cs exact.
  const uint64_t piece = 65536 > cs ? 65536 : cs;
  std::vector<uint8_t> buffer(piece);
  for (uint64_t at = begin; at < end;) {
    uint64_t n = end - at < piece ? end - at : piece;
    std::memset(buffer.data(), 0, n);
    // Intersects this piece with the data. For data bytes 5000 to 6000 in a piece from 4096 on,
    // 1000 bytes land at buffer position 904 and the rest stays zero. With data_length 0, as
    // ntfs_truncate_stream calls it, nothing is copied.
    uint64_t lo = at > data_from ? at : data_from;
    uint64_t hi = at + n < data_from + data_length ? at + n : data_from + data_length;
    if (lo < hi)
      std::memcpy(buffer.data() + (lo - at), data + (lo - data_from), hi - lo);
    if (write_clusters(vol, lcn + static_cast<int64_t>((at - begin) / cs), 0, buffer.data(), n) != 0)
      return -1;
    at += n;
  }
  return 0;
}

// Writes what falls into one non-resident extent; answers the bytes written
// from `offset` on (stopping where the extent's runs end), or -1.
int64_t write_extent(ntfs_stream *s, uint8_t *record, uint8_t *attr, uint64_t offset, const uint8_t *data,
                     uint64_t length, bool *extent_ended) {
  ntfs_volume *vol = s->volume;
  const uint64_t cs = vol->cluster_size;
  const uint64_t write_end = offset + length;
  *extent_ended = false;

  ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
  if (!it)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  // Every run of the extent is fed to the writer, touched or not, because the pair list is
  // replaced as a whole. If no hole was filled, the new list is dropped.
  ntfs_run_writer *writer = ntfs_new_run_writer(vol);
  if (!writer) {
    ntfs_free_run_iterator(it);
    return -1;
  }
  // A real run takes at least three bytes (header, length, offset), so a record has no room for
  // more than this: 341 for 1024 bytes.
  const size_t capacity = vol->mft_record_size / 3;
  std::vector<ntfs_run> fresh(capacity);
  size_t fresh_used = 0;
  bool changed = false, failed = false;
  uint64_t written_to = offset;   // bytes up to here are written
  uint64_t grown = 0;             // bytes allocated in holes
  uint64_t next_vcn = ntfs_attr_start_vcn(attr);
  const uint8_t unit_field = attr[ntfs_attr::compression_unit];
  // Without a usable compression unit the shift is 0 and holes are filled cluster by cluster.
  const unsigned unit_shift = unit_field < 32 ? unit_field : 0;
  const uint64_t unit = 1ull << unit_shift;

  while (!failed) {
    const ntfs_run *r = ntfs_next_run(it);
    if (!r)
      break;
    // Copied because the iterator reuses its run on the next call.
    const ntfs_run run = *r;
    const uint64_t vcn = ntfs_run_iterator_vcn(it);
    next_vcn = vcn + run.count;
    // Makes sure the run's end in bytes fits 64 bits before it is computed.
    if (run.count > UINT64_MAX / cs - vcn) {
      failed = true;
      NTFS_REPORT(vol, NTFS_EINVAL, kFile);
      break;
    }
    const uint64_t start = vcn * cs, end = (vcn + run.count) * cs;
    // The part of the write that falls in this run. written_to must have reached the run's start,
    // so data are written without leaving gaps.
    const uint64_t lo = written_to > start ? written_to : start;
    const uint64_t hi = write_end < end ? write_end : end;
    if (lo >= hi || written_to < start) {
      // Before the write, after it, or behind a gap the runs left.
      if (ntfs_run_writer_add(writer, &run) != 0)
        failed = true;
      continue;
    }
    // Real clusters are overwritten in place and the run goes to the writer unchanged.
    if (run.offset != NTFS_SPARSE) {
      if (write_clusters(vol, run.offset + static_cast<int64_t>((lo - start) / cs), lo % cs, data + (lo - offset),
                         hi - lo) != 0)
        failed = true;
      else if (ntfs_run_writer_add(writer, &run) != 0)
        failed = true;
      written_to = hi;
      continue;
    }
    // A hole: real clusters for the whole compression units around the data.
    uint64_t a = lo / cs / unit * unit;
    if (a < vcn)
      a = vcn;
    // Rounds the end up to a whole unit as a rounds the start down. With 16-cluster units and a
    // write to clusters 20 and 21 of a hole from 0 to 63, a = 16 and b = 32, which leaves holes of
    // 16 and 32 clusters around them.
    uint64_t b = ((hi + cs - 1) / cs + unit - 1) / unit * unit;
    // Both ends are held inside this run, since its neighbours are handled on their own.
    if (b > vcn + run.count)
      b = vcn + run.count;
    if (fresh_used == capacity) {
      failed = true;
      NTFS_REPORT(vol, NTFS_ENOSPC, kFile);
      break;
    }
    ntfs_run *slots = fresh.data() + fresh_used;
    // The first slot carries the request in and the result out; the allocation may come back in
    // several runs, as many as the remaining slots hold.
    slots[0].offset = 0;
    slots[0].count = b - a;
    int got = ntfs_allocate_runs(vol, slots, capacity - fresh_used);
    if (got <= 0) {
      if (got == 0)
        NTFS_REPORT(vol, NTFS_ENOSPC, kFile);
      failed = true;
      break;
    }
    fresh_used += static_cast<size_t>(got);
    changed = true;
    grown += (b - a) * cs;
    // The hole splits into up to three parts, which go to the writer in VCN order; the parts of
    // count 0 are left out.
    ntfs_run before{NTFS_SPARSE, a - vcn}, after{NTFS_SPARSE, vcn + run.count - b};
    if (before.count && ntfs_run_writer_add(writer, &before) != 0)
      failed = true;
    uint64_t at = a;
    for (int i = 0; i < got && !failed; ++i) {
      // New clusters are filled before the pair list that names them is committed, with zeros
      // around the data so that old contents don't show through.
      if (fill_new_run(vol, at, slots[i].offset, slots[i].count, offset, data, length) != 0 ||
          ntfs_run_writer_add(writer, &slots[i]) != 0)
        failed = true;
      at += slots[i].count;
    }
    if (!failed && after.count && ntfs_run_writer_add(writer, &after) != 0)
      failed = true;
    written_to = hi;
  }
  // The iterator returns null for damage as well as for the end, so the two are told apart here,
  // before a list cut short could replace the old one.
  if (!failed && ntfs_run_iterator_damaged(it)) {
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    failed = true;
  }
  // Freed before the commit, which rewrites the pairs the iterator's cursor points into.
  ntfs_free_run_iterator(it);
  if (!failed && changed) {
    // The compressed size (72-byte headers of sparse and compressed
    // attributes) counts the clusters now allocated.
    if (has_compressed_size(attr))
      store_le64(attr + ntfs_attr::compressed_size, load_le64(attr + ntfs_attr::compressed_size) + grown);
    if (ntfs_run_writer_commit(writer, record, attr) != 0) {
      failed = true;
      if (has_compressed_size(attr))
        store_le64(attr + ntfs_attr::compressed_size, load_le64(attr + ntfs_attr::compressed_size) - grown);
    }
  }
  ntfs_free_run_writer(writer);
  if (failed) {
    // On failure the clusters taken for holes are given back. Data already written into existing
    // runs stay there.
    for (size_t i = 0; i < fresh_used; ++i)
      ntfs_free_run(vol, &fresh[i]);
    return -1;
  }
  *extent_ended = written_to < write_end && next_vcn == ntfs_attr_end_vcn(attr) + 1 && written_to == next_vcn * cs;
  return static_cast<int64_t>(written_to - offset);
}

} // namespace

// Writes into space the attribute already covers, filling holes, and never changes the stream's
// size. Returns the bytes written, which may be fewer than asked for, or -1, even if earlier
// extents were written by then.
int64_t ntfs_write_stream(ntfs_stream *s, uint64_t offset, const void *buffer, uint64_t length) {
  ntfs_volume *vol = s->volume;
  guard g(vol->lock);
  if (length == 0)
    return 0;
  const uint64_t cs = vol->cluster_size;
  const auto *data = static_cast<const uint8_t *>(buffer);
  uint64_t done = 0;
  while (done < length) {
    const uint64_t pos = offset + done;
    uint8_t *record = nullptr;
    uint8_t *attr = ntfs_stream_find_attr(s, pos / cs, &record);
    if (!attr) {
      // Running out of extents after some bytes is a short write; at the first byte it is an
      // error.
      if (done)
        break;
      log_printf("ntfs: couldn't find extended attribute for write");
      return -1;
    }
    vol->written = true;
    if (!ntfs_attr_is_non_resident(attr)) {
      uint64_t value_length = load_le32(attr + ntfs_attr::value_length);
      uint64_t n = 0;
      // A resident value isn't extended: bytes past its length are left out, and the loop ends
      // since there is no further extent.
      if (pos < value_length) {
        n = value_length - pos < length - done ? value_length - pos : length - done;
        std::memcpy(attr + load_le16(attr + ntfs_attr::value_offset) + pos, data + done, n);
        if (ntfs_write_file(record) != 0) {
          ntfs_release_file(record);
          return -1;
        }
      }
      ntfs_release_file(record);
      done += n;
      break;
    }
    // The lookup may answer an extent that doesn't hold this position; nothing is written then.
    if (pos / cs > ntfs_attr_end_vcn(attr) || pos / cs < ntfs_attr_start_vcn(attr)) {
      ntfs_release_file(record);
      break;
    }
    // Changing compressed data would mean compressing whole units again, which isn't done here.
    if (ntfs_attr_flags(attr) & NTFS_ATTR_IS_COMPRESSED) {
      ntfs_release_file(record);
      return NTFS_REPORT(vol, NTFS_ENOTSUP, kFile);
    }
    bool extent_ended = false;
    int64_t n = write_extent(s, record, attr, pos, data + done, length - done, &extent_ended);
    ntfs_release_file(record);
    if (n < 0)
      return -1;
    done += static_cast<uint64_t>(n);
    // Goes on only when this extent was written to its last cluster and its runs met its highest
    // VCN. That also puts the next position beyond this extent, so every further pass makes
    // progress.
    if (!extent_ended)
      break;
  }
  return static_cast<int64_t>(done);
}

// ---------------------------------------------------------------------------
// Setting the length

namespace {

// Zeros over stream bytes [from, to) that lie in the real run at `vcn`.
int zero_range_in_run(ntfs_volume *vol, uint64_t vcn, const ntfs_run &run, uint64_t from, uint64_t to) {
  const uint64_t cs = vol->cluster_size;
  const uint64_t begin = vcn * cs, end = (vcn + run.count) * cs;
  // The range cut to this run. An empty intersection gives lo >= hi and writes nothing.
  uint64_t lo = from > begin ? from : begin, hi = to < end ? to : end;
  static const uint8_t zeros[512] = {};
  while (lo < hi) {
    uint64_t n = hi - lo < sizeof zeros ? hi - lo : sizeof zeros;
    // Position within the run, split into a cluster and a byte in it, as the old data may end
    // anywhere inside a cluster.
    uint64_t rel = lo - begin;
    if (write_clusters(vol, run.offset + static_cast<int64_t>(rel / cs), rel % cs, zeros, n) != 0)
      return NTFS_REPORT(vol, NTFS_EIO, kFile);
    lo += n;
  }
  return 0;
}

// The new clusters that take $Bitmap's growth: their own bits set, the
// rest of what they describe clear.
int fill_bitmap_growth(ntfs_volume *vol, const ntfs_run &run) {
  const uint64_t cs = vol->cluster_size;
  std::vector<uint8_t> buffer(cs);
  for (uint64_t i = 0; i < run.count; ++i) {
    std::memset(buffer.data(), 0, cs);
    // Bits of this cluster's bytes: clusters from (first + i·cs·8); the
    // first run.count of them are the new clusters themselves.
    uint64_t first_bit = i * cs * 8;
    // Bit b stands for the run's own cluster b, which is in use by holding these bits. For a run
    // of 3 clusters the first byte becomes 0x07 and the rest stays 0.
    for (uint64_t b = first_bit; b < run.count && b < first_bit + cs * 8; ++b)
      buffer[(b - first_bit) / 8] |= static_cast<uint8_t>(1u << (b % 8));
    if (write_clusters(vol, run.offset + static_cast<int64_t>(i), 0, buffer.data(), cs) != 0)
      return -1;
  }
  return 0;
}

// Brings every resident $FILE_NAME of the base record, and its entry in the
// parent directory, to the new sizes.
void update_file_names(ntfs_stream *s, uint64_t data_size, uint64_t allocated) {
  ntfs_volume *vol = s->volume;
  uint8_t *record = s->record;
  bool invalid = false;
  bool first = true;
  // A file can have several names, each with its own copy of the sizes in the record and in a
  // directory. The first one that can't be brought up to date ends the loop, and the truncation
  // goes on regardless.
  for (uint8_t *a = ntfs_first_attr(record, &invalid); a && !invalid; a = ntfs_next_attr(record, a, &invalid)) {
    if (ntfs_attr_type(a) != NTFS_AT_FILE_NAME)
      continue;
    if (ntfs_attr_is_non_resident(a)) {
      log_printf(first ? "ntfs: warning: attribute non-resident" : "ntfs: warning: file name attribute non-resident");
      return;
    }
    first = false;
    const uint32_t value_length = load_le32(a + ntfs_attr::value_length);
    uint8_t *value = a + load_le16(a + ntfs_attr::value_offset);
    // The name length comes from the value itself, so it is checked against the value's length
    // before the name is read.
    if (value_length < ntfs_file_name_at::kHeaderSize || ntfs_file_name_at::kHeaderSize + 2u * value[ntfs_file_name_at::file_name_length] > value_length)
      return;
    store_le64(value + ntfs_file_name_at::allocated_size, allocated);
    store_le64(value + ntfs_file_name_at::data_size, data_size);
    const uint64_t parent = ntfs_ref_index(load_le64(value + ntfs_file_name_at::parent_directory));
    std::vector<uint16_t> units(value[ntfs_file_name_at::file_name_length]);
    for (size_t i = 0; i < units.size(); ++i)
      units[i] = load_le16(value + ntfs_file_name_at::kHeaderSize + 2 * i);
    ntfs_index_position *pos = ntfs_index_lookup(vol, parent, units.data(), units.size());
    if (!pos)
      return;
    // The entry found under this name must refer to this file, otherwise another file's sizes
    // would be overwritten.
    if (ntfs_ref_index(ntfs_index_position_reference(pos)) != ntfs_ref_index(s->ref)) {
      ntfs_close_index_position(pos, false);
      return;
    }
    uint8_t *key = ntfs_index_position_mutable_key(pos);
    store_le64(key + ntfs_file_name_at::allocated_size, allocated);
    store_le64(key + ntfs_file_name_at::data_size, data_size);
    // The directory entry has been changed, so the position is closed with true, unlike the
    // mismatch above.
    if (ntfs_close_index_position(pos, true) != 0)
      return;
  }
}

} // namespace

// Sets the size of a stream whose first extent covers it all. The new run list is built aside and
// put in place before old clusters are given back; header sizes, file names and s->size follow,
// and the record is written last.
int ntfs_truncate_stream(ntfs_stream *s, uint64_t new_size) {
  ntfs_volume *vol = s->volume;
  guard g(vol->lock);
  const uint64_t cs = vol->cluster_size;
  uint8_t *record = nullptr;
  uint8_t *attr = ntfs_stream_find_attr(s, 0, &record);
  if (!attr)
    return -1;
  vol->written = true;
  // Releases the record on every way out. Code 0 is for failures that get no further report here.
  auto fail = [&](uint32_t code) {
    ntfs_release_file(record);
    return code ? NTFS_REPORT(vol, code, kFile) : -1;
  };
  uint64_t allocated = 0;
  if (!ntfs_attr_is_non_resident(attr)) {
    const uint32_t old_length = load_le32(attr + ntfs_attr::value_length);
    if (new_size > UINT32_MAX)
      return fail(NTFS_ENOTSUP);
    const uint32_t n = static_cast<uint32_t>(new_size);
    uint32_t room = 0;
    // Growing inserts n - old_length bytes at the old end, shrinking removes the bytes from n on.
    // A value that no longer fits fails; it isn't turned into a non-resident one.
    int r = n >= old_length ? ntfs_resize_resident_value(record, attr, old_length, 0, nullptr, n - old_length, &room)
                            : ntfs_resize_resident_value(record, attr, n, old_length - n, nullptr, 0, &room);
    if (r != 0)
      return fail(NTFS_ENOTSUP);
    allocated = room;
  } else {
    const uint64_t start = ntfs_attr_start_vcn(attr), end = ntfs_attr_end_vcn(attr);
    const uint64_t old_allocated = load_le64(attr + ntfs_attr::allocated_size);
    const uint64_t old_data = load_le64(attr + ntfs_attr::data_size);
    // Only an attribute with a single extent passes: it starts at VCN 0 and its clusters make up
    // the allocated size, as with end = 9, 4096-byte clusters and 40960 bytes. An empty one may
    // have 0 or UINT64_MAX as its highest VCN.
    bool whole = start == 0 && (old_allocated == 0 ? end <= 0 || end == UINT64_MAX
                                                    : end != UINT64_MAX && (end + 1) * cs == old_allocated);
    if (!whole) {
      log_printf("ntfs: truncating extended attribute is not supported");
      return fail(NTFS_ENOTSUP);
    }
    if (ntfs_attr_flags(attr) & NTFS_ATTR_IS_COMPRESSED)
      return fail(NTFS_ENOTSUP);   // cutting compression units is not done here
    std::vector<ntfs_run> runs;
    ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
    if (!it)
      return fail(NTFS_ENOMEM);
    while (const ntfs_run *r = ntfs_next_run(it))
      runs.push_back(*r);
    bool damaged = ntfs_run_iterator_damaged(it);
    ntfs_free_run_iterator(it);
    // A damaged list would look like a short one, and rewriting it would lose the clusters behind
    // the damage.
    if (damaged)
      return fail(NTFS_EINVAL);
    // Zeros over the bytes between the old data size and the new size.
    uint64_t vcn = 0;
    // Clusters past the old data size may hold old contents that growing would expose. Sparse runs
    // already read as zeros.
    if (new_size > old_data)
      for (const ntfs_run &r : runs) {
        if (r.offset != NTFS_SPARSE && zero_range_in_run(vol, vcn, r, old_data, new_size) != 0)
          return fail(0);
        vcn += r.count;
      }
    // Runs kept, and clusters given back once the new list is in place.
    std::vector<ntfs_run> kept, freed;
    uint64_t bytes = 0;
    // Sorts the runs around the new end. With two runs of 10 clusters of 4096 bytes and a new size
    // of 50000, the first is kept; 9040 bytes remain, so the second keeps 3 clusters and frees 7.
    for (const ntfs_run &r : runs) {
      const uint64_t run_bytes = r.count * cs;
      if (bytes >= new_size) {
        // Holes own no clusters, so there is nothing to give back.
        if (r.offset != NTFS_SPARSE)
          freed.push_back(r);
      } else if (bytes + run_bytes > new_size) {
        uint64_t keep = (new_size - bytes + cs - 1) / cs;
        kept.push_back({r.offset, keep});
        if (r.offset != NTFS_SPARSE && keep < r.count)
          freed.push_back({r.offset + static_cast<int64_t>(keep), r.count - keep});
      } else {
        kept.push_back(r);
      }
      bytes += run_bytes;
    }
    uint64_t have = 0;
    for (const ntfs_run &r : kept)
      have += r.count;
    const uint64_t need = (new_size + cs - 1) / cs;
    ntfs_run fresh{0, 0};
    bool fresh_taken = false;
    if (need > have) {
      const uint64_t m = need - have;
      // A trailing hole just grows, and a sparse attribute gets a new one, so neither takes
      // clusters from the volume.
      if (!kept.empty() && kept.back().offset == NTFS_SPARSE) {
        kept.back().count += m;
      } else if (ntfs_attr_flags(attr) & NTFS_ATTR_IS_SPARSE) {
        kept.push_back({NTFS_SPARSE, m});
      } else if (ntfs_ref_index(s->ref) == NTFS_FILE_BITMAP && s->type == NTFS_AT_DATA) {
        // One byte of $Bitmap describes 8 clusters, so the first clusters not yet described start
        // at 8 times the old size: 4096 bytes end at cluster 32768. The growth is placed there
        // because its bits can then be set in the new clusters themselves. The assertion needs
        // num_clusters to include them already.
        fresh = {static_cast<int64_t>(8 * old_allocated), m};
        KX_ASSERT(8 * old_allocated + m <= vol->num_clusters);
        if (fill_bitmap_growth(vol, fresh) != 0)
          return fail(0);
        kept.push_back(fresh);
      } else {
        fresh.count = m;
        int found = ntfs_allocate_run(vol, &fresh);
        // The growth has to come as one run; a shorter one counts as failure, and nothing has been
        // marked used yet.
        if (found != 0 || fresh.count != m)
          return fail(found == 1 ? static_cast<uint32_t>(NTFS_ENOSPC) : 0u);
        if (ntfs_mark_run_used(vol, &fresh) != 0)
          return fail(0);
        // From here on the clusters are marked used, so each failure before the new list is in
        // place has to free them.
        fresh_taken = true;
        // The new clusters are zeroed before the list refers to them, so the grown part reads as
        // zeros.
        if (fill_new_run(vol, have, fresh.offset, m, 0, nullptr, 0) != 0) {
          ntfs_free_run(vol, &fresh);
          return fail(0);
        }
        kept.push_back(fresh);
      }
    }
    ntfs_run_writer *writer = ntfs_new_run_writer(vol);
    if (!writer) {
      if (fresh_taken)
        ntfs_free_run(vol, &fresh);
      return fail(0);
    }
    int r = 0;
    for (const ntfs_run &k : kept)
      if (r == 0)
        r = ntfs_run_writer_add(writer, &k);
    // Finish rather than commit: the record goes out once, at the end, together with the new
    // sizes.
    if (r == 0)
      r = ntfs_run_writer_finish(writer, record, attr);
    ntfs_free_run_writer(writer);
    if (r != 0) {
      if (fresh_taken)
        ntfs_free_run(vol, &fresh);
      return fail(0);
    }
    // Only after the new list is accepted; until then a failure leaves the old list, which still
    // names these clusters.
    for (const ntfs_run &f : freed)
      ntfs_free_run(vol, &f);
    // allocated counts holes too, while real counts only clusters on the volume and becomes the
    // compressed size of a sparse attribute.
    uint64_t real = 0;
    for (const ntfs_run &k : kept) {
      allocated += k.count * cs;
      if (k.offset != NTFS_SPARSE)
        real += k.count * cs;
    }
    KX_ASSERT_TEXT(allocated >= new_size, "allocated >= size");
    // The last cluster is that of the last byte: with 4096-byte clusters, size 4096 gives 0 and
    // 4097 gives 1. An empty stream also gets 0, which the check for a single extent accepts when
    // nothing is allocated.
    store_le64(attr + ntfs_attr::highest_vcn, new_size ? (new_size - 1) / cs : 0);
    store_le64(attr + ntfs_attr::allocated_size, allocated);
    store_le64(attr + ntfs_attr::data_size, new_size);
    store_le64(attr + ntfs_attr::initialized_size, new_size);
    if (load_le16(attr + ntfs_attr::mapping_pairs_offset) >= ntfs_attr::kCompressedHeaderSize &&
        (ntfs_attr_flags(attr) & NTFS_ATTR_IS_SPARSE))
      store_le64(attr + ntfs_attr::compressed_size, real);
  }
  // The sizes kept with file names are those of the unnamed data stream. This comes before
  // ntfs_write_file because it changes the same record, so one write covers both.
  if (s->type == NTFS_AT_DATA && s->name_length == 0 && record == s->record)
    update_file_names(s, new_size, allocated);
  s->size = new_size;
  int result = ntfs_write_file(record);
  ntfs_release_file(record);
  return result;
}
