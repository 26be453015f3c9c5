#include "app-common/KXApp/KXFileHandleExtensions.h"
#include "app-common/KXApp/KXResourceHolder.h"

#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

int g_released = 0;
void count_release(void *resource) {
  ++g_released;
  delete static_cast<int *>(resource);
}

struct Volume {
  int closes = 0;
  void close() { ++closes; }
};

} // namespace

TEST(KXResourceHolder, ReleaseFunctionRunsOnce) {
  g_released = 0;
  {
    auto holder = KXResourceHolder::holderWithResource(new int(7), count_release);
    EXPECT_EQ(*static_cast<int *>(holder->resource()), 7);
    holder->releaseResource();
    holder->releaseResource();
    EXPECT_EQ(holder->resource(), nullptr);
  }
  EXPECT_EQ(g_released, 1);
  {
    KXResourceHolder holder(new int(8), count_release);
  }
  EXPECT_EQ(g_released, 2);
}

TEST(KXResourceHolder, ObjectGetsItsClosingCallOnceAndIsFreedAfter) {
  auto volume = std::make_shared<Volume>();
  std::weak_ptr<Volume> watch = volume;
  auto holder = KXResourceHolder::holderWithObject(volume, &Volume::close);
  volume.reset();
  EXPECT_FALSE(watch.expired()); // the holder keeps it
  holder->releaseResource();
  EXPECT_TRUE(watch.expired());
  holder->releaseResource();

  auto second = std::make_shared<Volume>();
  {
    auto scoped = KXResourceHolder::holderWithObject(second, &Volume::close);
  }
  EXPECT_EQ(second->closes, 1);
}

TEST(KXAppAvailableData, ReadsWhatIsThereAndEmptyAtEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  Error error;
  auto data = availableDataOrError(fds[0], &error);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "abc");
  close(fds[1]); // the writer has gone
  data = availableDataOrError(fds[0], &error);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->empty());
  close(fds[0]);
  EXPECT_FALSE(availableDataOrError(fds[0], &error));
  EXPECT_EQ(error.code(), EBADF);
}

TEST(KXAppAvailableData, InterruptedReadsAreRepeated) {
  struct sigaction action {}, old{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: the read fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    usleep(50000);
    pthread_kill(reader, SIGUSR1);
    usleep(50000);
    (void)!write(fds[1], "late", 4);
  });
  Error error;
  auto data = availableDataOrError(fds[0], &error);
  writer.join();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "late");
  close(fds[0]);
  close(fds[1]);
  sigaction(SIGUSR1, &old, nullptr);
}
