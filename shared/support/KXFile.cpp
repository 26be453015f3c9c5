// Files inside volumes: whole files read and written by path through the
// HFS, FAT and NTFS engines.
#include <algorithm>
#include <new>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "shared/support/FileSystemRepresentation.h"
#include "shared/support/KXFileSystem.h"

namespace {

// The engines transfer less than 2 GiB at a time (HFS refuses more).
constexpr uint64_t kTransferBytes = 1ull << 30;

// The path in upper case (UTF-8), as the FAT and NTFS volumes are searched;
// none when it is not UTF-8.
std::optional<std::string> upperCasePath(const std::string &path) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(path);
  if (text.isBogus())
    return std::nullopt;
  std::string upper;
  // The root locale keeps the mapping the same whatever language the user runs in. Under Turkish
  // rules "win.ini" would gain dotted capitals and no longer match the name looked up.
  // toUTF8String appends, so it relies on the string starting empty.
  text.toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  return upper;
}

// Bridges a file system known only by its base type to the static open methods of one concrete
// file class. One instance per engine is created by that class's fileClass().
template <class File, class FS> class FileClass final : public KXFileClass {
public:
  explicit FileClass(const char *name) : name_(name) {}
  std::string className() const override { return name_; }
  std::shared_ptr<KXFile> fileForReadingAtPath(const std::string &path, KXFileSystem &fileSystem) const override {
    // The cast gives null for a file system of another class, so a mismatched pair opens nothing
    // instead of handing one engine another engine's volume.
    auto *fs = dynamic_cast<FS *>(&fileSystem);
    return fs ? File::fileForReadingAtPath(path, *fs) : nullptr;
  }
  std::shared_ptr<KXFile> fileForWritingAtPath(const std::string &path, KXFileSystem &fileSystem) const override {
    auto *fs = dynamic_cast<FS *>(&fileSystem);
    return fs ? File::fileForWritingAtPath(path, *fs) : nullptr;
  }

private:
  // Only the pointer is kept, so the name must live as long as the descriptor; the callers here
  // pass string literals.
  const char *name_;
};

// A new file object over an engine file of `fileSystem`, recorded there.
template <class File, class Handle> std::shared_ptr<File> adopt(KXFileSystem &fileSystem, Handle *handle) {
  // A null handle is how the engine opens and the path walk report failure, so callers can pass
  // their result straight in.
  if (!handle)
    return nullptr;
  // The shared pointer taken here keeps the volume alive for the file. It is empty when no shared
  // pointer owns the file system, which is why writeData tests it before use.
  auto file = std::make_shared<File>(fileSystem.weak_from_this().lock(), handle);
  fileSystem.adoptFile(file);
  return file;
}

} // namespace

// ---------------------------------------------------------------- KXFile

std::optional<std::vector<uint8_t>> KXFile::readDataOfLength(uint64_t length, uint64_t offset) {
  // This check also protects readAt, whose overrides pass their engine handle on without testing
  // it.
  if (!isOpen())
    return std::nullopt;
  std::vector<uint8_t> data;
  try {
    // The length is the caller's and may be absurdly large. Both exceptions resize can throw for
    // that become an empty result. A length of 0 skips the loop and returns an empty vector, not
    // none.
    data.resize(length);
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  } catch (const std::length_error &) {
    return std::nullopt;
  }
  // A request of 2.5 GiB takes at least three rounds: 1 GiB, 1 GiB, then 0.5 GiB. A round that
  // moves less than asked only advances the count, and the next one resumes at offset + done.
  uint64_t done = 0;
  while (done < length) {
    const int64_t n = readAt(offset + done, data.data() + done, std::min(length - done, kTransferBytes));
    // Reaching the end of the file early counts as failure, so the caller is not given a buffer
    // with an unread tail. Stopping on 0 also keeps the loop from spinning.
    if (n <= 0)
      return std::nullopt;
    done += uint64_t(n);
  }
  return data;
}

bool KXFile::writeData(std::span<const uint8_t> data, uint64_t offset) {
  // Tested before the loop, so even an empty write returns false on a closed file or a read-only
  // file system.
  if (!isOpen() || (fileSystem_ && fileSystem_->isReadOnly()))
    return false;
  uint64_t done = 0;
  while (done < data.size()) {
    // The explicit type is needed because size_t and uint64_t can be different types of the same
    // width, and std::min would not deduce one from both.
    const int64_t n = writeAt(offset + done, data.data() + done, std::min<uint64_t>(data.size() - done, kTransferBytes));
    // Bytes moved in earlier rounds stay written, so false does not mean that the file is
    // unchanged.
    if (n <= 0)
      return false;
    done += uint64_t(n);
  }
  return true;
}

bool KXFile::writeBytes(const void *bytes, uint32_t length, uint64_t offset) {
  // Null is accepted with a length of 0: it becomes an empty span, and the result then depends
  // only on whether the file can be written.
  if (!bytes && length)
    return false;
  return writeData(std::span<const uint8_t>(static_cast<const uint8_t *>(bytes), length), offset);
}

std::optional<std::vector<uint8_t>> KXFile::contents() {
  const int64_t n = size();
  // Covers both -1 for a closed file and 0 for an empty one, and keeps a negative size from
  // turning into a huge unsigned length.
  if (n <= 0)
    return std::nullopt;
  return readDataOfLength(uint64_t(n), 0);
}

std::shared_ptr<KXFile> KXFile::fileForReadingAtPath(const std::string &path, KXFileSystem &fileSystem) {
  return fileSystem.fileClass().fileForReadingAtPath(path, fileSystem);
}

std::shared_ptr<KXFile> KXFile::fileForWritingAtPath(const std::string &path, KXFileSystem &fileSystem) {
  return fileSystem.fileClass().fileForWritingAtPath(path, fileSystem);
}

// ---------------------------------------------------------------- HFS

namespace {

std::shared_ptr<KXHFSFile> openHFSFile(const std::string &path, KXHFSFileSystem &fs, const char *mode) {
  // The volume is null once the file system has been closed, while the object itself may still be
  // held.
  if (!fs.hfsVolume())
    return nullptr;
  std::optional<std::string> representation = fileSystemRepresentation(path);
  if (!representation)
    return nullptr;
  return adopt<KXHFSFile>(fs, hfs_open_with_path(fs.hfsVolume(), representation->c_str(), mode));
}

} // namespace

const KXFileClass &KXHFSFile::fileClass() {
  // Built on the first call and shared by later ones, so the descriptor's address is stable and
  // can be returned by reference.
  static const FileClass<KXHFSFile, KXHFSFileSystem> cls("KXHFSFile");
  return cls;
}

std::shared_ptr<KXHFSFile> KXHFSFile::fileForReadingAtPath(const std::string &path, KXHFSFileSystem &fs) {
  return openHFSFile(path, fs, "r");
}

std::shared_ptr<KXHFSFile> KXHFSFile::fileForWritingAtPath(const std::string &path, KXHFSFileSystem &fs) {
  return openHFSFile(path, fs, "r+");
}

KXHFSFile::KXHFSFile(std::shared_ptr<KXFileSystem> fileSystem, HFSFile *file)
    : KXFile(std::move(fileSystem)), file_(file) {}

// The engine file is closed in this body, before the base class drops its reference to the file
// system. The volume therefore cannot go first, even when this file was its last holder.
KXHFSFile::~KXHFSFile() { KXHFSFile::closeFile(); }

int64_t KXHFSFile::size() const {
  if (!file_)
    return -1;
  return int64_t(hfs_file_fork(file_, HFSDataFork)->logicalSize);
}

void KXHFSFile::closeFile() {
  if (!file_)
    return;
  hfs_close(file_);
  // Clearing the pointer makes size() return -1, which isOpen() reads as closed, and turns a later
  // call or the destructor into a no-op.
  file_ = nullptr;
}

// Needs an open file: readDataOfLength checks that before it calls here.
int64_t KXHFSFile::readAt(uint64_t offset, void *buffer, uint64_t length) {
  return hfs_read(file_, HFSDataFork, int64_t(offset), buffer, length);
}

int64_t KXHFSFile::writeAt(uint64_t offset, const void *buffer, uint64_t length) {
  return hfs_write(file_, HFSDataFork, int64_t(offset), buffer, length);
}

// ---------------------------------------------------------------- FAT

namespace {

std::shared_ptr<KXFATFile> openFATFile(const std::string &path, KXFATFileSystem &fs, const char *mode) {
  if (!fs.fatVolume())
    return nullptr;
  std::optional<std::string> upper = upperCasePath(path);
  if (!upper)
    return nullptr;
  return adopt<KXFATFile>(fs, fat_open(fs.fatVolume(), upper->c_str(), mode));
}

} // namespace

const KXFileClass &KXFATFile::fileClass() {
  static const FileClass<KXFATFile, KXFATFileSystem> cls("KXFATFile");
  return cls;
}

std::shared_ptr<KXFATFile> KXFATFile::fileForReadingAtPath(const std::string &path, KXFATFileSystem &fs) {
  return openFATFile(path, fs, "r");
}

std::shared_ptr<KXFATFile> KXFATFile::fileForWritingAtPath(const std::string &path, KXFATFileSystem &fs) {
  return openFATFile(path, fs, "w");
}

KXFATFile::KXFATFile(std::shared_ptr<KXFileSystem> fileSystem, fat_file *file)
    : KXFile(std::move(fileSystem)), file_(file) {}

KXFATFile::~KXFATFile() { KXFATFile::closeFile(); }

int64_t KXFATFile::size() const { return file_ ? int64_t(fat_size(file_)) : -1; }

void KXFATFile::closeFile() {
  if (!file_)
    return;
  fat_close(file_);
  file_ = nullptr;
}

int64_t KXFATFile::readAt(uint64_t offset, void *buffer, uint64_t length) {
  return fat_read(file_, offset, buffer, length);
}

int64_t KXFATFile::writeAt(uint64_t offset, const void *buffer, uint64_t length) {
  return fat_write(file_, offset, buffer, length);
}

// ---------------------------------------------------------------- NTFS

namespace {

// The unnamed data attribute of the file at `path`, walked from the root
// directory one component at a time.
ntfs_stream *openNTFSStream(const std::string &path, ntfs_volume *volume) {
  std::optional<std::string> upper = upperCasePath(path);
  // openNTFSFile passes the volume on unchecked, so a closed file system is caught here.
  if (!volume || !upper)
    return nullptr;
  uint64_t record = NTFS_FILE_ROOT;
  size_t at = 0;
  // For "/WINDOWS/SYSTEM32" (17 characters) the first slash at 0 gives an empty component, the one
  // at 8 gives "WINDOWS", and the missing third one is taken as 17, giving "SYSTEM32". The start
  // then becomes 18 and the loop ends. A start equal to the size is still valid for find and
  // substr and yields an empty component.
  while (at <= upper->size()) {
    size_t slash = upper->find('/', at);
    if (slash == std::string::npos)
      slash = upper->size();
    const std::string component = upper->substr(at, slash - at);
    at = slash + 1;
    // The leading "/" (and empty components, as a path's components have
    // none) name no entry.
    if (component.empty())
      continue;
    const uint64_t reference = ntfs_lookup_name(volume, record, component.c_str());
    if (reference == NTFS_NO_REFERENCE)
      return nullptr;
    // The answer is a file reference: its sequence number is no part of
    // the next directory's record index.
    record = ntfs_ref_index(reference);
  }
  // The record is now that of the last component; a path without components, such as "/", leaves
  // the root directory's own record here.
  return ntfs_open_stream(volume, record, 0x80, nullptr);
}

std::shared_ptr<KXNTFSFile> openNTFSFile(const std::string &path, KXNTFSFileSystem &fs) {
  return adopt<KXNTFSFile>(fs, openNTFSStream(path, fs.ntfsVolume()));
}

} // namespace

const KXFileClass &KXNTFSFile::fileClass() {
  static const FileClass<KXNTFSFile, KXNTFSFileSystem> cls("KXNTFSFile");
  return cls;
}

std::shared_ptr<KXNTFSFile> KXNTFSFile::fileForReadingAtPath(const std::string &path, KXNTFSFileSystem &fs) {
  return openNTFSFile(path, fs);
}

std::shared_ptr<KXNTFSFile> KXNTFSFile::fileForWritingAtPath(const std::string &path, KXNTFSFileSystem &fs) {
  // No mode reaches the engine, so a file from either method accepts writes unless the file system
  // is read-only, which writeData checks.
  return openNTFSFile(path, fs);
}

KXNTFSFile::KXNTFSFile(std::shared_ptr<KXFileSystem> fileSystem, ntfs_stream *stream)
    : KXFile(std::move(fileSystem)), stream_(stream) {}

// Like the other engines' files, closes the stream while the base class still holds the volume it
// belongs to.
KXNTFSFile::~KXNTFSFile() { KXNTFSFile::closeFile(); }

int64_t KXNTFSFile::size() const { return stream_ ? int64_t(ntfs_stream_size(stream_)) : -1; }

void KXNTFSFile::closeFile() {
  if (!stream_)
    return;
  ntfs_close_stream(stream_);
  stream_ = nullptr;
}

int64_t KXNTFSFile::readAt(uint64_t offset, void *buffer, uint64_t length) {
  return ntfs_read_stream(stream_, offset, buffer, length);
}

int64_t KXNTFSFile::writeAt(uint64_t offset, const void *buffer, uint64_t length) {
  return ntfs_write_stream(stream_, offset, buffer, length);
}
