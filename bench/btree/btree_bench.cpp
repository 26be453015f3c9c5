// B-tree engine against std::map on the same keys: inserts, look-ups and
// deletes, each phase several times per side in turns (a data-structure
// check in memory: no page cache involved); prints min/median/max, the
// operations per second of the medians and map/tree (goal: at least 0.33,
// within 3x).
//
//   btree_bench [keys]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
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
  // The B-tree engine: 4096-byte nodes, as HFS Plus catalogs use.
  MemFile file;
  BTree *tree = nullptr;
  auto new_tree = [&] {
    if (tree)
      bt_close(tree);
    file.bytes.clear();
    tree = bt_create(&kCallbacks, &file, compare, 4096, 516, 0, 1);
    if (!tree)
      fprintf(stderr, "bt_create failed\n");
    return tree != nullptr;
  };
  auto tree_insert = [&] {
    for (const auto &k : keys)
      if (bt_insert_record_unsafe(tree, k.data(), uint16_t(k.size()), data.data(), uint16_t(data.size())) < 0) {
        fprintf(stderr, "insert failed: %d\n", bt_error(tree));
        return false;
      }
    return true;
  };
  auto map_insert = [&] {
    for (const auto &k : keys)
      map.emplace(k, data);
    return true;
  };
  bench::CompareOptions memory;
  memory.drop_cache = false;
  memory.units_per_run = double(n);
  memory.unit = "operation";
  std::vector<bench::Comparison> results;
  results.push_back(bench::compare("B-tree insert", {{"tree", tree_insert, new_tree}, {"std::map", map_insert, [&] {
                                                                                     map.clear();
                                                                                     return true;
                                                                                   }}},
                                   memory));
  size_t found_tree = 0, found_map = 0;
  bench::Side tree_lookup{"tree", [&] {
                            found_tree = 0;
                            BTreeStackIterator it(tree);
                            for (const auto &k : keys)
                              if (bti_find_key_unsafe(it, k.data(), uint16_t(k.size()), nullptr) == 0) {
                                uint16_t kl;
                                const uint8_t *key = bti_key(it, &kl);
                                found_tree += key && kl == k.size() && memcmp(key, k.data(), kl) == 0;
                              }
                            return found_tree == n;
                          }};
  bench::Side map_lookup{"std::map", [&] {
                           found_map = 0;
                           for (const auto &k : keys)
                             found_map += map.find(k) != map.end();
                           return found_map == n;
                         }};
  results.push_back(bench::compare("B-tree look-up", {tree_lookup, map_lookup}, memory));
  bench::Side tree_delete{"tree",
                          [&] {
                            for (const auto &k : keys)
                              if (bt_delete_record_unsafe(tree, k.data(), uint16_t(k.size())) < 0) {
                                fprintf(stderr, "delete failed: %d\n", bt_error(tree));
                                return false;
                              }
                            return true;
                          },
                          [&] { return new_tree() && tree_insert(); }};
  bench::Side map_delete{"std::map",
                         [&] {
                           for (const auto &k : keys)
                             map.erase(k);
                           return map.empty();
                         },
                         [&] {
                           map.clear();
                           return map_insert();
                         }};
  results.push_back(bench::compare("B-tree delete", {tree_delete, map_delete}, memory));
  bt_close(tree);

  printf("%zu keys of 16 bytes, 32 bytes of data each (medians)\n", n);
  printf("%-10s %15s %15s %8s\n", "operation", "btree ops/s", "std::map ops/s", "map/tree");
  const char *names[] = {"insert", "look-up", "delete"};
  for (size_t i = 0; i < results.size(); i++)
    printf("%-10s %15.0f %15.0f %8.2f\n", names[i], double(n) / results[i].sides[0].median,
           double(n) / results[i].sides[1].median, results[i].ratios[0]);
  return 0;
}
