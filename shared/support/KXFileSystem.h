// Files inside volumes: the volume on a disk cache opened by whichever
// filesystem engine recognises it (HFS, FAT or NTFS), and whole files in it
// read and written by path.  The Windows boot fix-ups patch their files
// through it, and the map without a scheme names a whole-disk volume and
// finds its support class with it.
//
// File systems and files are held by shared pointers.  A file system owns
// its engine volume and a file its engine file; each closes what is still
// open when it goes, and closing again does nothing.  Neither keeps the disk
// cache it was opened on: the caller keeps the cache open while the file
// system is in use.  A file keeps its file system alive; closing the file
// system closes the files still open in it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libfat/fat.h"
#include "libhfs/hfs.h"
#include "libntfs/ntfs.h"

class MapDiskCache;
class PartitionSupportClass;
class KXFileSystem;
class KXFile;
class KXHFSFileSystem;
class KXFATFileSystem;
class KXNTFSFileSystem;

// Open options of fileSystemWithDiskCache: read-only, and (NTFS) writing to a
// volume marked dirty.  0 opens for writing.
inline constexpr uint32_t kKXFileSystemReadOnly = 2;
inline constexpr uint32_t kKXFileSystemAllowDirty = 1;

// ---------------------------------------------------------------- class descriptors

// A file system class: what its class operations answer.
class KXFileSystemClass {
public:
  virtual ~KXFileSystemClass() = default;
  virtual std::string className() const = 0;
  // The volume on the whole cache opened with this class's engine only;
  // none when the engine refuses it.
  virtual std::shared_ptr<KXFileSystem> fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options) const = 0;
};

// A file class: opens files of its own file systems by path (none for a
// file system of another class).
class KXFileClass {
public:
  virtual ~KXFileClass() = default;
  virtual std::string className() const = 0;
  virtual std::shared_ptr<KXFile> fileForReadingAtPath(const std::string &path, KXFileSystem &fileSystem) const = 0;
  virtual std::shared_ptr<KXFile> fileForWritingAtPath(const std::string &path, KXFileSystem &fileSystem) const = 0;
};

// ---------------------------------------------------------------- file systems

class KXFileSystem : public std::enable_shared_from_this<KXFileSystem> {
public:
  virtual ~KXFileSystem() = default;
  KXFileSystem(const KXFileSystem &) = delete;
  KXFileSystem &operator=(const KXFileSystem &) = delete;

  // Adds the class to the process-wide set (once; later calls with the same
  // class do nothing).
  static void registerFileSystem(const KXFileSystemClass &cls);
  // The registered classes in the order they are tried.
  static std::vector<const KXFileSystemClass *> registeredFileSystems();
  // The first file system a registered class opens on the whole cache;
  // none after the log line "Unrecognised volume format".
  static std::shared_ptr<KXFileSystem> fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options);

  // The file class's fileForReadingAtPath / fileForWritingAtPath on this one.
  std::shared_ptr<KXFile> fileForReadingAtPath(const std::string &path);
  std::shared_ptr<KXFile> fileForWritingAtPath(const std::string &path);

  // Closes the files still open, then the engine volume (writing back what
  // changed), and forgets it; safe to repeat.
  void closeFileSystem();
  bool isOpen() const { return volumeIsOpen(); }
  // Opened read-only: every write through a file of it fails (the NTFS
  // engine has no read-only mode of its own).
  bool isReadOnly() const { return readOnly_; }

  virtual const KXFileClass &fileClass() const = 0;
  // The partition type name of the volume ("Apple_HFS", "Windows_FAT_32",
  // "Windows_NTFS").
  virtual std::string partitionType() const = 0;
  // The volume's name in UTF-8; none when it cannot be read or the file
  // system is closed.
  virtual std::optional<std::string> volumeName() = 0;
  virtual const PartitionSupportClass &supportClass() const = 0;

  // Records a file opened in this file system, which closeFileSystem
  // closes (the file classes call it).
  void adoptFile(const std::shared_ptr<KXFile> &file);

protected:
  KXFileSystem() = default;
  virtual bool volumeIsOpen() const = 0;
  // Closes and forgets the engine volume.
  virtual void closeVolume() = 0;
  bool readOnly_ = false;

private:
  std::vector<std::weak_ptr<KXFile>> files_;
};

class KXHFSFileSystem final : public KXFileSystem {
public:
  static const KXFileSystemClass &fileSystemClass();
  // hfs_open over the whole cache, "r" when read-only, else "w".
  static std::shared_ptr<KXHFSFileSystem> fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options);
  // Takes the open volume; the cache is not kept.
  KXHFSFileSystem(MapDiskCache &cache, HFSVolume *volume);
  ~KXHFSFileSystem() override;

  HFSVolume *hfsVolume() const { return volume_; }
  const KXFileClass &fileClass() const override;
  std::string partitionType() const override { return "Apple_HFS"; }
  std::optional<std::string> volumeName() override;
  const PartitionSupportClass &supportClass() const override;

protected:
  bool volumeIsOpen() const override { return volume_ != nullptr; }
  void closeVolume() override;

private:
  HFSVolume *volume_;
};

class KXFATFileSystem final : public KXFileSystem {
public:
  static const KXFileSystemClass &fileSystemClass();
  // fat_fs_open over the whole cache, "r" when read-only, else "w".
  static std::shared_ptr<KXFATFileSystem> fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options);
  KXFATFileSystem(MapDiskCache &cache, fat_volume *volume);
  ~KXFATFileSystem() override;

  fat_volume *fatVolume() const { return volume_; }
  const KXFileClass &fileClass() const override;
  std::string partitionType() const override { return "Windows_FAT_32"; }
  // The boot sector's label through the FAT code page, trailing spaces
  // dropped.
  std::optional<std::string> volumeName() override;
  const PartitionSupportClass &supportClass() const override;

protected:
  bool volumeIsOpen() const override { return volume_ != nullptr; }
  void closeVolume() override;

private:
  fat_volume *volume_;
};

class KXNTFSFileSystem final : public KXFileSystem {
public:
  static const KXFileSystemClass &fileSystemClass();
  // ntfs_open_volume over the whole cache: "r" when read-only, else "w!"
  // with kKXFileSystemAllowDirty, else "w".
  static std::shared_ptr<KXNTFSFileSystem> fileSystemWithDiskCache(MapDiskCache &cache, uint32_t options);
  KXNTFSFileSystem(MapDiskCache &cache, ntfs_volume *volume);
  ~KXNTFSFileSystem() override;

  ntfs_volume *ntfsVolume() const { return volume_; }
  const KXFileClass &fileClass() const override;
  std::string partitionType() const override { return "Windows_NTFS"; }
  std::optional<std::string> volumeName() override;
  const PartitionSupportClass &supportClass() const override;

protected:
  bool volumeIsOpen() const override { return volume_ != nullptr; }
  void closeVolume() override;

private:
  ntfs_volume *volume_;
};

// ---------------------------------------------------------------- files

class KXFile {
public:
  virtual ~KXFile() = default;
  KXFile(const KXFile &) = delete;
  KXFile &operator=(const KXFile &) = delete;

  // Exactly `length` bytes at `offset`; none on a short read, a failed
  // read or allocation, or a closed file.
  std::optional<std::vector<uint8_t>> readDataOfLength(uint64_t length, uint64_t offset);
  // True when every byte was written.
  bool writeData(std::span<const uint8_t> data, uint64_t offset);
  // The bytes, not copied, through writeData.  Both fail on a file of a
  // read-only file system.
  bool writeBytes(const void *bytes, uint32_t length, uint64_t offset);
  // The whole file; none for an empty file or when it cannot be read.
  std::optional<std::vector<uint8_t>> contents();
  // The byte size; -1 when the file is closed.
  virtual int64_t size() const = 0;
  // Closes the engine file and forgets it; safe to repeat.
  virtual void closeFile() = 0;
  bool isOpen() const { return size() >= 0; }

  // The file system's file class's.
  static std::shared_ptr<KXFile> fileForReadingAtPath(const std::string &path, KXFileSystem &fileSystem);
  static std::shared_ptr<KXFile> fileForWritingAtPath(const std::string &path, KXFileSystem &fileSystem);

protected:
  explicit KXFile(std::shared_ptr<KXFileSystem> fileSystem) : fileSystem_(std::move(fileSystem)) {}
  // One engine transfer: the bytes moved (0 at the end), or -1.
  virtual int64_t readAt(uint64_t offset, void *buffer, uint64_t length) = 0;
  virtual int64_t writeAt(uint64_t offset, const void *buffer, uint64_t length) = 0;

private:
  // Kept so that the volume outlives the file.
  std::shared_ptr<KXFileSystem> fileSystem_;
};

class KXHFSFile final : public KXFile {
public:
  static const KXFileClass &fileClass();
  // hfs_open_with_path with the path's file-system representation.
  static std::shared_ptr<KXHFSFile> fileForReadingAtPath(const std::string &path, KXHFSFileSystem &fileSystem);
  static std::shared_ptr<KXHFSFile> fileForWritingAtPath(const std::string &path, KXHFSFileSystem &fileSystem);
  KXHFSFile(std::shared_ptr<KXFileSystem> fileSystem, HFSFile *file);
  ~KXHFSFile() override;

  HFSFile *file() const { return file_; }
  // The data fork's logical size.
  int64_t size() const override;
  void closeFile() override;

protected:
  int64_t readAt(uint64_t offset, void *buffer, uint64_t length) override;
  int64_t writeAt(uint64_t offset, const void *buffer, uint64_t length) override;

private:
  HFSFile *file_;
};

class KXFATFile final : public KXFile {
public:
  static const KXFileClass &fileClass();
  // fat_open with the path in upper case.
  static std::shared_ptr<KXFATFile> fileForReadingAtPath(const std::string &path, KXFATFileSystem &fileSystem);
  static std::shared_ptr<KXFATFile> fileForWritingAtPath(const std::string &path, KXFATFileSystem &fileSystem);
  KXFATFile(std::shared_ptr<KXFileSystem> fileSystem, fat_file *file);
  ~KXFATFile() override;

  fat_file *file() const { return file_; }
  int64_t size() const override;
  void closeFile() override;

protected:
  int64_t readAt(uint64_t offset, void *buffer, uint64_t length) override;
  int64_t writeAt(uint64_t offset, const void *buffer, uint64_t length) override;

private:
  fat_file *file_;
};

class KXNTFSFile final : public KXFile {
public:
  static const KXFileClass &fileClass();
  // The path in upper case walked from the root directory, then the last
  // record's unnamed data attribute; reading and writing open alike.
  static std::shared_ptr<KXNTFSFile> fileForReadingAtPath(const std::string &path, KXNTFSFileSystem &fileSystem);
  static std::shared_ptr<KXNTFSFile> fileForWritingAtPath(const std::string &path, KXNTFSFileSystem &fileSystem);
  KXNTFSFile(std::shared_ptr<KXFileSystem> fileSystem, ntfs_stream *stream);
  ~KXNTFSFile() override;

  ntfs_stream *stream() const { return stream_; }
  int64_t size() const override;
  void closeFile() override;

protected:
  int64_t readAt(uint64_t offset, void *buffer, uint64_t length) override;
  int64_t writeAt(uint64_t offset, const void *buffer, uint64_t length) override;

private:
  ntfs_stream *stream_;
};

// ---------------------------------------------------------------- registration

// Registers the three file system classes (HFS, FAT, NTFS, in that order)
// and installs the model's probes of disks without a map: the whole-disk
// file system of KXNoPartitionMap and the PC reader's whole-disk volume
// probe.  Called by registerFilesystemSupportClasses.
void registerFileSystemClasses();
