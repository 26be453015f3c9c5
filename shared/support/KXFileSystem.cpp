/*
 * Opens the volume on a disk cache by offering the whole cache to each registered class in turn
 * until one engine accepts it, and ties that engine volume to a shared object. The class list is
 * process-wide state under a lock, and must be filled through registerFileSystem before the
 * generic open can find anything. Each engine's factory takes a cache reference, opens the volume,
 * drops the reference and wraps the result. Opened files are recorded weakly, so closing a file
 * system can close them before the volume beneath them. The same path serves a probe that names a
 * disk without a partition map.
 */
#include "shared/support/KXFileSystem.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "libfat/codepage.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/model/MapDevice.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "shared/support/WholeDiskVolumeProbe.h"

namespace {

// Volume names of HFS and NTFS are read into this many bytes.
constexpr size_t kVolumeNameBytes = 4096;

// Guards the class list. It is held only while the list is changed or copied, not while engines
// try a disk.
std::mutex registryLock;
std::vector<const KXFileSystemClass *> &registry() {
  // Built on first use, so registration does not depend on the order in which static objects are
  // initialised. The list does not own its classes, and a registered descriptor must outlive its
  // use.
  static std::vector<const KXFileSystemClass *> classes;
  return classes;
}

// The engine cache over the whole of `disk` (a reference for the caller):
// the disk cache's own object when it has one, else one reading and
// writing through it.
cache *engineCache(MapDiskCache &disk) {
  // Retaining here gives the caller a reference of its own, so each factory can release what it
  // gets without asking which branch supplied it.
  if (auto *d = dynamic_cast<DiskCache *>(&disk))
    if (::cache *c = d->cache())
      return cache_retain(c);
  return map_disk_cache_object(disk);
}

// The open function is a template argument, so each engine gets its own descriptor type and only
// the name is stored.
template <class FS, auto Open> class FileSystemClass final : public KXFileSystemClass {
public:
  explicit FileSystemClass(const char *name) : name_(name) {}
  std::string className() const override { return name_; }
  std::shared_ptr<KXFileSystem> fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options) const override {
    return Open(cache, options);
  }

private:
  const char *name_;
};

std::shared_ptr<KXFileSystem> openHFS(MapDiskCache &cache, uint32_t options) {
  return KXHFSFileSystem::fileSystemWithDiskCache(cache, options);
}
std::shared_ptr<KXFileSystem> openFAT(MapDiskCache &cache, uint32_t options) {
  return KXFATFileSystem::fileSystemWithDiskCache(cache, options);
}
std::shared_ptr<KXFileSystem> openNTFS(MapDiskCache &cache, uint32_t options) {
  return KXNTFSFileSystem::fileSystemWithDiskCache(cache, options);
}

} // namespace

// ---------------------------------------------------------------- KXFileSystem

void KXFileSystem::registerFileSystem(const KXFileSystemClass &cls) {
  std::lock_guard<std::mutex> guard(registryLock);
  auto &classes = registry();
  // Compares addresses, not names: the same descriptor object is kept once. Appending makes the
  // order of registration the order of trying.
  if (std::find(classes.begin(), classes.end(), &cls) == classes.end())
    classes.push_back(&cls);
}

std::vector<const KXFileSystemClass *> KXFileSystem::registeredFileSystems() {
  std::lock_guard<std::mutex> guard(registryLock);
  // The copy is made before the guard is released, so the caller can walk it without the lock.
  return registry();
}

std::shared_ptr<KXFileSystem> KXFileSystem::fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options) {
  // A null result means only that this engine refused the volume, so the next one is tried with
  // the same options. The log line is reached when all refuse, or when no class is registered.
  for (const KXFileSystemClass *cls : registeredFileSystems())
    if (std::shared_ptr<KXFileSystem> fs = cls->fileSystemWithDiskCache(cache, options))
      return fs;
  log_printf("Unrecognised volume format\n");
  return nullptr;
}

std::shared_ptr<KXFile> KXFileSystem::fileForReadingAtPath(const std::string &path) {
  return fileClass().fileForReadingAtPath(path, *this);
}

std::shared_ptr<KXFile> KXFileSystem::fileForWritingAtPath(const std::string &path) {
  return fileClass().fileForWritingAtPath(path, *this);
}

void KXFileSystem::adoptFile(const std::shared_ptr<KXFile> &file) {
  // Dropping entries of destroyed files at each adoption keeps the list from growing with every
  // file ever opened.
  std::erase_if(files_, [](const std::weak_ptr<KXFile> &f) { return f.expired(); });
  if (file)
    files_.push_back(file);
}

void KXFileSystem::closeFileSystem() {
  // A file left open would keep an engine file of a volume that is gone.
  std::vector<std::weak_ptr<KXFile>> files;
  // The list is emptied before any file is closed, so the loop works on its own copy and a second
  // call finds no files.
  files.swap(files_);
  for (const std::weak_ptr<KXFile> &f : files)
    if (std::shared_ptr<KXFile> file = f.lock())
      file->closeFile();
  // Files go first because their engine handles belong to this volume. The test lets a second call
  // pass without closing the volume twice.
  if (volumeIsOpen())
    closeVolume();
}

// ---------------------------------------------------------------- HFS

const KXFileSystemClass &KXHFSFileSystem::fileSystemClass() {
  static const FileSystemClass<KXHFSFileSystem, openHFS> cls("KXHFSFileSystem");
  return cls;
}

std::shared_ptr<KXHFSFileSystem> KXHFSFileSystem::fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options) {
  ::cache *c = engineCache(cache);
  if (!c)
    return nullptr;
  // The volume retains the cache while it is open.
  HFSVolume *volume = hfs_open(c, 0, 0, cache.maxOffset(), (options & kKXFileSystemReadOnly) ? "r" : "w");
  // Released before the result is tested, so a refused open gives back its reference too.
  cache_release(c);
  if (!volume)
    return nullptr;
  // Shared ownership is required, not just convenient: adopt() obtains the file's reference to its
  // file system through weak_from_this().
  auto fs = std::make_shared<KXHFSFileSystem>(cache, volume);
  // This flag is what writeData consults before it touches the engine.
  fs->readOnly_ = (options & kKXFileSystemReadOnly) != 0;
  return fs;
}

KXHFSFileSystem::KXHFSFileSystem(MapDiskCache &, HFSVolume *volume) : volume_(volume) {}

// Each concrete class closes its own volume because the base destructor could no longer reach the
// closeVolume override. The test covers a volume that closeFileSystem has already closed.
KXHFSFileSystem::~KXHFSFileSystem() {
  if (volume_)
    closeVolume();
}

// Does not test for null itself; the destructor and closeFileSystem both check that the volume is
// open first.
void KXHFSFileSystem::closeVolume() {
  hfs_fs_close(volume_);
  volume_ = nullptr;
}

const KXFileClass &KXHFSFileSystem::fileClass() const { return KXHFSFile::fileClass(); }

std::optional<std::string> KXHFSFileSystem::volumeName() {
  if (!volume_)
    return std::nullopt;
  // One zeroed byte lies beyond the size given to the engine, so the buffer still ends in a
  // terminator if a name fills all 4096 bytes.
  std::vector<char> buffer(kVolumeNameBytes + 1, 0);
  // Failure is a negative value here, whereas the NTFS call below reports it as any nonzero value.
  if (hfs_fs_get_volume_name(volume_, buffer.data(), kVolumeNameBytes) < 0)
    return std::nullopt;
  return std::string(buffer.data());
}

const PartitionSupportClass &KXHFSFileSystem::supportClass() const { return HFSPartitionSupportClass::shared(); }

// ---------------------------------------------------------------- FAT

const KXFileSystemClass &KXFATFileSystem::fileSystemClass() {
  static const FileSystemClass<KXFATFileSystem, openFAT> cls("KXFATFileSystem");
  return cls;
}

std::shared_ptr<KXFATFileSystem> KXFATFileSystem::fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options) {
  ::cache *c = engineCache(cache);
  if (!c)
    return nullptr;
  fat_volume *volume = fat_fs_open(c, 0, cache.maxOffset(), (options & kKXFileSystemReadOnly) ? "r" : "w");
  // As with HFS, the factory's own reference ends here whether or not the engine accepted the
  // volume.
  cache_release(c);
  if (!volume)
    return nullptr;
  auto fs = std::make_shared<KXFATFileSystem>(cache, volume);
  fs->readOnly_ = (options & kKXFileSystemReadOnly) != 0;
  return fs;
}

KXFATFileSystem::KXFATFileSystem(MapDiskCache &, fat_volume *volume) : volume_(volume) {
  readOnly_ = volume && !fat_fs_is_writable(volume);
}

KXFATFileSystem::~KXFATFileSystem() {
  if (volume_)
    closeVolume();
}

void KXFATFileSystem::closeVolume() {
  fat_fs_close(volume_);
  volume_ = nullptr;
}

const KXFileClass &KXFATFileSystem::fileClass() const { return KXFATFile::fileClass(); }

std::optional<std::string> KXFATFileSystem::volumeName() {
  if (!volume_)
    return std::nullopt;
  const fat_bpb *bpb = fat_fs_get_bpb(volume_);
  // The label is stored in a code page, not in UTF-8, so without a page the answer is none instead
  // of raw bytes.
  const fat_codepage *page = FATPartitionSupportClass::codepage();
  if (!bpb || !page)
    return std::nullopt;
  // The label field is 11 bytes and need not be terminated, so the search for an end must stop
  // there.
  const size_t n = strnlen(bpb->label, 11);
  char utf8[33];
  size_t needed = 0;
  // An unlabelled volume answers with an empty name, which callers can tell from none, the answer
  // for a label that cannot be read.
  if (n == 0)
    return std::string();
  // Besides a decoding error, a label for which the decoder reports 33 bytes or more is refused,
  // so a cut-off name is not returned.
  if (fat_codepage_decode(page, bpb->label, n, utf8, sizeof utf8, &needed, FAT_CODEPAGE_FAIL) != 0 ||
      needed >= sizeof utf8)
    return std::nullopt;
  std::string name(utf8);
  // FAT pads short labels with spaces: "BOOT" followed by seven spaces becomes "BOOT". A label of
  // spaces alone ends up empty, and the empty test must come first because back() needs a
  // character.
  while (!name.empty() && name.back() == ' ')
    name.pop_back();
  return name;
}

const PartitionSupportClass &KXFATFileSystem::supportClass() const { return FATPartitionSupportClass::shared(); }

// ---------------------------------------------------------------- NTFS

const KXFileSystemClass &KXNTFSFileSystem::fileSystemClass() {
  static const FileSystemClass<KXNTFSFileSystem, openNTFS> cls("KXNTFSFileSystem");
  return cls;
}

std::shared_ptr<KXNTFSFileSystem> KXNTFSFileSystem::fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options) {
  // Read-only wins when both options are set: 3 gives "r", 1 gives "w!" and 0 gives "w".
  const char *mode = (options & kKXFileSystemReadOnly)     ? "r"
                     : (options & kKXFileSystemAllowDirty) ? "w!"
                                                           : "w";
  // This engine opens into a volume allocated beforehand, so unlike the other two factories this
  // one must free it when the open fails.
  ntfs_volume *volume = ntfs_alloc_volume();
  if (!volume)
    return nullptr;
  ::cache *c = engineCache(cache);
  // A missing cache and a refused volume share one clean-up path, which is why the cache is tested
  // again before it is released.
  if (!c || ntfs_open_volume(volume, c, 0, cache.maxOffset(), mode) != 0) {
    ntfs_free_volume(volume);
    if (c)
      cache_release(c);
    return nullptr;
  }
  cache_release(c);
  auto fs = std::make_shared<KXNTFSFileSystem>(cache, volume);
  // Matters most for this engine: its streams are opened without a mode, so this flag is what
  // makes writeData refuse.
  fs->readOnly_ = (options & kKXFileSystemReadOnly) != 0;
  return fs;
}

KXNTFSFileSystem::KXNTFSFileSystem(MapDiskCache &, ntfs_volume *volume) : volume_(volume) {}

KXNTFSFileSystem::~KXNTFSFileSystem() {
  if (volume_)
    closeVolume();
}

void KXNTFSFileSystem::closeVolume() {
  ntfs_close_volume(volume_);
  volume_ = nullptr;
}

const KXFileClass &KXNTFSFileSystem::fileClass() const { return KXNTFSFile::fileClass(); }

std::optional<std::string> KXNTFSFileSystem::volumeName() {
  if (!volume_)
    return std::nullopt;
  std::vector<char> buffer(kVolumeNameBytes + 1, 0);
  if (ntfs_get_volume_name(volume_, buffer.data(), kVolumeNameBytes) != 0)
    return std::nullopt;
  return std::string(buffer.data());
}

const PartitionSupportClass &KXNTFSFileSystem::supportClass() const { return NTFSPartitionSupportClass::shared(); }

// ---------------------------------------------------------------- registration

namespace {

// The map without a scheme's view of a whole disk: a read-only file system
// on it, named and closed at once.
std::optional<WholeDiskFileSystem> wholeDiskFileSystem(MapDiskCache &cache) {
  // Goes through the registered classes like any other open, so a disk that no engine accepts also
  // produces the log line.
  std::shared_ptr<KXFileSystem> fs = KXFileSystem::fileSystemWithDiskCache(cache, kKXFileSystemReadOnly);
  if (!fs)
    return std::nullopt;
  // Everything is collected before the close, since volumeName answers none afterwards. The
  // support class is kept as a pointer to its shared object, so the result does not depend on the
  // file system.
  WholeDiskFileSystem found{fs->partitionType(), fs->volumeName(), &fs->supportClass()};
  fs->closeFileSystem();
  return found;
}

} // namespace

// The classes are registered before the probe is installed, because the probe finds its engines
// through that list. Repeating the call adds no class twice.
void registerFileSystemClasses() {
  KXFileSystem::registerFileSystem(KXHFSFileSystem::fileSystemClass());
  KXFileSystem::registerFileSystem(KXFATFileSystem::fileSystemClass());
  KXFileSystem::registerFileSystem(KXNTFSFileSystem::fileSystemClass());
  setWholeDiskFileSystemProbe(wholeDiskFileSystem);
  installWholeDiskVolumeProbe();
}
