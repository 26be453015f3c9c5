// File handles over raw descriptors and pipes over socket pairs.
//
// KXFileHandle's operations are thin wrappers of the system calls; a
// failure raises FileHandleOperationException (name
// "NSFileHandleOperationException") whose message names the call, the
// descriptor and the error.  Background operations run on a detached thread
// each and post their notification on the default center from the run loop
// of the thread that started them, in the modes it gave.  A handle has no
// lock: it serves one background operation at a time.
//
// KXPipe is a pipe whose two ends are a connected pair of Unix-domain stream
// sockets; the pipe owns both descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using KXData = std::vector<uint8_t>;

inline constexpr const char *KXFileHandleOperationException = "NSFileHandleOperationException";
inline constexpr const char *KXFileHandleReadCompletionNotification = "NSFileHandleReadCompletionNotification";
inline constexpr const char *KXFileHandleReadToEndOfFileCompletionNotification =
    "NSFileHandleReadToEndOfFileCompletionNotification";
inline constexpr const char *KXFileHandleConnectionAcceptedNotification = "NSFileHandleConnectionAcceptedNotification";
inline constexpr const char *KXFileHandleDataAvailableNotification = "NSFileHandleDataAvailableNotification";
// User-info keys: the data read (KXData), the accepted handle
// (std::shared_ptr<KXFileHandle>), and the errno of a failed background
// operation (int).
inline constexpr const char *KXFileHandleNotificationDataItem = "NSFileHandleNotificationDataItem";
inline constexpr const char *KXFileHandleNotificationFileHandleItem = "NSFileHandleNotificationFileHandleItem";
inline constexpr const char *KXFileHandleError = "NSFileHandleError";

class FileHandleOperationException : public std::runtime_error {
public:
  explicit FileHandleOperationException(const std::string &message) : std::runtime_error(message) {}
  const char *name() const { return KXFileHandleOperationException; }
};

class KXFileHandle : public std::enable_shared_from_this<KXFileHandle> {
public:
  explicit KXFileHandle(int fd, bool closeOnDealloc = true) : fd_(fd), closeOnDealloc_(closeOnDealloc) {}
  ~KXFileHandle();
  KXFileHandle(const KXFileHandle &) = delete;
  KXFileHandle &operator=(const KXFileHandle &) = delete;

  static std::shared_ptr<KXFileHandle> fileHandleWithStandardInput();
  static std::shared_ptr<KXFileHandle> fileHandleWithStandardOutput();
  static std::shared_ptr<KXFileHandle> fileHandleWithStandardError();
  // Null when the file does not exist; raises on any other error.
  static std::shared_ptr<KXFileHandle> fileHandleForReadingAtPath(const std::string &path);
  static std::shared_ptr<KXFileHandle> fileHandleForWritingAtPath(const std::string &path);
  static std::shared_ptr<KXFileHandle> fileHandleForUpdatingAtPath(const std::string &path);
  static std::shared_ptr<KXFileHandle> fileHandleWithNullDevice();

  int fileDescriptor() const { return fd_; }
  // "<KXFileHandle fd %d, closes YES|NO>"
  std::string description() const;

  std::shared_ptr<KXFileHandle> acceptConnection();
  uint32_t numberOfBytesAvailableNow();
  // Returns once bytes are available or the peer has hung up.
  void waitForData();
  KXData availableDataWithoutBlocking();
  KXData availableData();
  // One read of at most `length` bytes.
  KXData readDataOfLength(uint32_t length);
  KXData readDataToEndOfFile();
  // Writes every byte, repeating short writes.
  void writeData(const KXData &data) { writeData(data.data(), data.size()); }
  void writeData(const void *bytes, size_t length);
  uint64_t offsetInFile();
  uint64_t seekToEndOfFile();
  void seekToFileOffset(uint64_t offset);
  void truncateFileAtOffset(uint64_t offset);
  void synchronizeFile();
  void closeFile();

  // Background operations (modes: run-loop modes of the posting; empty for
  // the default mode).
  void readInBackgroundAndNotifyForModes(const std::vector<std::string> &modes = {});
  void readToEndOfFileInBackgroundAndNotifyForModes(const std::vector<std::string> &modes = {});
  void acceptConnectionInBackgroundAndNotifyForModes(const std::vector<std::string> &modes = {});
  void waitForDataInBackgroundAndNotifyForModes(const std::vector<std::string> &modes = {});

private:
  static std::shared_ptr<KXFileHandle> openAtPath(const std::string &path, int flags, const char *what);
  [[noreturn]] void raise(const char *format, ...) const __attribute__((format(printf, 2, 3)));

  int fd_;
  bool closeOnDealloc_;
};

class KXPipe {
public:
  // Null when no socket pair can be made.
  static std::shared_ptr<KXPipe> pipe();
  ~KXPipe();
  KXPipe(const KXPipe &) = delete;
  KXPipe &operator=(const KXPipe &) = delete;

  // New handles over the ends; they do not close them (the pipe does).
  std::shared_ptr<KXFileHandle> fileHandleForReading() const;
  std::shared_ptr<KXFileHandle> fileHandleForWriting() const;
  int readingDescriptor() const { return fds_[0]; }
  int writingDescriptor() const { return fds_[1]; }

private:
  KXPipe(int reading, int writing) : fds_{reading, writing} {}
  int fds_[2];
};
