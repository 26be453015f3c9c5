#include "shared/operations/BlockFormatter.h"

#include <mutex>

namespace {

std::mutex formatterLock;
BlockFormatter &installedFormatter() {
  static BlockFormatter formatter;
  return formatter;
}

} // namespace

std::string blockFormatterString(uint64_t blocks) {
  BlockFormatter formatter;
  {
    std::lock_guard<std::mutex> lock(formatterLock);
    formatter = installedFormatter();
  }
  return formatter ? formatter(blocks) : std::to_string(blocks);
}

void setBlockFormatter(BlockFormatter formatter) {
  std::lock_guard<std::mutex> lock(formatterLock);
  installedFormatter() = std::move(formatter);
}
