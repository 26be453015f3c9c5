#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "platform/foundation/defaults.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "tests/support/fixtures.h"

namespace {

class DefaultsTest : public ::testing::Test {
protected:
  testsupport::TempDir dir;
  std::string path() const { return dir.file("Tamsel/test.plist"); }
};

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(const std::string &n, const char *value) : name(n) {
    if (const char *o = getenv(n.c_str()))
      old = o;
    if (value)
      setenv(n.c_str(), value, 1);
    else
      unsetenv(n.c_str());
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

} // namespace

TEST_F(DefaultsTest, ArgumentDomainWins) {
  {
    UserDefaults d("test", path());
    ASSERT_TRUE(d.setInteger("verifyWrites", 2));
  }
  UserDefaults d("test", path());
  d.registerDefaults({{"verifyWrites", 1}, {"only", "registered"}});
  d.setArgumentList({"-verifyWrites", "3"});
  EXPECT_EQ(d.integerForKey("verifyWrites"), 3);
  EXPECT_EQ(d.stringForKey("only"), "registered");

  d.setArgumentList({});
  EXPECT_EQ(d.integerForKey("verifyWrites"), 2) << "then the persistent domain";
  ASSERT_TRUE(d.removeObject("verifyWrites"));
  EXPECT_EQ(d.integerForKey("verifyWrites"), 1) << "then the registration domain";
  EXPECT_FALSE(d.objectForKey("absent"));
  EXPECT_FALSE(d.boolForKey("absent"));

  // Registered values are never stored.
  UserDefaults again("test", path());
  EXPECT_FALSE(again.objectForKey("only"));
}

TEST_F(DefaultsTest, CommandLineValues) {
  UserDefaults d("test", path());
  d.setArgumentList({"file.img", "-LaunchScriptPath", "/tmp/run next", "-AppleLanguages",
                     "<array><string>fr</string><string>en</string></array>", "-kioskMode", "YES", "-offset",
                     "-5", "-dangling"});
  EXPECT_EQ(d.stringForKey("LaunchScriptPath"), "/tmp/run next");
  auto langs = d.arrayForKey("AppleLanguages");
  ASSERT_TRUE(langs);
  EXPECT_EQ(*langs, (plist::Array{"fr", "en"}));
  EXPECT_TRUE(d.boolForKey("kioskMode"));
  EXPECT_EQ(d.integerForKey("offset"), -5);
  EXPECT_FALSE(d.objectForKey("dangling")) << "a key without a value is ignored";
  EXPECT_FALSE(d.objectForKey("ile.img"));

  // Text that only looks like a property list stays text.
  d.setArgumentList({"-name", "<not a plist"});
  EXPECT_EQ(d.stringForKey("name"), "<not a plist");
}

TEST_F(DefaultsTest, TypedGettersReadWhatUsersType) {
  struct Case {
    plist::Value value;
    bool b;
    int64_t i;
    std::string s;
  };
  const Case cases[] = {
      {"YES", true, 0, "YES"},          {"no", false, 0, "no"},          {"true", true, 0, "true"},
      {"0", false, 0, "0"},             {"007", true, 7, "007"},         {" 12abc", true, 12, " 12abc"},
      {"-3", true, -3, "-3"},           {"", false, 0, ""},              {true, true, 1, "1"},
      {int64_t(0), false, 0, "0"},      {int64_t(-9), true, -9, "-9"},   {2.75, true, 2, "2.75"},
      {"99999999999999999999", true, INT64_MAX, "99999999999999999999"},
      {plist::Array{}, false, 0, ""},
  };
  UserDefaults d("test", path());
  for (const Case &c : cases) {
    d.registerDefaults({{"k", c.value}});
    SCOPED_TRACE(c.s);
    EXPECT_EQ(d.boolForKey("k"), c.b);
    EXPECT_EQ(d.integerForKey("k"), c.i);
    EXPECT_EQ(d.stringForKey("k"), c.s);
  }
}

TEST_F(DefaultsTest, PersistentDomainIsAPropertyListFile) {
  REQUIRE_TOOL("plistutil");
  int changes = 0;
  {
    UserDefaults d("test", path());
    auto &center = NotificationCenter::defaultCenter();
    ScopedObservation obs(center, center.addObserver(nullptr, kUserDefaultsDidChangeNotification, &d,
                                                     [&](const Notification &) { changes++; }));
    ASSERT_TRUE(d.setString("addressToSendEmailTo", "a@example.org"));
    ASSERT_TRUE(d.setBool("playSoundWhenDone", true));
    ASSERT_TRUE(d.setObject("partitionSplitView", plist::Array{120, 300}));
  }
  EXPECT_EQ(changes, 3);

  // Another reader sees the same values.
  UserDefaults d("test", path());
  EXPECT_EQ(d.stringForKey("addressToSendEmailTo"), "a@example.org");
  EXPECT_TRUE(d.boolForKey("playSoundWhenDone"));
  EXPECT_EQ(*d.arrayForKey("partitionSplitView"), (plist::Array{120, 300}));

  // And so does an independent tool (it converts our XML file to binary).
  std::string out = dir.file("converted.bplist");
  testsupport::run_tool_ok({"plistutil", "-i", path(), "-o", out});
  EXPECT_EQ(testsupport::read_file(out).substr(0, 8), "bplist00");

  // The file is private to the user.
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Changes made by another process are seen after synchronize().
  plist::Value changed(plist::Dictionary{{"addressToSendEmailTo", "b@example.org"}});
  ASSERT_TRUE(changed.writeFile(path(), plist::Format::Binary));
  EXPECT_EQ(d.stringForKey("addressToSendEmailTo"), "a@example.org");
  ASSERT_TRUE(d.synchronize());
  EXPECT_EQ(d.stringForKey("addressToSendEmailTo"), "b@example.org");
}

TEST_F(DefaultsTest, UnreadableFileIsReportedNotTrusted) {
  testsupport::run_tool_ok({"mkdir", "-p", dir.file("Tamsel")});
  std::ofstream(path()) << "<plist><dict><key>a</key><string>unterminated";
  LogCapture log;
  UserDefaults d("test", path());
  d.registerDefaults({{"a", "registered"}});
  EXPECT_EQ(d.stringForKey("a"), "registered");
  EXPECT_TRUE(log.contains("could not read defaults"));
  Error e;
  EXPECT_FALSE(d.synchronize(&e));
  EXPECT_FALSE(e.isEmpty());
  // Setting a value still works and leaves a readable file.
  ASSERT_TRUE(d.setString("a", "stored"));
  UserDefaults again("test", path());
  EXPECT_EQ(again.stringForKey("a"), "stored");
}

// One damaged byte in a key of the binary file (its UTF-16 "é" made
// U+0000): the file is refused with its message and the defaults hold.
TEST_F(DefaultsTest, AFileWithADamagedKeyIsRefusedAndTheDefaultsHold) {
  testsupport::run_tool_ok({"mkdir", "-p", dir.file("Tamsel")});
  std::string bytes = plist::Value(plist::Dictionary{{"\xC3\xA9" "a", "stored"}}).toBinary();
  const size_t at = bytes.find(std::string("\0\xE9\0a", 4));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '\0';
  std::ofstream(path(), std::ios::binary) << bytes;
  LogCapture log;
  UserDefaults d("test", path());
  d.registerDefaults({{"a", "registered"}});
  EXPECT_EQ(d.stringForKey("a"), "registered");
  EXPECT_TRUE(log.contains("could not read defaults"));
  EXPECT_TRUE(log.contains("dictionary key holds a NUL"));
}

TEST_F(DefaultsTest, DefaultPathFollowsXdgConfigHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
    EXPECT_EQ(UserDefaults::defaultPath("com.osgrove-systems.Tamsel"),
              dir.path() + "/Tamsel/com.osgrove-systems.Tamsel.plist");
    EXPECT_EQ(UserDefaults::defaultPath("../x/y"), dir.path() + "/Tamsel/.._x_y.plist")
        << "a domain never names a file outside the folder";
    UserDefaults d("created");
    ASSERT_TRUE(d.setBool("x", true)); // creates the missing folder
    EXPECT_EQ(testsupport::read_file(dir.path() + "/Tamsel/created.plist").find("<key>x</key>") !=
                  std::string::npos,
              true);
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/is/ignored");
    ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(UserDefaults::defaultPath("d"), dir.path() + "/.config/Tamsel/d.plist");
  }
}

TEST_F(DefaultsTest, StandardDefaultsTakeTheCommandLine) {
  const char *argv[] = {"Tamsel", "-LaunchScriptPath", "/tmp/run.next", nullptr};
  UserDefaults::setArguments(3, argv);
  EXPECT_EQ(UserDefaults::standard().stringForKey("LaunchScriptPath"), "/tmp/run.next");
  UserDefaults::setArguments(1, argv);
  EXPECT_FALSE(UserDefaults::standard().argumentDomain().count("LaunchScriptPath"));
}
