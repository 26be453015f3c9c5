#include "platform/crypto/keychain.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app-common/KXApp/KXEmailAddress.h"
#include "tests/support/fixtures.h"

extern char **environ;

namespace {

constexpr const char *kPython = "/usr/bin/python3";

pid_t spawn(const std::vector<std::string> &argv, const std::string &busAddress) {
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings{"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "PATH=/usr/bin:/bin"};
  std::vector<char *> env;
  for (auto &e : envStrings)
    env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0)
    return -1;
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

template <typename F> bool wait_for(F ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A private session bus with the mock secret store on it.
class KXAppSecretStore : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_TOOL("/usr/bin/dbus-daemon");
    if (testsupport::run_tool({kPython, "-c", "import dbus, dbus.service, gi; from gi.repository import GLib"})
            .exitStatus != 0)
      TAMSEL_SKIP("python3-dbus and python3-gi are not installed");
    socket_ = dir_.file("bus");
    address_ = "unix:path=" + socket_;
    log_ = dir_.file("calls.log");
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                    address_);
    ASSERT_GT(daemon_, 0);
    struct stat st;
    ASSERT_TRUE(wait_for([&] { return stat(socket_.c_str(), &st) == 0; })) << "bus did not start";
    std::string script = std::string(getenv("TAMSEL_SOURCE_DIR") ? getenv("TAMSEL_SOURCE_DIR") : ".") +
                         "/tests/platform/mock_secret_service.py";
    service_ = spawn({kPython, script, log_, KXSecureWebHost}, address_);
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(wait_for([&] { return calls().find("ready") != std::string::npos; })) << "mock did not start";
    const char *old = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old)
      oldAddress_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    if (oldAddress_)
      setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    stop(service_);
    stop(daemon_);
  }
  std::string calls() const {
    struct stat st;
    return stat(log_.c_str(), &st) == 0 ? testsupport::read_file(log_) : std::string();
  }

  testsupport::TempDir dir_;
  std::string socket_, address_, log_;
  std::optional<std::string> oldAddress_;
  pid_t daemon_ = -1, service_ = -1;
};

} // namespace

TEST_F(KXAppSecretStore, AccountOfTheMatchingItemWithoutReadingSecrets) {
  EXPECT_EQ(keychain::find_internet_password_account(KXSecureWebHost, "https", "form"), "me@example.com");
  EXPECT_EQ(keychain::find_internet_password_account("nowhere.example", "https", "form"), std::nullopt);
  EXPECT_EQ(KXEmailAddressForCurrentUser(), "me@example.com");
  std::string log = calls();
  EXPECT_NE(log.find("SearchItems"), std::string::npos) << log;
  for (const char *forbidden : {"GetSecret", "OpenSession", "Unlock"})
    EXPECT_EQ(log.find(forbidden), std::string::npos) << forbidden << " was called:\n" << log;
}
