#include "shared/controllers/PMCDiskCache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libfsutils/kxreadwrite.h"
#include "platform/device/device.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "shared/controllers/PartMapController.h"

void dropCachedPagesOfHolder(DescriptorHolder &holder) {
  ::cache *fd = holder.fd();
  if (fd == nullptr || !is_kx_fd(fd) || kx_fd_is_reopenable(fd))
    return;
  if (lock_fd(fd) != 0)
    return;
  const int descriptor = kx_file_descriptor(fd);
  if (descriptor >= 0 && device_drop_cached_pages(descriptor) != 0)
    log_printf("Unable to drop the cached pages of %s: %s", holder.description().c_str(), strerror(errno));
  unlock_fd(fd);
}

PMCDiskCache::PMCDiskCache(std::shared_ptr<DiskCache> cache, DescriptorHolderRef holder,
                           const std::shared_ptr<PartMapController> &controller)
    : holder_(std::move(holder)), controller_(controller), cache_(std::move(cache)) {
  KX_ASSERT(cache_ != nullptr);
  if (holder_)
    holder_->incrementUseCount();
}

std::shared_ptr<PMCDiskCache> PMCDiskCache::registeredWrapper(std::shared_ptr<PMCDiskCache> made) {
  if (auto controller = made->controller_.lock())
    controller->registerCache(*made);
  made->cache_->unregisterCache();
  made->registerCache();
  return made;
}

std::shared_ptr<PMCDiskCache> PMCDiskCache::diskCacheWithCache(const std::shared_ptr<DiskCache> &cache,
                                                               const DescriptorHolderRef &holder,
                                                               const std::shared_ptr<PartMapController> &controller) {
  if (!cache) {
    errno = EINVAL;
    return nullptr;
  }
  return registeredWrapper(std::shared_ptr<PMCDiskCache>(new PMCDiskCache(cache, holder, controller)));
}

PMCDiskCache::~PMCDiskCache() { PMCDiskCache::close(); }

void PMCDiskCache::close() {
  {
    std::shared_ptr<PartMapController> controller = controller_.lock();
    std::unique_lock<std::recursive_mutex> monitor;
    if (controller)
      monitor = std::unique_lock<std::recursive_mutex>(controller->monitor());
    if (!closedOnce_.exchange(true)) {
      cache_->close();
      if (holder_ && dropsCachedPages_)
        dropCachedPagesOfHolder(*holder_);
      if (holder_)
        holder_->decrementUseCount();
      if (controller)
        controller->unregisterCache(*this);
    }
  }
  unregisterCache();
  DiskCache::close();
}

std::shared_ptr<DiskCache> PMCDiskCache::copy() {
  if (cache() == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  std::shared_ptr<DiskCache> inner = cache_->copy();
  if (!inner)
    return nullptr;
  auto made = std::shared_ptr<PMCDiskCache>(new PMCDiskCache(inner, holder_, controller_.lock()));
  made->DiskCache::setDelegate(delegate());
  made->dropsCachedPages_ = dropsCachedPages_.load();
  return registeredWrapper(std::move(made));
}

void PMCDiskCache::setDelegate(DiskCacheDelegate *delegate) {
  cache_->setDelegate(delegate);
  DiskCache::setDelegate(delegate);
}

std::string PMCDiskCache::description() const {
  std::string path;
  ::cache *fd = fileDescriptor();
  if (fd == nullptr || !is_kx_fd(fd)) {
    path = "(closed)";
  } else if (kx_fd_is_reopenable(fd)) {
    // A re-openable descriptor (an image file) is opened for the question.
    const char *stored = nullptr;
    if (lock_fd(fd) == 0) {
      stored = kx_fd_path(fd);
      unlock_fd(fd);
    }
    path = stored ? stored : "?";
  } else {
    char buffer[4096];
    const int descriptor = kx_file_descriptor(fd);
    if (descriptor >= 0 && device_descriptor_path(descriptor, buffer, sizeof buffer) == 0)
      path = buffer;
    else
      path = "?";
  }
  char head[64];
  snprintf(head, sizeof head, "<PMCDiskCache: %p ", static_cast<const void *>(this));
  return head + path + ">";
}
