#include "shared/model/PartitionGroupMoveFactory.h"

#include <mutex>

namespace {

std::mutex factoryLock;
std::shared_ptr<PartitionGroupMoveFactory> sharedFactory;

} // namespace

std::shared_ptr<PartitionGroupMoveFactory> PartitionGroupMoveFactory::shared() {
  std::lock_guard<std::mutex> guard(factoryLock);
  return sharedFactory;
}

void PartitionGroupMoveFactory::setShared(std::shared_ptr<PartitionGroupMoveFactory> factory) {
  std::lock_guard<std::mutex> guard(factoryLock);
  sharedFactory = std::move(factory);
}
