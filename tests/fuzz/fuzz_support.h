// Shared parts of the libFuzzer targets in this folder.
//
// Each target is one LLVMFuzzerTestOneInput over bytes it treats as the
// untrusted input of one reader (a disk's first blocks, a volume, a B-tree
// file, a descriptor, a code page file).  The readers only ever see memory:
// volumes sit in in-memory caches, and the code page loader reads a memfd.
//
// Seeds: a target can write its own starting inputs, made by our writers
// (maps, volumes, trees), into a folder.  With TAMSEL_FUZZ_SEED_DIR set,
// LLVMFuzzerInitialize calls write_seeds_if_asked, which writes them there
// and ends the program; scripts/test.sh does that before each timed run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libfsutils/cache.h"

namespace fuzzsupport {

using Seed = std::pair<std::string, std::string>; // file name, bytes

// With TAMSEL_FUZZ_SEED_DIR set: writes every seed `make` gives into that
// folder and exits (status 0, or 1 when a seed cannot be written or there
// is none).  Without it, does nothing.
void write_seeds_if_asked(const std::function<std::vector<Seed>()> &make);

// `bytes` with trailing zero bytes dropped (the targets read an input as a
// volume whose missing tail is zeros, so seeds need not carry it).
std::string trim_zeros(std::string bytes);

// An in-memory cache holding the input, zero-extended to at least
// `min_size` bytes and to a whole number of 512-byte sectors.  Released with
// cache_release.
cache *memory_image(const uint8_t *data, size_t size, uint64_t min_size);
// The cache's bytes (memory_image caches only).
std::string cache_bytes(cache *c);

} // namespace fuzzsupport
