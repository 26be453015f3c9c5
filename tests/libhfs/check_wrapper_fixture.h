// A wrapped HFS Plus volume for the check's tests: an hformat volume holding
// one of ours in its free blocks, announced in its master directory block
// (embedded signature 'H+', the embedded extent, attribute bits 0x8200 the
// kernel wants) and set in its bitmap, without a bad-block record, so that
// the wrapper itself fails the check.
#pragma once

#include <cstdint>
#include <string>

namespace hfstest {

struct WrapperFixture {
  std::string image;
  uint64_t size = 0;          // the wrapper: the whole image
  uint64_t embedded_offset = 0;
  uint64_t embedded_length = 0;
  uint32_t start = 0, count = 0; // the embedded extent in wrapper blocks
};

// Builds it in `image` (32 MiB) with a file "/inside" of 5000 bytes; false
// with a test failure when a step fails.
bool make_wrapper_fixture(const std::string &image, WrapperFixture *out);

} // namespace hfstest
