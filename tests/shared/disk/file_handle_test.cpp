// KXFileHandle and KXPipe: reads, writes, failures with their messages,
// ownership of descriptors, and background reads with notifications.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <thread>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"
#include "shared/disk/KXFileHandle.h"
#include "tests/support/fixtures.h"

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

std::string message(const std::function<void()> &f) {
  try {
    f();
  } catch (const FileHandleOperationException &e) {
    EXPECT_STREQ(e.name(), "NSFileHandleOperationException");
    return e.what();
  }
  return "(nothing raised)";
}

} // namespace

TEST(KXFileHandleTest, OpeningByPath) {
  testsupport::TempDir dir;
  EXPECT_EQ(KXFileHandle::fileHandleForReadingAtPath(dir.file("missing")), nullptr);
  EXPECT_EQ(KXFileHandle::fileHandleForUpdatingAtPath(dir.file("missing")), nullptr);
  // A folder opened for updating fails with EISDIR, named in the message.
  std::string m = message([&] { KXFileHandle::fileHandleForUpdatingAtPath(dir.path()); });
  EXPECT_EQ(m, "*** Unable to open \"" + dir.path() + "\" for updating (error " + std::to_string(EISDIR) + " - " +
                   strerror(EISDIR) + ")");
  if (geteuid() != 0) {
    std::string locked = dir.file("locked");
    std::ofstream(locked) << "x";
    ::chmod(locked.c_str(), 0);
    m = message([&] { KXFileHandle::fileHandleForReadingAtPath(locked); });
    EXPECT_NE(m.find("for reading (error 13 - "), std::string::npos) << m;
  }
  auto null = KXFileHandle::fileHandleWithNullDevice();
  ASSERT_TRUE(null);
  null->writeData(KXData(10, 1));
  EXPECT_TRUE(null->readDataToEndOfFile().empty());
}

TEST(KXFileHandleTest, ReadsWritesSeeksAndTruncation) {
  testsupport::TempDir dir;
  std::string path = dir.file("data");
  std::ofstream(path) << "";
  auto h = KXFileHandle::fileHandleForUpdatingAtPath(path);
  ASSERT_TRUE(h);
  KXData bytes(100000);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = uint8_t(i * 31 + 7);
  h->writeData(bytes);
  EXPECT_EQ(h->offsetInFile(), bytes.size());
  h->synchronizeFile();
  h->seekToFileOffset(0);
  EXPECT_EQ(h->readDataToEndOfFile(), bytes);
  h->seekToFileOffset(10);
  KXData ten = h->readDataOfLength(10);
  EXPECT_EQ(ten, KXData(bytes.begin() + 10, bytes.begin() + 20));
  h->truncateFileAtOffset(500);
  EXPECT_EQ(h->seekToEndOfFile(), 500u);
  EXPECT_EQ(h->description(), "<KXFileHandle fd " + std::to_string(h->fileDescriptor()) + ", closes YES>");

  int fd = h->fileDescriptor();
  h->closeFile();
  EXPECT_EQ(h->fileDescriptor(), -1);
  EXPECT_FALSE(isOpen(fd));
  std::string m = message([&] { h->readDataOfLength(4); });
  EXPECT_EQ(m, "*** Unable to read 4 bytes from fd -1 (error " + std::to_string(EBADF) + " - " + strerror(EBADF) + ")");
  m = message([&] { h->writeData(KXData(3)); });
  EXPECT_EQ(m, "*** -writeData could not write 3 bytes to fd -1 (error " + std::to_string(EBADF) + " - " +
                   strerror(EBADF) + ")");
  m = message([&] { h->seekToFileOffset(7); });
  EXPECT_NE(m.find("*** -seekToFileOffset could not seek to 7 for fd -1 (error"), std::string::npos);
}

TEST(KXFileHandleTest, ShortWritesAreRepeatedUntilAllIsWrittenOrAnErrorIsRaised) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("limited")) << "";
  auto h = KXFileHandle::fileHandleForUpdatingAtPath(dir.file("limited"));
  ASSERT_TRUE(h);
  // A file size limit makes the first write short and the next one fail.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  limited.rlim_cur = 5000;
  setrlimit(RLIMIT_FSIZE, &limited);
  std::string m = message([&] { h->writeData(KXData(10000, 'w')); });
  KXData fits(4000, 'f');
  h->seekToFileOffset(0);
  h->writeData(fits);
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(m, "*** -writeData could not write 10000 bytes to fd " + std::to_string(h->fileDescriptor()) + " (error " +
                   std::to_string(EFBIG) + " - " + strerror(EFBIG) + ")");
  h->seekToFileOffset(0);
  EXPECT_EQ(h->readDataOfLength(4000), fits);
}

TEST(KXFileHandleTest, StandardHandlesDoNotCloseTheirDescriptors) {
  {
    auto out = KXFileHandle::fileHandleWithStandardOutput();
    EXPECT_EQ(out->fileDescriptor(), 1);
    EXPECT_EQ(out->description(), "<KXFileHandle fd 1, closes NO>");
  }
  EXPECT_TRUE(isOpen(1));
}

TEST(KXPipeTest, EndsAreSocketsOwnedByThePipe) {
  auto pipe = KXPipe::pipe();
  ASSERT_TRUE(pipe);
  int r = pipe->readingDescriptor(), w = pipe->writingDescriptor();
  {
    auto reading = pipe->fileHandleForReading();
    auto writing = pipe->fileHandleForWriting();
    writing->writeData(KXData(10, 'z'));
    EXPECT_EQ(reading->numberOfBytesAvailableNow(), 10u);
    EXPECT_EQ(reading->readDataOfLength(100), KXData(10, 'z'));
    // The other end hangs up: waiting returns instead of blocking for ever.
    ::shutdown(w, SHUT_WR);
    reading->waitForData();
    EXPECT_TRUE(reading->availableData().empty());
  }
  EXPECT_TRUE(isOpen(r));
  EXPECT_TRUE(isOpen(w));
  pipe.reset();
  EXPECT_FALSE(isOpen(r));
  EXPECT_FALSE(isOpen(w));
}

TEST(KXPipeTest, BackgroundReadPostsOnTheAskingThreadsRunLoop) {
  auto pipe = KXPipe::pipe();
  auto reading = pipe->fileHandleForReading();
  KXData received;
  bool got = false;
  auto token = NotificationCenter::defaultCenter().addObserver(
      nullptr, KXFileHandleReadToEndOfFileCompletionNotification, reading.get(), [&](const Notification &n) {
        if (auto *d = n.userInfoValue<KXData>(KXFileHandleNotificationDataItem))
          received = *d;
        got = true;
        RunLoop::current().stop();
      });
  reading->readToEndOfFileInBackgroundAndNotifyForModes();
  KXData bytes(70000, 'b');
  pipe->fileHandleForWriting()->writeData(bytes);
  ::shutdown(pipe->writingDescriptor(), SHUT_WR);
  // The loop answers at once while nothing is posted yet: wait between runs.
  for (int i = 0; i < 1000 && !got; i++)
    if (RunLoop::current().runMode(kRunLoopDefaultMode, 0.05) == RunLoopResult::Finished)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_TRUE(got);
  EXPECT_EQ(received, bytes);
}
