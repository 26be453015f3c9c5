// The fast whole-tree pass: a reader thread reads in-use nodes in long runs
// into two alternating buffers while the caller hands each leaf record to a
// callback and checks the index records' children.
#include "libfsutils/btree/btreadfast.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "libfsutils/bitmap.h"
#include "libfsutils/btree/btree_private.h"
#include "libfsutils/cache.h"

namespace {

constexpr uint64_t kReadFastBuffer = 16ull * 1024 * 1024;

struct BTreeReadFastContext {
  bool stop = false;
  bool done = false;
  bool failed = false; // a read of the reader failed
  int64_t error = 0;   // the client's last_error then
  std::mutex mutex;
  std::condition_variable cond;
  uint8_t *buffers[2] = {nullptr, nullptr};
  bool full[2] = {false, false};
  BTree *tree = nullptr;
  const uint8_t *node_map = nullptr;
  uint32_t nodes_per_buffer = 0;
  uint32_t total_nodes = 0;
  uint32_t node_size = 0;
};

void bt_background_reader(BTreeReadFastContext *ctx) {
  pthread_setname_np(pthread_self(), "BTree Reader");
  BTree *t = ctx->tree;
  const uint64_t ns = ctx->node_size;
  uint64_t pos = 0;
  int i = 0;
  std::unique_lock<std::mutex> lk(ctx->mutex);
  while (pos < ctx->total_nodes && !ctx->stop) {
    while (ctx->full[i] && !ctx->stop)
      ctx->cond.wait(lk);
    if (ctx->stop)
      break;
    lk.unlock();
    const uint64_t count = std::min<uint64_t>(ctx->nodes_per_buffer, ctx->total_nodes - pos);
    const uint64_t end = pos + count;
    uint64_t n = pos;
    while (n < end) {
      n += bitmap_clear_run_length(ctx->node_map, n, end, 0);
      if (n >= end)
        break;
      uint64_t run_end = end;
      uint64_t clear;
      if (bitmap_find_clear_bit(ctx->node_map, n, end, &clear) == 0)
        run_end = clear;
      const uint64_t length = (run_end - n) * ns;
      int64_t got = t->callbacks->read(n * ns, ctx->buffers[i] + (n - pos) * ns, length, t->client);
      if (got != static_cast<int64_t>(length)) {
        int64_t why = t->callbacks->last_error ? t->callbacks->last_error() : 0;
        lk.lock();
        ctx->error = why;
        ctx->failed = true;
        ctx->done = true;
        ctx->cond.notify_all();
        return;
      }
      n = run_end;
    }
    lk.lock();
    ctx->full[i] = true;
    i = 1 - i;
    ctx->cond.notify_all();
    pos = end;
  }
  ctx->done = true;
  ctx->cond.notify_all();
}

// Appends every map record to `copy` and marks the nodes holding them in
// `reached`.  0, or -1 when the map chain is damaged.
int copy_node_map(BTree *t, uint8_t *copy, uint8_t *reached, uint64_t map_bytes) {
  BTreeIterator *it = bti_create(t);
  if (!it) {
    t->error = BT_ERR_NO_MEMORY;
    return -1;
  }
  int rc = -1;
  uint64_t filled = 0;
  BTreeMapWalk walk(it);
  if (walk.first() == 0) {
    for (;;) {
      if (bti_node(it) < t->header.totalNodes)
        bt_map_set(reached, bti_node(it));
      uint16_t len;
      const uint8_t *r = bti_record(it, &len);
      if (r && filled < map_bytes) {
        uint64_t take = std::min<uint64_t>(len, map_bytes - filled);
        memcpy(copy + filled, r, take);
        filled += take;
      }
      if (walk.next() < 0) {
        if (bti_error(it) == BTI_ERR_END)
          rc = 0;
        break;
      }
    }
  }
  bti_release(it);
  return rc;
}

} // namespace

uint64_t bt_read_fast_buffer_size(uint32_t node_size) { return kReadFastBuffer / node_size * node_size; }

int bt_read_fast(BTree *t, bt_read_fast_callback callback, void *context, int64_t *error_value, bool no_check) {
  BTreeHeaderRecord *h = bt_header(t);
  if (!h)
    return -1;
  // The reader sees the file, not the cache: it must hold every change.
  if (bt_flush(t) < 0) {
    errno = EIO;
    return -1;
  }
  const uint32_t total = h->totalNodes;
  const uint32_t ns = h->nodeSize;
  const uint64_t map_bytes = (static_cast<uint64_t>(total) + 7) / 8;

  BTreeReadFastContext ctx;
  ctx.tree = t;
  ctx.total_nodes = total;
  ctx.node_size = ns;
  ctx.nodes_per_buffer = static_cast<uint32_t>(bt_read_fast_buffer_size(ns) / ns);
  // Small trees need no more than the whole tree per buffer.
  const uint64_t buffer_bytes = std::min<uint64_t>(bt_read_fast_buffer_size(ns), static_cast<uint64_t>(total) * ns);

  uint8_t *maps = static_cast<uint8_t *>(mem_zalloc(2 * map_bytes));
  ctx.buffers[0] = static_cast<uint8_t *>(mem_valloc(buffer_bytes));
  ctx.buffers[1] = static_cast<uint8_t *>(mem_valloc(buffer_bytes));
  auto release_memory = [&] {
    mem_free(maps, 2 * map_bytes);
    mem_free(ctx.buffers[0], buffer_bytes);
    mem_free(ctx.buffers[1], buffer_bytes);
  };
  if (!maps || !ctx.buffers[0] || !ctx.buffers[1]) {
    release_memory();
    t->error = BT_ERR_NO_MEMORY;
    errno = ENOMEM;
    return -1;
  }
  uint8_t *node_map = maps;
  uint8_t *reached = maps + map_bytes;
  bt_map_set(reached, h->rootNode);
  if (copy_node_map(t, node_map, reached, map_bytes) < 0) {
    release_memory();
    errno = 0;
    return -1;
  }
  // Bits past the last node describe no node.
  for (uint64_t n = total; n < map_bytes * 8; n++)
    bt_map_clear(node_map, n);
  ctx.node_map = node_map;

  std::thread reader;
  try {
    reader = std::thread(bt_background_reader, &ctx);
  } catch (const std::system_error &) {
    release_memory();
    t->error = BT_ERR_READER;
    errno = EAGAIN;
    return -1;
  }

  int result = 0;
  int callback_errno = 0;
  BTreeIterator it;
  bti_init_static(&it, t);
  uint64_t node = 0;
  int i = 0;
  for (bool finished = false; !finished;) {
    {
      std::unique_lock<std::mutex> lk(ctx.mutex);
      while (!ctx.full[i] && !ctx.failed && !ctx.done)
        ctx.cond.wait(lk);
      if (ctx.failed || !ctx.full[i]) {
        t->error = BT_ERR_READER;
        if (error_value)
          *error_value = ctx.error;
        result = -1;
        break;
      }
    }
    const uint64_t count = std::min<uint64_t>(ctx.nodes_per_buffer, total - node);
    for (uint64_t k = 0; k < count && result == 0; k++) {
      const uint64_t n = node + k;
      if (!bt_map_bit(node_map, n))
        continue;
      uint8_t *bytes = ctx.buffers[i] + k * ns;
      const int kind = bt_node_kind(bytes);
      if (kind != BT_LEAF_NODE && kind != BT_INDEX_NODE)
        continue;
      // Records are only parsed from nodes that pass the node checks.
      if (bt_check_node(t, bytes, static_cast<uint32_t>(n), false) < 0) {
        t->error = BT_ERR_BAD_NODE;
        result = -1;
        break;
      }
      it.buffer = bytes;
      it.node = static_cast<uint32_t>(n);
      const uint32_t records = bt_node_num_records(bytes);
      for (uint32_t r = 0; r < records; r++) {
        it.record = r;
        bti_unparse(&it);
        if (kind == BT_LEAF_NODE) {
          errno = 0;
          if (callback(&it, context) != 0) {
            callback_errno = errno;
            t->error = BT_ERR_STOPPED;
            result = -1;
            break;
          }
        } else if (!no_check) {
          uint16_t dlen;
          const uint8_t *d = bti_data(&it, &dlen);
          uint32_t child = load_be32(d);
          if (child >= total || bt_map_bit(reached, child)) {
            t->error = BT_ERR_INCONSISTENT;
            result = -1;
            break;
          }
          bt_map_set(reached, child);
        }
      }
    }
    if (result < 0)
      break;
    node += count;
    if (node < total) {
      std::lock_guard<std::mutex> lk(ctx.mutex);
      ctx.full[i] = false;
      i = 1 - i;
      ctx.cond.notify_all();
    } else {
      finished = true;
      if (!no_check && memcmp(node_map, reached, map_bytes) != 0) {
        t->error = BT_ERR_INCONSISTENT;
        result = -1;
      }
    }
  }
  it.buffer = nullptr;

  {
    std::unique_lock<std::mutex> lk(ctx.mutex);
    ctx.stop = true;
    ctx.cond.notify_all();
    while (!ctx.done)
      ctx.cond.wait(lk);
  }
  reader.join();
  release_memory();
  errno = callback_errno;
  return result;
}
