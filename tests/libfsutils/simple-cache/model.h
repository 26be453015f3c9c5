// A randomised model of a simple cache: random reads, writes, flushes,
// invalidations, moves and sector transfers inside one region of the cache,
// checked against a byte array holding what a plain file would hold.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libfsutils/cache.h"

namespace scmodel {

struct ModelOptions {
  uint64_t base = 0;            // the region this run owns
  uint64_t length = 0;
  uint64_t operations = 2000;
  uint64_t max_transfer = 3 * 8192 + 100;
  bool moves = true;            // moves and sector transfers (they bypass the chunks)
  bool whole_flushes = true;
  uint32_t seed = 1;
};

// Runs the model; answers "" or what went wrong first.  `model` holds the
// region's expected bytes (model[i] is byte base + i) and is updated.
inline std::string run_model(cache *c, std::vector<uint8_t> &model, const ModelOptions &o) {
  std::mt19937_64 rng(o.seed);
  auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
  auto pick_range = [&](uint64_t &offset, uint64_t &length) {
    length = below(100) < 10 ? 1 + below(16) : 1 + below(std::min(o.max_transfer, o.length));
    length = std::min(length, o.length);
    offset = below(o.length - length + 1);
  };
  std::vector<uint8_t> buffer;
  auto fail = [&](const char *what, uint64_t step, uint64_t offset, uint64_t length, int error) {
    return std::string(what) + " failed at step " + std::to_string(step) + " (offset " +
           std::to_string(o.base + offset) + ", length " + std::to_string(length) + ", errno " +
           std::to_string(error) + ")";
  };
  for (uint64_t step = 0; step < o.operations; step++) {
    uint64_t offset = 0, length = 0;
    pick_range(offset, length);
    unsigned kind = below(100);
    if (kind < 35) {  // write
      buffer.resize(length);
      for (auto &b : buffer)
        b = static_cast<uint8_t>(rng());
      if (cache_write(c, o.base + offset, buffer.data(), length) < 0)
        return fail("write", step, offset, length, errno);
      std::memcpy(model.data() + offset, buffer.data(), length);
    } else if (kind < 70) {  // read
      buffer.assign(length, 0xA5);
      if (cache_read(c, o.base + offset, buffer.data(), length) < 0)
        return fail("read", step, offset, length, errno);
      if (std::memcmp(buffer.data(), model.data() + offset, length) != 0) {
        uint64_t at = 0;
        while (buffer[at] == model[offset + at])
          at++;
        return "read at step " + std::to_string(step) + " differs at byte " + std::to_string(o.base + offset + at);
      }
    } else if (kind < 76) {  // flush a region
      if (cache_flush_region(c, o.base + offset, length) < 0)
        return fail("flush_region", step, offset, length, errno);
    } else if (kind < 80) {  // flush everything
      if (o.whole_flushes && cache_flush(c) < 0)
        return fail("flush", step, offset, length, errno);
    } else if (kind < 88) {  // forget a region (written first, so nothing is lost)
      if (cache_flush_region(c, o.base + offset, length) < 0)
        return fail("flush before invalidate", step, offset, length, errno);
      cache_invalidate_region(c, o.base + offset, length);
    } else if (kind < 94) {  // move
      if (!o.moves)
        continue;
      uint64_t blocks = 1 + below(std::min<uint64_t>(o.length / 512, 40));
      uint64_t bytes = blocks * 512;
      if (bytes > o.length)
        continue;
      uint64_t from = below(o.length - bytes + 1);
      uint64_t to = below(o.length - bytes + 1);
      if (cache_move(c, o.base + from, o.base + to, bytes, nullptr) < 0)
        return fail("move", step, from, bytes, errno);
      std::memmove(model.data() + to, model.data() + from, bytes);
    } else {  // sector transfers
      if (!o.moves)
        continue;
      block_move_options options{};
      options.block_size = 512;
      uint32_t blocks = 1 + static_cast<uint32_t>(below(std::min<uint64_t>(o.length / 512, 24)));
      uint64_t bytes = uint64_t(blocks) * 512;
      if (bytes > o.length)
        continue;
      uint64_t at = below(o.length - bytes + 1);
      buffer.resize(bytes);
      if (kind < 97) {
        for (auto &b : buffer)
          b = static_cast<uint8_t>(rng());
        if (cache_write_sectors(c, buffer.data(), blocks, o.base + at, &options) < 0)
          return fail("write_sectors", step, at, bytes, errno);
        std::memcpy(model.data() + at, buffer.data(), bytes);
      } else {
        if (cache_read_sectors(c, buffer.data(), blocks, o.base + at, &options) < 0)
          return fail("read_sectors", step, at, bytes, errno);
        if (std::memcmp(buffer.data(), model.data() + at, bytes) != 0)
          return "read_sectors at step " + std::to_string(step) + " differs";
      }
    }
  }
  return "";
}

// Index of the first byte where two byte strings differ, or -1.
inline long long first_difference(const std::string &a, const std::vector<uint8_t> &b, uint64_t b_offset) {
  for (size_t i = 0; i < a.size(); i++)
    if (static_cast<uint8_t>(a[i]) != b[b_offset + i])
      return static_cast<long long>(i);
  return -1;
}

} // namespace scmodel
