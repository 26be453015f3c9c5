// B-tree engine against std::map on the same keys: inserts, look-ups and
// deletes per second, side by side, with the ratio (goal: within 3x).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btrecops.h"
#include "libfsutils/btree/btree.h"

namespace {

// The tree's file in memory.
struct MemFile {
  std::vector<uint8_t> bytes;
};

int64_t mem_read(uint64_t off, void *buf, uint64_t len, void *c) {
  auto *f = static_cast<MemFile *>(c);
  if (off + len > f->bytes.size())
    return 0;
  memcpy(buf, f->bytes.data() + off, len);
  return static_cast<int64_t>(len);
}
int64_t mem_write(uint64_t off, const void *buf, uint64_t len, void *c) {
  auto *f = static_cast<MemFile *>(c);
  if (off + len > f->bytes.size())
    f->bytes.resize(off + len);
  memcpy(f->bytes.data() + off, buf, len);
  return static_cast<int64_t>(len);
}
int mem_grow(uint32_t *count, uint32_t node_size, void *c) {
  auto *f = static_cast<MemFile *>(c);
  // Grow in large steps, as a volume's allocation clumps do.
  *count = (*count + 1023) / 1024 * 1024;
  if (uint64_t(*count) * node_size > f->bytes.size())
    f->bytes.resize(uint64_t(*count) * node_size);
  return 0;
}
int64_t mem_last_error() { return 0; }
void *mem_alloc(size_t n) { return malloc(n); }
void mem_free(void *p, size_t) { free(p); }

const BTreeCallbacks kCallbacks = {mem_read, mem_write, mem_grow, nullptr, nullptr, nullptr,
                                   mem_last_error, mem_alloc, mem_free, nullptr, nullptr};

int compare(const void *a, uint16_t al, const void *b, uint16_t bl, void *) {
  int c = memcmp(a, b, al < bl ? al : bl);
  return c ? c : (al < bl ? -1 : al > bl);
}

using Clock = std::chrono::steady_clock;

double per_second(size_t n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

} // namespace

int main(int argc, char **argv) {
  const size_t n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200000;
  std::mt19937_64 rng(42);
  std::vector<std::string> keys(n);
  for (auto &k : keys) {
    k.resize(16);
    for (auto &ch : k)
      ch = static_cast<char>('a' + rng() % 26);
  }
  const std::string data(32, 'd');

  // Reference: std::map.
  std::map<std::string, std::string> map;
  auto t0 = Clock::now();
  for (const auto &k : keys)
    map.emplace(k, data);
  auto t1 = Clock::now();
  size_t found_map = 0;
  for (const auto &k : keys)
    found_map += map.find(k) != map.end();
  auto t2 = Clock::now();
  for (const auto &k : keys)
    map.erase(k);
  auto t3 = Clock::now();

  // The B-tree engine: 4096-byte nodes, as HFS Plus catalogs use.
  MemFile file;
  BTree *tree = bt_create(&kCallbacks, &file, compare, 4096, 516, 0, 1);
  if (!tree) {
    fprintf(stderr, "bt_create failed\n");
    return 1;
  }
  auto b0 = Clock::now();
  for (const auto &k : keys)
    if (bt_insert_record_unsafe(tree, k.data(), uint16_t(k.size()), data.data(), uint16_t(data.size())) < 0) {
      fprintf(stderr, "insert failed: %d\n", bt_error(tree));
      return 1;
    }
  auto b1 = Clock::now();
  size_t found_tree = 0;
  {
    BTreeStackIterator it(tree);
    for (const auto &k : keys) {
      if (bti_find_key_unsafe(it, k.data(), uint16_t(k.size()), nullptr) == 0) {
        uint16_t kl;
        const uint8_t *key = bti_key(it, &kl);
        found_tree += key && kl == k.size() && memcmp(key, k.data(), kl) == 0;
      }
    }
  }
  auto b2 = Clock::now();
  for (const auto &k : keys)
    if (bt_delete_record_unsafe(tree, k.data(), uint16_t(k.size())) < 0) {
      fprintf(stderr, "delete failed: %d\n", bt_error(tree));
      return 1;
    }
  auto b3 = Clock::now();
  bt_close(tree);

  if (found_map != n || found_tree != n) {
    fprintf(stderr, "look-ups missed keys (map %zu, tree %zu of %zu)\n", found_map, found_tree, n);
    return 1;
  }
  printf("%zu keys of 16 bytes, 32 bytes of data each\n", n);
  printf("%-10s %15s %15s %8s\n", "operation", "btree ops/s", "std::map ops/s", "ratio");
  struct Row {
    const char *name;
    double ours, reference;
  } rows[] = {{"insert", per_second(n, b1 - b0), per_second(n, t1 - t0)},
              {"look-up", per_second(n, b2 - b1), per_second(n, t2 - t1)},
              {"delete", per_second(n, b3 - b2), per_second(n, t3 - t2)}};
  for (const Row &r : rows)
    printf("%-10s %15.0f %15.0f %7.2fx\n", r.name, r.ours, r.reference, r.reference / r.ours);
  return 0;
}
