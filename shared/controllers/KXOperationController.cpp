/*
 * Keeps a queue of pending disk operations and a cache of partition maps that previews their
 * result. Edits go through a few primitives, each of which registers its inverse for undo; a
 * replay then resets the cache to the on-disk maps and performs the queue on it in order, removing
 * operations that fail. A commit replays twice, checks requirements, and then performs the queue
 * for real. The owner lock, which nests per thread, serialises edits, replays and commits.
 * queueLock_ and conditionMutex_ are held only briefly, to guard the queue and the cache with its
 * flags.
 */
#include "shared/controllers/KXOperationController.h"
#include "shared/controllers/KXOperationControllerLock.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "shared/disk/DiskCache.h"
#include "shared/model/DiskRegion.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "shared/operations/RepairOperation.h"

namespace {

const char *const kSource = "shared/KXOperationController";
constexpr uint32_t kMapOptionOnlyCached = 4;
// Rounds of tie-down additions before the replay gives up.
constexpr int kTieDownRounds = 3;

} // namespace

// ---------------------------------------------------------------- creation

std::shared_ptr<KXOperationController> KXOperationController::create(std::shared_ptr<PartMapController> mapController) {
  // The GUID map's tie-downs, which the replay queues, are set-property
  // operations.
  PartSetPropertyOperation::installGPTSetPropertyOperationFactory();
  // A map's repair of an interrupted move runs a hidden group move.
  RepairOperation::installGroupMoveFactory();
  // The shared pointer must own the controller before the steps below: setMapController starts a
  // replay, which calls shared_from_this, and that throws on an object no shared_ptr owns yet.
  // This is why the setup happens here and not in the constructor.
  auto controller = std::shared_ptr<KXOperationController>(new KXOperationController(std::make_shared<UndoManager>()));
  std::weak_ptr<KXOperationController> weak = controller;
  NotificationCenter &center = NotificationCenter::defaultCenter();
  auto replayAfter = [weak](const Notification &) {
    if (auto self = weak.lock())
      self->didUndoOrRedo();
  };
  // Both observations name ownUndoManager_, which keeps pointing at the first manager, whereas
  // undoManager_ is swapped for a temporary one during each grouped edit. The callback holds a
  // weak pointer, so the observation does not keep the controller alive.
  controller->undoObservation_ = ScopedObservation(
      center, center.addObserver(controller.get(), kUndoManagerDidUndoChangeNotification,
                                 controller->ownUndoManager_.get(), replayAfter));
  controller->redoObservation_ = ScopedObservation(
      center, center.addObserver(controller.get(), kUndoManagerDidRedoChangeNotification,
                                 controller->ownUndoManager_.get(), replayAfter));
  try {
    controller->diskArbitration_ = KXDiskArbitration::delegateProxy();
    controller->diskArbitration_->setDelegate(std::static_pointer_cast<KXDiskArbitrationDelegate>(controller));
  } catch (const KXDiskArbitrationException &e) {
    // Disk Arbitration is optional here: when the proxy cannot be had, the controller is still
    // created and goes on to its first replay.
    log_debug_printf("KXOperationController without Disk Arbitration: %s", e.what());
  }
  controller->setMapController(std::move(mapController));
  return controller;
}

KXOperationController::KXOperationController(std::shared_ptr<UndoManager> undoManager)
    : undoManager_(undoManager), ownUndoManager_(undoManager) {}

KXOperationController::~KXOperationController() = default;

std::shared_ptr<PartMapController> KXOperationController::mapController() const {
  std::lock_guard<std::mutex> guard(mapControllerLock_);
  return mapController_;
}

// Setting the controller already in place does nothing, not even a replay. Otherwise the old
// observation is dropped before the new one is made, and the queue is replayed against the new
// controller's maps. The mutex is released first because the replay calls mapController(), which
// takes it again.
void KXOperationController::setMapController(std::shared_ptr<PartMapController> controller) {
  {
    std::lock_guard<std::mutex> guard(mapControllerLock_);
    if (controller == mapController_)
      return;
    mapController_ = controller;
  }
  mapObservation_.reset();
  if (controller) {
    std::weak_ptr<KXOperationController> weak = weak_from_this();
    NotificationCenter &center = NotificationCenter::defaultCenter();
    mapObservation_ = ScopedObservation(
        center, center.addObserver(this, PMCMapDidChangeNotification, controller.get(), [weak](const Notification &) {
          if (auto self = weak.lock())
            self->mapsDidChange();
        }));
  }
  recomputeAllPartitionMaps();
}

// The delegate may implement the callback or not: the cast gives null for a delegate without the
// interface, and also for a null delegate, and the notice is then skipped.
void KXOperationController::notifyPendingOperationsChange() {
  if (auto d = dynamic_cast<KXOperationControllerPendingOperationsDidChange *>(delegate()))
    d->pendingOperationsDidChange();
}

// Swaps the manager of the calling thread's slot only and hands back the one it replaced, so that
// a caller such as asOneUndoStep can put it back. Both calls of such a pair must come from the
// same thread.
std::shared_ptr<UndoManager> KXOperationController::setUndoManager(std::shared_ptr<UndoManager> manager) {
  std::shared_ptr<UndoManager> &slot = undoSlot();
  std::shared_ptr<UndoManager> previous = std::move(slot);
  slot = std::move(manager);
  return previous;
}

std::shared_ptr<UndoManager> &KXOperationController::undoSlot() {
  // The main thread's manager is not thread-safe: the menu reads and undoes
  // it there without the owner lock.  Other threads edit the queue only
  // while they hold the owner lock, which guards their slot.
  return RunLoop::isMainThread() ? undoManager_ : workerUndoManager_;
}

// A worker thread usually has no manager to disable, so the request is counted instead. While the
// count is above zero, registerInverse and asOneUndoStep do not mark worker edits as missing from
// the main thread's history. Each call needs its matching enableUndoRegistrationHere.
void KXOperationController::disableUndoRegistrationHere() {
  if (std::shared_ptr<UndoManager> manager = undoSlot())
    manager->disableUndoRegistration();
  else if (!RunLoop::isMainThread())
    workerRegistrationDisabled_++;
}

void KXOperationController::enableUndoRegistrationHere() {
  if (std::shared_ptr<UndoManager> manager = undoSlot())
    manager->enableUndoRegistration();
  else if (!RunLoop::isMainThread() && workerRegistrationDisabled_ > 0)
    workerRegistrationDisabled_--;
}

// ---------------------------------------------------------------- the owner lock

void KXOperationController::lock() {
  // lockNesting_ counts the levels beyond the first. Two calls from one thread leave it at 1; the
  // first unlock brings it to 0 and the second one releases the lock. Threads other than the owner
  // wait until lockThread_ is empty.
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(conditionMutex_);
  if (lockThread_ == me) {
    lockNesting_++;
    return;
  }
  condition_.wait(guard, [&] { return !lockThread_; });
  lockThread_ = me;
  lockNesting_ = 0;
}

void KXOperationController::unlock() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(conditionMutex_);
  if (lockThread_ != me) {
    guard.unlock();
    tm_assertion_failed(__func__, kSource, "unlock called on wrong thread!");
  }
  // Inner levels only count down. The replay for a pending change is left to the outermost unlock,
  // so a sequence of edits under one outer lock is not replayed halfway for that reason.
  if (lockNesting_ > 0) {
    lockNesting_--;
    return;
  }
  // The last unlock brings the previewed maps up to date first.
  while (needsRecompute_) {
    // The mutex has to be dropped because the replay locks it itself, but lockThread_ still names
    // this thread, so no other thread can become owner in between. The flag is tested again
    // afterwards since another thread may have reported a new map change during the replay.
    guard.unlock();
    recomputeAllPartitionMaps();
    guard.lock();
  }
  lockThread_.reset();
  guard.unlock();
  condition_.notify_all();
}

// Gives up one level without the replay that unlock would run, for paths where a replay has just
// thrown and might throw again. It returns quietly when the calling thread is not the owner, where
// unlock would raise an assertion.
void KXOperationController::releaseAfterException() {
  std::unique_lock<std::mutex> guard(conditionMutex_);
  if (lockThread_ != std::this_thread::get_id())
    return;
  if (lockNesting_ > 0) {
    lockNesting_--;
    return;
  }
  lockThread_.reset();
  guard.unlock();
  condition_.notify_all();
}

// ---------------------------------------------------------------- primitive edits

void KXOperationController::registerInverse(std::function<void(KXOperationController &)> inverse) {
  // The inverse is itself one of the edit primitives, so running it comes back here and registers
  // the opposite edit. That is what makes redo possible. Indexes captured in an inverse hold only
  // while the queue has the shape it had right after the edit, so a change made without
  // registration invalidates the earlier history.
  std::shared_ptr<UndoManager> manager = undoSlot();
  if (!manager) {
    // A replay off the main thread changed the queue: the main thread's
    // history no longer fits it.
    if (!RunLoop::isMainThread() && workerRegistrationDisabled_ == 0)
      workerEditUnregistered_ = true;
    return;
  }
  std::weak_ptr<KXOperationController> weak = weak_from_this();
  manager->registerUndo(this, [weak, inverse = std::move(inverse)] {
    if (auto self = weak.lock())
      inverse(*self);
  });
}

void KXOperationController::addOp(const PartOperationRef &operation) {
  OwnerLockScope owner(*this);
  size_t count;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    count = pendingOperations_.size();
    pendingOperations_.push_back(operation);
  }
  registerInverse([count](KXOperationController &c) { c.removeOpAtIndex(count); });
}

void KXOperationController::insertOp(const PartOperationRef &operation, size_t index) {
  OwnerLockScope owner(*this);
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (index > pendingOperations_.size())
      return;
    pendingOperations_.insert(pendingOperations_.begin() + long(index), operation);
  }
  registerInverse([index](KXOperationController &c) { c.removeOpAtIndex(index); });
}

// An index past the end is ignored and registers nothing, so an inverse never describes an edit
// that did not happen. The removed operation is kept alive by its inverse, which puts the same
// object back at the same index.
void KXOperationController::removeOpAtIndex(size_t index) {
  OwnerLockScope owner(*this);
  PartOperationRef removed;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (index >= pendingOperations_.size())
      return;
    removed = pendingOperations_[index];
    pendingOperations_.erase(pendingOperations_.begin() + long(index));
  }
  registerInverse([removed, index](KXOperationController &c) { c.insertOp(removed, index); });
}

void KXOperationController::replaceOpAtIndex(size_t index, const PartOperationRef &operation) {
  OwnerLockScope owner(*this);
  PartOperationRef old;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (index >= pendingOperations_.size())
      return;
    old = pendingOperations_[index];
    pendingOperations_[index] = operation;
  }
  registerInverse([old, index](KXOperationController &c) { c.replaceOpAtIndex(index, old); });
}

// Here `to` is an insertion point in the queue before the move, so it may equal the size. Moving
// index 3 to 1 in A B C D gives A D B C D after the insertion; the old copy has shifted to index 4
// and is erased there, leaving A D B C.
void KXOperationController::moveOp(size_t from, size_t to) {
  OwnerLockScope owner(*this);
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (from >= pendingOperations_.size() || to > pendingOperations_.size())
      return;
    PartOperationRef moved = pendingOperations_[from];
    pendingOperations_.insert(pendingOperations_.begin() + long(to), moved);
    pendingOperations_.erase(pendingOperations_.begin() + long(to < from ? from + 1 : from));
  }
  // The inverse needs the item's new index and an insertion point counted in the changed queue.
  // After moving 3 to 1 these are 1 and 4, and moveOp(1, 4) restores A B C D. After moving 0 to 2
  // the item is at 1, and moveOp(1, 0) takes it back.
  const size_t now = from < to ? to - 1 : to;
  const size_t back = to < from ? from + 1 : from;
  registerInverse([now, back](KXOperationController &c) { c.moveOp(now, back); });
}

// ---------------------------------------------------------------- one undo step per action

bool KXOperationController::asOneUndoStep(const std::function<bool()> &edit) {
  // While the edit runs, its inverses collect in this temporary manager and not in the real
  // history. A failed or throwing edit is undone from it, with the temporary still in the slot, so
  // the real manager sees neither the edit nor its reversal.
  auto temporary = std::make_shared<UndoManager>();
  std::shared_ptr<UndoManager> previous = setUndoManager(temporary);
  bool done = false;
  try {
    done = edit();
  } catch (...) {
    temporary->undo();
    setUndoManager(previous);
    throw;
  }
  if (!done) {
    // Every edit of this add is reverted.
    temporary->undo();
    setUndoManager(previous);
    return false;
  }
  setUndoManager(previous);
  if (!previous && !RunLoop::isMainThread() && workerRegistrationDisabled_ == 0)
    workerEditUnregistered_ = true;
  // On success the real manager gets a single entry that undoes the whole group. By then the slot
  // holds the real manager again, so the inverses run by undoGroup register their own opposites
  // there.
  if (previous) {
    std::weak_ptr<KXOperationController> weak = weak_from_this();
    previous->registerUndo(this, [weak, temporary] {
      if (auto self = weak.lock())
        self->undoGroup(temporary);
    });
  }
  return true;
}

void KXOperationController::undoGroup(const std::shared_ptr<UndoManager> &manager) {
  // The inverses of one add run without a replay between them.
  OwnerLockScope owner(*this);
  manager->undo();
}

void KXOperationController::didUndoOrRedo() {
  // The replay after an undo can itself remove operations or add tie-downs. Those edits must not
  // be registered as new user actions, so registration is off meanwhile. If the queue length
  // changed, the indexes stored in the remaining history no longer match the queue, and the
  // history is emptied.
  const size_t before = operations().size();
  std::shared_ptr<UndoManager> manager = undoManager_;
  if (manager)
    manager->disableUndoRegistration();
  recomputeAllPartitionMaps();
  if (manager)
    manager->enableUndoRegistration();
  if (operations().size() != before) {
    log_printf("Operation removed after undo/redo!");
    if (manager)
      manager->removeAllActions();
  }
}

// ---------------------------------------------------------------- adding

size_t KXOperationController::getInsertLocationForOperation(const PartOperation &operation,
                                                            std::vector<size_t> *operationsThatNeedMoving) {
  std::vector<PartOperationRef> queue;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    queue = pendingOperations_;
  }
  // The walk goes from the back and looks for the earliest queued operation that the new one must
  // precede. Operations that must come before the new one are collected on the way. With A B C
  // queued, where the new X must precede B and C must precede X, the position becomes 1 and C, at
  // index 2, is reported as needing a move.
  size_t position = queue.size();
  std::set<size_t> mustMove;
  for (size_t n = queue.size(); n-- > 0;) {
    const PartOperation &queued = *queue[n];
    if (queued.shouldPrecede(operation)) {
      mustMove.insert(n);
      continue;
    }
    if (operation.shouldPrecede(queued)) {
      // It cannot go before an operation that must precede one of those
      // that must come before it.
      bool blocked = std::any_of(mustMove.begin(), mustMove.end(),
                                 [&](size_t m) { return queued.shouldPrecede(*queue[m]); });
      if (blocked)
        break;
      position = n;
    }
  }
  if (operationsThatNeedMoving) {
    operationsThatNeedMoving->clear();
    for (size_t m : mustMove)
      if (m >= position)
        operationsThatNeedMoving->push_back(m);
  }
  return position;
}

void KXOperationController::insertOperation(const PartOperationRef &operation) {
  OwnerLockScope owner(*this);
  std::vector<size_t> mustMove;
  size_t position = getInsertLocationForOperation(*operation, &mustMove);
  // Indexes arrive in ascending order and each move goes towards the front, so it shifts only
  // items before its own index and the later indexes stay valid. With A B C, position 1 and C to
  // move, moveOp(2, 1) gives A C B, position becomes 2, and inserting X there gives A C X B.
  for (size_t index : mustMove)
    moveOp(index, position++);
  insertOp(operation, position);
}

bool KXOperationController::addOperation(const PartOperationRef &operation) {
  if (!operation)
    return false;
  OwnerLockScope owner(*this);
  // An earlier error is cleared first, so that one found after this call belongs to this add.
  if (auto mc = mapController())
    mc->setFailureError(std::nullopt);
  const bool added = addByRule(operation);
  if (!added && dynamic_cast<PartDiskOperation *>(operation.get()))
    recomputeAllPartitionMaps(); // the previewed maps of the queue as it stands
  return added;
}

bool KXOperationController::addSimpleOperation(const PartOperationRef &operation) {
  OwnerLockScope owner(*this);
  return asOneUndoStep([&] {
    // 1. What the new operation overwrites.
    std::vector<std::shared_ptr<PartitionRef>> overwritten;
    if (auto affected = operation->affectedPartitions())
      for (const auto &a : *affected)
        if (a && a->partition() && (a->changes() & KXOverwritesPartition))
          overwritten.push_back(a->partition());
    // 2. Queued operations that only overwrite some of it are dropped.
    if (!overwritten.empty()) {
      // A queued operation is dropped only if every partition it affects is overwritten by the new
      // one and overwriting is the only change it makes there; an empty or unknown list keeps it.
      // The index stays put after a removal because the next operation has moved into that place.
      // These removals belong to the same undo step as the insertion.
      size_t i = 0;
      for (;;) {
        PartOperationRef queued;
        {
          std::lock_guard<std::mutex> guard(queueLock_);
          if (i >= pendingOperations_.size())
            break;
          queued = pendingOperations_[i];
        }
        auto affected = queued->affectedPartitions();
        const bool onlyOverwrites =
            affected && !affected->empty() && std::all_of(affected->begin(), affected->end(), [&](const auto &a) {
              return a && a->partition() && a->changes() == KXOverwritesPartition &&
                     std::any_of(overwritten.begin(), overwritten.end(),
                                 [&](const auto &ref) { return ref->isEqual(*a->partition()); });
            });
        if (onlyOverwrites)
          removeOpAtIndex(i);
        else
          i++;
      }
    }
    // 3, 4.
    insertOperation(operation);
    if (auto disk = std::dynamic_pointer_cast<PartDiskOperation>(operation))
      return recalculateMoveOperationForDevice(disk->device());
    // A false replay means some operation had to be removed, whether the new one or one queued
    // before. asOneUndoStep then reverts the whole edit, so an add that would cost another
    // operation its place is refused.
    return recomputeAllPartitionMaps();
  });
}

// Performs the operation directly in a new context, without putting it in the queue or registering
// an undo.
bool KXOperationController::applyOperation(const PartOperationRef &operation) {
  auto context = KXOperationContext::contextWithOperationController(shared_from_this());
  return context->performOperation(operation);
}

void KXOperationController::cancelOperationAtIndex(size_t index) {
  OwnerLockScope owner(*this);
  PartOperationRef operation;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (index >= pendingOperations_.size())
      return;
    operation = pendingOperations_[index];
  }
  // The operation was fetched before its removal because the device is still needed to choose the
  // recalculation. When a replay calls this method for a failed operation, the
  // recomputeAllPartitionMaps below returns at once as nested, and the running replay starts again
  // itself.
  removeOpAtIndex(index);
  if (auto disk = std::dynamic_pointer_cast<PartDiskOperation>(operation))
    recalculateMoveOperationForDevice(disk->device());
  else
    recomputeAllPartitionMaps();
}

void KXOperationController::cancelOperation(const PartOperationRef &operation) {
  OwnerLockScope owner(*this);
  std::optional<size_t> index;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    for (size_t i = 0; i < pendingOperations_.size(); i++)
      if (pendingOperations_[i] == operation) {
        index = i;
        break;
      }
  }
  if (index)
    cancelOperationAtIndex(*index);
}

void KXOperationController::cancelAllOperations() {
  // Held across the loop: a reader's replay must not see half the queue.
  OwnerLockScope owner(*this);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      if (pendingOperations_.empty())
        break;
    }
    // Removing from the front registers insertions at index 0, which undo runs in reverse order:
    // for A B, B goes back first and then A in front of it, which restores A B.
    removeOpAtIndex(0);
  }
  if (auto mc = mapController())
    mc->reset();
}

// ---------------------------------------------------------------- the queue as others see it

std::vector<PartOperationRef> KXOperationController::operations() const {
  // From the start of a commit until its cleanup the queue appears empty to callers, on the
  // committing thread too. Code here that needs the real contents during a commit reads
  // pendingOperations_ directly.
  std::lock_guard<std::mutex> guard(queueLock_);
  if (commitThread_)
    return {};
  return pendingOperations_;
}

size_t KXOperationController::numVisibleOperations() const {
  std::vector<PartOperationRef> queue = operations();
  return size_t(std::count_if(queue.begin(), queue.end(), [](const auto &op) { return op->shouldBeVisible(); }));
}

bool KXOperationController::committing() const {
  std::lock_guard<std::mutex> guard(queueLock_);
  return commitThread_.has_value();
}

std::optional<std::vector<PartOperationRef>> KXOperationController::operationsFollowing(
    const PartOperationRef &operation) {
  // The result is empty without a value when the operation is not queued, and an empty list when
  // it is the last one. The match is by object identity, not by equal content.
  OwnerLockScope owner(*this);
  std::lock_guard<std::mutex> guard(queueLock_);
  for (size_t i = 0; i < pendingOperations_.size(); i++)
    if (pendingOperations_[i] == operation)
      return std::vector<PartOperationRef>(pendingOperations_.begin() + long(i) + 1, pendingOperations_.end());
  return std::nullopt;
}

bool KXOperationController::willOverwritePartition(const PartitionObj &partition, const PartOperationRef &operation) {
  auto following = operationsFollowing(operation);
  if (!following)
    return false;
  return std::any_of(following->begin(), following->end(),
                     [&](const PartOperationRef &op) { return op->willOverwritePartition(partition); });
}

// ---------------------------------------------------------------- the preview

FrozenPartitionMapRef KXOperationController::partitionMapForDevice(const KXDiskRef &device, uint32_t options) {
  if (!device || !device->visible())
    return nullptr;
  const std::thread::id me = std::this_thread::get_id();
  // A cached entry is returned at once unless it is stale with no owner to refresh it. Otherwise
  // the on-disk map is fetched with the mutex released, stored, and, if nobody owns the lock,
  // brought up to date by a replay on this thread. The loop then comes round again and picks up
  // the replayed entry.
  std::unique_lock<std::mutex> guard(conditionMutex_);
  for (;;) {
    // 1. Stale entries are dropped while nobody owns the lock to refresh
    //    them.
    if (!lockThread_ && needsRecompute_) {
      cachedPartitionMaps_.erase(device);
    } else {
      auto at = cachedPartitionMaps_.find(device);
      if (at != cachedPartitionMaps_.end())
        return at->second;
    }
    guard.unlock();
    // A caller that wants cached maps only gets null here, also when its entry was dropped as
    // stale a moment ago.
    if (options & kMapOptionOnlyCached)
      return nullptr;
    // 3. The on-disk map.
    std::shared_ptr<PartMapController> mc = mapController();
    FrozenPartitionMapRef map = mc ? mc->partitionMapForDevice(device, int(options)) : nullptr;
    if (!map)
      return nullptr;
    guard.lock();
    // Another thread may have stored an entry while the mutex was released. That one may already
    // include the queued operations, so it is used and not overwritten with the plain on-disk map.
    if (cachedPartitionMaps_.count(device))
      continue;
    if (!map->immutable()) {
      guard.unlock();
      tm_assertion_failed(__func__, kSource, "Map should be immutable!");
    }
    cachedPartitionMaps_[device] = map;
    // 6. The owner brings the entries up to date when it unlocks.
    if (lockThread_)
      return map;
    // 7. Nobody does: this thread replays once.
    lockThread_ = me;
    // Ownership is taken by hand because lock() would lock conditionMutex_, which this thread
    // still holds. Testing lockThread_ and setting it under one hold also keeps another thread
    // from becoming owner in between.
    lockNesting_ = 0;
    guard.unlock();
    try {
      recomputeAllPartitionMaps();
    } catch (...) {
      releaseAfterException();
      throw;
    }
    unlock();
    guard.lock();
  }
}

void KXOperationController::setPartitionMap(const FrozenPartitionMapRef &map, const KXDiskRef &device) {
  if (!device)
    return;
  // Cached maps are handed to other threads by reference, so a map that can still change is copied
  // and frozen before it is stored. A null map removes the device's entry.
  FrozenPartitionMapRef stored = map && !map->immutable() ? PartitionMap::freeze(map->copy()) : map;
  std::lock_guard<std::mutex> guard(conditionMutex_);
  if (stored)
    cachedPartitionMaps_[device] = stored;
  else
    cachedPartitionMaps_.erase(device);
}

void KXOperationController::revertToOriginalPartitionMaps() {
  // The map controller is asked before the condition is taken: its own
  // locks are never held inside ours.
  std::vector<std::pair<KXDiskRef, FrozenPartitionMapRef>> onDisk;
  if (std::shared_ptr<PartMapController> mc = mapController())
    for (const KXDiskRef &device : mc->cachedDevices())
      if (FrozenPartitionMapRef map = mc->cachedPartitionMapForDevice(device))
        onDisk.emplace_back(device, map);
  std::lock_guard<std::mutex> guard(conditionMutex_);
  // Only devices the map controller has already cached get an entry. Others stay absent until
  // partitionMapForDevice asks for them.
  cachedPartitionMaps_.clear();
  for (auto &[device, map] : onDisk)
    cachedPartitionMaps_[device] = map;
}

bool KXOperationController::recomputeAllPartitionMaps() {
  auto context = KXOperationContext::contextWithOperationController(shared_from_this());
  return recomputeAllPartitionMapsWithContext(*context);
}

bool KXOperationController::recomputeAllPartitionMapsWithContext(KXOperationContext &context) {
  // 1. The owner replays; a request from elsewhere waits for its unlock.
  const std::thread::id me = std::this_thread::get_id();
  bool becameOwner = false;
  {
    std::lock_guard<std::mutex> guard(conditionMutex_);
    if (lockThread_ && *lockThread_ != me) {
      // True here means only that the request was noted; the owner replays at its last unlock. A
      // caller that needs the real outcome must own the lock already, as addSimpleOperation and
      // commitAllOperations do.
      needsRecompute_ = true;
      return true;
    }
    if (!lockThread_) {
      lockThread_ = me;
      lockNesting_ = 0;
      becameOwner = true;
    }
  }
  // 2. Replays do not nest.
  if (recomputing_) {
    if (becameOwner)
      unlock();
    return false;
  }
  std::shared_ptr<PartMapController> mc = mapController();
  const uint32_t reads = mc ? mc->readCounter() : 0;
  int tieDownRounds = 0;
  bool result = true;
  recomputing_ = true;
  try {
    bool restart = true;
    while (restart) {
      restart = false;
      // 4.
      {
        // The flag is cleared before the maps are fetched again, not after. A change reported by
        // another thread once the replay is under way then sets it anew and is noticed after the
        // next operation.
        std::lock_guard<std::mutex> guard(conditionMutex_);
        needsRecompute_ = false;
      }
      revertToOriginalPartitionMaps();
      // 5.
      size_t i = 0;
      for (;;) {
        PartOperationRef operation;
        {
          std::lock_guard<std::mutex> guard(queueLock_);
          if (i >= pendingOperations_.size())
            break;
          operation = pendingOperations_[i];
        }
        if (context.performOperation(operation)) {
          bool stale;
          {
            std::lock_guard<std::mutex> guard(conditionMutex_);
            stale = needsRecompute_;
          }
          if (stale) {
            // The on-disk maps changed under the replay.
            tieDownRounds = 0;
            restart = true;
            break;
          }
          i++;
          continue;
        }
        // One failure makes the whole result false even if the rest succeeds. The maps already
        // hold the effects of earlier operations, and perhaps part of the failed one, so the
        // replay starts over: if B fails in A B C, the maps are reset and A is performed again
        // before C.
        result = false;
        log_printf("Removing operation %s as it will not work.\n", operation->description().c_str());
        cancelOperationAtIndex(i);
        {
          // A change flagged up to this point needs no restart of its own, since the maps are
          // fetched again next and the queue is replayed from index 0.
          std::lock_guard<std::mutex> guard(conditionMutex_);
          needsRecompute_ = false;
        }
        revertToOriginalPartitionMaps();
        i = 0;
      }
      if (restart)
        continue;

      // 6. Values the maps do not know yet.  Each map is asked on a private
      //    copy: the previewed maps are frozen and read by other threads.
      std::vector<FrozenPartitionMapRef> previewed;
      {
        std::lock_guard<std::mutex> guard(conditionMutex_);
        for (const auto &[device, map] : cachedPartitionMaps_)
          previewed.push_back(map);
      }
      std::vector<PartOperationRef> tieDowns;
      for (const FrozenPartitionMapRef &map : previewed) {
        PartitionMapRef copy = map->copy();
        for (auto &op : copy->tieDownUnknowns())
          if (op)
            tieDowns.push_back(op);
      }
      // 7, 8.
      if (!tieDowns.empty()) {
        // The counter is raised before the test, so rounds 1 and 2 add tie-downs and replay, while
        // a third round that still finds unknown values logs and ends. The result stays as it was,
        // and a change of the on-disk maps resets the counter.
        if (++tieDownRounds == kTieDownRounds) {
          log_printf("Failed to tie down unknowns!");
        } else {
          // Tie-downs follow from the replay and not from a user action, so they get no undo
          // entry. On a worker thread this also keeps them from marking the main thread's history
          // as outdated.
          disableUndoRegistrationHere();
          // Settling a value of a partition a queued create makes goes
          // into the create.
          for (const PartOperationRef &op : tieDowns)
            if (op->isKindOf(PartOperationKind::SetProperty))
              addSetPropertyOperation(std::static_pointer_cast<PartSetPropertyOperation>(op));
            else
              addSimpleOperation(op);
          enableUndoRegistrationHere();
          restart = true;
        }
      }
    }
  } catch (...) {
    // Without this reset every later replay would be refused as nested. The lock is given up
    // without another replay, as the last one has just thrown.
    recomputing_ = false;
    if (becameOwner)
      releaseAfterException();
    throw;
  }
  // A replay off the main thread that changed the queue leaves the main
  // thread's history behind it (read while this thread still owns the lock).
  bool historyBehind = false;
  // While a worker manager is in place a grouped edit is still open and may yet be reverted, so
  // the flag is left for a later replay to handle.
  if (!RunLoop::isMainThread() && workerEditUnregistered_ && !workerUndoManager_) {
    workerEditUnregistered_ = false;
    historyBehind = true;
  }
  // 9.
  recomputing_ = false;
  // recomputing_ has to be false by now. If a change is pending, unlock replays until
  // needsRecompute_ is clear, and a replay refused as nested would never clear it, so that loop
  // would not end.
  if (becameOwner)
    unlock();
  // 10. The maps were read again: the undo history no longer fits them.
  if (historyBehind || (!result && mc && mc->readCounter() != reads))
    clearUndoHistory();
  // 11.
  notifyPendingOperationsChange();
  return result;
}

void KXOperationController::mapsDidChange() {
  {
    std::lock_guard<std::mutex> guard(conditionMutex_);
    if (needsRecompute_)
      return;
    // The change comes from this thread's replay reading a map.
    if (recomputing_ && lockThread_ == std::this_thread::get_id())
      return;
    // Only the flag is set here. The replay happens later, at the owner's last unlock or in a
    // reader's partitionMapForDevice, so several changes in a row cost one replay and one notice.
    needsRecompute_ = true;
  }
  notifyPendingOperationsChange();
}

// ---------------------------------------------------------------- the commit

void KXOperationController::clearUndoHistory() {
  // The main thread's manager is touched on the main thread only. From a worker the clearing is
  // queued there and may happen after this method has returned.
  if (RunLoop::isMainThread()) {
    if (std::shared_ptr<UndoManager> manager = undoManager_)
      manager->removeAllActions();
    return;
  }
  // The manager is read there too: the main thread swaps it during an add.
  std::weak_ptr<KXOperationController> weak = weak_from_this();
  performOnMainThread([weak] {
    if (auto self = weak.lock())
      self->clearUndoHistory();
  });
}

void KXOperationController::dumpOperations() const {
  if (std::shared_ptr<PartMapController> mc = mapController())
    mc->dumpOriginalPartitionMaps();
  // The queue is copied directly because operations() returns nothing during a commit, which is
  // when runCommit calls this.
  std::vector<PartOperationRef> queue;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    queue = pendingOperations_;
  }
  unsigned index = 0;
  for (const PartOperationRef &operation : queue)
    fprintf(stderr, "%u: %s\n", index++, operation ? operation->command().c_str() : "(null)");
  fprintf(stderr, "----\n");
}

bool KXOperationController::commitAllOperations() {
  // 1, 2.
  {
    // Setting commitThread_ hides the queue from operations() and makes committing() true until
    // the cleanup resets it.
    std::lock_guard<std::mutex> guard(queueLock_);
    commitThread_ = std::this_thread::get_id();
  }
  clearUndoHistory();
  std::shared_ptr<PartMapController> mc = mapController();

  // 3-12.  `running` is the operation the run has reached, for the guard.
  PartOperationRef running;
  bool locked = false;
  bool result = false;
  auto failed = [&](const char *kind, const char *what) {
    log_printf("Exception %s%s%s while committing %s", kind, *what ? ": " : "", what,
               running ? running->command().c_str() : "(no operation)");
    // The reason the caller shows: an error recorded before stays.
    if (mc && !mc->failureError()) {
      // `running` is still null if the failure came before the first operation was reached, for
      // example in a replay or the requirements check. The first queued operation then gives the
      // error its name.
      PartOperationRef named = running;
      if (!named) {
        std::lock_guard<std::mutex> guard(queueLock_);
        if (!pendingOperations_.empty())
          named = pendingOperations_.front();
      }
      if (named)
        mc->setFailureError(PartMapController::operationFailedError(named->descriptiveName()));
    }
  };
  // Whatever is thrown ends here as a false result, because the cleanup after it has to happen in
  // each case: releasing the claimed disks, showing the queue again and giving up the owner lock.
  try {
    // 4.
    if (mc) {
      // Background jobs are stopped and awaited before the owner lock is taken. Waiting with the
      // lock held would never end if a job needed that lock to finish.
      mc->cancelBackgroundJobs();
      mc->waitForBackgroundJobsToFinish();
    }
    lock();
    locked = true;
    result = runCommit(running);
  } catch (const AssertionFailure &e) {
    failed("AssertionFailure", e.what());
    result = false;
  } catch (const TMException &e) {
    failed("TMException", e.what());
    result = false;
  } catch (const std::exception &e) {
    failed("std::exception", e.what());
    result = false;
  } catch (...) {
    failed("of unknown type", "");
    result = false;
  }
  running.reset();
  // The reason the commit failed: the replay of what is left of the queue
  // (step 14) may record the reason one of those operations no longer
  // applies, which must not take its place.
  const std::optional<Error> reason = mc && !result ? mc->failureError() : std::nullopt;

  // 13.
  if (mc)
    mc->releaseClaimedDisks();
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    commitThread_.reset();
  }
  // 14.  The last unlock may replay what is left of the queue; should that
  //      replay throw, the lock is still given up.
  if (locked) {
    try {
      unlock();
    } catch (const std::exception &e) {
      log_printf("Exception while replaying after the commit: %s", e.what());
      releaseAfterException();
    } catch (...) {
      log_printf("Exception while replaying after the commit");
      releaseAfterException();
    }
  }
  if (mc)
    mc->reset();
  clearUndoHistory();
  if (mc)
    mc->closeEverything();
  {
    std::lock_guard<std::mutex> guard(conditionMutex_);
    // What the cache holds was built before or during the commit. With it empty, the next reader
    // fetches the map again through the map controller.
    cachedPartitionMaps_.clear();
  }
  // The reason goes back last, after the replay and the resets that could have replaced it. It has
  // a value only when mc is not null, so mc needs no check here.
  if (reason)
    mc->setFailureError(reason);
  notifyPendingOperationsChange();
  return result;
}

bool KXOperationController::runCommit(PartOperationRef &running) {
  std::shared_ptr<PartMapController> mc = mapController();
  // 5.  The context holds the requirements' caches until the commit ends.
  std::shared_ptr<KXOperationContext> context = KXOperationContext::contextWithOperationController(shared_from_this());

  // 6.
  if (!recomputeAllPartitionMapsWithContext(*context)) {
    // The commit already owns the lock, so false is a real replay result: an operation no longer
    // fits the disks and was removed. The commit stops before anything is performed for real.
    if (mc)
      mc->setFailureError(PartMapController::diskChangedError());
    return false;
  }
  // 7.
  if (!context->checkRequirements())
    return false;
  // 8.
  if (mc)
    mc->reset();
  // The second replay must work from what the disks hold now, so the controller is reset and the
  // disk caches are flushed and dropped before it. The requirements check in between may have
  // taken time or changed something.
  DiskCache::flushAndInvalidateAllCaches();
  if (mc)
    mc->setFailureError(std::nullopt);
  // 9.
  if (!recomputeAllPartitionMapsWithContext(*context)) {
    if (mc)
      mc->setFailureError(PartMapController::diskChangedError());
    return false;
  }
  // 10.
  revertToOriginalPartitionMaps();
  // The count is taken once and bounds the loop below, so operations that might join the queue
  // during the run cannot prolong it.
  size_t count;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    count = pendingOperations_.size();
  }
  log_printf("== COMMITTING %lu OPERATIONS ==", static_cast<unsigned long>(count));
  dumpOperations();
  // From here on performOperation carries operations out, where the replays above only previewed
  // them. The maps were reset just before, so each operation starts from the on-disk state and not
  // from the preview's end result.
  context->setShouldCommit(true);

  // 11.
  for (size_t n = 0; n < count; n++) {
    // An abort takes effect between operations, so one that has started is allowed to finish. The
    // remaining operations stay in the queue and the method still returns true.
    if (abort_.load())
      break;
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      if (pendingOperations_.empty())
        break;
      running = pendingOperations_.front();
    }
    log_printf("%s", running->command().c_str());
    auto progress = dynamic_cast<KXOperationControllerProgress *>(delegate());
    // The operation reports to the controller's delegate only while it runs.
    struct DelegateScope {
      // The destructor clears the delegate on every way out of the iteration, including a failed
      // return and an exception. The plain reference stays valid because `running` keeps the
      // operation alive even after it is erased from the queue.
      PartOperation &operation;
      ~DelegateScope() { operation.setDelegate(nullptr); }
    } delegateScope{*running};
    if (running->shouldBeVisible()) {
      if (progress)
        progress->willCommitOperation(running);
      running->setDelegate(dynamic_cast<PartOperationDelegate *>(delegate()));
    }
    if (!context->performOperation(running)) {
      // An error recorded by the operation itself is more exact and is kept; the general one fills
      // in only when there is none.
      if (mc && !mc->failureError()) {
        log_printf("operation %s failed with unspecified error!", running->description().c_str());
        mc->setFailureError(PartMapController::operationFailedError(running->descriptiveName()));
      }
      return false;
    }
    if (progress)
      progress->operationComplete(running);
    {
      // The front is compared again because performing the operation may have changed the queue.
      // The erase bypasses removeOpAtIndex on purpose: a committed operation must not leave an
      // undo entry that would queue it again.
      std::lock_guard<std::mutex> guard(queueLock_);
      if (!pendingOperations_.empty() && pendingOperations_.front() == running)
        pendingOperations_.erase(pendingOperations_.begin());
    }
  }
  running.reset();
  log_printf("Finished committing operations");
  abort_.store(false);
  return true;
}
