// What the operations, the format sheets and the filesystem support classes
// share beyond PartitionSupport.h: the keys of the format-parameter
// dictionary and of the filesystem properties, the support error domain,
// the resize option bits, the format-parameter dictionary itself, and the
// capability interfaces for formatting, moving and the format sheet.
//
// A support object has a capability exactly when its class derives from the
// interface; callers ask with the queries below before calling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shared/model/PartitionRef.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/TMProperty.h"

class KXOperationContext;
class KXOperationControllerServices;
class PartOperationDelegate;
class TMDiskAccessController;

// ---------------------------------------------------------------- keys

// Keys of the format-parameter dictionary shared by every filesystem (each
// one's value is its own name).
extern const char *const kFormatVolumeName;             // string, may be empty
extern const char *const kFormatFilesystemSupportClass; // the support class that is to format
extern const char *const kFormatClusterSize;            // bytes (unsigned 32-bit); absent: automatic
extern const char *const kFormatOperationController;    // the operation controller

// Keys of the filesystem properties more than one class fills.
extern const char *const kPropVolumeName;
extern const char *const kPropFSType;
extern const char *const kPropFreeCount;
extern const char *const kPropClusterSize;
extern const char *const kPropNumClusters;
extern const char *const kPropSectorSize;
extern const char *const kPropHiddenSectors;

// The support class chosen for a partition: a partition attribute (the
// class name) and a detail of the map controller.
extern const char *const kSupportClass;

// ---------------------------------------------------------------- errors

extern const char *const PartitionSupportErrorDomain; // "PartitionSupportErrorDomain"
enum PartitionSupportErrorCode : long {
  kPartitionSupportErrorCannotOpen = 1,   // the filesystem could not be opened
  kPartitionSupportErrorInconsistent = 2, // inconsistent, or not known to be consistent
  kPartitionSupportErrorCannotShrink = 3, // could not be shrunk to the size asked for
  kPartitionSupportErrorOther = 4,        // another failure, or the entry could not follow
};

// ---------------------------------------------------------------- resizing

// Option bits of a volume resize.
enum : uint32_t {
  // A volume inside an HFS wrapper keeps its place on the disk; the wrapper
  // is rebuilt around it and the partition's start follows.
  kPartitionSupportResizeKeepEmbeddedInPlace = 1u << 0,
  // Skip the validity precondition while previewing (NTFS: also accept a
  // dirty volume and a wrong sector count, and skip the check).
  kPartitionSupportResizeForce = 1u << 1,
  // Work through a writable, exclusive window over the partition itself
  // instead of claiming it and writing through the whole disk.
  kPartitionSupportResizeThroughPartitionCache = 1u << 2,
};

// ---------------------------------------------------------------- validity

// Filesystem validity of a partition (PartitionObj::filesystemValidity).
enum : int32_t {
  kFilesystemValidityPending = 0, // not known yet: a background check is pending
  kFilesystemValidityValid = 1,
  kFilesystemValidityInvalid = 2, // as the model's updateFileSystemData leaves it
};

// ---------------------------------------------------------------- format parameters

// The null object of a dictionary: a key that is present without a value.
struct FormatNull {
  bool operator==(const FormatNull &) const { return true; }
};

// One value of a format request.  The operation controller is held weakly:
// the request lives in a queued operation, which the controller owns.
class FormatValue {
public:
  using Storage = std::variant<FormatNull, bool, int64_t, uint64_t, std::string, const PartitionSupportClass *,
                               std::shared_ptr<PartitionRef>, std::weak_ptr<KXOperationControllerServices>>;

  FormatValue() = default;
  FormatValue(FormatNull) {}
  FormatValue(bool v) : v_(v) {}
  FormatValue(int v) : v_(int64_t(v)) {}
  FormatValue(long v) : v_(int64_t(v)) {}
  FormatValue(long long v) : v_(int64_t(v)) {}
  FormatValue(unsigned v) : v_(uint64_t(v)) {}
  FormatValue(unsigned long v) : v_(uint64_t(v)) {}
  FormatValue(unsigned long long v) : v_(uint64_t(v)) {}
  FormatValue(const char *v) : v_(std::string(v)) {}
  FormatValue(std::string v) : v_(std::move(v)) {}
  FormatValue(const PartitionSupportClass *v) : v_(v) {}
  FormatValue(std::shared_ptr<PartitionRef> v) : v_(std::move(v)) {}
  // The operation controller (any class deriving from its services).
  template <class T, std::enable_if_t<std::is_convertible_v<T *, KXOperationControllerServices *>, int> = 0>
  FormatValue(const std::shared_ptr<T> &controller)
      : v_(std::weak_ptr<KXOperationControllerServices>(std::shared_ptr<KXOperationControllerServices>(controller))) {}

  bool isNull() const { return std::holds_alternative<FormatNull>(v_); }
  bool isNumber() const { return std::holds_alternative<int64_t>(v_) || std::holds_alternative<uint64_t>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  // Numbers as stored (0 for any other value; a boolean is 0 or 1).
  uint64_t uint64Value() const;
  int64_t int64Value() const;
  // A boolean, a number other than 0, or a string that reads as yes (its
  // first non-blank character is Y, y, T, t or a digit 1 to 9).  The null
  // object answers false here; see FormatParameters::isFlagSet.
  bool boolValue() const;
  // As a flag of a format request: the null object, or a number (a boolean
  // is one) whose boolean value is YES.  A string is never a set flag.  The
  // one reading of flags for the preview, the format and the queue's rules.
  bool isSetFlag() const;
  // The string, or empty.
  std::string stringValue() const;
  // The class, or null.
  const PartitionSupportClass *supportClass() const;
  // The partition reference, or null.
  std::shared_ptr<PartitionRef> partitionRef() const;
  // The operation controller while it lives, or null.
  std::shared_ptr<KXOperationControllerServices> operationController() const;
  // Text for log lines and unknown-parameter texts ("<null>" for the null
  // object, the class name for a class).
  std::string description() const;

  const Storage &storage() const { return v_; }
  bool operator==(const FormatValue &other) const;

private:
  Storage v_;
};

// A format request: keys and values in the order they were first set, which
// is the order callers enumerate them in.
class FormatParameters {
public:
  using Entry = std::pair<std::string, FormatValue>;

  FormatParameters() = default;
  FormatParameters(std::initializer_list<Entry> entries);

  // Sets a key; a key already present keeps its place.
  void set(const std::string &key, FormatValue value);
  void remove(const std::string &key);
  bool contains(const std::string &key) const { return find(key) != nullptr; }
  // The value, or null when the key is absent.
  const FormatValue *find(const std::string &key) const;
  // Present and set (FormatValue::isSetFlag).
  bool isFlagSet(const std::string &key) const;
  // The class under kFormatFilesystemSupportClass, or null.
  const PartitionSupportClass *supportClass() const;
  // Whether the request is for `cls`: its kFormatFilesystemSupportClass is
  // that very class (absent, or another class, is not).
  bool isForSupportClass(const PartitionSupportClass &cls) const { return supportClass() == &cls; }

  std::vector<std::string> keys() const;
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const FormatParameters &other) const { return entries_ == other.entries_; }
  // "{key = value; ...}" in order.
  std::string description() const;

private:
  std::vector<Entry> entries_;
};

// What a support class reads of a queued format operation (its warnings):
// the operation adopts this.
class FormatOperationFacts {
public:
  virtual ~FormatOperationFacts() = default;
  // The partition's size as the operation's last apply found it.
  virtual uint64_t partitionSizeInBytes() const = 0;
  virtual const FormatParameters &formatParameters() const = 0;
};

// ---------------------------------------------------------------- capabilities

// Formatting: build a new volume in the partition.
class PartitionSupportFormatting {
public:
  virtual ~PartitionSupportFormatting() = default;
  // Formats (committing) or checks that it can (previewing); no error
  // argument: a failure reason goes to the map controller.
  virtual bool formatVolumeWithParameters(const FormatParameters &parameters, KXOperationContext &context,
                                          PartOperationDelegate *delegate) = 0;
  // The properties the new volume will have; null when they cannot be told.
  virtual std::shared_ptr<const TMPropertyList>
  filesystemPropertiesAfterFormatWithParameters(const FormatParameters *parameters) = 0;
  // Size bounds (map blocks) of a partition formatted so; null parameters:
  // none given.
  virtual uint64_t maximumSizeAfterFormatWithParameters(const FormatParameters *parameters) = 0;
  virtual uint64_t minimumSizeAfterFormatWithParameters(const FormatParameters *parameters) = 0;
  // Optional: the cluster sizes (bytes) a format may use.  `count` holds the
  // room in `sizes` and is set to the number stored.
  virtual bool implementsGetAllowedClusterSizes() const { return false; }
  virtual void getAllowedClusterSizes(uint32_t *sizes, uint32_t *count) {
    (void)sizes;
    if (count)
      *count = 0;
  }
};

// Moving: the volume moves itself (byte offsets and size).
class PartitionSupportMoving {
public:
  virtual ~PartitionSupportMoving() = default;
  virtual bool moveVolumeAt(int64_t from, uint64_t size, int64_t to, KXOperationContext &context) = 0;
};

// The format sheet: the class opens its own sheet for the object's
// partition on the main window.
class PartitionSupportFormatUI {
public:
  virtual ~PartitionSupportFormatUI() = default;
  virtual void runFormatUIForController(TMDiskAccessController *controller) = 0;
};

// Finishing a clone: a support object with work to do after its partition
// was cloned derives from this; every other object has nothing to do.
class PartitionSupportCloneFinishing {
public:
  virtual ~PartitionSupportCloneFinishing() = default;
  virtual bool finishCloningPartitionWithContext(KXOperationContext &context) = 0;
};

// The object's capability, or null when it has none.
inline PartitionSupportFormatting *formattingSupport(PartitionSupportObject *object) {
  return dynamic_cast<PartitionSupportFormatting *>(object);
}
inline PartitionSupportMoving *movingSupport(PartitionSupportObject *object) {
  return dynamic_cast<PartitionSupportMoving *>(object);
}
inline PartitionSupportFormatUI *formatUISupport(PartitionSupportObject *object) {
  return dynamic_cast<PartitionSupportFormatUI *>(object);
}
// After a clone: the object's own step, else YES (nothing to do).
inline bool finishCloningPartitionWithContext(PartitionSupportObject *object, KXOperationContext &context) {
  auto *finishing = dynamic_cast<PartitionSupportCloneFinishing *>(object);
  return finishing ? finishing->finishCloningPartitionWithContext(context) : true;
}
