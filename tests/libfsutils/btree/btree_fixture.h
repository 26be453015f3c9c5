// Test client of the B-tree engine: a file in memory with the client
// callbacks, a re-entrant client lock, counters and fault injection; a test
// key order; and a tree verifier that checks every rule of the file format.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"

namespace btreetest {

struct MemClient {
  std::vector<uint8_t> file;
  std::recursive_mutex lock;
  bool with_lock = true;

  // Calls seen: (offset, length) of each read and write (under record_mutex:
  // the fast pass reads from its own thread).
  std::mutex record_mutex;
  std::vector<std::pair<uint64_t, uint64_t>> reads, writes;
  std::vector<uint32_t> grow_requests;
  std::vector<std::string> log;
  int closes = 0;
  int close_result = 0;

  // Faults: a read or write touching this range answers short.
  std::function<bool(uint64_t offset, uint64_t length)> fail_read, fail_write;
  // grow fails; grow rounds the count up to a multiple of this.
  bool fail_grow = false;
  uint32_t grow_unit = 1;
  // grow only records the count (the file grows by writes): for huge trees.
  bool grow_without_resize = false;
  // grow fails beyond this file size (0: no limit).
  uint64_t max_size = 0;
  // Called before each read with its offset (from whatever thread reads).
  std::function<void(uint64_t offset)> on_read;
  // Allocation fails after this many more successes (-1: never).
  long allocs_left = -1;

  MemClient() = default;
  MemClient(const MemClient &) = delete;
  MemClient &operator=(const MemClient &) = delete;

  const BTreeCallbacks *callbacks();
  void clear_counters() {
    reads.clear();
    writes.clear();
    grow_requests.clear();
  }
  bool logged(const std::string &text) const;
  // Node bytes straight from the file.
  uint8_t *node(uint32_t n, uint32_t node_size) { return file.data() + static_cast<uint64_t>(n) * node_size; }
};

// The client of the current test thread for the allocation callbacks, which
// carry no client pointer.
void set_alloc_client(MemClient *client);

// Test keys: byte 0 is the length of the content that follows; keys sort by
// content (bytewise, shorter first), so zero padding after the content (index
// keys of trees without variable-length index keys) does not change the order.
std::string make_key(const std::string &content);
int test_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);

// Orders test keys as test_key_compare does.
struct KeyLess {
  bool operator()(const std::string &a, const std::string &b) const {
    return test_key_compare(a.data(), static_cast<uint16_t>(a.size()), b.data(), static_cast<uint16_t>(b.size()),
                            nullptr) < 0;
  }
};
// A model of a tree's leaf records.
using Model = std::map<std::string, std::string, KeyLess>;

BTree *create_tree(MemClient &client, uint32_t node_size, uint32_t max_key_len, uint32_t attributes,
                   uint32_t node_count);

// Checks the whole tree: node checks, key order, index keys against their
// children's first keys, heights, sibling links and leaf chain ends, the
// node map against the nodes reached, and the header counts.  With a model,
// the leaf records (key and data) must be exactly the model's.  Returns ""
// or what is wrong.
std::string verify_tree(BTree *tree, const Model *model = nullptr);

// Every leaf record in key order by iteration.
std::vector<std::pair<std::string, std::string>> iterate_records(BTree *tree);

// Big-endian helpers for building and corrupting nodes.
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

} // namespace btreetest
