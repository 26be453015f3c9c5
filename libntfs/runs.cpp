// Mapping pairs: decoding one pair, and run iterators over one attribute
// extent or over a stream's extents in VCN order.
#include <cstdlib>
#include <new>

#include "libntfs/ntfs_internal.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

// One walk over mapping pairs. The cursor moves through the current extent while cluster and
// next_vcn add up what the pairs give only as differences and lengths. With a stream set,
// ntfs_next_run moves on to the next extent and swaps the record it holds; without one the walk
// ends with the extent.
struct ntfs_run_iterator {
  ntfs_stream *stream;     // null: a single extent
  uint8_t *record;         // referenced record holding the extent (stream walks)
  const uint8_t *attr;     // current extent
  const uint8_t *cursor;
  const uint8_t *end;      // end of the extent
  ntfs_run run;
  // Pairs store each start as a difference from the previous real run, so the sum has to survive
  // sparse runs, which leave it alone.
  int64_t cluster;         // running cluster number
  uint64_t vcn;            // VCN of the current run
  uint64_t next_vcn;
  bool started;
  bool damaged;
};

// Returns the bytes used, 0 at the end of the list, or -1 for damage. run->offset receives the raw
// difference, not a cluster number; ntfs_next_run turns it into one.
int ntfs_decode_run(const uint8_t *cursor, const uint8_t *end, ntfs_run *run, int64_t *delta) {
  if (cursor >= end)
    return -1;   // no terminating header inside the extent
  const uint8_t header = cursor[0];
  if (header == 0)
    return 0;
  // The low nibble counts length bytes, the high one offset bytes. The bytes 21 18 34 56 give L =
  // 1 and O = 2, so length 0x18 = 24, difference 0x5634 and 4 bytes used.
  const unsigned L = header & 0x0F, O = header >> 4;
  if (O > 8 || L > 8) {
    log_printf("ntfs: bad offset/size in run (%02x)", header);
    return 0;
  }
  if (L == 0)
    return 0;
  // Checked before any byte after the header is read, so the loops below stay inside the extent.
  if (static_cast<uint64_t>(end - cursor) < 1ull + L + O)
    return -1;
  uint64_t length = 0;
  for (unsigned i = 0; i < L; ++i)
    length |= static_cast<uint64_t>(cursor[1 + i]) << (8 * i);
  // Lengths are signed too: a lone C8 byte is negative and refused below, so 200 clusters need the
  // two bytes C8 00.
  if (L < 8 && (cursor[L] & 0x80))
    length |= ~0ull << (8 * L);
  if (static_cast<int64_t>(length) < 0)
    return -1;   // negative length: damage
  if (length == 0)
    return 0;
  int64_t offset = NTFS_SPARSE;
  if (O) {
    uint64_t v = 0;
    for (unsigned i = 0; i < O; ++i)
      v |= static_cast<uint64_t>(cursor[1 + L + i]) << (8 * i);
    // Sign extension lets a run lie before the previous one: the single byte F0 becomes -16.
    if (O < 8 && (cursor[L + O] & 0x80))
      v |= ~0ull << (8 * O);
    offset = static_cast<int64_t>(v);
  }
  run->count = length;
  run->offset = offset;
  if (delta)
    *delta = offset;
  return static_cast<int>(1 + L + O);
}

// The cluster sum restarts at 0 because the first pair of each extent is relative to 0. The VCNs
// are left to the caller.
static void set_extent(ntfs_run_iterator *it, const uint8_t *attr) {
  it->attr = attr;
  it->cursor = attr + load_le16(attr + ntfs_attr::mapping_pairs_offset);
  it->end = attr + load_le32(attr + ntfs_attr::length);
  it->cluster = 0;
}

// The iterator points into attr and holds no reference, so the caller must keep the record in
// memory until the iterator is freed.
ntfs_run_iterator *ntfs_runs_of_attr(const uint8_t *attr) {
  if (!attr || !ntfs_attr_is_non_resident(attr))
    return nullptr;
  auto *it = new (std::nothrow) ntfs_run_iterator{};
  if (!it)
    return nullptr;
  set_extent(it, attr);
  it->vcn = it->next_vcn = load_le64(attr + ntfs_attr::lowest_vcn);
  return it;
}

// The walk starts at the lowest VCN of the extent that holds vcn, not at vcn itself; callers skip
// forward. The iterator takes over the reference to the extent's record.
ntfs_run_iterator *ntfs_runs_of_stream(ntfs_stream *stream, uint64_t vcn) {
  ntfs_volume *vol = stream->volume;
  guard g(vol->lock);
  uint8_t *record = nullptr;
  uint8_t *attr = ntfs_stream_find_attr(stream, vcn, &record);
  if (!attr)
    return nullptr;
  if (!ntfs_attr_is_non_resident(attr)) {
    ntfs_release_file(record);
    return nullptr;
  }
  auto *it = new (std::nothrow) ntfs_run_iterator{};
  if (!it) {
    ntfs_release_file(record);
    NTFS_REPORT(vol, NTFS_ENOMEM, "libntfs/runs");
    return nullptr;
  }
  it->stream = stream;
  it->record = record;
  set_extent(it, attr);
  it->vcn = it->next_vcn = load_le64(attr + ntfs_attr::lowest_vcn);
  return it;
}

const ntfs_run *ntfs_next_run(ntfs_run_iterator *it) {
  if (!it || it->damaged)
    return nullptr;
  for (;;) {
    ntfs_run run{};
    int64_t delta = 0;
    int used = ntfs_decode_run(it->cursor, it->end, &run, &delta);
    if (used < 0) {
      it->damaged = true;
      return nullptr;
    }
    if (used == 0) {
      // End of this extent's pairs.
      if (!it->stream)
        return nullptr;
      uint64_t end_vcn = load_le64(it->attr + ntfs_attr::highest_vcn);
      // The pairs must have covered the extent exactly before the walk goes on. UINT64_MAX is
      // excluded first because adding 1 would wrap to 0.
      if (end_vcn == UINT64_MAX || it->next_vcn != end_vcn + 1)
        return nullptr;
      uint8_t *record = nullptr;
      uint8_t *attr = ntfs_stream_find_attr(it->stream, it->next_vcn, &record);
      if (!attr)
        return nullptr;
      // The next extent has to begin where the last one stopped, or the VCNs handed out would be
      // wrong.
      if (!ntfs_attr_is_non_resident(attr) || load_le64(attr + ntfs_attr::lowest_vcn) != it->next_vcn) {
        ntfs_release_file(record);
        return nullptr;
      }
      // The old record is let go only once the new one is accepted, so the failures above leave
      // the iterator on a valid extent.
      ntfs_release_file(it->record);
      it->record = record;
      set_extent(it, attr);
      continue;
    }
    it->cursor += used;
    // Keeps next_vcn within INT64_MAX, so the addition below can't wrap.
    if (run.count > static_cast<uint64_t>(INT64_MAX) - it->next_vcn) {
      it->damaged = true;
      return nullptr;
    }
    if (run.offset != NTFS_SPARSE) {
      int64_t c;
      // A sum of -1 is accepted and reported as sparse; anything lower is damage.
      if (__builtin_add_overflow(it->cluster, delta, &c) || c < -1) {
        it->damaged = true;
        return nullptr;
      }
      it->cluster = c;
      run.offset = c == -1 ? NTFS_SPARSE : c;
    }
    it->run = run;
    it->vcn = it->next_vcn;
    it->next_vcn += run.count;
    it->started = true;
    // The result lives in the iterator and is overwritten by the next call; callers that need it
    // longer copy it.
    return &it->run;
  }
}

uint64_t ntfs_run_iterator_vcn(const ntfs_run_iterator *it) { return it->vcn; }
bool ntfs_run_iterator_damaged(const ntfs_run_iterator *it) { return it->damaged; }

ntfs_run_iterator *ntfs_copy_run_iterator(const ntfs_run_iterator *it) {
  auto *copy = new (std::nothrow) ntfs_run_iterator(*it);
  // Each iterator releases its record when freed, so the copy needs a reference of its own.
  if (copy && copy->record) {
    guard g(ntfs_record_volume(copy->record)->lock);
    record_header(copy->record)->ref_cnt++;
  }
  return copy;
}

void ntfs_free_run_iterator(ntfs_run_iterator *it) {
  if (!it)
    return;
  if (it->record)
    ntfs_release_file(it->record);
  delete it;
}

// ---------------------------------------------------------------------------
// Encoding

// Bytes of the shortest two's-complement form of v.
static unsigned signed_width(int64_t v) {
  unsigned n = 1;
  while (n < 8) {
    // With n = 1 the range is -128 to 127, so 127 takes one byte and 128 takes two.
    int64_t lo = -(static_cast<int64_t>(1) << (8 * n - 1));
    int64_t hi = (static_cast<int64_t>(1) << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi)
      break;
    ++n;
  }
  return n;
}

// The inverse of ntfs_decode_run: the start is stored relative to previous. Returns 0 when the run
// can't be encoded or doesn't fit.
size_t ntfs_encode_run(const ntfs_run *run, uint8_t *out, size_t room, int64_t previous) {
  if (run->count == 0 || run->count > static_cast<uint64_t>(INT64_MAX))
    return 0;
  const int64_t length = static_cast<int64_t>(run->count);
  const unsigned L = signed_width(length);
  unsigned O = 0;
  int64_t delta = 0;
  if (run->offset != NTFS_SPARSE) {
    if (__builtin_sub_overflow(run->offset, previous, &delta))
      return 0;
    O = signed_width(delta);
  }
  const size_t need = 1 + L + O;
  if (room < need + 1)   // one byte left for the terminating 0
    return 0;
  out[0] = static_cast<uint8_t>((O << 4) | L);
  for (unsigned i = 0; i < L; ++i)
    out[1 + i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i));
  for (unsigned i = 0; i < O; ++i)
    out[1 + L + i] = static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i));
  return need;
}

// ---------------------------------------------------------------------------
// Run writer

size_t ntfs_run_writer_memory_size(const ntfs_volume *vol) {
  return sizeof(ntfs_run_writer) + vol->mft_record_size;
}

// The memory must have ntfs_run_writer_memory_size bytes, since the buffer lies right behind the
// struct.
ntfs_run_writer *ntfs_init_run_writer(void *memory, ntfs_volume *vol) {
  auto *w = static_cast<ntfs_run_writer *>(memory);
  w->volume = vol;
  w->buffer = static_cast<uint8_t *>(memory) + sizeof(ntfs_run_writer);
  w->room = vol->mft_record_size - 1;
  w->used = 0;
  w->pending = {0, 0};
  w->last_start = 0;
  return w;
}

ntfs_run_writer *ntfs_new_run_writer(ntfs_volume *vol) {
  void *memory = std::malloc(ntfs_run_writer_memory_size(vol));
  if (!memory) {
    NTFS_REPORT(vol, NTFS_ENOMEM, "libntfs/runs");
    return nullptr;
  }
  return ntfs_init_run_writer(memory, vol);
}

void ntfs_free_run_writer(ntfs_run_writer *w) { std::free(w); }

// One run is held back so that neighbours merge: {100, 4} followed by {104, 6} becomes {100, 10}.
// A run is encoded only when the next one doesn't continue it.
int ntfs_run_writer_add(ntfs_run_writer *w, const ntfs_run *run) {
  ntfs_run &p = w->pending;
  if (p.count) {
    bool both_sparse = p.offset == NTFS_SPARSE && run->offset == NTFS_SPARSE;
    bool contiguous = p.offset != NTFS_SPARSE && run->offset != NTFS_SPARSE &&
                      static_cast<uint64_t>(run->offset) == static_cast<uint64_t>(p.offset) + p.count;
    if (run->count && (both_sparse || contiguous)) {
      p.count += run->count;
      return 0;
    }
    size_t n = ntfs_encode_run(&p, w->buffer + w->used, w->room + 1 - w->used, w->last_start);
    if (n == 0)
      return NTFS_REPORT(w->volume, NTFS_ENOSPC, "libntfs/runs");
    w->used += n;
    // A hole has no start, so the next difference is still taken from the last real run.
    if (p.offset != NTFS_SPARSE)
      w->last_start = p.offset;
  }
  p = *run;
  return 0;
}

int ntfs_run_writer_finish(ntfs_run_writer *w, uint8_t *record, uint8_t *attr) {
  // A run of count 0 never merges, so adding it pushes the pending run into the buffer.
  ntfs_run empty{0, 0};
  if (ntfs_run_writer_add(w, &empty) != 0)
    return -1;
  w->buffer[w->used++] = 0;
  return ntfs_attr_replace_runs(record, attr, w->buffer, w->used);
}

// Unlike ntfs_run_writer_finish, which changes the record in memory, this also writes the record
// out.
int ntfs_run_writer_commit(ntfs_run_writer *w, uint8_t *record, uint8_t *attr) {
  if (ntfs_run_writer_finish(w, record, attr) != 0)
    return -1;
  return ntfs_write_file(record);
}
