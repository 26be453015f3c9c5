// Growing and shrinking a volume in place: a counting pass and a moving pass
// over every MFT record relocate the runs that reach past a new end, then
// $Bitmap and $BadClus:$Bad take the new length and the boot sector the new
// sector count.
#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "libfsutils/block_move.h"
#include "libntfs/ntfs_internal.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
const char kFile[] = "libntfs/resize";
constexpr uint64_t kBadClusRecord = 8;
constexpr uint64_t kBitmapWordBits = 64;   // $Bitmap lengths are whole 64-bit words

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

bool is_bad_cluster_list(uint64_t index, const uint8_t *attr) {
  if (index != kBadClusRecord || ntfs_attr_type(attr) != NTFS_AT_DATA)
    return false;
  const char *name = ntfs_attr_name(attr);
  return name && std::strcmp(name, "$Bad") == 0;
}

bool run_stays(const ntfs_run &run, uint64_t new_count) {
  return run.offset == NTFS_SPARSE ||
         static_cast<uint64_t>(run.offset) + run.count <= new_count;
}

struct resize_state {
  ntfs_volume *vol;
  uint64_t old_count;
  uint64_t new_count;
  // The MFT zone as the allocator sees it below the new end (it shrinks as
  // allocations give it up), and the zone start it was computed for.
  uint64_t zone_start_new;
  uint64_t zone_length_new;
  ntfs_move_entry *moves;           // NTFS_MOVE_ENTRIES
  ntfs_move_progress_record progress;
  uint32_t block_size;              // the mover's block: the cluster, at most its largest block
  // Clusters in use past the new end that are still to move, and free
  // clusters below it: a run across the end is moved whole only while the
  // free space would still hold everything left to move.
  uint64_t beyond_to_move;
  uint64_t free_below;
  // Clusters copied since the last sync of the cache, and the records whose
  // run lists name their new places, held until one sync has made a batch
  // of copies durable (see write_batch).
  bool unsynced;
  struct held_record {
    uint8_t *record;
    size_t first_move, moves;   // in batch_moves: the old places to free
  };
  std::vector<held_record> batch;
  std::vector<ntfs_move_entry> batch_moves;
  uint64_t batch_clusters;
};

// A batch is written once it holds this many records or clusters' bytes.
constexpr size_t kBatchRecords = 4096;
constexpr uint64_t kBatchBytes = 256ull << 20;
// Records below this index (the system files and their reserve) are
// written at once, each after its own sync, as $MFT and $Bitmap are read
// again from what they name.
constexpr uint64_t kFirstBatchedRecord = 24;

// Free clusters below `end` in $Bitmap.
int count_free_below(ntfs_volume *vol, uint64_t end, uint64_t *free_count) {
  constexpr uint64_t kPiece = 65536;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[kPiece]);
  if (!bytes)
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  uint64_t used = 0;
  for (uint64_t at = 0; at * 8 < end; at += kPiece) {
    const uint64_t want = std::min<uint64_t>(kPiece, (end + 7) / 8 - at);
    if (ntfs_read_stream(vol->bitmap, at, bytes.get(), want) != static_cast<int64_t>(want))
      return NTFS_REPORT(vol, NTFS_ESHORT, kFile);
    for (uint64_t i = 0; i < want; ++i) {
      unsigned byte = bytes[i];
      const uint64_t first_bit = (at + i) * 8;
      if (first_bit + 8 > end)
        byte &= (1u << (end - first_bit)) - 1;   // the bits of the last byte below `end`
      used += static_cast<uint64_t>(__builtin_popcount(byte));
    }
  }
  *free_count = end - used;
  return 0;
}

// Marks or frees a run that may lie past the present cluster count (bits
// past the end of the volume).
int change_run_within(resize_state &r, const ntfs_run &run, bool used, uint64_t limit) {
  ntfs_volume *vol = r.vol;
  const uint64_t saved = vol->num_clusters;
  vol->num_clusters = limit;
  int result = used ? ntfs_mark_run_used(vol, &run) : ntfs_free_run(vol, &run);
  vol->num_clusters = saved;
  return result;
}

void free_pieces(resize_state &r, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    ntfs_run piece{static_cast<int64_t>(r.moves[i].new_first), r.moves[i].count};
    if (ntfs_free_run(r.vol, &piece) == 0)
      r.free_below += piece.count;
  }
}

// While data is relocated the volume keeps its old cluster count, so that
// runs not yet moved stay readable and writable; only the allocator sees
// the new end.
size_t allocate_below_new_end(resize_state &r, const ntfs_run *run, ntfs_move_entry *place, size_t free_places) {
  ntfs_volume *vol = r.vol;
  const uint64_t zone_start = vol->mft_zone_start, zone_length = vol->mft_zone_length;
  vol->num_clusters = r.new_count;
  if (zone_start != r.zone_start_new) {
    // $MFT moved: its zone follows it.
    r.zone_start_new = zone_start;
    ntfs_recompute_mft_zone(vol);
    r.zone_length_new = vol->mft_zone_length;
  }
  vol->mft_zone_length = r.zone_length_new;
  size_t pieces = ntfs_allocate_replacement(vol, run, place, free_places);
  r.zone_length_new = vol->mft_zone_length;
  vol->num_clusters = r.old_count;
  vol->mft_zone_start = zone_start;
  vol->mft_zone_length = zone_length;
  return pieces;
}

// Counting pass over one attribute extent: adds the clusters of the runs to
// move to the total.
int count_attribute(resize_state &r, const uint8_t *attr) {
  ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
  if (!it)
    return NTFS_REPORT(r.vol, NTFS_ENOMEM, kFile);
  size_t to_move = 0;
  int result = 0;
  while (const ntfs_run *run = ntfs_next_run(it)) {
    if (run_stays(*run, r.new_count))
      continue;
    if (++to_move > NTFS_MOVE_ENTRIES) {
      result = NTFS_REPORT(r.vol, NTFS_ENOSPC, kFile);
      break;
    }
    r.progress.total += run->count;
    const uint64_t start = static_cast<uint64_t>(run->offset);
    r.beyond_to_move += start < r.new_count ? run->count - (r.new_count - start) : run->count;
  }
  // A run list that cannot be read to its end cannot be rewritten without
  // losing what follows the damage.
  if (result == 0 && ntfs_run_iterator_damaged(it))
    result = NTFS_REPORT(r.vol, NTFS_EINCONSISTENT, kFile);
  ntfs_free_run_iterator(it);
  return result;
}

int copy_piece(resize_state &r, const ntfs_move_entry &m) {
  ntfs_volume *vol = r.vol;
  const uint64_t cs = vol->cluster_size;
  const uint64_t per_cluster = cs / r.block_size;
  r.progress.blocks_per_cluster = per_cluster;
  r.unsynced = true;
  block_move_pieces pieces = block_move_pieces_make(nullptr, nullptr, m.count * per_cluster, r.block_size);
  if (cache_move_sectors(vol->cache_ref, r.block_size, vol->base_offset + m.old_first * cs,
                         vol->base_offset + m.new_first * cs, m.count * per_cluster, BM_CALLER_SYNCS,
                         block_move_pieces_walk, &pieces, r.progress.progress ? ntfs_move_progress : nullptr,
                         &r.progress) != 0)
    return NTFS_REPORT(vol, NTFS_EIO, kFile);
  r.progress.moved += m.count;
  return 0;
}

// Makes the copies so far durable: no record may name a new place before
// its data is there.
int sync_copies(resize_state &r) {
  if (!r.unsynced)
    return 0;
  if (cache_sync(r.vol->cache_ref) != 0)
    return NTFS_REPORT(r.vol, NTFS_EIO, kFile);
  r.unsynced = false;
  return 0;
}

// Frees the old places of moved pieces once their record is written.
int free_old_places(resize_state &r, const ntfs_move_entry *moves, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    ntfs_run old{static_cast<int64_t>(moves[i].old_first), moves[i].count};
    if (ntfs_free_run(r.vol, &old) != 0)
      return -1;
    if (moves[i].old_first < r.new_count)
      r.free_below += std::min(moves[i].count, r.new_count - moves[i].old_first);
  }
  return 0;
}

// Writes the held records after one sync, then frees their old places.
// Every held record is written and released, also after a failure.
int write_batch(resize_state &r) {
  if (r.batch.empty())
    return 0;
  int result = sync_copies(r);
  for (size_t i = 0; i < r.batch.size() && result == 0; ++i)
    if (i == 0 || r.batch[i].record != r.batch[i - 1].record)
      result = ntfs_write_file(r.batch[i].record);
  for (size_t i = 0; i < r.batch.size() && result == 0; ++i)
    result = free_old_places(r, r.batch_moves.data() + r.batch[i].first_move, r.batch[i].moves);
  for (const auto &held : r.batch)
    ntfs_release_file(held.record);
  r.batch.clear();
  r.batch_moves.clear();
  r.batch_clusters = 0;
  return result;
}

// Holds a record whose pieces were copied until its batch is written.
int hold_record(resize_state &r, uint8_t *record, size_t pieces) {
  uint8_t *held = ntfs_get_file(r.vol, ntfs_record_ref(record));
  if (held != record) {
    ntfs_release_file(held);
    return NTFS_REPORT(r.vol, NTFS_EINCONSISTENT, kFile);
  }
  r.batch.push_back({record, r.batch_moves.size(), pieces});
  for (size_t i = 0; i < pieces; ++i) {
    r.batch_moves.push_back(r.moves[i]);
    r.batch_clusters += r.moves[i].count;
  }
  if (r.batch.size() >= kBatchRecords || r.batch_clusters * r.vol->cluster_size >= kBatchBytes)
    return write_batch(r);
  return 0;
}

// Moving pass over one attribute extent of `record` (index `index`).
int move_attribute(resize_state &r, uint64_t index, uint8_t *record, uint8_t *attr) {
  ntfs_volume *vol = r.vol;
  ntfs_run_writer *writer = ntfs_new_run_writer(vol);
  if (!writer)
    return -1;
  ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
  if (!it) {
    ntfs_free_run_writer(writer);
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  }
  size_t pieces = 0;
  bool first_run = true, first_run_moved = false;
  // The first extent of $MFT's or $MFTMirr's unnamed $DATA.
  const bool system_start = index <= NTFS_FILE_MFTMIRR && ntfs_attr_type(attr) == NTFS_AT_DATA &&
                            attr[ntfs_attr::name_length] == 0 && load_le64(attr + ntfs_attr::lowest_vcn) == 0;
  int result = 0;
  while (const ntfs_run *run = ntfs_next_run(it)) {
    if (run_stays(*run, r.new_count)) {
      result = ntfs_run_writer_add(writer, run);
    } else {
      // A run across the new end is moved whole while the free space below
      // the end holds it beside its own first part (given back only once
      // the record points at the new place) and still everything left to
      // move; otherwise the first part stays and only the rest moves, so
      // that every size down to the clusters in use can be reached.
      // $MFTMirr stays in one piece.
      const uint64_t start = static_cast<uint64_t>(run->offset);
      const uint64_t head_count = start < r.new_count ? r.new_count - start : 0;
      const uint64_t tail_count = run->count - head_count;
      const bool keep_head = head_count && index != NTFS_FILE_MFTMIRR && r.free_below < head_count + r.beyond_to_move;
      const ntfs_run tail{static_cast<int64_t>(start + head_count), tail_count};
      if (keep_head) {
        const ntfs_run head{run->offset, head_count};
        result = ntfs_run_writer_add(writer, &head);
        r.progress.total -= head_count;
      }
      size_t n = result == 0 ? allocate_below_new_end(r, keep_head ? &tail : run, r.moves + pieces,
                                                      NTFS_MOVE_ENTRIES - pieces)
                             : 0;
      if (n == 0) {
        result = -1;
      } else {
        for (size_t i = pieces; i < pieces + n && result == 0; ++i) {
          ntfs_run piece{static_cast<int64_t>(r.moves[i].new_first), r.moves[i].count};
          result = ntfs_run_writer_add(writer, &piece);
          r.free_below -= std::min(r.free_below, r.moves[i].count);
        }
        r.beyond_to_move -= std::min(r.beyond_to_move, tail_count);
        pieces += n;
        if (first_run && !keep_head)
          first_run_moved = true;
      }
    }
    first_run = false;
    if (result != 0)
      break;
  }
  if (result == 0 && ntfs_run_iterator_damaged(it))
    result = NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  ntfs_free_run_iterator(it);

  // The boot sector points at $MFTMirr's first run, and tools read the
  // mirrored records from there in one piece; record 0 is read from $MFT's
  // first cluster before its runs are known, so it must not be cut.
  if (result == 0 && first_run_moved && system_start &&
      r.moves[0].count * vol->cluster_size <
          (index == NTFS_FILE_MFTMIRR ? mirror_records(vol) : 1) * vol->mft_record_size)
    result = NTFS_REPORT(vol, NTFS_ENOSPC, kFile);
  for (size_t i = 0; i < pieces && result == 0; ++i)
    result = copy_piece(r, r.moves[i]);
  if (result == 0 && pieces)
    result = ntfs_run_writer_finish(writer, record, attr);
  ntfs_free_run_writer(writer);
  if (result != 0) {
    free_pieces(r, pieces);
    return -1;
  }
  if (!pieces)
    return 0;
  // From here the record in memory points at the new places; it reaches the
  // cache after the copies are synced.
  if (index >= kFirstBatchedRecord)
    return hold_record(r, record, pieces);
  if (write_batch(r) != 0 || sync_copies(r) != 0 || ntfs_write_file(record) != 0)
    return -1;
  return free_old_places(r, r.moves, pieces);
}

// One pass over every record: counting (moving false) or moving.
int relocation_pass(resize_state &r, bool moving) {
  ntfs_volume *vol = r.vol;
  for (uint64_t index = 0;; ++index) {
    uint8_t *record = ntfs_get_file(vol, index);
    if (!record) {
      if (vol->last_error == NTFS_ESHORT)
        return write_batch(r);
      if (vol->last_error == NTFS_EIO) {
        write_batch(r);
        return -1;
      }
      continue;
    }
    if (!(ntfs_record_flags(record) & NTFS_RECORD_IN_USE)) {
      ntfs_release_file(record);
      continue;
    }
    bool invalid = false;
    int result = 0;
    for (uint8_t *a = ntfs_first_attr(record, &invalid); a && result == 0; a = ntfs_next_attr(record, a, &invalid)) {
      if (!ntfs_attr_is_non_resident(a) || is_bad_cluster_list(index, a))
        continue;
      result = moving ? move_attribute(r, index, record, a) : count_attribute(r, a);
    }
    ntfs_release_file(record);
    if (result != 0) {
      // What moved whole before the failure is recorded, as it would have
      // been record by record.
      const auto kept = vol->last_error;
      write_batch(r);
      vol->last_error = kept;
      return -1;
    }
  }
}

// Whether a run of any attribute of any record in use holds the cluster.
bool cluster_held(ntfs_volume *vol, uint64_t cluster, bool *failed) {
  *failed = false;
  for (uint64_t index = 0;; ++index) {
    uint8_t *record = ntfs_get_file(vol, index);
    if (!record) {
      if (vol->last_error == NTFS_ESHORT)
        return false;
      if (vol->last_error == NTFS_EIO) {
        *failed = true;
        return false;
      }
      continue;
    }
    bool held = false;
    if (ntfs_record_flags(record) & NTFS_RECORD_IN_USE) {
      bool invalid = false;
      for (uint8_t *a = ntfs_first_attr(record, &invalid); a && !held; a = ntfs_next_attr(record, a, &invalid)) {
        ntfs_run_iterator *it = ntfs_runs_of_attr(a);
        while (const ntfs_run *run = it ? ntfs_next_run(it) : nullptr)
          if (run->offset != NTFS_SPARSE && static_cast<uint64_t>(run->offset) <= cluster &&
              cluster - static_cast<uint64_t>(run->offset) < run->count)
            held = true;
        ntfs_free_run_iterator(it);
      }
    }
    ntfs_release_file(record);
    if (held)
      return true;
  }
}

// A volume that fills its partition kept its backup boot sector in its
// middle cluster; once the backup moves to the partition's last sector that
// cluster is free again, unless a file owns it (on volumes formatted
// without that reservation the middle cluster is ordinary space).
int release_middle_cluster(resize_state &r) {
  ntfs_volume *vol = r.vol;
  const uint64_t middle = r.old_count / 2;
  bool failed = false;
  if (cluster_held(vol, middle, &failed) || failed)
    return failed ? -1 : 0;
  const ntfs_run cluster{static_cast<int64_t>(middle), 1};
  if (ntfs_free_run(vol, &cluster) != 0) {
    log_printf("ntfs: resize: failed to release old middle cluster");
    return -1;
  }
  return 0;
}

int shrink_relocate(resize_state &r, bool release_middle) {
  ntfs_volume *vol = r.vol;
  // Fewer clusters than those in use (when known; the backup boot sector's
  // middle cluster is given back) cannot be reached: refused before
  // anything moves.
  const uint64_t reserved_middle = release_middle ? 1 : 0;
  if (vol->used_clusters && vol->used_clusters > reserved_middle && r.new_count < vol->used_clusters - reserved_middle)
    return NTFS_REPORT(vol, NTFS_ENOSPC, kFile);
  std::unique_ptr<ntfs_move_entry[]> moves(new (std::nothrow) ntfs_move_entry[NTFS_MOVE_ENTRIES]);
  if (!moves)
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  r.moves = moves.get();
  r.zone_start_new = vol->mft_zone_start;
  vol->num_clusters = r.new_count;
  ntfs_recompute_mft_zone(vol);
  r.zone_length_new = vol->mft_zone_length;
  vol->num_clusters = r.old_count;
  ntfs_recompute_mft_zone(vol);
  if (r.progress.progress)
    r.progress.progress(NTFS_PHASE_RELOCATE, NTFS_PROGRESS_INDETERMINATE, r.progress.context);
  if (relocation_pass(r, false) != 0)
    return -1;
  if (count_free_below(vol, r.new_count, &r.free_below) != 0 || relocation_pass(r, true) != 0)
    return -1;
  r.moves = nullptr;
  if (release_middle && release_middle_cluster(r) != 0)
    return -1;
  // Nothing may be left in use past the new end.
  ntfs_run rest{0, r.old_count - r.new_count};
  int found = ntfs_find_free_run(vol, &rest, r.new_count, r.old_count - r.new_count);
  if (found < 0)
    return -1;
  if (found != 0 || static_cast<uint64_t>(rest.offset) != r.new_count)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  return 0;
}

// Bits [from, to) of $Bitmap marked used or free; they may lie past the
// present cluster count, and they are no clusters in use either way.
int set_bits(resize_state &r, uint64_t from, uint64_t to, bool used) {
  if (to <= from)
    return 0;
  ntfs_volume *vol = r.vol;
  const uint64_t saved_used = vol->used_clusters;
  const int result = change_run_within(r, {static_cast<int64_t>(from), to - from}, used, std::max(to, vol->num_clusters));
  vol->used_clusters = saved_used;
  return result;
}

// $Bitmap's length for `bits` bits.
int set_bitmap_length(resize_state &r, uint64_t bits) {
  ntfs_volume *vol = r.vol;
  if (ntfs_truncate_stream(vol->bitmap, bits / 8) != 0)
    return vol->last_error == NTFS_ENOTSUP ? NTFS_REPORT(vol, NTFS_ENOSPC, kFile) : -1;
  return 0;
}

// $BadClus:$Bad's length for the new cluster count.
int set_bad_length(resize_state &r) {
  ntfs_volume *vol = r.vol;
  ntfs_stream *bad = ntfs_open_stream(vol, kBadClusRecord, NTFS_AT_DATA, "$Bad");
  if (!bad)
    return -1;
  int result = 0;
  if (ntfs_truncate_stream(bad, static_cast<uint64_t>(vol->cluster_size) * r.new_count) != 0)
    result = vol->last_error == NTFS_ENOTSUP ? NTFS_REPORT(vol, NTFS_ENOSPC, kFile) : -1;
  ntfs_close_stream(bad);
  return result;
}

int sync_volume(ntfs_volume *vol) {
  if (cache_sync(vol->cache_ref) != 0)
    return NTFS_REPORT(vol, NTFS_EIO, kFile);
  return 0;
}

} // namespace

int ntfs_move_progress(uint64_t, uint64_t blocks_done, void *record) {
  auto *p = static_cast<ntfs_move_progress_record *>(record);
  if (!p || !p->progress || p->total == 0)
    return 0;
  const uint64_t per_cluster = p->blocks_per_cluster ? p->blocks_per_cluster : 1;
  const uint64_t done = blocks_done / per_cluster + p->moved;
  p->progress(p->phase, static_cast<uint32_t>(done * 10000 / p->total), p->context);
  return 0;
}

size_t ntfs_allocate_replacement(ntfs_volume *vol, const ntfs_run *run, ntfs_move_entry *place,
                                 size_t free_places) {
  guard g(vol->lock);
  if (free_places == 0) {
    NTFS_REPORT(vol, NTFS_ENOSPC, kFile);
    return 0;
  }
  std::unique_ptr<ntfs_run[]> runs(new (std::nothrow) ntfs_run[free_places]);
  if (!runs) {
    NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
    return 0;
  }
  runs[0] = {0, run->count};
  int n = ntfs_allocate_runs(vol, runs.get(), free_places);
  if (n <= 0) {
    if (n == 0)
      NTFS_REPORT(vol, NTFS_ENOSPC, kFile);
    return 0;
  }
  uint64_t old = static_cast<uint64_t>(run->offset);
  for (int i = 0; i < n; ++i) {
    place[i] = {old, static_cast<uint64_t>(runs[i].offset), runs[i].count};
    old += runs[i].count;
  }
  return static_cast<size_t>(n);
}

namespace {

// Lets stream transfers reach both the old and the new end for as long as
// the resize runs.
struct transfer_window {
  ntfs_volume *vol;
  void open(uint64_t old_count, uint64_t new_count) { vol->transfer_clusters = old_count > new_count ? old_count : new_count; }
  ~transfer_window() { vol->transfer_clusters = 0; }
};

} // namespace

int ntfs_resize(ntfs_volume *vol, uint64_t new_size, ntfs_progress_fn progress, void *context) {
  if (!vol)
    return -1;
  guard g(vol->lock);
  transfer_window window{vol};
  if (!vol->cache_ref || !vol->bitmap || !vol->cluster_size)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  const uint64_t bps = vol->bytes_per_sector;
  const uint64_t spc = vol->cluster_size / bps;
  if (new_size < bps + vol->cluster_size)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);

  resize_state r{};
  r.vol = vol;
  r.old_count = vol->num_clusters;
  r.new_count = (new_size - bps) / vol->cluster_size;
  window.open(r.old_count, r.new_count);
  r.progress = {progress, context, 0, 0, NTFS_PHASE_RELOCATE, 1};
  r.block_size = vol->cluster_size <= CACHE_MAX_BLOCK_SIZE ? vol->cluster_size : CACHE_MAX_BLOCK_SIZE;
  // The backup boot sector sits in the middle cluster only when the boot
  // sector's own count fills the partition; a count clamped to a smaller
  // partition ("*") says nothing about that cluster.
  const bool release_middle = bps * load_le64(vol->boot + ntfs_boot::number_of_sectors) == vol->partition_size;

  auto restore = [&]() {
    vol->num_clusters = r.old_count;
    ntfs_recompute_mft_zone(vol);
    return -1;
  };
  if (r.new_count < r.old_count) {
    if (shrink_relocate(r, release_middle) != 0)
      return restore();
  } else if (release_middle && release_middle_cluster(r) != 0) {
    return restore();
  }
  vol->num_clusters = r.new_count;
  ntfs_recompute_mft_zone(vol);
  if (progress)
    progress(NTFS_PHASE_RESIZE, NTFS_PROGRESS_INDETERMINATE, context);

  // The last writes are ordered, with a sync after each group, so that a
  // power loss leaves a volume at its old size or at its new one, never a
  // boot sector whose count $Bitmap is too short for: on a grow, the old
  // boot sector in the last sector of the grown partition (where tools
  // look for the backup); the dirty mark; on a grow, $Bitmap's new length
  // with every bit past the old end set; the new count in the backup boot
  // sector at the new end, then in the primary; then on a shrink $Bitmap's
  // cut (bits past the new end set), on a grow the clusters past the old
  // end given free; $BadClus:$Bad's length last.
  const bool growing = r.new_count > r.old_count;
  const uint64_t bits = round_up(r.new_count, kBitmapWordBits);
  if (growing && bps * vol->total_sectors + bps <= vol->partition_size &&
      (write_boot_copy(vol, vol->partition_size - bps) != 0 || sync_volume(vol) != 0))
    return restore();
  if (ntfs_mark_volume_dirty(vol) != 0)
    return restore();
  // On a grow, the bits $Bitmap described before (all set past the old
  // end) and, beyond them, those its growth left clear are the clusters
  // given free once the new count is on disk; the growth's own clusters
  // (set) stay.
  const uint64_t described = 8 * ntfs_stream_size(vol->bitmap);
  std::vector<uint8_t> grown;
  if (growing) {
    int result = set_bitmap_length(r, bits);
    if (result == 0 && r.new_count > described) {
      grown.resize((r.new_count - described + 7) / 8);
      if (ntfs_read_stream(vol->bitmap, described / 8, grown.data(), grown.size()) != static_cast<int64_t>(grown.size()))
        result = NTFS_REPORT(vol, NTFS_ESHORT, kFile);
    }
    if (result == 0)
      result = set_bits(r, r.old_count, bits, true);
    if (result != 0)
      return restore();
  }
  if (sync_volume(vol) != 0)
    return restore();

  uint8_t old_boot[sizeof vol->boot];
  std::memcpy(old_boot, vol->boot, sizeof vol->boot);
  const uint64_t old_total = vol->total_sectors, old_partition = vol->partition_size;
  vol->total_sectors = r.new_count * spc;
  for (int i = 0; i < 8; ++i)
    vol->boot[40 + i] = static_cast<uint8_t>(vol->total_sectors >> (8 * i));
  vol->partition_size = new_size;
  if (write_boot_copy(vol, ntfs_backup_boot_offset(vol)) != 0 || sync_volume(vol) != 0 ||
      write_boot_copy(vol, 0) != 0 || sync_volume(vol) != 0) {
    std::memcpy(vol->boot, old_boot, sizeof vol->boot);
    vol->total_sectors = old_total;
    vol->partition_size = old_partition;
    return restore();
  }
  // From here the volume on disk has its new size.
  vol->boot_dirty = true;
  int result = 0;
  if (growing) {
    result = set_bits(r, r.old_count, std::min(described, r.new_count), false);
    for (uint64_t c = described; result == 0 && c < r.new_count;) {
      auto clear = [&](uint64_t k) { return !(grown[(k - described) / 8] & (1u << ((k - described) % 8))); };
      if (!clear(c)) {
        ++c;
        continue;
      }
      uint64_t end = c;
      while (end < r.new_count && clear(end))
        ++end;
      result = set_bits(r, c, end, false);
      c = end;
    }
  } else {
    result = set_bitmap_length(r, bits);
    if (result == 0)
      result = set_bits(r, r.new_count, bits, true);
  }
  if (result == 0)
    result = set_bad_length(r);
  if (result == 0)
    result = sync_volume(vol);
  return result;
}
