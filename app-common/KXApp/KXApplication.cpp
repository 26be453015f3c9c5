#include "app-common/KXApp/KXApplication.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/foundation/assertion.h"

namespace {

constexpr const char *kSourceFile = "app-common/KXApp/KXApplication";

std::atomic<KXSafePerformer *> g_performer{nullptr};

KXSafePerformer *requirePerformer(const char *operation, unsigned line) {
  KXSafePerformer *performer = g_performer.load(std::memory_order_acquire);
  if (!performer) {
    char buf[256];
    snprintf(buf, sizeof buf, "*** Assertion failure in %s, %s:%u: %s", operation, kSourceFile, line,
             "safelyPerformSelectorOnMainThread not supported");
    assertion_failed(std::string(buf));
  }
  return performer;
}

} // namespace

void KXPerformRequest::perform() {
  // Taken out first: target and arguments go when this frame ends, however
  // the work ends.
  std::function<void()> w = std::move(work);
  std::shared_ptr<const void> t = std::move(target);
  work = nullptr;
  if (w)
    w();
}

void setSafePerformer(KXSafePerformer *performer) { g_performer.store(performer, std::memory_order_release); }

KXSafePerformer *safePerformer() { return g_performer.load(std::memory_order_acquire); }

void safelyPerformOnMainThread(std::shared_ptr<const void> target, std::function<void()> work) {
  KXSafePerformer *performer = requirePerformer(__func__, __LINE__);
  performer->safelyPerformSelectorOnMainThread(KXPerformRequest{std::move(target), std::move(work)});
}

void safelyPerformAfterDelay(std::shared_ptr<const void> target, std::function<void()> work, TimeInterval delay) {
  KXSafePerformer *performer = requirePerformer(__func__, __LINE__);
  performer->safelyPerformSelector(KXPerformRequest{std::move(target), std::move(work)}, delay);
}
