/*
 * Gives support classes and their objects the behaviour they share, and decides which class serves
 * which partition type. Start-up installs a registrar; when it runs, it enters each listed class
 * in a registry under its name and then binds its type names in the shared type table. From there
 * a partition finds its class, the class makes an object for the partition, and the object's
 * capabilities decide whether it can be formatted or show a sheet. The registry and the installed
 * format sheets are process-wide state, each behind its own mutex.
 */
#include "shared/support/PartitionSupportClass.h"

#include <map>
#include <mutex>

#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/support/ApplePartitionMapSupportClass.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/KXFileSystem.h"
#include "shared/support/MSDataPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "shared/support/WindowsFixups.h"

const char *const kPartitionSupportClassName = "PartitionSupportClass";

// ---------------------------------------------------------------- objects

std::shared_ptr<PartitionObj> FilesystemSupportObject::partitionInMap() const {
  // The object holds a plain reference, which cannot be turned into shared ownership, so the
  // shared entry is looked up again in the map by partition ID.
  PartitionMap *map = partition().partitionMap();
  return map ? map->partitionByID(partition().partitionID()) : nullptr;
}

std::shared_ptr<DiskCache> FilesystemSupportObject::resizeCache(KXOperationContext &context,
                                                                const std::shared_ptr<PartitionObj> &entry,
                                                                uint32_t options, uint64_t &offset) const {
  // Set before any return, so a caller that gets null still reads a defined offset.
  offset = 0;
  if (options & kPartitionSupportResizeThroughPartitionCache)
    return context.cacheForPartition(entry, &kPartitionSupportWindowWriteOptions);
  // The claim comes before the map test, so a null return for a missing map leaves the entry
  // claimed in the context.
  context.claimPartition(entry);
  PartitionMap *map = partition().partitionMap();
  if (!map)
    return nullptr;
  // Positions in the whole-disk cache count from the start of the disk, so the caller adds this to
  // each volume position. With a partition base of 1048576, volume byte 512 is at cache byte
  // 1049088.
  offset = uint64_t(partition().baseInBytes());
  return context.cacheForDisk(kxDiskFromMapDevice(map->device()), &kPartitionSupportResizeDiskOptions);
}

// ---------------------------------------------------------------- the base

namespace {

// PartitionSupportClass itself: every class operation answers for the
// partition's own class.
class PartitionSupportBaseClass final : public FilesystemSupportClass {
public:
  std::string className() const override { return kPartitionSupportClassName; }
  bool isKindOfClass(const std::string &name) const override { return name == kPartitionSupportClassName; }
  const PartitionSupportClass *supportClassForPartition(const PartitionObj &partition) const override {
    return partition.supportClass();
  }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return partition.supportObject();
  }
  std::unique_ptr<PartitionSupportObject> supportObjectWithPartition(PartitionObj &partition) const override {
    return partition.supportObject();
  }
  bool canFormatPartition(PartitionObj &partition) const override {
    const PartitionSupportClass *cls = partition.supportClass();
    // The test against this stops endless recursion: a partition whose class is this base would
    // otherwise lead the call below straight back here.
    if (!cls || cls == this)
      return false;
    // Goes through the virtual method, so a class that overrides canFormatPartition has its own
    // answer respected; a class outside this hierarchy gets the general test instead.
    if (auto *own = dynamic_cast<const FilesystemSupportClass *>(cls))
      return own->canFormatPartition(partition);
    return canFormatPartitionWithClass(*cls, partition);
  }
};

} // namespace

const FilesystemSupportClass &FilesystemSupportClass::base() {
  static const PartitionSupportBaseClass baseClass;
  return baseClass;
}

// Knows just two levels. A class derived from another concrete support class must override this to
// count as a kind of its parent.
bool FilesystemSupportClass::isKindOfClass(const std::string &name) const {
  return name == className() || name == kPartitionSupportClassName;
}

bool FilesystemSupportClass::canFormatPartitionWithClass(const PartitionSupportClass &cls, PartitionObj &partition) {
  auto *own = dynamic_cast<const FilesystemSupportClass *>(&cls);
  // The capability pointer below is obtained from this object, so the object has to live until the
  // size bounds have been read.
  std::unique_ptr<PartitionSupportObject> object =
      own ? own->supportObjectWithPartition(partition) : cls.makeSupportObject(partition);
  PartitionSupportFormatting *formatting = formattingSupport(object.get());
  if (!formatting || !formatUISupport(object.get()))
    return false;
  const uint64_t size = partition.size();
  // The three sizes are compared directly and so must share one unit. With bounds 100 and 200,
  // sizes 100 and 200 pass while 99 and 201 fail.
  return size >= formatting->minimumSizeAfterFormatWithParameters(nullptr) &&
         size <= formatting->maximumSizeAfterFormatWithParameters(nullptr);
}

void FilesystemSupportClass::runFormatUIForController(TMDiskAccessController *controller, PartitionObj &partition) {
  // The object is destroyed when this function returns, so a sheet that stays open longer must not
  // keep a pointer to it.
  std::unique_ptr<PartitionSupportObject> object = partition.supportObject();
  if (PartitionSupportFormatUI *ui = formatUISupport(object.get()))
    ui->runFormatUIForController(controller);
}

// ---------------------------------------------------------------- the registry

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, const PartitionSupportClass *> classes;
  static Registry &shared() {
    // Allocated once and not deleted, so lookups made while other statics are being destroyed
    // still find a live map and mutex.
    static Registry *registry = new Registry;
    return *registry;
  }
};

} // namespace

void FilesystemSupportClass::registerClass(const PartitionSupportClass &cls) {
  Registry &r = Registry::shared();
  std::lock_guard<std::mutex> guard(r.lock);
  // Stores the address without taking ownership, so the descriptor must outlive its use through
  // the registry.
  r.classes[cls.className()] = &cls;
}

const PartitionSupportClass *FilesystemSupportClass::classNamed(const std::string &name) {
  Registry &r = Registry::shared();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

void FilesystemSupportClass::registerClassForTypes(const PartitionSupportClass &cls,
                                                   const std::vector<std::string> &types) {
  // The class can be found by name before any type leads to it. The registry lock is released
  // again on return, so it is not held while the type table is being changed.
  registerClass(cls);
  PartitionTypeMap &table = PartitionTypeMap::sharedPartitionTypeMap();
  for (const std::string &type : types)
    table.registerPartitionType(type, &cls);
}

TMValue FilesystemSupportClass::classValue(const PartitionSupportClass *cls) {
  return cls ? TMValue(cls->className()) : TMValue();
}

// Undoes classValue for registered classes only: a class that was not registered still yields its
// name there, but reads back as null here.
const PartitionSupportClass *FilesystemSupportClass::classFromValue(const TMValue &value) {
  return value.isString() ? classNamed(value.stringValue()) : nullptr;
}

const PartitionSupportClass *FilesystemSupportClass::classFromDetail(const std::any &detail) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing, and it matches the
  // exact type. A detail must therefore be stored as const PartitionSupportClass * or std::string;
  // a pointer to a derived class or a string literal falls through to null.
  if (auto cls = std::any_cast<const PartitionSupportClass *>(&detail))
    return *cls;
  if (auto name = std::any_cast<std::string>(&detail))
    return classNamed(*name);
  return nullptr;
}

// ---------------------------------------------------------------- format sheets

namespace {
std::mutex sheetsLock;
std::shared_ptr<PartitionSupportFormatSheets> installedSheets;
} // namespace

void setPartitionSupportFormatSheets(std::shared_ptr<PartitionSupportFormatSheets> sheets) {
  std::lock_guard<std::mutex> guard(sheetsLock);
  // If this drops the last reference to the previous sheets, their destructor runs with sheetsLock
  // held, so it must not call either of these two functions.
  installedSheets = std::move(sheets);
}

std::shared_ptr<PartitionSupportFormatSheets> partitionSupportFormatSheets() {
  std::lock_guard<std::mutex> guard(sheetsLock);
  // Returns a shared copy, so the sheets stay alive for a caller even if others are installed
  // meanwhile.
  return installedSheets;
}

// ---------------------------------------------------------------- registration

namespace {

// One row of the registrations: a class and the type names bound to it.
struct SupportClassRegistration {
  // A function rather than a reference, so shared() is called when the row is registered, not when
  // the list is built.
  const PartitionSupportClass &(*supportClass)();
  std::vector<std::string> types;
};

// The rows in the order the detector registers them; each filesystem class
// adds its own.
std::vector<SupportClassRegistration> supportClassRegistrations() {
  // The lambdas spell out their reference return type because a deduced one would return the
  // abstract class by value.
  return {
      {[]() -> const PartitionSupportClass & { return ApplePartitionMapSupportClass::shared(); },
       ApplePartitionMapSupportClass::partitionTypes()},
      {[]() -> const PartitionSupportClass & { return HFSPartitionSupportClass::shared(); }, hfsPartitionSupportTypes()},
      {[]() -> const PartitionSupportClass & { return MSDataPartitionSupportClass::shared(); },
       MSDataPartitionSupportClass::partitionTypes()},
      {[]() -> const PartitionSupportClass & { return FATPartitionSupportClass::shared(); },
       FATPartitionSupportClass::partitionTypes()},
      {[]() -> const PartitionSupportClass & { return NTFSPartitionSupportClass::shared(); },
       NTFSPartitionSupportClass::registeredTypes()},
  };
}

// The detector argument is there to fit the registrar's signature; the bindings go to the shared
// type table.
void registerSupportClassesWithDetector(PartitionMapDetector &) {
  for (const SupportClassRegistration &row : supportClassRegistrations())
    FilesystemSupportClass::registerClassForTypes(row.supportClass(), row.types);
}

} // namespace

void registerFilesystemSupportClasses() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished. Nothing run inside may call this
  // function again, since re-entering the same once_flag deadlocks.
  std::call_once(once, [] {
    setPartitionMapDetectorRegistrar(registerSupportClassesWithDetector);
    registerFileSystemClasses();
    registerWindowsFixups();
  });
}
