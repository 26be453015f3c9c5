// The block mover and sector transfers: moves match memmove on a copy, and
// the bad-block policy, verification and undo give the documented answers.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/block_move.h"
#include "libfsutils/cache.h"
#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/support/fixtures.h"

using namespace storagefixtures;

namespace {

// A new file holding `bytes`.
void write_new_file(const std::string &path, const std::string &bytes) {
  testsupport::make_sparse_image(path, 0);
  testsupport::write_file_range(path, 0, bytes);
}

// Owns one reference to c and releases it at the end of the scope, also when a failed ASSERT
// returns early. Copies are deleted because two holders would release the same reference twice.
struct CacheHolder {
  cache *c;
  explicit CacheHolder(cache *c) : c(c) {}
  ~CacheHolder() { cache_release(c); }
  CacheHolder(const CacheHolder &) = delete;
  CacheHolder &operator=(const CacheHolder &) = delete;
  operator cache *() const { return c; }
};

std::vector<FaultOp> ops_of(cache *c, FaultOpKind kind) {
  std::vector<FaultOp> out;
  for (const FaultOp &op : fault_cache_log(c))
    if (op.kind == kind)
      out.push_back(op);
  return out;
}

// ---- moves against memmove

struct MoveCase {
  uint32_t block_size;
  uint64_t from, to, length;
};

// Gives a case whose source and destination both lie inside size bytes. The size has to be at
// least 131072, twice the largest block, or max_blocks becomes 0 and the modulo divides by zero.
// With 1 MiB and 65536-byte blocks max_blocks is 8, so a move covers at most 512 KiB.
MoveCase random_case(std::mt19937_64 &random, uint64_t size) {
  static const uint32_t sizes[] = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
  MoveCase m;
  m.block_size = sizes[random() % 8];
  uint64_t max_blocks = size / 2 / m.block_size;
  uint64_t blocks = 1 + random() % max_blocks;
  m.length = blocks * m.block_size;
  uint64_t span = size - m.length;
  m.from = random() % (span + 1);
  // Half of the cases overlap closely, forwards or backwards.
  if (random() % 2) {
    // A shift of 1 to length bytes makes the ranges overlap, or just touch when it equals the
    // length. Upward is taken if it fits below span, otherwise downward. If from is smaller than
    // the shift the move goes up after all, by no more than what is left before span, so the
    // destination stays inside the range.
    uint64_t shift = 1 + random() % m.length;
    if (random() % 2 && m.from + shift <= span)
      m.to = m.from + shift;
    else
      m.to = m.from >= shift ? m.from - shift : m.from + std::min(shift, span - m.from);
  } else {
    m.to = random() % (span + 1);
  }
  return m;
}

void expect_moves_like_memmove(cache *c, uint8_t *bytes_of_c, uint64_t size, int cases, uint32_t seed,
                               const std::function<std::string()> &read_back) {
  std::mt19937_64 random(seed);
  // The model is a copy taken before the first move, so bytes_of_c may point at the live storage
  // of the cache. Both sides then go through the same moves, each case starting from what the case
  // before it left.
  std::vector<uint8_t> model(bytes_of_c, bytes_of_c + size);
  for (int i = 0; i < cases; ++i) {
    MoveCase m = random_case(random, size);
    block_move_options options{.block_size = m.block_size};
    ASSERT_EQ(cache_move(c, m.from, m.to, m.length, &options), 0)
        << "case " << i << " bs " << m.block_size << " " << m.from << "->" << m.to << " len " << m.length;
    std::memmove(model.data() + m.to, model.data() + m.from, m.length);
    // The whole range is read back rather than the destination alone, so a stray write outside it
    // is caught as well.
    std::string now = read_back();
    ASSERT_EQ(now.size(), size);
    ASSERT_TRUE(std::memcmp(now.data(), model.data(), size) == 0)
        << "case " << i << " bs " << m.block_size << " " << m.from << "->" << m.to << " len " << m.length;
  }
}

TEST(CoreBlockMove, RandomMovesMatchMemmoveInMemory) {
  const uint64_t size = 1 << 20;
  CacheHolder c(fault_cache_create(size));
  fault_cache_fill_pattern(c, 1);
  expect_moves_like_memmove(c, fault_cache_bytes(c), size, 120, 11,
                            [&] { return fault_cache_contents(c, 0, size); });
}

TEST(CoreBlockMove, RandomMovesMatchMemmoveOnImageFile) {
  testsupport::TempDir dir;
  const uint64_t size = 1 << 20;
  std::string path = dir.file("image");
  std::vector<uint8_t> initial(size);
  std::mt19937 random(3);
  for (auto &b : initial)
    b = static_cast<uint8_t>(random());
  write_new_file(path, std::string(initial.begin(), initial.end()));
  CacheHolder c(kx_open(nullptr, path.c_str(), O_RDWR));
  ASSERT_NE(c.c, nullptr);
  // The result is read by path, past the cache object, so each move has to be visible in the file
  // itself by the time cache_move returns.
  expect_moves_like_memmove(c, initial.data(), size, 50, 12, [&] { return testsupport::read_file(path); });
}

// The 16 MiB buffer holds 32768 blocks of 512, so 40000 blocks take two steps: blocks 7232 to
// 39999 first, then 0 to 7231. Starting at the bottom would write over block 32768 before the
// second step had read it.
TEST(CoreBlockMove, OverlappingMoveByOneBlockCopiesTopDownInBufferSteps) {
  const uint64_t blocks = 40000;
  CacheHolder c(fault_cache_create((blocks + 1) * 512));
  fault_cache_fill_pattern(c, 5);
  std::string before = fault_cache_contents(c, 0, blocks * 512);
  fault_cache_clear_log(c);
  ASSERT_EQ(cache_move(c, 0, 512, blocks * 512, nullptr), 0);
  auto reads = ops_of(c, FaultOpKind::Read);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].length, 32768u * 512);
  EXPECT_EQ(reads[0].offset, 7232u * 512);   // the top of the source first
  EXPECT_EQ(reads[1].length, 7232u * 512);
  EXPECT_EQ(reads[1].offset, 0u);
  EXPECT_EQ(fault_cache_contents(c, 512, blocks * 512), before);
  EXPECT_EQ(fault_cache_count(c, FaultOpKind::Sync), 1u);
}

// The closing sync is the mover's unless the caller takes it; extents moved
// with the caller's sync end with none of their own either; a failed move
// that was undone is synced all the same.
TEST(CoreBlockMove, CallerSyncsFlagLeavesOutTheClosingSync) {
  struct Case {
    const char *what;
    uint32_t flags;
    bool fail_second_read;
    size_t syncs;
  } cases[] = {
      {"the mover syncs", 0, false, 1},
      {"the caller syncs", BM_CALLER_SYNCS, false, 0},
      {"an undone move is synced", BM_CALLER_SYNCS | BM_RESTORE_ON_FAILURE, true, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const uint64_t blocks = 40000;
    CacheHolder c(fault_cache_create((blocks + 1) * 512));
    fault_cache_fill_pattern(c, 5);
    std::string before = fault_cache_contents(c, 0, blocks * 512);
    fault_cache_clear_log(c);
    // Block 0 is read by the second step, after 32768 blocks have been moved. The failure
    // therefore leaves something to undo, which a fault in the first read would not.
    if (k.fail_second_read)
      fault_cache_fail_reads_at(c, 0, 512);
    block_move_options options{512, k.flags};
    int rc = cache_move(c, 0, 512, blocks * 512, &options);
    fault_cache_clear_rules(c);
    EXPECT_EQ(rc, k.fail_second_read ? -1 : 0);
    EXPECT_EQ(fault_cache_contents(c, k.fail_second_read ? 0 : 512, blocks * 512), before);
    EXPECT_EQ(fault_cache_count(c, FaultOpKind::Sync), k.syncs);
  }
}

TEST(CoreBlockMove, BufferIsWholeBlocksUnder16MiB) {
  // The arguments are the block size and the number of blocks to move. 16777216 / 3000 rounds down
  // to 5592 blocks, leaving 1216 bytes of the limit unused. Ten blocks of 512 fit easily, so there
  // the buffer is no larger than the move.
  EXPECT_EQ(block_move_buffer_blocks(3000, 1u << 30), 16777216u / 3000);
  EXPECT_EQ(block_move_buffer_blocks(512, 10), 10u);
  EXPECT_EQ(block_move_buffer_blocks(65536, 1u << 20), 256u);
}

TEST(CoreBlockMove, DisjointDestinationAboveStillCopiesTopDown) {
  CacheHolder c(fault_cache_create(64 << 20));
  // 40000 blocks from 0 to 30 MiB: apart, but the destination is higher.
  fault_cache_clear_log(c);
  // 40000 blocks are 20480000 bytes, well short of the 30 MiB distance, so either order would be
  // correct here. The first read at block 7232 shows that the direction depends on which range is
  // higher, not on an overlap.
  ASSERT_EQ(cache_move(c, 0, 30 << 20, 40000 * 512, nullptr), 0);
  auto reads = ops_of(c, FaultOpKind::Read);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].offset, 7232u * 512);
}

// ---- sector transfers and the bad-block policy

struct BadBlockAnswers {
  // Has to hold at least one answer: once the list is used up, answer_bad_block gives its last
  // entry again, and back() on an empty vector is undefined.
  std::vector<int> answers;
  size_t asked = 0;
};

int answer_bad_block(void *data) {
  auto *a = static_cast<BadBlockAnswers *>(data);
  int answer = a->asked < a->answers.size() ? a->answers[a->asked] : a->answers.back();
  ++a->asked;
  return answer;
}

TEST(CoreBlockTransfer, SkippingReadGoesBlockByBlockAndZeroFillsTheBadOne) {
  CacheHolder c(fault_cache_create(64 * 512));
  fault_cache_fill_pattern(c, 9);
  fault_cache_fail_reads_at(c, 3 * 512, 512);   // the fourth block
  std::vector<uint8_t> buffer(8 * 512, 0xAA);
  block_move_options options{.block_size = 512, .flags = BM_SKIP_BAD_BLOCKS};
  LogCapture capture;
  EXPECT_EQ(cache_read_sectors(c, buffer.data(), 8, 0, &options), 0);
  // The whole 4096-byte piece is tried twice, then the read goes one block at a time. Blocks 0 to
  // 2 succeed and block 3 at 1536 is tried twice and given up. With the bad block behind it, the
  // rest goes in one read again: blocks 4 to 7, 2048 bytes.
  std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0, 4096}, {0, 4096}, {0, 512}, {512, 512}, {1024, 512}, {1536, 512}, {1536, 512}, {2048, 2048}};
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (const FaultOp &op : ops_of(c, FaultOpKind::Read))
    seen.emplace_back(op.offset, op.length);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(capture.contains("Bad block at offset 1536, skipping"));
  for (int i = 1536; i < 2048; ++i)
    ASSERT_EQ(buffer[i], 0);
  EXPECT_EQ(std::memcmp(buffer.data(), fault_cache_bytes(c), 1536), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 2048, fault_cache_bytes(c) + 2048, 2048), 0);
}

TEST(CoreBlockTransfer, BadBlockAnswersDecide) {
  struct Case {
    const char *name;
    uint32_t flags;
    std::vector<int> answers;
    int result;
    int error;
    size_t asked;
    size_t reads;
  };
  // A piece gets two attempts before the policy is consulted, hence 2 reads in the rows that fail.
  // The last row adds up to 12: 2 attempts, 2 after each of the two retry answers, blocks 0 to 2
  // singly, 2 attempts at block 3 and one read for the rest. The third answer covers block 3 as
  // well, so there is no fourth question.
  const Case cases[] = {
      {"abort", BM_ASK_ON_BAD_BLOCK, {BAD_BLOCK_ABORT}, -1, EIO, 1, 2},
      {"no policy fails", 0, {BAD_BLOCK_ABORT}, -1, EIO, 0, 2},
      {"ask without skip fails after a neutral answer", BM_ASK_ON_BAD_BLOCK, {7}, -1, EIO, 1, 2},
      // retry twice (2 more attempts each), then skip from now on: block by block
      {"retry then skip all", BM_ASK_ON_BAD_BLOCK, {BAD_BLOCK_RETRY, BAD_BLOCK_RETRY, BAD_BLOCK_SKIP_ALL}, 0, 0, 3,
       2 + 2 + 2 + 3 + 2 + 1},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    CacheHolder c(fault_cache_create(64 * 512));
    fault_cache_fail_reads_at(c, 3 * 512, 512);
    BadBlockAnswers answers{tc.answers};
    block_move_options options{.block_size = 512, .flags = tc.flags, .bad_block_fn = answer_bad_block,
                               .bad_block_fn_user_data = &answers};
    std::vector<uint8_t> buffer(8 * 512);
    LogCapture capture;
    // Cleared so that an EIO left by the previous row cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(cache_read_sectors(c, buffer.data(), 8, 0, &options), tc.result);
    if (tc.result != 0) {
      EXPECT_EQ(errno, tc.error);
    }
    EXPECT_EQ(answers.asked, tc.asked);
    EXPECT_EQ(fault_cache_count(c, FaultOpKind::Read), tc.reads);
    EXPECT_EQ(options.flags, tc.flags);   // the caller's options never change
  }
}

// The first two attempts fail and the question is asked; of the two attempts the answer buys, one
// fails and the next reads. That makes 4 reads, with no second question after the third failure.
TEST(CoreBlockTransfer, RetryAnswerGetsTwoMoreAttempts) {
  CacheHolder c(fault_cache_create(16 * 512));
  FaultRule rule;
  rule.kind = FaultOpKind::Read;
  rule.times = 3;   // fails three times, then reads
  fault_cache_add_rule(c, rule);
  BadBlockAnswers answers{{BAD_BLOCK_RETRY}};
  block_move_options options{.block_size = 512, .flags = BM_ASK_ON_BAD_BLOCK, .bad_block_fn = answer_bad_block,
                             .bad_block_fn_user_data = &answers};
  std::vector<uint8_t> buffer(4 * 512);
  EXPECT_EQ(cache_read_sectors(c, buffer.data(), 4, 0, &options), 0);
  EXPECT_EQ(answers.asked, 1u);
  EXPECT_EQ(fault_cache_count(c, FaultOpKind::Read), 4u);
}

TEST(CoreBlockTransfer, OtherErrorsFailAtOnceAndInterruptsAreRetried) {
  CacheHolder c(fault_cache_create(16 * 512));
  // EINTR does not count as one of the two attempts. If it did, the two interrupts would use them
  // up and the read would go on block by block, giving more than the 3 reads expected here.
  fault_cache_fail_nth_read(c, 1, EINTR);
  fault_cache_fail_nth_read(c, 2, EINTR);
  std::vector<uint8_t> buffer(4 * 512);
  block_move_options options{.block_size = 512, .flags = BM_SKIP_BAD_BLOCKS};
  EXPECT_EQ(cache_read_sectors(c, buffer.data(), 4, 0, &options), 0);
  EXPECT_EQ(fault_cache_count(c, FaultOpKind::Read), 3u);

  CacheHolder d(fault_cache_create(16 * 512));
  // ENOSPC is not treated as a bad block, so neither the second attempt nor the skip flag applies:
  // one read, and errno passed on as it was.
  fault_cache_fail_nth_read(d, 1, ENOSPC);
  EXPECT_EQ(cache_read_sectors(d, buffer.data(), 4, 0, &options), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(fault_cache_count(d, FaultOpKind::Read), 1u);
}

// Each write is paired with one flush of its region and one read back for the comparison, hence
// equal counts for the three kinds. After the sixth mismatch the call gives up with EIO although
// no operation itself failed.
TEST(CoreBlockTransfer, VerifiedWriteThatAlwaysDiffersIsWrittenSixTimes) {
  CacheHolder c(fault_cache_create(16 * 512));
  fault_cache_flip_after_write(c, 0, 0);   // every write comes back different
  std::vector<uint8_t> buffer(2 * 512, 0x5A);
  block_move_options options{.block_size = 512, .flags = BM_VERIFY_WRITES};
  EXPECT_EQ(cache_write_sectors(c, buffer.data(), 2, 0, &options), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(fault_cache_count(c, FaultOpKind::Write), 6u);
  EXPECT_EQ(fault_cache_count(c, FaultOpKind::FlushRegion), 6u);
  EXPECT_EQ(fault_cache_count(c, FaultOpKind::Read), 6u);
}

TEST(CoreBlockTransfer, VerifiedWriteRewritesAPieceThatDifferedOnce) {
  CacheHolder c(fault_cache_create(16 * 512));
  fault_cache_flip_after_write(c, 0, 0, 1);
  std::vector<uint8_t> buffer(2 * 512, 0x5A);
  block_move_options options{.block_size = 512, .flags = BM_VERIFY_WRITES};
  EXPECT_EQ(cache_write_sectors(c, buffer.data(), 2, 512, &options), 0);
  EXPECT_EQ(fault_cache_count(c, FaultOpKind::Write), 2u);
  EXPECT_EQ(fault_cache_contents(c, 512, 1024), std::string(1024, 0x5A));
}

TEST(CoreBlockTransfer, SkippingWriteLeavesTheBadBlockUnwritten) {
  CacheHolder c(fault_cache_create(16 * 512));
  fault_cache_fail_writes_at(c, 2 * 512, 512);
  std::vector<uint8_t> buffer(4 * 512, 0x77);
  block_move_options options{.block_size = 512, .flags = BM_SKIP_BAD_BLOCKS};
  LogCapture capture;
  EXPECT_EQ(cache_write_sectors(c, buffer.data(), 4, 0, &options), 0);
  EXPECT_TRUE(capture.contains("Bad block at offset 1024, skipping"));
  EXPECT_EQ(fault_cache_contents(c, 0, 1024), std::string(1024, 0x77));
  // No pattern was filled in, so the zeros are what the new cache held: the skipped block keeps
  // its old bytes, unlike a skipped read, which zero-fills the buffer.
  EXPECT_EQ(fault_cache_contents(c, 1024, 512), std::string(512, 0));
  EXPECT_EQ(fault_cache_contents(c, 1536, 512), std::string(512, 0x77));
  // every failed attempt invalidates the bytes before the next one
  EXPECT_GE(fault_cache_count(c, FaultOpKind::InvalidateRegion), 2u);
}

// ---- undo

constexpr uint64_t kBig = 33768;   // blocks of 512: two steps of the 16 MiB buffer

// Holds a cache with 2048 blocks to spare beyond kBig, enough for a move by 1000 blocks, and the
// original bytes of blocks 0 to 33767. A move of kBig blocks takes one step of 32768 and one of
// 1000, so a fault can hit the second step with the first already done.
struct CoreBlockMoveUndo : ::testing::Test {
  void SetUp() override {
    c = fault_cache_create((kBig + 2048) * 512);
    fault_cache_fill_pattern(c, 21);
    source = fault_cache_contents(c, 0, kBig * 512);
  }
  void TearDown() override { cache_release(c); }
  cache *c = nullptr;
  std::string source;
};

TEST_F(CoreBlockMoveUndo, FailedReadOfSecondStepRestoresTheSource) {
  // Moving up by 1000 blocks, top-down: the second step reads the bottom.
  fault_cache_fail_reads_at(c, 0, 512);
  // Step one copies blocks 1000 to 33767 to 2000 to 34767, which destroys most of the source; step
  // two then fails on block 0. The read fault is still set during the undo, but block 0 lies below
  // the destination and needs no restoring.
  block_move_options options{.block_size = 512, .flags = BM_RESTORE_ON_FAILURE};
  EXPECT_EQ(cache_move(c, 0, 1000 * 512, kBig * 512, &options), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(fault_cache_contents(c, 0, kBig * 512), source);
}

TEST_F(CoreBlockMoveUndo, WriteFailingPartWayRestoresTheBytesOfItsOwnStep) {
  // The first step (top 32768 blocks) writes over part of its own source
  // before failing: the undo must put those bytes back from the buffer.
  uint64_t bad = (kBig + 1000 - 100) * 512;
  // The step writes blocks 2000 to 34767 and the failing block is 34668, past the end of the
  // source at 33767. Every source block this step writes over is thus below the bad one, where the
  // write may already have been carried out.
  FaultRule rule;
  rule.kind = FaultOpKind::Write;
  rule.offset = bad;
  rule.length = 512;
  rule.times = 2;   // both attempts of the step fail; restoring works
  fault_cache_add_rule(c, rule);
  block_move_options options{.block_size = 512, .flags = BM_RESTORE_ON_FAILURE};
  EXPECT_EQ(cache_move(c, 0, 1000 * 512, kBig * 512, &options), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(fault_cache_contents(c, 0, kBig * 512), source);
}

struct CancelAfter {
  uint64_t calls = 0;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
};

// A nonzero return asks for the move to be cancelled. It is returned on each call, so a report
// made during the undo asks for the same and has to be ignored.
int cancel_always(uint64_t total, uint64_t done, void *data) {
  auto *p = static_cast<CancelAfter *>(data);
  p->reports.emplace_back(total, done);
  return 1;
}

TEST_F(CoreBlockMoveUndo, CancelledMoveIsUndoneAndTheUndoCannotBeCancelled) {
  CancelAfter progress;
  block_move_options options{.block_size = 512, .flags = BM_RESTORE_ON_FAILURE, .progress_fn = cancel_always,
                             .progress_fn_user_data = &progress};
  EXPECT_EQ(cache_move(c, 1000 * 512, 0, kBig * 512, &options), -1);
  EXPECT_EQ(errno, ECANCELED);
  // A downward move starts at the bottom, and the first step reports 32768 of 33768 blocks before
  // it is cancelled. The second pair comes from the undo, whose total is just the 32768 blocks
  // that were moved.
  std::vector<std::pair<uint64_t, uint64_t>> expected = {{kBig, 32768}, {32768, 32768}};
  EXPECT_EQ(progress.reports, expected);
  // the moved-from range [1000, 1000 + kBig) is what it was
  std::string now = fault_cache_contents(c, 1000 * 512, kBig * 512);
  // The saved source covers blocks 0 to 33767 and not the last 1000 of this range, so the original
  // bytes are made again from the seed SetUp used.
  fault_cache_fill_pattern(c, 21);
  EXPECT_EQ(now, fault_cache_contents(c, 1000 * 512, kBig * 512));
}

TEST_F(CoreBlockMoveUndo, WithoutRestoreAFailedMoveStaysHalfDone) {
  fault_cache_fail_reads_at(c, 0, 512);
  block_move_options options{.block_size = 512};
  EXPECT_EQ(cache_move(c, 0, 1000 * 512, kBig * 512, &options), -1);
  EXPECT_NE(fault_cache_contents(c, 0, kBig * 512), source);
}

TEST_F(CoreBlockMoveUndo, SyncFailureAfterMoveIsReported) {
  FaultRule rule;
  // The data moves without trouble and the failure comes from the closing sync, so a result of -1
  // does not mean that the bytes stayed in place.
  rule.kind = FaultOpKind::Sync;
  rule.error = EIO;
  fault_cache_add_rule(c, rule);
  LogCapture capture;
  EXPECT_EQ(cache_move(c, 0, 512, 8 * 512, nullptr), -1);
  EXPECT_EQ(errno, EIO);
}

// ---- extents

struct ExtentWalk {
  // Extents are in blocks, counted from the start of the moved range and not from the start of the
  // cache.
  std::vector<block_extent> extents;
  long position = 0;   // cursor between extents
  std::vector<uint32_t> commands = {};
};

// Forward gives the extent after the cursor and steps over it; backward steps back and gives the
// one it passed. Turning round therefore gives the same extent again, which lets a walk be
// retraced. A count of 0 means the end, and it is also what the two rewind commands answer.
block_extent walk_extents(uint32_t command, void *data) {
  auto *w = static_cast<ExtentWalk *>(data);
  w->commands.push_back(command);
  long n = static_cast<long>(w->extents.size());
  switch (command) {
  case EXTENT_REWIND_START:
    w->position = 0;
    return {0, 0};
  case EXTENT_REWIND_END:
    w->position = n;
    return {0, 0};
  case EXTENT_NEXT_FORWARD:
    if (w->position >= n)
      return {0, 0};
    return w->extents[w->position++];
  default:
    if (w->position <= 0)
      return {0, 0};
    return w->extents[--w->position];
  }
}

struct ProgressLog {
  std::vector<std::pair<uint64_t, uint64_t>> reports;
};

int log_progress(uint64_t total, uint64_t done, void *data) {
  static_cast<ProgressLog *>(data)->reports.emplace_back(total, done);
  return 0;
}

TEST(CoreBlockMoveExtents, MovesOnlyTheExtentsAndReportsTheTotal) {
  CacheHolder c(fault_cache_create(200 * 512));
  fault_cache_fill_pattern(c, 2);
  std::string before = fault_cache_contents(c, 0, 200 * 512);
  ExtentWalk walk{{{0, 10}, {20, 5}}, 0, {}};
  ProgressLog progress;
  block_move_options options{.block_size = 512, .extent_fn = walk_extents, .extent_fn_user_data = &walk,
                             .progress_fn = log_progress, .progress_fn_user_data = &progress};
  ASSERT_EQ(cache_move(c, 0, 100 * 512, 50 * 512, &options), 0);
  EXPECT_EQ(walk.commands.front(), EXTENT_REWIND_START);   // apart: forward walk
  EXPECT_EQ(fault_cache_contents(c, 100 * 512, 10 * 512), before.substr(0, 10 * 512));
  EXPECT_EQ(fault_cache_contents(c, 110 * 512, 10 * 512), before.substr(110 * 512, 10 * 512));   // untouched
  EXPECT_EQ(fault_cache_contents(c, 120 * 512, 5 * 512), before.substr(20 * 512, 5 * 512));
  ASSERT_FALSE(progress.reports.empty());
  // How many blocks the extents hold is not known until the walk ends, so the first report gives
  // the range length, 50, as the total with 10 done. The last report has the true sum, 10 + 5 =
  // 15.
  EXPECT_EQ(progress.reports.back(), std::make_pair(uint64_t{15}, uint64_t{15}));
  EXPECT_EQ(progress.reports.front(), std::make_pair(uint64_t{50}, uint64_t{10}));
}

TEST(CoreBlockMoveExtents, OverlappingUpwardMoveWalksBackward) {
  CacheHolder c(fault_cache_create(200 * 512));
  fault_cache_fill_pattern(c, 4);
  std::vector<uint8_t> model(fault_cache_bytes(c), fault_cache_bytes(c) + 200 * 512);
  ExtentWalk walk{{{0, 30}, {40, 60}}, 0, {}};
  block_move_options options{.block_size = 512, .extent_fn = walk_extents, .extent_fn_user_data = &walk};
  ASSERT_EQ(cache_move(c, 0, 10 * 512, 100 * 512, &options), 0);
  EXPECT_EQ(walk.commands.front(), EXTENT_REWIND_END);
  std::memmove(model.data() + 50 * 512, model.data() + 40 * 512, 60 * 512);
  std::memmove(model.data() + 10 * 512, model.data() + 0, 30 * 512);
  EXPECT_EQ(std::memcmp(fault_cache_bytes(c), model.data(), model.size()), 0);
}

TEST(CoreBlockMoveExtents, FailureMovesEarlierExtentsBackAndReportsFirstError) {
  CacheHolder c(fault_cache_create(400 * 512));
  fault_cache_fill_pattern(c, 6);
  std::string before = fault_cache_contents(c, 0, 400 * 512);
  // With the range starting at block 5, the extents are blocks 5 to 14, 25 to 29 and 45 to 49,
  // going to 0 to 9, 20 to 24 and 40 to 44. The fault at block 45 hits the first block of the
  // third.
  ExtentWalk walk{{{0, 10}, {20, 5}, {40, 5}}, 0, {}};
  fault_cache_fail_reads_at(c, 45 * 512, 512, ENXIO);
  // BM_RESTORE_ON_FAILURE is not set here: earlier extents are moved back without it. The moves
  // that do so must not replace the errno of the failure that caused them.
  block_move_options options{.block_size = 512, .extent_fn = walk_extents, .extent_fn_user_data = &walk};
  // Down by 5 blocks, overlapping: forward walk; the third extent fails.
  EXPECT_EQ(cache_move(c, 5 * 512, 0, 100 * 512, &options), -1);
  EXPECT_EQ(errno, ENXIO);
  // the source of the moved extents is back as it was (the destination of
  // the first extent overlapped its source)
  EXPECT_EQ(fault_cache_contents(c, 5 * 512, 10 * 512), before.substr(5 * 512, 10 * 512));
  EXPECT_EQ(fault_cache_contents(c, 25 * 512, 5 * 512), before.substr(25 * 512, 5 * 512));
}

TEST(CoreBlockMove, DefaultMoveRejectsPartialBlocks) {
  CacheHolder c(fault_cache_create(8192));
  EXPECT_EQ(cache_default_move(c, 0, 512, 700, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(block_move(c, 512, 0, 1024, 2, 0, nullptr, nullptr, nullptr, nullptr), 0);
}

// ---- paced walks

// The pieces a walk gives in one direction, until it ends.
std::vector<std::pair<uint64_t, uint64_t>> pieces_of(block_move_pieces *p, bool forwards) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  block_move_pieces_walk(forwards ? EXTENT_REWIND_START : EXTENT_REWIND_END, p);
  for (int guard = 0; guard < 100; guard++) {
    block_extent e = block_move_pieces_walk(forwards ? EXTENT_NEXT_FORWARD : EXTENT_NEXT_BACKWARD, p);
    if (e.count == 0)
      break;
    out.emplace_back(e.first, e.count);
  }
  return out;
}

TEST(CoreBlockMovePieces, ExtentsAreCutIntoPiecesInTheWalksOrder) {
  using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;
  const uint64_t per_piece = BLOCK_MOVE_PIECE_BYTES / 4096;   // 256 blocks of 4 KiB
  ASSERT_EQ(256u, per_piece);
  // The whole range.
  block_move_pieces whole = block_move_pieces_make(nullptr, nullptr, 1100, 4096);
  // Cutting starts from the end the walk starts from, so the short piece of 1100 - 4 * 256 = 76
  // blocks comes last in both directions: at 1024 going forward, at 0 going backward.
  EXPECT_EQ(pieces_of(&whole, true), (Pieces{{0, 256}, {256, 256}, {512, 256}, {768, 256}, {1024, 76}}));
  EXPECT_EQ(pieces_of(&whole, false), (Pieces{{844, 256}, {588, 256}, {332, 256}, {76, 256}, {0, 76}}));
  // Another walk's extents, cut to the range (the last one reaches past it,
  // and one past it ends the walk).
  ExtentWalk walk{{{10, 600}, {700, 5}, {1000, 300}, {2000, 7}}, 0, {}};
  block_move_pieces cut = block_move_pieces_make(walk_extents, &walk, 1100, 4096);
  EXPECT_EQ(pieces_of(&cut, true), (Pieces{{10, 256}, {266, 256}, {522, 88}, {700, 5}, {1000, 100}}));
  // A backward walk meets the last extent first, and an extent past the range ends the walk, so it
  // is removed before the backward check. The 600 blocks are then cut from the top: pieces at 610
  // - 256 = 354 and at 98, and 88 blocks left at 10.
  walk.extents.pop_back();
  EXPECT_EQ(pieces_of(&cut, false), (Pieces{{1000, 100}, {700, 5}, {354, 256}, {98, 256}, {10, 88}}));
  // A change of direction gives the piece last given again.
  block_move_pieces_walk(EXTENT_REWIND_START, &cut);
  block_move_pieces_walk(EXTENT_NEXT_FORWARD, &cut);
  block_extent second = block_move_pieces_walk(EXTENT_NEXT_FORWARD, &cut);
  block_extent back = block_move_pieces_walk(EXTENT_NEXT_BACKWARD, &cut);
  EXPECT_EQ(back.first, second.first);
  EXPECT_EQ(back.count, second.count);
}

// Paced moves give memmove's result, overlapping or apart, up or down, and
// the reads and writes are of pieces.
TEST(CoreBlockMovePieces, PacedMovesMatchMemmove) {
  const uint64_t size = 24ull << 20;
  // In order: up by one block, down by one block, up and apart, down and apart, and an overlapping
  // move up by 3 MiB. The highest end is 12 + 11 = 23 MiB, inside the 24 MiB cache.
  for (const MoveCase &m : {MoveCase{512, 0, 512, 10u << 20}, MoveCase{4096, 4096, 0, 10u << 20},
                            MoveCase{512, 0, 12u << 20, 11u << 20}, MoveCase{2048, 13u << 20, 1u << 20, 9u << 20},
                            MoveCase{65536, 0, 3u << 20, 8u << 20}}) {
    SCOPED_TRACE(std::to_string(m.from) + " -> " + std::to_string(m.to));
    CacheHolder c(fault_cache_create(size));
    fault_cache_fill_pattern(c, 9);
    std::vector<uint8_t> model(fault_cache_bytes(c), fault_cache_bytes(c) + size);
    // The piece walk keeps its position in this object, so each move gets a new one. Its count is
    // in blocks and its block size has to match the one in the options, or the pieces would cover
    // a different range.
    block_move_pieces pieces = block_move_pieces_make(nullptr, nullptr, m.length / m.block_size, m.block_size);
    block_move_options options{.block_size = m.block_size, .flags = BM_CALLER_SYNCS,
                               .extent_fn = block_move_pieces_walk, .extent_fn_user_data = &pieces};
    fault_cache_clear_log(c);
    ASSERT_EQ(cache_move(c, m.from, m.to, m.length, &options), 0);
    std::memmove(model.data() + m.to, model.data() + m.from, m.length);
    EXPECT_EQ(std::memcmp(fault_cache_bytes(c), model.data(), size), 0);
    for (const FaultOp &op : ops_of(c, FaultOpKind::Read))
      EXPECT_LE(op.length, BLOCK_MOVE_PIECE_BYTES);
    EXPECT_EQ(fault_cache_count(c, FaultOpKind::Sync), 0u);   // the caller syncs
  }
}

} // namespace
