// The operation controller: the user's pending operations for all disks, in
// the order they will be committed, and the preview: for each disk the map
// as it will be after them, replayed on copies of the maps read from disk.
//
// Everything that touches the queue, the previewed maps or the flags runs
// under the owner lock, a recursive lock with an owner thread; its last
// unlock replays the queue when the maps went stale meanwhile.  Each edit
// of the queue registers its inverse with the undo manager, so that one
// user action (one add) is one undo step.  The list of operations is also
// kept under a small leaf lock of its own, so that it can be copied without
// waiting for a replay.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/notification.h"
#include "platform/foundation/undo.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/operations/PartOperation.h"

class PartChangeTypeOperation;
class PartDestroyOperation;
class PartFormatOperation;
class PartMakeMapOperation;
class PartMapConvertOperation;
class PartRenameOperation;
class PartReorderOperation;
class PartResizeOperation;
class PartSetPropertyOperation;
class PartMakeCaseSensOperation;
class PartMakeCaseInsensOperation;
class PartUnwrapOperation;
class PartWrapOperation;

// The controller's delegate (the main window); it adopts the protocols
// below that it answers.
class KXOperationControllerDelegate {
public:
  virtual ~KXOperationControllerDelegate() = default;
};

// Told after every replay, after a commit and when the on-disk maps change.
class KXOperationControllerPendingOperationsDidChange : public virtual KXOperationControllerDelegate {
public:
  virtual void pendingOperationsDidChange() = 0;
};

// Told of the commit's progress, on the commit's thread: before each
// operation the user sees, and after each one that succeeded (hidden ones
// included).
class KXOperationControllerProgress : public virtual KXOperationControllerDelegate {
public:
  virtual void operationComplete(const PartOperationRef &operation) = 0;
  virtual void willCommitOperation(const PartOperationRef &operation) = 0;
};

// Delegate of a Disk Arbitration proxy of its own, it answers none of the
// layer's questions.
class KXOperationController : public KXOperationControllerServices,
                              public KXDiskArbitrationDelegate,
                              public std::enable_shared_from_this<KXOperationController> {
public:
  // initWithMapController:: a new undo manager, an empty queue, and the
  // previewed maps of the map controller's disks.
  static std::shared_ptr<KXOperationController> create(std::shared_ptr<PartMapController> mapController);
  ~KXOperationController() override;
  KXOperationController(const KXOperationController &) = delete;
  KXOperationController &operator=(const KXOperationController &) = delete;

  std::shared_ptr<PartMapController> mapController() const override;
  // The proxy made at creation; the controller is its delegate.
  std::shared_ptr<KXDiskArbitrationProxy> diskArbitrationProxy() const { return diskArbitration_; }
  // A new controller is observed for map changes, and the queue replayed.
  void setMapController(std::shared_ptr<PartMapController> controller);
  KXOperationControllerDelegate *delegate() const { return delegate_.load(); }
  // Not retained.
  void setDelegate(KXOperationControllerDelegate *delegate) { delegate_.store(delegate); }
  void notifyPendingOperationsChange();

  // The manager the queue's edits register their inverses with; the main
  // thread's.
  std::shared_ptr<UndoManager> undoManager() const { return undoManager_; }
  // Answers the previous one.  On another thread (a background reader's
  // replay, the commit's worker) it sets the manager of that thread's
  // edits only: the main thread's manager is never touched from there.
  std::shared_ptr<UndoManager> setUndoManager(std::shared_ptr<UndoManager> manager);

  // ---- the owner lock
  void lock();
  // From a thread that does not own the lock: "unlock called on wrong
  // thread!".
  void unlock();

  // ---- the queue's primitive edits (each undoable)
  void addOp(const PartOperationRef &operation);
  void insertOp(const PartOperationRef &operation, size_t index);
  void removeOpAtIndex(size_t index);
  void replaceOpAtIndex(size_t index, const PartOperationRef &operation);
  // Inserts the operation at `from` at index `to`, then removes the old
  // entry.
  void moveOp(size_t from, size_t to);

  // ---- adding and cancelling
  // Where `operation` goes by the ordering rule, and the queued operations
  // (indices, ascending) that must move to just before it.
  size_t getInsertLocationForOperation(const PartOperation &operation, std::vector<size_t> *operationsThatNeedMoving);
  void insertOperation(const PartOperationRef &operation);
  // The one entry for the main window: the operation's add rule, as one
  // undo step; NO leaves queue, maps and undo history as they were (the
  // map controller's failure error says why where the operation said).
  bool addOperation(const PartOperationRef &operation);
  // The generic add rule: drops queued operations that only overwrite what
  // this one overwrites, inserts it by the ordering rule and replays.
  bool addSimpleOperation(const PartOperationRef &operation);
  // ---- the add rules, one per class of new operation; each is
  // called by addOperation under the owner lock and answers YES when the
  // queue now reflects the request.
  // Folds into an earlier resize (both cancel out when the size comes back
  // to where it started) or into the create of the partition.  One undo
  // step; NO leaves the queue as it was.
  bool addResizeOperation(const std::shared_ptr<PartResizeOperation> &operation);
  // Cancels the create of the partition (nothing is queued then); else
  // drops the partition's other operations but a wipe and queues the
  // delete.  Answers YES.
  bool addDestroyOperation(const std::shared_ptr<PartDestroyOperation> &operation);
  // Drops every operation of the disk, then the generic add.
  bool addMakeMapOperation(const std::shared_ptr<PartMakeMapOperation> &operation);
  // Replaces an earlier rename of the partition; a create of it takes the
  // name too (and the rename is queued as well); a format of it takes the
  // name instead (and no rename is queued).  One undo step.
  bool addRenameOperation(const std::shared_ptr<PartRenameOperation> &operation);
  // A second conversion of the disk replaces the first; a queued new map
  // of the disk takes the target scheme instead (nothing is queued); a
  // conversion to the scheme the disk already has is not queued.  One undo
  // step.
  bool addMapConvertOperation(const std::shared_ptr<PartMapConvertOperation> &operation);
  // Replaces an earlier format of the partition; a create of it takes the
  // volume name.  Then the generic add, and a forced resize to the size
  // the new filesystem uses when that differs.  No undo step of its own.
  bool addFormatOperation(const std::shared_ptr<PartFormatOperation> &operation);
  // Folds into the create of the partition when the map takes the
  // property at creation, or into the disk's last conversion when that
  // takes it for the new entry; cancels out (or replaces) an earlier change
  // of the same property.  One undo step.  The replay queues its tie-downs
  // through it too.
  bool addSetPropertyOperation(const std::shared_ptr<PartSetPropertyOperation> &operation);
  // Folds into the create of the partition, or cancels out (or replaces)
  // an earlier type change.  One undo step.
  bool addChangeTypeOperation(const std::shared_ptr<PartChangeTypeOperation> &operation);
  // One reorder per partition: an earlier one is dropped (the later
  // reorders' slots shift down past it), and reorders that end up changing
  // nothing are dropped.  NO when the replay dropped the new reorder itself
  // (the queue stays as the replay left it).
  bool addReorderOperation(const std::shared_ptr<PartReorderOperation> &operation);
  // The opposite conversion of the partition queued: both cancel out.  A
  // queued HFS format of it makes the volume in the asked form instead (NO
  // when it already does).  Else the generic add.
  bool addMakeCaseSensOperation(const std::shared_ptr<PartMakeCaseSensOperation> &operation);
  bool addMakeCaseInsensOperation(const std::shared_ptr<PartMakeCaseInsensOperation> &operation);
  // Both conversions' rule (toCaseSensitive: the direction of `operation`).
  bool addCaseConversion(const PartOperationRef &operation, bool toCaseSensitive);
  // Cancels out a queued unwrap of the partition; else queued when it
  // applies; else, when the partition needs room for the wrapper, queued
  // and the disk recalculated, and when that fails a resize that makes room
  // is added instead.
  bool addWrapOperation(const std::shared_ptr<PartWrapOperation> &operation);
  // Cancels out a queued wrap of the partition; else queued.  One undo step.
  bool addUnwrapOperation(const std::shared_ptr<PartUnwrapOperation> &operation);

  // Performs the operation once in a fresh context that does not commit.
  bool applyOperation(const PartOperationRef &operation);
  void cancelOperationAtIndex(size_t index);
  // The queued operation that is this very object; nothing when none is.
  void cancelOperation(const PartOperationRef &operation);
  // Everything, then the map controller's reset.
  void cancelAllOperations();

  // ---- the queue as others see it
  // A copy of the queue; empty while a commit runs (see committing()).
  std::vector<PartOperationRef> operations() const;
  size_t numVisibleOperations() const;
  bool committing() const;
  std::optional<std::vector<PartOperationRef>> operationsFollowing(const PartOperationRef &operation) override;
  bool willOverwritePartition(const PartitionObj &partition, const PartOperationRef &operation) override;

  // ---- the preview
  // The device's previewed map, or null (an invisible disk; option 4 and no
  // entry yet; no map).  Option 4: never read or replay; other bits go to
  // the map controller.
  FrozenPartitionMapRef partitionMapForDevice(const KXDiskRef &device, uint32_t options) override;
  FrozenPartitionMapRef partitionMapForDevice(const KXDiskRef &device) { return partitionMapForDevice(device, 0); }
  FrozenPartitionMapRef cachedPartitionMapForDevice(const KXDiskRef &device) { return partitionMapForDevice(device, 4); }
  // A mutable map is stored as a frozen copy; null removes the entry.
  void setPartitionMap(const FrozenPartitionMapRef &map, const KXDiskRef &device) override;
  // The previewed maps become the map controller's on-disk maps.
  void revertToOriginalPartitionMaps();
  // The replay with a context that does not commit.
  bool recomputeAllPartitionMaps();
  // YES when every queued operation applied; NO when one was removed, or a
  // replay already runs on this thread.
  bool recomputeAllPartitionMapsWithContext(KXOperationContext &context);
  // Rebuilds the disk's group move from its manual moves and the moves the
  // solver finds for the queue (creates take the solver's bases), then the
  // replay.  NO when the disk's operations do not apply or the solver finds
  // no arrangement (code 4 of the map controller's domain).
  bool recalculateMoveOperationForDevice(const KXDiskRef &device);
  // The user's moves from the map (partition ID -> new base in 512-byte
  // blocks, in the previewed map's terms): a partition a queued create
  // makes moves its create; the rest join the disk's group move.  One undo
  // step; NO leaves the queue as it was.  Never on a logical volume manager.
  bool addMoveOperationForDevice(const KXDiskRef &device, const std::map<int64_t, int64_t> &moves);
  // The observer of the map controller's map changes: the previewed maps
  // are stale, unless the replay on this thread caused the change.
  void mapsDidChange();

  // ---- the commit
  // Replays the queue against the known maps, satisfies every requirement,
  // replays again against maps read afresh from the disks, then runs the
  // operations one by one.  YES when the queue ran to its end or stopped at
  // an abort request; NO with the reason in the map controller's failure
  // error.  Runs on the calling thread; one commit at a time.
  bool commitAllOperations();
  // The running operation finishes and the commit stops before the next;
  // made while no commit runs, it stops the next one before its first.
  void abortAfterCurrentOperation() { abort_.store(true); }
  void clearAbortFlag() { abort_.store(false); }
  bool abortRequested() const { return abort_.load(); }
  // The map controller's on-disk maps, then "%u: %s" per queued operation
  // and "----", on standard error.
  void dumpOperations() const;

private:
  friend class OwnerLockScope;
  // The commit's steps from the owner lock to the end of the run; false
  // with the reason recorded.  `running` names the operation being run.
  bool runCommit(PartOperationRef &running);
  // The undo manager belongs to the main thread: from elsewhere its
  // history is cleared there.
  void clearUndoHistory();
  explicit KXOperationController(std::shared_ptr<UndoManager> undoManager);
  // Gives up one hold of the owner lock without replaying (an exception is
  // unwinding).
  void releaseAfterException();
  // Runs `edit` as one undo step on a temporary manager: reverted on NO,
  // else registered with the present manager as one group.
  bool asOneUndoStep(const std::function<bool()> &edit);
  void undoGroup(const std::shared_ptr<UndoManager> &manager);
  void didUndoOrRedo();
  void registerInverse(std::function<void(KXOperationController &)> inverse);
  // The manager edits of the current thread register with: the main
  // thread's, or on another thread the one an add installed there (none
  // outside an add: edits of a replay off the main thread are not a user's
  // action and are not registered).
  std::shared_ptr<UndoManager> &undoSlot();
  // Registration off for the current thread's edits, for the replay's
  // tie-downs and for the replay after an undo.
  void disableUndoRegistrationHere();
  void enableUndoRegistrationHere();
  // The add rule of the operation's class (the generic add for a class
  // without one of its own).
  bool addByRule(const PartOperationRef &operation);
  // The queued operation at `index`, or null past the end.
  PartOperationRef operationAt(size_t index) const;
  size_t queueLength() const;

  // Guards the owner, the nesting, the stale flag and the previewed maps.
  mutable std::mutex conditionMutex_;
  std::condition_variable condition_;
  std::optional<std::thread::id> lockThread_;
  uint32_t lockNesting_ = 0;
  bool needsRecompute_ = false;
  KXDiskMap<FrozenPartitionMapRef> cachedPartitionMaps_;

  std::atomic<KXOperationControllerDelegate *> delegate_{nullptr};
  std::shared_ptr<UndoManager> undoManager_;
  // The manager made at creation, whose undos and redos replay.
  const std::shared_ptr<UndoManager> ownUndoManager_;
  // Off the main thread, under the owner lock: the manager of the running
  // add (if any), how often registration is off, and whether an edit left
  // the main thread's history behind the queue (it is then cleared there).
  std::shared_ptr<UndoManager> workerUndoManager_;
  int workerRegistrationDisabled_ = 0;
  bool workerEditUnregistered_ = false;
  std::atomic<bool> recomputing_{false};
  std::atomic<bool> abort_{false};
  std::shared_ptr<PartMapController> mapController_;
  mutable std::mutex mapControllerLock_;

  // The leaf lock of the queue (and of the commit's thread).
  mutable std::mutex queueLock_;
  std::vector<PartOperationRef> pendingOperations_;
  std::optional<std::thread::id> commitThread_;

  ScopedObservation mapObservation_;
  ScopedObservation undoObservation_;
  ScopedObservation redoObservation_;
  // The Disk Arbitration proxy whose delegate the controller is (null
  // when the layer could not be reached at creation).
  std::shared_ptr<KXDiskArbitrationProxy> diskArbitration_;
};
