/*
 * Cuts whole lines off the front of a growing buffer and remembers between calls how far it has
 * searched.
 */
#include "app-common/KXUpdate/KXLineBuffer.h"

#include <cstring>

std::optional<std::string> KXLineBuffer::nextLine() {
  const size_t from = start_ + ndx_;
  const char *base = buffer_.data();
  const void *hit = from < buffer_.size() ? std::memchr(base + from, '\n', buffer_.size() - from) : nullptr;
  if (!hit) {
    // After "ab" with no newline ndx_ is 2, so the next call searches only the bytes appended
    // since.
    ndx_ = buffer_.size() - start_;
    return std::nullopt;
  }
  const size_t p = static_cast<const char *>(hit) - base;
  std::string line(base + start_, p - start_);
  start_ = p + 1;
  ndx_ = 0;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return line;
}
