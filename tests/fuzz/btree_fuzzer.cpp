// libFuzzer entry point (built only with a compiler that has -fsanitize=fuzzer).
#include "tests/libfsutils/btree/btree_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  btreetest::btree_fuzz_one(data, size);
  return 0;
}
