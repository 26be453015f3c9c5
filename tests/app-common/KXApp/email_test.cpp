#include "app-common/KXApp/KXEmailAddress.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct RestoreSources {
  ~RestoreSources() { kxemail::setSourcesForTesting({}); }
};

} // namespace

TEST(KXEmailAddress, SourcesInOrder) {
  RestoreSources restore;
  struct Case {
    std::optional<std::string> keychain;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> expected;
  } cases[] = {
      {"keychain@example.com", std::vector<std::string>{"login", "record@example.com"}, "keychain@example.com"},
      {std::nullopt, std::vector<std::string>{"login", "record@example.com"}, "record@example.com"},
      {std::nullopt, std::vector<std::string>{"login"}, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::vector<std::string>{"login", "second"}, "second"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> asked;
    unsigned askedUid = ~0u;
    kxemail::setSourcesForTesting(
        {[&](const std::string &server, const std::string &protocol, const std::string &authenticationType) {
           asked = {server, protocol, authenticationType};
           return c.keychain;
         },
         [&](unsigned uid) {
           askedUid = uid;
           return c.names;
         }});
    EXPECT_EQ(KXEmailAddressForCurrentUser(), c.expected);
    EXPECT_EQ(asked, (std::vector<std::string>{KXSecureWebHost, "https", "form"}));
    if (!c.keychain || c.keychain->empty()) {
      EXPECT_EQ(askedUid, getuid());
    }
  }
}

TEST(KXEmailAddress, RealSourcesAnswerWithoutHanging) {
  RestoreSources restore;
  kxemail::setSourcesForTesting({});
  // No secret store answers on a bus that is not there, and the password
  // database holds one name per user: there is no address, and the call
  // returns.  (The secret store's own answer is the keychain tests' case.)
  const char *old = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tamsel-no-bus", 1);
  auto address = KXEmailAddressForCurrentUser();
  if (saved)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(address, std::nullopt);
}
