#include "shared/controllers/KXOperationContext.h"

#include <cstdio>

#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/operations/PartOperation.h"

const char *const KXOperationContextErrorDomain = "KXOperationContextErrorDomain";

namespace {

std::string optionsText(const KXDiskCacheOptions &options) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%02X", options.word);
  return buffer;
}

KXDiskCacheOptions optionsWithBits(const KXDiskCacheOptions *given, uint32_t bits) {
  KXDiskCacheOptions options = given ? *given : KXDiskCacheOptions{};
  options.word |= bits;
  return options;
}

bool sameDisk(const KXDiskRef &a, const KXDiskRef &b) { return a == b || (a && b && a->isEqual(*b)); }

bool samePartition(const std::shared_ptr<PartitionObj> &a, const std::shared_ptr<PartitionObj> &b) {
  return a == b || (a && b && a->isEqual(*b));
}

// The map a partition belongs to, when somebody owns it.
std::shared_ptr<const PartitionMap> owningMap(const std::shared_ptr<PartitionObj> &partition) {
  PartitionMap *map = partition ? partition->partitionMap() : nullptr;
  return map ? std::shared_ptr<const PartitionMap>(map->weak_from_this().lock()) : nullptr;
}

// A future resolved with an error: that error.
std::shared_ptr<const Error> resolvedError(const std::shared_ptr<KXErrorFuture> &future) {
  if (!future || !future->valid())
    return nullptr;
  return future->error();
}

Error contextError(long code, const std::string &description, std::shared_ptr<const Error> underlying) {
  return Error(KXOperationContextErrorDomain, code, {{kErrorLocalizedDescriptionKey, description}},
               std::move(underlying));
}

} // namespace

// ---------------------------------------------------------------- option merge

void KXMergeCacheOptions(KXDiskCacheOptions &kept, const KXDiskCacheOptions &added) {
  if (!added.writable())
    return;
  if (!kept.writable()) {
    kept = added;
    return;
  }
  if (added.lock() == KXDiskCacheLockNonShared && kept.lock() == KXDiskCacheLockShared)
    kept.setLock(KXDiskCacheLockNonShared);
  else if (added.lock() == KXDiskCacheLockExclusive)
    kept.setLock(KXDiskCacheLockExclusive);
}

// ---------------------------------------------------------------- KXDiskRequirement

std::shared_ptr<KXDiskRequirement> KXDiskRequirement::requirementWithDisk(const KXDiskRef &disk,
                                                                          const KXDiskCacheOptions *options) {
  return std::make_shared<KXDiskRequirement>(disk, options);
}

KXDiskRequirement::KXDiskRequirement(KXDiskRef disk, const KXDiskCacheOptions *options)
    : disk_(std::move(disk)),
      options_(optionsWithBits(options, KXDiskCacheOptions::kAllowInteractionMask | KXDiskCacheOptions::kUncachedMask)) {}

KXRequirementRef KXDiskRequirement::mergeWith(const KXRequirementRef &other) {
  auto disk = std::dynamic_pointer_cast<KXDiskRequirement>(other);
  if (!disk || !sameDisk(disk_, disk->disk_))
    return nullptr;
  KXMergeCacheOptions(options_, disk->options_);
  return shared_from_this();
}

bool KXDiskRequirement::checkRequirementWithContext(KXOperationContext &context) {
  if (diskCache_)
    return true;
  KXDiskCacheOptions options = options_;
  diskCache_ = context.cacheForDisk(disk_, &options);
  if (diskCache_)
    return true;
  if (disk_)
    context.setFailureError(KXOperationContext::diskWriteAccessError(*disk_));
  return false;
}

std::string KXDiskRequirement::description() const {
  return "disk " + (disk_ ? disk_->identifier() : std::string("(null)")) + " " + optionsText(options_);
}

// ---------------------------------------------------------------- KXPartitionRequirement

std::shared_ptr<KXPartitionRequirement> KXPartitionRequirement::requirementWithPartition(
    const std::shared_ptr<PartitionObj> &partition, const KXDiskCacheOptions *options) {
  return std::make_shared<KXPartitionRequirement>(partition, options);
}

KXPartitionRequirement::KXPartitionRequirement(std::shared_ptr<PartitionObj> partition,
                                               const KXDiskCacheOptions *options)
    : partition_(std::move(partition)), partitionMap_(owningMap(partition_)),
      options_(optionsWithBits(options, KXDiskCacheOptions::kUncachedMask)) {}

std::shared_ptr<PartitionObj> KXPartitionRequirement::partition() const {
  std::lock_guard<std::mutex> guard(partitionLock_);
  return partition_;
}

void KXPartitionRequirement::setPartition(const std::shared_ptr<PartitionObj> &partition) {
  std::lock_guard<std::mutex> guard(partitionLock_);
  partition_ = partition;
  partitionMap_ = owningMap(partition);
}

KXRequirementRef KXPartitionRequirement::mergeWith(const KXRequirementRef &other) {
  auto requirement = std::dynamic_pointer_cast<KXPartitionRequirement>(other);
  if (!requirement || !samePartition(partition(), requirement->partition()))
    return nullptr;
  KXMergeCacheOptions(options_, requirement->options_);
  return shared_from_this();
}

bool KXPartitionRequirement::checkRequirementWithContext(KXOperationContext &context) {
  if (diskCache_)
    return true;
  std::shared_ptr<PartitionObj> partition = this->partition();
  std::shared_ptr<PartMapController> mapController = context.mapController();
  if (!partition || !mapController)
    return false;
  const PartitionMap *map = partition->partitionMap();
  KXDiskRef device = map ? kxDiskFromMapDevice(map->device()) : nullptr;
  FrozenPartitionMapRef onDisk = device ? mapController->partitionMapForDevice(device) : nullptr;
  if (onDisk && onDisk->partitionByID(partition->partitionID())) {
    // On the disk now: open it.
    KXDiskCacheOptions options = options_;
    std::shared_ptr<const Error> claimError;
    diskCache_ = context.cacheForPartition(partition, &options, &claimError);
    if (diskCache_)
      return true;
    context.setFailureError(KXOperationContext::partitionWriteAccessError(*partition, claimError));
    return false;
  }
  // A queued operation will create it: claim its slice when it comes.
  if (std::shared_ptr<const Error> error = resolvedError(mapController->claimPartition(*partition))) {
    context.setFailureError(KXOperationContext::partitionWriteAccessError(*partition, error));
    return false;
  }
  return true;
}

std::string KXPartitionRequirement::description() const {
  std::shared_ptr<PartitionObj> p = partition();
  return "partition " + (p ? std::to_string(p->partitionID()) : std::string("(null)")) + " " + optionsText(options_);
}

// ---------------------------------------------------------------- KXPartitionClaimRequirement

std::shared_ptr<KXPartitionClaimRequirement> KXPartitionClaimRequirement::requirementWithPartition(
    const std::shared_ptr<PartitionObj> &partition) {
  return std::make_shared<KXPartitionClaimRequirement>(partition);
}

KXPartitionClaimRequirement::KXPartitionClaimRequirement(std::shared_ptr<PartitionObj> partition)
    : partition_(std::move(partition)), partitionMap_(owningMap(partition_)) {}

KXRequirementRef KXPartitionClaimRequirement::mergeWith(const KXRequirementRef &other) {
  if (auto claim = std::dynamic_pointer_cast<KXPartitionClaimRequirement>(other))
    return samePartition(partition_, claim->partition_) ? shared_from_this() : nullptr;
  if (auto requirement = std::dynamic_pointer_cast<KXPartitionRequirement>(other))
    if (requirement->writable() && samePartition(partition_, requirement->partition()))
      return requirement; // its writable open claims the partition anyway
  return nullptr;
}

bool KXPartitionClaimRequirement::checkRequirementWithContext(KXOperationContext &context) {
  std::shared_ptr<PartMapController> mapController = context.mapController();
  if (!partition_ || !mapController)
    return false;
  if (std::shared_ptr<const Error> error = resolvedError(mapController->claimPartition(*partition_))) {
    context.setFailureError(KXOperationContext::diskExclusiveAccessError(*partition_, error));
    return false;
  }
  return true;
}

std::string KXPartitionClaimRequirement::description() const {
  return "claim " + (partition_ ? std::to_string(partition_->partitionID()) : std::string("(null)"));
}

// ---------------------------------------------------------------- KXOperationContext

std::shared_ptr<KXOperationContext> KXOperationContext::contextWithOperationController(
    std::shared_ptr<KXOperationControllerServices> controller) {
  return std::make_shared<KXOperationContext>(std::move(controller));
}

KXOperationContext::KXOperationContext(std::shared_ptr<KXOperationControllerServices> controller)
    : operationController_(std::move(controller)),
      mapController_(operationController_ ? operationController_->mapController() : nullptr) {}

void KXOperationContext::addRequirement(const KXRequirementRef &requirement) {
  if (!requirement)
    return;
  for (KXRequirementRef &recorded : requirements_) {
    KXRequirementRef merged = recorded->mergeWith(requirement);
    if (!merged)
      merged = requirement->mergeWith(recorded);
    if (!merged)
      continue;
    if (merged != recorded)
      recorded = merged; // the new requirement takes the recorded one's place
    return;
  }
  requirements_.push_back(requirement);
}

void KXOperationContext::willRequireCacheForDisk(const KXDiskRef &disk, const KXDiskCacheOptions *options) {
  addRequirement(KXDiskRequirement::requirementWithDisk(disk, options));
}

void KXOperationContext::willRequireCacheForPartition(const std::shared_ptr<PartitionObj> &partition,
                                                      const KXDiskCacheOptions *options) {
  addRequirement(KXPartitionRequirement::requirementWithPartition(partition, options));
}

std::shared_ptr<DiskCache> KXOperationContext::cacheForDisk(const KXDiskRef &disk, const KXDiskCacheOptions *options) {
  willRequireCacheForDisk(disk, options);
  if (options && options->writable()) {
    if (!shouldCommit())
      return nullptr;
    const int claimOptions = options->lock() == KXDiskCacheLockShared ? 0 : kPMCClaimUnmountDescendants;
    if (!claimDisk(disk, claimOptions))
      return nullptr;
  }
  std::shared_ptr<PartMapController> controller = mapController();
  return controller && disk ? controller->diskCacheForDevice(disk, options) : nullptr;
}

std::shared_ptr<DiskCache> KXOperationContext::cacheForPartition(const std::shared_ptr<PartitionObj> &partition,
                                                                 const KXDiskCacheOptions *options) {
  return cacheForPartition(partition, options, nullptr);
}

std::shared_ptr<DiskCache> KXOperationContext::cacheForPartition(const std::shared_ptr<PartitionObj> &partition,
                                                                 const KXDiskCacheOptions *options,
                                                                 std::shared_ptr<const Error> *claimError) {
  willRequireCacheForPartition(partition, options);
  std::shared_ptr<PartMapController> controller = mapController();
  if (!partition || !controller)
    return nullptr;
  if (options && options->writable()) {
    if (!shouldCommit())
      return nullptr;
    // A present partition's claim has resolved by now: never hand out a
    // writable cache over a partition whose claim or unmount failed.  A
    // claim still under way (a partition yet to appear) goes on.
    if (std::shared_ptr<const Error> error = resolvedError(controller->claimPartition(*partition))) {
      recordFailedClaim(*partition, error);
      if (claimError)
        *claimError = error;
      return nullptr;
    }
  }
  return controller->diskCacheForPartition(*partition, options);
}

void KXOperationContext::recordFailedClaim(PartitionObj &partition, const std::shared_ptr<const Error> &error) {
  log_printf("Claim failed for partition %s: %s", partition.description().c_str(),
             error ? error->localizedDescription().c_str() : "(null)");
  setFailureError(partitionClaimError(error));
}

bool KXOperationContext::performOperation(const std::shared_ptr<PartOperation> &operation) {
  if (!operation)
    return false;
  struct Restore {
    KXOperationContext &context;
    std::shared_ptr<PartOperation> previous;
    ~Restore() { context.setCurrentOperation(std::move(previous)); }
  } restore{*this, currentOperation()};
  setCurrentOperation(operation);
  const bool succeeded = operation->performWithContext(*this);
  if (succeeded && !restore.previous && shouldCommit())
    if (std::shared_ptr<PartMapController> controller = mapController())
      controller->closeEverything();
  return succeeded;
}

bool KXOperationContext::checkRequirements() {
  struct Restore {
    KXOperationContext &context;
    bool shouldCommit;
    ~Restore() { context.setShouldCommit(shouldCommit); }
  } restore{*this, shouldCommit()};
  setShouldCommit(true);
  const std::vector<KXRequirementRef> list = requirements_;
  for (const KXRequirementRef &requirement : list)
    if (!requirement->checkRequirementWithContext(*this))
      return false;
  if (requirements_ != list)
    log_printf("Requirements changed during checking!");
  return true;
}

void KXOperationContext::setFailureError(const Error &error) {
  if (std::shared_ptr<PartMapController> controller = mapController())
    controller->setFailureError(error);
}

std::optional<Error> KXOperationContext::failureError() const {
  std::shared_ptr<PartMapController> controller = mapController();
  return controller ? controller->failureError() : std::nullopt;
}

bool KXOperationContext::claimPartition(const std::shared_ptr<PartitionObj> &partition) {
  if (!partition)
    return false;
  addRequirement(KXPartitionClaimRequirement::requirementWithPartition(partition));
  if (!shouldCommit())
    return true;
  std::shared_ptr<PartMapController> controller = mapController();
  if (!controller)
    return false;
  if (std::shared_ptr<const Error> error = resolvedError(controller->claimPartition(*partition))) {
    recordFailedClaim(*partition, error);
    return false;
  }
  return true;
}

bool KXOperationContext::claimDisk(const KXDiskRef &disk, int options) {
  std::shared_ptr<PartMapController> controller = mapController();
  if (!controller || !disk)
    return false;
  Error error;
  if (controller->claimDisk(disk, options, &error))
    return true;
  setFailureError(error);
  return false;
}

void KXOperationContext::closeAllCaches() {
  if (std::shared_ptr<PartMapController> controller = mapController())
    controller->closeAllCaches();
}

std::optional<std::vector<std::shared_ptr<PartOperation>>> KXOperationContext::followingOperations() {
  if (!operationController_)
    return std::nullopt;
  return operationController_->operationsFollowing(currentOperation());
}

Error KXOperationContext::diskWriteAccessError(const KXDisk &disk) {
  return contextError(kKXOperationContextErrorWriteAccess,
                      substituteFormat(KXLocalizedString("Tamsel was unable to get write access to the device \xE2\x80\x9C%@"
                                                   "\xE2\x80\x9D (%@).  This may mean the device is write protected, "
                                                   "that you do not have permission to access it, or that it is in "
                                                   "use by something else."),
                                 {disk.bestName(), disk.mediaBSDName()}),
                      nullptr);
}

Error KXOperationContext::partitionWriteAccessError(PartitionObj &partition, std::shared_ptr<const Error> underlying) {
  return contextError(kKXOperationContextErrorWriteAccess,
                      substituteFormat(KXLocalizedString("Tamsel was unable to get write access to the device %@.  This may "
                                                   "mean the device is write protected, that you do not have "
                                                   "permission to access it, or that it is in use by something else."),
                                 {partition.bsdName()}),
                      std::move(underlying));
}

Error KXOperationContext::diskExclusiveAccessError(PartitionObj &partition, std::shared_ptr<const Error> underlying) {
  // The partition's own disk, else the disk of its map.
  KXDiskRef disk = kxDiskFromMapDevice(partition.disk());
  if (!disk && partition.partitionMap())
    disk = kxDiskFromMapDevice(partition.partitionMap()->device());
  return contextError(kKXOperationContextErrorExclusiveAccess,
                      substituteFormat(KXLocalizedString("Tamsel could not gain exclusive access to disk %@. Please close "
                                                   "all other applications, including any other background disk "
                                                   "utilities that you might have installed, and try again."),
                                 {disk ? disk->shortDisplayName() : std::string()}),
                      std::move(underlying));
}

Error KXOperationContext::partitionClaimError(std::shared_ptr<const Error> underlying) {
  return contextError(kKXOperationContextErrorExclusiveAccess,
                      KXLocalizedString("Tamsel could not gain exclusive access to a partition that it needed to work "
                                        "on. Please review all other running applications and if necessary, please "
                                        "contact our support team for more help."),
                      std::move(underlying));
}
