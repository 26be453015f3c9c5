// One fuzz case: the input is a B-tree file.  The engine opens it, iterates,
// searches, inserts and deletes, runs the fast pass and closes; whatever the
// bytes, it must neither crash, nor loop, nor touch memory it does not own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace btreetest {
void btree_fuzz_one(const uint8_t *data, size_t size);
}
