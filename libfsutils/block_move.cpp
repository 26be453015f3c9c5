/*
 * Copies runs of blocks between two offsets of one cache object, also when the ranges overlap, and
 * applies a policy to blocks that fail with EIO. cache_default_move and block_move build a private
 * block_transfer for block_move_extents, which asks a callback for extents and passes them to
 * block_move_range; run_steps there alternates disk_block_read and disk_block_write through one
 * buffer. The direction is chosen so that source data is read before it is overwritten, and the
 * count of finished blocks lets a failed move be reversed. Errors travel as -1 with errno, so
 * cleanup steps preserve errno.
 */
#include "libfsutils/block_move.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

namespace {

// Attempts of a piece that fails with EIO before the bad-block policy.
constexpr unsigned kAttemptsBeforePolicy = 2;
// Writes of a piece whose read-back differs before the difference counts as EIO.
constexpr unsigned kVerifyWrites = 5;

size_t page_size() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

size_t round_up_to_page(uint64_t bytes) {
  size_t page = page_size();
  return static_cast<size_t>((bytes + page - 1) / page * page);
}

bool multiply_fits(uint64_t a, uint64_t b, uint64_t *product) {
  return !__builtin_mul_overflow(a, b, product);
}

// The bad-block decision once a piece has used up its attempts.
enum class Decision { Retry, Fail, Skip };

// Without a callback or BM_ASK_ON_BAD_BLOCK, or when the answer is none of the three tested here,
// BM_SKIP_BAD_BLOCKS decides between Skip and Fail. The Fail paths set errno themselves, since the
// callback or an earlier call may have changed it.
Decision bad_block_policy(block_transfer *t) {
  if ((t->flags & BM_ASK_ON_BAD_BLOCK) && t->bad_block_fn) {
    int answer = t->bad_block_fn(t->bad_block_fn_user_data);
    if (answer == 0)
      assertion_failed("false", __func__, __FILE__, __LINE__);
    if (answer == BAD_BLOCK_SKIP_ALL) {
      // The change lasts for the rest of the transfer: later bad blocks are skipped without a
      // question, and this one falls through to Skip below.
      t->flags |= BM_SKIP_BAD_BLOCKS;
      t->flags &= ~BM_ASK_ON_BAD_BLOCK;
    } else if (answer == BAD_BLOCK_ABORT) {
      errno = EIO;
      return Decision::Fail;
    } else if (answer == BAD_BLOCK_RETRY) {
      return Decision::Retry;
    }
  }
  if (!(t->flags & BM_SKIP_BAD_BLOCKS)) {
    errno = EIO;
    return Decision::Fail;
  }
  return Decision::Skip;
}

// A page-aligned buffer kept by the thread between transfers: a fresh 16 MiB
// mapping costs its page faults on every move, a kept one only once.  A
// transfer takes the buffer (a nested one makes its own) and gives it back.
struct KeptBuffer {
  void *memory = nullptr;
  size_t size = 0;
  ~KeptBuffer() {
    if (memory)
      mem_free(memory, size);
  }
};

thread_local KeptBuffer kept_move_buffer;
thread_local KeptBuffer kept_verify_buffer;

void *take_buffer(KeptBuffer &kept, size_t size) {
  if (kept.memory && kept.size >= size) {
    void *memory = kept.memory;
    kept.memory = nullptr;
    return memory;
  }
  return mem_valloc(size);
}

// Gives a buffer of `size` bytes back; the larger of it and the kept one
// stays.  Keeps errno.
void give_back_buffer(KeptBuffer &kept, void *memory, size_t size) {
  int saved = errno;
  // A verify buffer is sized for a whole disk_block_write call and can exceed this limit; it is
  // then freed instead of staying with the thread.
  if (kept.memory == nullptr && size <= round_up_to_page(BLOCK_MOVE_BUFFER_BYTES)) {
    kept.memory = memory;
    kept.size = size;
  } else if (kept.memory && kept.size < size && size <= round_up_to_page(BLOCK_MOVE_BUFFER_BYTES)) {
    mem_free(kept.memory, kept.size);
    kept.memory = memory;
    kept.size = size;
  } else {
    mem_free(memory, size);
  }
  errno = saved;
}

void report_skipped_block(uint64_t offset) {
  log_printf("Bad block at offset %llu, skipping\n", static_cast<unsigned long long>(offset));
}

} // namespace

block_transfer block_transfer_make(cache *c, const block_move_options *options) {
  block_transfer t{};
  t.c = c;
  t.block_size = CACHE_DEFAULT_BLOCK_SIZE;
  if (options) {
    if (options->block_size)
      t.block_size = options->block_size;
    t.flags = options->flags;
    t.extent_fn = options->extent_fn;
    t.extent_fn_user_data = options->extent_fn_user_data;
    t.progress_fn = options->progress_fn;
    t.progress_fn_user_data = options->progress_fn_user_data;
    t.bad_block_fn = options->bad_block_fn;
    t.bad_block_fn_user_data = options->bad_block_fn_user_data;
  }
  return t;
}

// Tries the whole remainder as one piece and narrows only at a bad block. With 8 blocks of which
// block 5 is bad, the long read fails twice, Skip cuts the piece to one block, blocks 0 to 4 are
// read singly, block 5 fails twice and is zeroed, and blocks 6 and 7 go as one piece again. The
// policy is thus consulted for the long piece and again for the single block.
int64_t disk_block_read(block_transfer *t, void *buffer, uint64_t count, uint64_t offset) {
  KX_ASSERT(t != nullptr && t->block_size != 0);
  const uint64_t block = t->block_size;
  uint64_t total_bytes;
  if (count > INT64_MAX || !multiply_fits(count, block, &total_bytes)) {
    errno = EINVAL;
    return -1;
  }
  auto *out = static_cast<unsigned char *>(buffer);
  uint64_t remaining = count;
  uint64_t piece = count;
  bool single = false;
  unsigned attempts = 0;
  while (remaining > 0) {
    if (cache_read(t->c, offset, out, piece * block) == 0) {
      remaining -= piece;
      out += piece * block;
      offset += piece * block;
      piece = single ? 1 : remaining;
      attempts = 0;
      continue;
    }
    // EINTR restarts the same piece without using up an attempt.
    if (errno == EINTR)
      continue;
    if (errno != EIO)
      return -1;
    if (++attempts < kAttemptsBeforePolicy)
      continue;
    switch (bad_block_policy(t)) {
    case Decision::Retry:
      attempts = 0;
      continue;
    case Decision::Fail:
      return -1;
    case Decision::Skip:
      break;
    }
    attempts = 0;
    if (piece > 1) {
      // out and offset have not moved, so the same range is gone through again block by block
      // until the bad one turns up.
      single = true;
      piece = 1;
      continue;
    }
    report_skipped_block(offset);
    std::memset(out, 0, block);
    remaining -= 1;
    single = false;
    piece = remaining;
    out += block;
    offset += block;
  }
  return static_cast<int64_t>(count);
}

namespace {

// One attempt at writing a piece: the write and, when verifying, the flush,
// read-back and comparison.  A read-back that differs is written again at
// once until the piece has differed kVerifyWrites times; from then on every
// difference counts as EIO.
int write_piece_once(block_transfer *t, const unsigned char *data, uint64_t bytes, uint64_t offset,
                     unsigned char *verify, unsigned *differences) {
  // The count in *differences belongs to disk_block_write and outlives this call. A piece that
  // never matches is written five times before the first EIO; the second attempt differs a sixth
  // time and fails at once, so the policy is reached after six writes.
  for (;;) {
    if (cache_write(t->c, offset, data, bytes) != 0)
      return -1;
    if (!(t->flags & BM_VERIFY_WRITES))
      return 0;
    // Flushing and then dropping the cached region comes before the read, so that the comparison
    // tests what was stored and not the copy just written.
    if (cache_flush_region(t->c, offset, bytes) != 0)
      return -1;
    cache_invalidate_region(t->c, offset, bytes);
    if (cache_read(t->c, offset, verify, bytes) != 0)
      return -1;
    if (std::memcmp(verify, data, bytes) == 0)
      return 0;
    if (++*differences >= kVerifyWrites) {
      errno = EIO;
      return -1;
    }
  }
}

} // namespace

// Works through pieces as disk_block_read does, but leaves a skipped block unwritten while still
// counting it in the result. Errors inside the loop break out instead of returning, so that the
// verify buffer is given back.
int64_t disk_block_write(block_transfer *t, const void *buffer, uint64_t count, uint64_t offset) {
  KX_ASSERT(t != nullptr && t->block_size != 0);
  if (buffer == nullptr)
    assertion_failed("buffer", __func__, __FILE__, __LINE__);
  const uint64_t block = t->block_size;
  uint64_t total_bytes;
  if (count > INT64_MAX || !multiply_fits(count, block, &total_bytes)) {
    errno = EINVAL;
    return -1;
  }
  unsigned char *verify = nullptr;
  size_t verify_size = 0;
  if ((t->flags & BM_VERIFY_WRITES) && count > 0) {
    // Room for all count blocks is needed because the first piece is the whole request.
    verify_size = round_up_to_page(total_bytes);
    verify = static_cast<unsigned char *>(take_buffer(kept_verify_buffer, verify_size));
    if (verify == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  const auto *in = static_cast<const unsigned char *>(buffer);
  uint64_t remaining = count;
  uint64_t piece = count;
  bool single = false;
  unsigned attempts = 0;
  unsigned differences = 0;
  int64_t result = static_cast<int64_t>(count);
  while (remaining > 0) {
    if (write_piece_once(t, in, piece * block, offset, verify, &differences) == 0) {
      remaining -= piece;
      in += piece * block;
      offset += piece * block;
      piece = single ? 1 : remaining;
      attempts = 0;
      differences = 0;
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EIO) {
      result = -1;
      break;
    }
    // The failed region is dropped from the cache before a retry or a skip. An errno left by this
    // call does no harm: the error was tested above, and Fail sets errno anew.
    cache_invalidate_region(t->c, offset, piece * block);
    if (++attempts < kAttemptsBeforePolicy)
      continue;
    Decision decision = bad_block_policy(t);
    if (decision == Decision::Fail) {
      result = -1;
      break;
    }
    attempts = 0;
    differences = 0;
    if (decision == Decision::Retry)
      continue;
    if (piece > 1) {
      single = true;
      piece = 1;
      continue;
    }
    report_skipped_block(offset);
    remaining -= 1;
    single = false;
    piece = remaining;
    in += block;
    offset += block;
  }
  if (verify)
    give_back_buffer(kept_verify_buffer, verify, verify_size);
  return result;
}

// With 512-byte blocks this is 32768 blocks, or count if that is smaller. A block larger than the
// buffer limit still yields one, so that a move can advance.
uint64_t block_move_buffer_blocks(uint32_t block_size, uint64_t count) {
  KX_ASSERT(block_size != 0);
  uint64_t blocks = BLOCK_MOVE_BUFFER_BYTES / block_size;
  if (blocks == 0)
    blocks = 1;
  return std::min(blocks, count);
}

namespace {

// The steps of a contiguous move with a buffer of `chunk` blocks: top-down
// when the destination is above the source, else bottom-up.  *done counts
// the blocks moved.  On a failed write, *failed_step says where the step's
// source lay and how long it was, so the caller can put its bytes back.
struct StepFailure {
  bool in_write = false;
  uint64_t source = 0;
  uint64_t blocks = 0;
};

int run_steps(block_transfer *t, unsigned char *buffer, uint64_t chunk, uint64_t from, uint64_t to, uint64_t count,
              block_move_progress_fn hook, void *hook_data, bool cancellable, uint64_t *done, StepFailure *failure) {
  const uint64_t block = t->block_size;
  // Going from the top when moving up means that a step's destination covers only source blocks
  // already copied or held in the buffer.
  const bool top_down = to > from;
  *done = 0;
  while (*done < count) {
    uint64_t step = std::min(chunk, count - *done);
    // Ten blocks in chunks of 4 go top-down as blocks 6 to 9, 2 to 5 and 0 to 1.
    uint64_t first = top_down ? count - *done - step : *done;
    uint64_t source = from + first * block;
    uint64_t destination = to + first * block;
    int64_t got = disk_block_read(t, buffer, step, source);
    if (got != static_cast<int64_t>(step)) {
      if (got >= 0)
        errno = EIO;
      return -1;
    }
    if (disk_block_write(t, buffer, step, destination) != static_cast<int64_t>(step)) {
      if (failure) {
        failure->in_write = true;
        failure->source = source;
        failure->blocks = step;
      }
      return -1;
    }
    *done += step;
    // The step is already counted in *done, so an undo includes it. An answer of 1 after the last
    // step cancels too, although everything has been copied.
    if (hook && hook(count, *done, hook_data) == 1 && cancellable) {
      errno = ECANCELED;
      return -1;
    }
  }
  return 0;
}

// Makes the moved data durable; a failing sync fails the move.
int sync_after_move(cache *c) {
  if (cache_sync(c) == 0)
    return 0;
  int saved = errno;
  log_printf("block move: sync failed: %s\n", strerror(saved));
  errno = saved;
  return -1;
}

} // namespace

int block_move_range(block_transfer *t, uint64_t from, uint64_t to, uint64_t count, block_move_progress_fn hook,
                     void *hook_data) {
  KX_ASSERT(t != nullptr && t->block_size != 0);
  if (from == to || count == 0)
    return 0;
  const uint64_t block = t->block_size;
  uint64_t bytes;
  // Both end offsets must be representable, because the offset sums in run_steps and in the undo
  // are not checked again.
  if (!multiply_fits(count, block, &bytes) || from > UINT64_MAX - bytes || to > UINT64_MAX - bytes) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t chunk = block_move_buffer_blocks(t->block_size, count);
  const size_t buffer_size = round_up_to_page(chunk * block);
  auto *buffer = static_cast<unsigned char *>(take_buffer(kept_move_buffer, buffer_size));
  if (buffer == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const uint64_t distance = from > to ? from - to : to - from;
  // Ranges farther apart than their length never overwrite the source, so a failed move leaves it
  // whole and needs no undo. Ranges that just touch still arm it.
  const bool undo_armed = (t->flags & BM_RESTORE_ON_FAILURE) && distance <= bytes;

  uint64_t done = 0;
  StepFailure failure;
  int result = run_steps(t, buffer, chunk, from, to, count, hook, hook_data, true, &done, &failure);
  if (result == 0) {
    // A failing sync makes the result -1 but starts no undo.
    if (!(t->flags & BM_CALLER_SYNCS))
      result = sync_after_move(t->c);
  } else if (undo_armed) {
    int kept = errno;
    // A write that failed part-way may have overwritten source bytes of its
    // own step (the ranges overlap); the buffer still holds them.
    if (failure.in_write)
      disk_block_write(t, buffer, failure.blocks, failure.source);
    // This must follow the write-back above, because run_steps reuses the same buffer.
    if (done > 0) {
      const bool top_down = to > from;
      // After an upward move the finished blocks lie at the top of the range: with 10 blocks and 4
      // done, first is 6. Swapping source and destination also flips the direction in run_steps,
      // so the blocks moved last go back first.
      uint64_t first = top_down ? count - done : 0;
      uint64_t undone = 0;
      if (run_steps(t, buffer, chunk, to + first * block, from + first * block, done, hook, hook_data, false,
                    &undone, nullptr) == 0)
        sync_after_move(t->c);
    } else {
      sync_after_move(t->c);
    }
    errno = kept;
    result = -1;
  }
  give_back_buffer(kept_move_buffer, buffer, buffer_size);
  return result;
}

namespace {

// Turns the progress of one extent into that of the whole job: with total 100 and earlier 40, a
// report of 10 blocks becomes 50 of 100. cancellable is cleared for an undo, which makes the
// adapter answer 0.
struct ExtentProgress {
  uint64_t earlier;
  uint64_t total;
  block_move_progress_fn progress_fn;
  void *progress_fn_user_data;
  bool cancellable;
};

int extent_progress_adapter(uint64_t, uint64_t done, void *data) {
  auto *p = static_cast<ExtentProgress *>(data);
  int answer = p->progress_fn(p->total, p->earlier + done, p->progress_fn_user_data);
  return p->cancellable ? answer : 0;
}

} // namespace

// An extent is moved, and without BM_CALLER_SYNCS synced, by its own block_move_range call. When
// one fails or is cancelled, the earlier extents are moved back whether or not
// BM_RESTORE_ON_FAILURE is set; that flag acts inside block_move_range.
int block_move_extents(block_transfer *t, uint64_t from, uint64_t to, uint64_t count) {
  KX_ASSERT(t != nullptr && t->block_size != 0);
  if (t->extent_fn == nullptr)
    return block_move_range(t, from, to, count, t->progress_fn, t->progress_fn_user_data);
  const uint64_t block = t->block_size;
  uint64_t bytes;
  if (!multiply_fits(count, block, &bytes) || from > UINT64_MAX - bytes || to > UINT64_MAX - bytes) {
    errno = EINVAL;
    return -1;
  }
  // The walk goes backward when the destination starts inside the source, as with 8192 bytes from
  // 0 to 4096; going forward there would overwrite extents not yet read.
  bool forward = from > to || from + bytes <= to;
  t->extent_fn(forward ? EXTENT_REWIND_START : EXTENT_REWIND_END, t->extent_fn_user_data);

  ExtentProgress progress{0, count, t->progress_fn, t->progress_fn_user_data, true};
  block_move_progress_fn hook = t->progress_fn ? extent_progress_adapter : nullptr;
  // The extents moved so far, so that a failure can move exactly those back.
  std::vector<block_extent> moved;
  uint64_t done = 0;
  int kept_errno = 0;
  bool undoing = false;
  for (;;) {
    block_extent e = t->extent_fn(forward ? EXTENT_NEXT_FORWARD : EXTENT_NEXT_BACKWARD, t->extent_fn_user_data);
    // Ending the walk at an extent that starts past the range also keeps the subtraction below
    // from wrapping.
    if (e.count == 0 || e.first >= count)
      break;
    uint64_t n = std::min(count - e.first, e.count);
    if (block_move_range(t, from + e.first * block, to + e.first * block, n, hook, &progress) == 0) {
      moved.push_back(block_extent{e.first, n});
      done += n;
      progress.earlier = done;
      continue;
    }
    kept_errno = errno;
    undoing = true;
    // Step the walk back over the extent that failed (block_move_range has
    // restored it if it could), then move the earlier extents back, last
    // first, without letting the progress report cancel the undo.
    t->extent_fn(forward ? EXTENT_NEXT_BACKWARD : EXTENT_NEXT_FORWARD, t->extent_fn_user_data);
    done = 0;
    progress.earlier = 0;
    progress.total = 0;
    for (const block_extent &m : moved)
      progress.total += m.count;
    progress.cancellable = false;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (block_move_range(t, to + it->first * block, from + it->first * block, it->count, hook, &progress) != 0)
        return -1;
      done += it->count;
      progress.earlier = done;
    }
    break;
  }
  // Earlier reports used count as the total, though the extents may cover less; this last one
  // gives done for both. After an undo it reports the blocks moved back.
  if (t->progress_fn)
    t->progress_fn(done, done, t->progress_fn_user_data);
  if (undoing) {
    errno = kept_errno;
    return -1;
  }
  return 0;
}

int cache_default_move(cache *c, uint64_t from, uint64_t to, uint64_t length, const block_move_options *options) {
  block_transfer t = block_transfer_make(c, options);
  // A partial block is refused, not rounded: 1000 bytes in 512-byte blocks is EINVAL.
  if (length % t.block_size != 0) {
    errno = EINVAL;
    return -1;
  }
  return block_move_extents(&t, from, to, length / t.block_size);
}

int block_move(cache *c, uint32_t block_size, uint64_t from, uint64_t to, uint64_t block_count, uint32_t flags,
               block_move_extent_fn extent_fn, void *extent_fn_user_data, block_move_progress_fn progress_fn,
               void *progress_fn_user_data) {
  KX_ASSERT(block_size != 0);
  // With no bad-block callback, BM_ASK_ON_BAD_BLOCK has no effect and BM_SKIP_BAD_BLOCKS alone
  // decides.
  block_move_options options{block_size, flags, extent_fn, extent_fn_user_data, progress_fn, progress_fn_user_data,
                             nullptr, nullptr};
  block_transfer t = block_transfer_make(c, &options);
  return block_move_extents(&t, from, to, block_count);
}

block_move_pieces block_move_pieces_make(block_move_extent_fn inner, void *inner_data, uint64_t count,
                                         uint32_t block_size) {
  KX_ASSERT(block_size != 0);
  block_move_pieces p;
  p.inner = inner;
  p.inner_data = inner_data;
  p.count = count;
  // Blocks of 512 bytes give 2048 per piece. The minimum of 1 matters for blocks over 1 MiB, where
  // a piece of 0 blocks would read as the end of the walk.
  p.piece_blocks = std::max<uint64_t>(1, BLOCK_MOVE_PIECE_BYTES / block_size);
  return p;
}

namespace {

// The next extent of the inner walk (or the whole range, once),
// cut to the range; one starting past it ends the walk, as it does the
// mover's own.
block_extent next_inner(block_move_pieces *p, uint32_t command) {
  block_extent e{0, 0};
  if (p->inner) {
    e = p->inner(command, p->inner_data);
  } else if (!p->whole_given) {
    p->whole_given = true;
    e = {0, p->count};
  }
  if (e.count == 0 || e.first >= p->count)
    return {0, 0};
  // Twenty blocks from 90 in a range of 100 are cut to ten.
  e.count = std::min(e.count, p->count - e.first);
  return e;
}

} // namespace

block_extent block_move_pieces_walk(uint32_t command, void *user_data) {
  auto *p = static_cast<block_move_pieces *>(user_data);
  switch (command) {
  case EXTENT_REWIND_START:
  case EXTENT_REWIND_END:
    if (p->inner)
      p->inner(command, p->inner_data);
    p->forwards = command == EXTENT_REWIND_START;
    // An empty extent with position 0 makes the first step in either direction fetch from the
    // inner walk.
    p->extent = {0, 0};
    p->position = 0;
    p->whole_given = false;
    p->last = {0, 0};
    return {0, 0};
  case EXTENT_NEXT_FORWARD:
  case EXTENT_NEXT_BACKWARD:
    break;
  default:
    return {0, 0};
  }
  const bool forwards = command == EXTENT_NEXT_FORWARD;
  // p->forwards changes only on a rewind, so a step against it leaves the position alone, and a
  // later step in the walk's own direction goes on from there.
  if (forwards != p->forwards)
    return p->last;
  if (forwards) {
    if (p->position >= p->extent.count) {
      p->extent = next_inner(p, command);
      p->position = 0;
      if (p->extent.count == 0)
        return p->last = {0, 0};
    }
    // An extent of 5000 blocks from 100 in pieces of 2048 gives pieces at 100 and 2148, then 904
    // blocks from 4196.
    uint64_t n = std::min(p->piece_blocks, p->extent.count - p->position);
    p->last = {p->extent.first + p->position, n};
    p->position += n;
    return p->last;
  }
  if (p->position == 0) {
    p->extent = next_inner(p, command);
    p->position = p->extent.count;
    if (p->extent.count == 0)
      return p->last = {0, 0};
  }
  uint64_t n = std::min(p->piece_blocks, p->position);
  // The same extent backwards gives pieces at 3052 and 1004, then the 904 blocks from 100.
  p->position -= n;
  p->last = {p->extent.first + p->position, n};
  return p->last;
}

