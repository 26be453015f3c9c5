// A byte buffer that yields whole text lines, for reading a tool's output
// as it arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class KXLineBuffer {
public:
  KXLineBuffer() = default;
  static KXLineBuffer lineBuffer() { return KXLineBuffer(); }

  void appendData(std::string_view data) { buffer_.append(data); }
  void appendBytes(const void *bytes, uint32_t length) {
    buffer_.append(static_cast<const char *>(bytes), length);
  }
  // The bytes before the next newline (a carriage return before it kept),
  // removed from the buffer with the newline; none while no complete line
  // is there.  Bytes already searched are not searched again, and consumed
  // bytes are dropped once they are more than half the buffer, so reading
  // is linear in the bytes.
  std::optional<std::string> nextLine();

private:
  std::string buffer_;
  size_t start_ = 0; // bytes before this are consumed
  uint64_t ndx_ = 0; // searched up to here, counted from start_
};
