/*
 * Runs one queued partition operation either as a preview or as a commit, and supplies the texts
 * and error reports operations share. performWithContext picks the mode, but by default both lead
 * to doWithContext, which takes the device's current map from the operation controller, has
 * applyWithContext derive a new one, and hands that back to the controller. Operations on one
 * device are chained through that controller entry, so they must run in queue order. In a commit
 * the new map is also written and flushed before it is published. Errors go to a shared
 * controller, while callers see only false.
 */
#include "shared/operations/PartOperation.h"

#include <cinttypes>
#include <cstdio>

#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"

const char *const kPartOperationErrorDomain = "com.osgrove-systems.Tamsel.PartOperation";

// Fills the placeholders from left to right, one value each. Surplus values are ignored and
// surplus placeholders stay in the text.
std::string substituteFormat(std::string format, const std::vector<std::string> &values) {
  size_t from = 0;
  for (const std::string &value : values) {
    size_t at = format.find("%@", from);
    if (at == std::string::npos)
      break;
    format.replace(at, 2, value);
    // The search resumes behind the inserted value, so a "%@" inside a value is never filled. With
    // "%@ on %@" and the values "a%@" and "b", the first insertion gives "a%@ on %@" and from
    // becomes 3; the next match is at 7 and the result is "a%@ on b".
    from = at + value.size();
  }
  return format;
}

namespace {


std::string pointerText(const void *p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

// Tries each plist type in turn and recurses for containers, so nested arrays and dictionaries are
// written out in full.
std::string describeValue(const plist::Value &value) {
  if (const std::string *s = value.string())
    return *s;
  if (const int64_t *i = value.integer())
    return std::to_string(*i);
  if (const bool *b = value.boolean())
    return *b ? "1" : "0";
  if (const double *d = value.real()) {
    char buffer[64];
    // Six significant digits at most: 0.1234567 becomes "0.123457". The text is for reading, not
    // for restoring the value.
    std::snprintf(buffer, sizeof buffer, "%g", *d);
    return buffer;
  }
  if (const plist::Dictionary *dictionary = value.dictionary())
    return describePlistDictionary(*dictionary);
  if (const plist::Array *array = value.array()) {
    std::string text = "(";
    for (size_t i = 0; i < array->size(); i++)
      text += (i ? ", " : "") + describeValue((*array)[i]);
    return text + ")";
  }
  // Raw data shows only its size, which keeps descriptions short.
  if (const plist::Data *data = value.data())
    return "<" + std::to_string(data->size()) + " bytes>";
  return "?";
}

} // namespace

// Every entry ends in "; ", the last one included, so a single integer entry a gives "{a = 1; }"
// and an empty dictionary gives "{}".
std::string describePlistDictionary(const plist::Dictionary &dictionary) {
  std::string text = "{";
  for (const auto &[key, value] : dictionary)
    text += key + " = " + describeValue(value) + "; ";
  return text + "}";
}

// ---------------------------------------------------------------- KXAffectedPartition

std::shared_ptr<KXAffectedPartition> KXAffectedPartition::affectedPartitionWithPartition(
    std::shared_ptr<PartitionRef> partition, uint32_t changes) {
  return std::make_shared<KXAffectedPartition>(std::move(partition), changes);
}

KXAffectedPartition::KXAffectedPartition(std::shared_ptr<PartitionRef> partition, uint32_t changes)
    : partition_(std::move(partition)), changes_(changes) {}

// The change flags are a bit mask, so several names can appear, joined by " | " in table order.
// Bits without a table entry are left out.
std::string KXAffectedPartition::description() const {
  static const std::pair<uint32_t, const char *> names[] = {{KXMovesPartition, "KXMovesPartition"},
                                                            {KXResizesPartition, "KXResizesPartition"},
                                                            {KXOverwritesPartition, "KXOverwritesPartition"},
                                                            {KXWipesPartition, "KXWipesPartition"}};
  std::string flags;
  for (const auto &[flag, name] : names)
    if (changes_ & flag)
      flags += (flags.empty() ? "" : " | ") + std::string(name);
  return "<KXAffectedPartition: " + pointerText(this) + " " + (partition_ ? partition_->description() : "(null)") +
         " " + flags + ">";
}

// ---------------------------------------------------------------- PartOperation

PartOperation::PartOperation(const PartOperation &source)
    : std::enable_shared_from_this<PartOperation>(), partitionNames_(source.partitionNames()) {}

// The operation keeps no error of its own; the error is handed to the shared controller, so a
// method that fails sets it here and then returns false or null.
void PartOperation::setFailureError(const Error &error) { PartMapController::sharedController()->setFailureError(error); }

// A missing reason becomes "Unspecified" and is logged; an empty string counts as a reason and is
// passed on unchanged.
void PartOperation::setFailureReason(const std::optional<std::string> &reason) {
  std::string text;
  if (reason) {
    text = *reason;
  } else {
    text = KXLocalizedString("Unspecified");
    log_printf("using unspecified failure reason!");
  }
  setFailureError(Error(kPartOperationErrorDomain, kPartOperationErrorFailureReason,
                        {{kErrorLocalizedDescriptionKey, text}}));
}

std::string PartOperation::description() const {
  return "PartOperation { Operation Type: " + className() + ", Partitions: " + partitionNames() +
         ", Parameters: " + describePlistDictionary(parameters()) + " }";
}

std::string PartOperation::statusString() const {
  return substituteFormat(KXLocalizedString("%@ partition(s) %@"), {descriptiveName(), partitionNames()});
}

std::string PartOperation::partitionNames() const {
  return partitionNames_ ? *partitionNames_ : KXLocalizedString("n/a");
}

PartOperationInfo PartOperation::info() const {
  PartOperationInfo info;
  info["Operation"] = descriptiveName();
  info["Partitions"] = partitionNames();
  info["Warnings"] = warnings();
  info["Parameters"] = parameters();
  // Not during construction or destruction: the object is always shared.
  if (auto self = std::const_pointer_cast<PartOperation>(weak_from_this().lock()))
    info["Operation Object"] = self;
  // The key is present only when the operation has formatted parameters, so readers must allow for
  // its absence.
  if (auto formatted = formattedParameters())
    info["Formatted Parameters"] = *formatted;
  return info;
}

// True only when one entry both names this partition and carries the overwrite flag; an entry that
// merely moves or resizes it does not count. Without a list of affected partitions the answer is
// false.
bool PartOperation::willOverwritePartition(const PartitionObj &partition) const {
  auto affected = affectedPartitions();
  if (!affected)
    return false;
  for (const auto &a : *affected)
    if (a && a->partition() && a->partition()->isEqualToPartition(partition) && (a->changes() & KXOverwritesPartition))
      return true;
  return false;
}

Error PartOperation::diskIOError() {
  return Error(kPartOperationErrorDomain, kPartOperationErrorDiskIO,
               {{kErrorLocalizedDescriptionKey,
                 KXLocalizedString("Tamsel encountered an error accessing the disk and cannot continue. This error "
                                   "is most likely because of a bad block on your disk, but it could also be another "
                                   "hardware related problem.")}});
}

// ---------------------------------------------------------------- PartDiskOperation

PartDiskOperation::PartDiskOperation(KXDiskRef device, int64_t partitionID)
    : opDevice_(device ? device->copy() : nullptr), opPartition_(partitionID) {}

// The base copy stores the text that source.partitionNames() returns, so the copy starts with a
// stored name even where the source was using a fallback. Both map references are carried over and
// stay until the copy is run itself.
PartDiskOperation::PartDiskOperation(const PartDiskOperation &source)
    : PartOperation(source), mapBefore_(source.mapBefore_), mapAfter_(source.mapAfter_),
      opDevice_(source.opDevice_), opPartition_(source.opPartition_) {}

std::shared_ptr<PartitionRef> PartDiskOperation::partitionRef() const {
  return PartitionRef::partitionRefWithDisk(opDevice_, opPartition_);
}

// Partition ID -1 marks an operation on the whole map, which has no partition to look up. If the
// map lacks the partition, the details from an earlier run are kept.
void PartDiskOperation::cacheDescriptiveDetails(const PartitionMap &map) {
  if (opPartition_ == -1)
    return;
  std::shared_ptr<PartitionObj> partition = map.partitionByID(opPartition_);
  if (!partition)
    return;
  setPartitionNames(partition->name());
  partitionDevice_ = partition->disk();
}

bool PartDiskOperation::performWithContext(KXOperationContext &context) {
  return context.shouldCommit() ? commitWithContext(context) : doWithContext(context);
}

// An override can do its on-disk work first and then call this version, which applies and writes
// the map.
bool PartDiskOperation::commitWithContext(KXOperationContext &context) { return doWithContext(context); }

bool PartDiskOperation::doWithContext(KXOperationContext &context) {
  // Progress of the base flow cannot be measured.
  if (PartOperationDelegate *d = delegate())
    d->operationProgressIsIndeterminate();

  // The map as the operations before this one leave it.
  const auto &controller = context.operationController();
  if (!controller || !opDevice_)
    return false;
  FrozenPartitionMapRef map = controller->partitionMapForDevice(opDevice_, kPMCMapOptionNoInteraction);
  if (!map)
    return false;

  // An unrecognised map takes only map-level operations; a disk with an
  // interrupted group move only the operations that work on it.
  if (!map->isRecognised()) {
    // On an unrecognised map, an operation with ID -1 continues while one for partition 2, say, is
    // refused. The repair state is consulted only for recognised maps.
    if (opPartition_ != -1)
      return false;
  } else if (map->repairState() == 1 && !worksOnDiskThatNeedsRepairing()) {
    return false;
  }

  // The map before is recorded, with the details the description needs.
  setPartitionMapBefore(map);
  // Done before the apply, so the name comes from the old map even if the operation removes or
  // renames the partition. applyWithContext may also rely on the before map being set by now.
  cacheDescriptiveDetails(*map);

  // The operation's own change, on a copy.
  PartitionMapRef after = applyWithContext(context);
  // Set ahead of the null check, so a refused apply does not leave the after map of an earlier run
  // in place.
  setPartitionMapAfter(after);
  if (!after)
    return false;

  // The map write: recorded in a preview, carried out when committing.
  if (needsToWritePartitionMap()) {
    const KXDiskCacheOptions options = requiresExclusiveAccess() ? kKXDiskCacheOptionsWritable
                                                                 : kKXDiskCacheOptionsWritableShared;
    // Requested in both modes, but a preview ignores the result, so a null cache fails only a
    // commit.
    std::shared_ptr<DiskCache> cache = context.cacheForDisk(opDevice_, &options);
    if (context.shouldCommit()) {
      // No cache: the claim or the open has recorded why.
      if (!cache)
        return false;
      // Map writers leave the final flush to their caller; a map is on the
      // disk only once the flush succeeded.
      if (!after->writePartitionMapWithDiskCache(*cache) || !cache->flush()) {
        setFailureReason(KXLocalizedString("Tamsel encountered an error whilst trying to access the disk."));
        return false;
      }
      // Reached only after a successful flush, so the map controller never receives a map whose
      // write failed.
      FrozenPartitionMapRef written = PartitionMap::freeze(after);
      if (auto mapController = context.mapController())
        mapController->setPartitionMap(written, opDevice_);
    }
  }

  // The next operation on the device starts from the new map.
  FrozenPartitionMapRef published = PartitionMap::freeze(after);
  // Happens in previews too, and also when no map write was needed. Every failure above returns
  // before this point, leaving the controller's map for the next operation as it was.
  controller->setPartitionMap(published, opDevice_);
  return true;
}

std::string PartDiskOperation::description() const {
  return "PartOperation { Operation Type: " + className() + ", Device: " + (opDevice_ ? opDevice_->identifier() : "") +
         ", Partitions: " + partitionNames() + ", Parameters: " + describePlistDictionary(parameters()) +
         " } before: " + (mapBefore_ ? mapBefore_->description() : "(null)") +
         ", after: " + (mapAfter_ ? mapAfter_->description() : "(null)");
}

std::string PartDiskOperation::statusString() const {
  return substituteFormat(KXLocalizedString("%@ partition(s) %@ on %@"),
                    {descriptiveName(), partitionNames(), opDevice_ ? opDevice_->shortDisplayName() : ""});
}

PartOperationInfo PartDiskOperation::info() const {
  PartOperationInfo info = PartOperation::info();
  if (opDevice_)
    info["Disk"] = opDevice_->identifier();
  return info;
}

// A stored name wins; otherwise a whole-map operation gives "n/a" and any other its partition ID
// as text, for example "3" before the first run has looked up the name.
std::string PartDiskOperation::partitionNames() const {
  if (storedPartitionNames())
    return *storedPartitionNames();
  if (opPartition_ == -1)
    return KXLocalizedString("n/a");
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(opPartition_));
  return buffer;
}
