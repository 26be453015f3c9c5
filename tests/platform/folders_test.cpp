// The standard folders: the one table with TAMSEL_TEST_HOME and for the
// test user of the privileged set-up (a passwd entry with a home), the XDG
// variables absolute and relative, the Downloads folder from user-dirs.dirs,
// and the private temporary folder against planted links and folders.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/folders.h"
#include "tests/support/fixtures.h"
#include "tests/support/privileged_layout.h"

using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

const char *const kVariables[] = {"TAMSEL_TEST_HOME", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"};

// Sets (or with null, unsets) environment variables for the life of the
// object.
class Environment {
public:
  Environment() {
    for (const char *name : kVariables) {
      const char *value = getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~Environment() {
    for (const auto &[name, value] : saved_)
      set(name.c_str(), value ? value->c_str() : nullptr);
  }
  static void set(const char *name, const char *value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::optional<std::string> some(const std::string &path) { return path; }

// The rows of the table: relative path, domain, expected (from a home).
struct Row {
  const char *relative;
  FolderDomain domain;
  std::optional<std::string> expected;
};

std::vector<Row> tableFor(const std::string &logsHome, const std::string &dataHome, const std::string &configHome) {
  return {
      {"Logs/DiagnosticReports", FolderDomain::User, some(logsHome + "/.local/state/osgrove/DiagnosticReports")},
      {"Logs/CrashReporter", FolderDomain::User, some(logsHome + "/.local/state/osgrove/CrashReporter")},
      {"Logs/Osgrove", FolderDomain::User, some(logsHome + "/.local/state/osgrove/Osgrove")},
      {"Logs/Osgrove", FolderDomain::Local, some("/var/log/osgrove/Osgrove")},
      {"Logs/Osgrove", FolderDomain::Network, std::nullopt},
      {"Logs/Osgrove", FolderDomain::System, std::nullopt},
      {"Application Support/Osgrove/KXMail Plugins", FolderDomain::User, some(dataHome + "/Osgrove/KXMail Plugins")},
      {"Application Support/Osgrove/KXMail Plugins", FolderDomain::Local,
       some("/usr/local/share/Osgrove/KXMail Plugins")},
      {"Application Support/Osgrove/KXMail Plugins", FolderDomain::Network, std::nullopt},
      {"Application Support/Osgrove/KXMail Plugins", FolderDomain::System, some("/usr/share/Osgrove/KXMail Plugins")},
      {"Preferences", FolderDomain::User, some(configHome)},
      {"Preferences/com.osgrove-systems.Tamsel.plist", FolderDomain::User,
       some(configHome + "/com.osgrove-systems.Tamsel.plist")},
      {"Preferences", FolderDomain::Local, std::nullopt},
      {"Preferences", FolderDomain::System, std::nullopt},
  };
}

std::string describe(const Row &row) {
  const char *names[] = {"user", "local", "network", "system"};
  return std::string(names[static_cast<int>(row.domain)]) + " " + row.relative;
}

TEST(Folders, TableWithTheTestHome) {
  Environment env;
  const std::string home = "/srv/test-home";
  Environment::set("TAMSEL_TEST_HOME", home.c_str());
  struct Setting {
    const char *name;
    const char *data;   // XDG_DATA_HOME
    const char *config; // XDG_CONFIG_HOME
    std::string dataHome, configHome;
  };
  const Setting settings[] = {
      {"XDG variables unset", nullptr, nullptr, home + "/.local/share", home + "/.config"},
      {"XDG variables absolute", "/data/share", "/data/config", "/data/share", "/data/config"},
      {"XDG variables relative (ignored)", "data/share", "config", home + "/.local/share", home + "/.config"},
  };
  for (const Setting &s : settings) {
    SCOPED_TRACE(s.name);
    Environment::set("XDG_DATA_HOME", s.data);
    Environment::set("XDG_CONFIG_HOME", s.config);
    for (const char *state : {static_cast<const char *>(nullptr), "/elsewhere/state"}) {
      // XDG_STATE_HOME and HOME never move the Logs folder.
      Environment::set("XDG_STATE_HOME", state);
      Environment::set("HOME", state ? "/elsewhere/home" : nullptr);
      for (const Row &row : tableFor(home, s.dataHome, s.configHome)) {
        SCOPED_TRACE(describe(row));
        EXPECT_EQ(libraryPath(row.domain, row.relative), row.expected);
      }
    }
    EXPECT_EQ(applicationsFolder(FolderDomain::User), some(home + "/Applications"));
    // No main bundle here: the default.
    EXPECT_EQ(applicationsFolder(FolderDomain::Local), some("/opt/osgrove"));
    EXPECT_EQ(applicationsFolder(FolderDomain::Network), std::nullopt);
    EXPECT_EQ(applicationsFolder(FolderDomain::System), std::nullopt);
  }
}

TEST(Folders, RefusedRelativePaths) {
  Environment env;
  Environment::set("TAMSEL_TEST_HOME", "/srv/test-home");
  struct Case {
    const char *relative;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Logs/../x", std::nullopt},
      {"Logs/Osgrove/..", std::nullopt},
      {"../Logs", std::nullopt},
      {"Caches/x", std::nullopt},
      {"Library/Logs", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/Logs/CrashReporter/", some("/srv/test-home/.local/state/osgrove/CrashReporter")},
      {"Logs//a..b", some("/srv/test-home/.local/state/osgrove/a..b")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(libraryPath(FolderDomain::User, c.relative), c.expected);
  }
  for (const char *relative : {"Logs", "Application Support", "Preferences"})
    EXPECT_EQ(libraryPath(FolderDomain::Network, relative), std::nullopt) << relative;
}

TEST(Folders, HomeWithoutTheTestHome) {
  Environment env;
  Environment::set("TAMSEL_TEST_HOME", nullptr);
  Environment::set("XDG_DATA_HOME", nullptr);
  Environment::set("HOME", "/elsewhere/home");
  EXPECT_EQ(homeFolder(), "/elsewhere/home");
  EXPECT_EQ(libraryPath(FolderDomain::User, "Application Support"), some("/elsewhere/home/.local/share"));
  // The Logs folder is the password database's home, whatever HOME says.
  std::optional<std::string> logs = libraryPath(FolderDomain::User, "Logs");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->find("/elsewhere"), std::string::npos) << *logs;
  Environment::set("HOME", "relative/home");
  EXPECT_EQ(homeFolder() + "/.local/state/osgrove", *logs);
}

TEST(Folders, CreatesMissingUserFoldersPrivate) {
  Environment env;
  TempDir dir;
  Environment::set("TAMSEL_TEST_HOME", dir.path().c_str());
  Environment::set("XDG_DATA_HOME", nullptr);
  std::optional<std::string> made = libraryPath(FolderDomain::User, "Application Support/Osgrove/Bootwright", true);
  ASSERT_EQ(made, some(dir.path() + "/.local/share/Osgrove/Bootwright"));
  for (const char *folder : {"/.local", "/.local/share", "/.local/share/Osgrove", "/.local/share/Osgrove/Bootwright"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // An existing folder keeps its mode; a file in the way answers none.
  chmod((dir.path() + "/.local").c_str(), 0755);
  EXPECT_TRUE(libraryPath(FolderDomain::User, "Logs/Osgrove", true));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/.local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::ofstream(dir.path() + "/.config");
  EXPECT_EQ(libraryPath(FolderDomain::User, "Preferences", true), std::nullopt);
  // Without `create` nothing is made.
  EXPECT_TRUE(libraryPath(FolderDomain::User, "Logs/Other"));
  EXPECT_FALSE(fs::exists(dir.path() + "/.local/state/osgrove/Other"));
}

TEST(Folders, DownloadsFromUserDirs) {
  Environment env;
  TempDir dir;
  Environment::set("TAMSEL_TEST_HOME", "/srv/test-home");
  Environment::set("XDG_CONFIG_HOME", dir.path().c_str());
  struct Case {
    const char *name;
    const char *file; // null: no user-dirs.dirs
    std::string expected;
  };
  const Case cases[] = {
      {"absent", nullptr, "/srv/test-home/Downloads"},
      {"quoted $HOME form", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                            "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/srv/test-home/Téléchargements"},
      {"quoted absolute", "XDG_DOWNLOAD_DIR=\"/data/downloads\"\n", "/data/downloads"},
      {"unquoted absolute", "XDG_DOWNLOAD_DIR=/data/unquoted\n", "/data/unquoted"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"\n", "/srv/test-home/a \"b\""},
      {"the last line wins", "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
      {"relative (ignored)", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", "/srv/test-home/Downloads"},
      {"other variable (ignored)", "XDG_DOWNLOAD_DIR=\"$USER/x\"\n", "/srv/test-home/Downloads"},
      {"unclosed quote (ignored)", "XDG_DOWNLOAD_DIR=\"/open\n", "/srv/test-home/Downloads"},
      {"no entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/srv/test-home/Downloads"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.file("user-dirs.dirs"));
    if (c.file)
      std::ofstream(dir.file("user-dirs.dirs")) << c.file;
    EXPECT_EQ(downloadsFolder(), c.expected);
  }
}

// The probe prints the table of the user it runs as.
std::map<std::string, std::string> probeTable(const std::string &output) {
  std::map<std::string, std::string> table;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    if (space != std::string::npos)
      table[line.substr(0, space)] = line.substr(space + 1);
  }
  return table;
}

TEST(Folders, TableOfTheTestUser) {
  REQUIRE_ROOT();
  testsupport::TestUser user;
  std::string why = testsupport::why_no_test_user(&user);
  if (!why.empty())
    TAMSEL_SKIP(why);
  testsupport::PrivilegedLayout layout;
  if (!layout.error().empty())
    TAMSEL_SKIP(layout.error());
  ASSERT_TRUE(layout.install(BUNDLE_PROBE, "bin/bundle_probe", 0755));
  struct Setting {
    const char *name;
    std::vector<std::string> environment;
    std::string home;     // of the folders other than Logs
    std::string data;     // the user's Application Support
    std::string config;   // the user's Preferences
  };
  const Setting settings[] = {
      {"variables unset", {}, user.home, user.home + "/.local/share", user.home + "/.config"},
      {"HOME and XDG variables elsewhere",
       {"HOME=/elsewhere", "XDG_STATE_HOME=/elsewhere/state", "XDG_DATA_HOME=/elsewhere/data",
        "XDG_CONFIG_HOME=/elsewhere/config"},
       "/elsewhere", "/elsewhere/data", "/elsewhere/config"},
      {"relative variables (ignored)", {"HOME=home", "XDG_DATA_HOME=data", "XDG_CONFIG_HOME=config"}, user.home,
       user.home + "/.local/share", user.home + "/.config"},
  };
  for (const Setting &s : settings) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> argv = {"env", "-u", "TAMSEL_TEST_HOME", "-u", "HOME", "-u", "XDG_STATE_HOME",
                                     "-u", "XDG_DATA_HOME", "-u", "XDG_CONFIG_HOME"};
    argv.insert(argv.end(), s.environment.begin(), s.environment.end());
    argv.insert(argv.end(), {layout.path("bin/bundle_probe"), "folders"});
    TaskResult run = testsupport::run_tool(layout.run_as(user, argv));
    ASSERT_TRUE(run.succeeded()) << run.error;
    std::map<std::string, std::string> table = probeTable(run.output);
    const char *domains[] = {"user", "local", "network", "system"};
    for (const Row &row : tableFor(user.home, s.data, s.config)) {
      if (std::string(row.relative).find('.') != std::string::npos)
        continue; // the probe asks only for the folders themselves
      std::string key = std::string(domains[static_cast<int>(row.domain)]) + ":" + row.relative;
      for (char &c : key)
        if (c == ' ')
          c = '_';
      SCOPED_TRACE(key);
      EXPECT_EQ(table[key], row.expected.value_or("-"));
    }
    EXPECT_EQ(table["home"], s.home);
    EXPECT_EQ(table["applications:user"], s.home + "/Applications");
    EXPECT_EQ(table["downloads"], s.home + "/Downloads");
  }
}

// The temporary folder of a base folder, and what the base holds after.
class TemporaryFolder : public ::testing::Test {
protected:
  std::string expected() const { return dir.path() + "/osgrove-" + std::to_string(geteuid()); }
  // A private folder made in place of the planted entry, beside it.
  void expectFreshFolder(const std::optional<std::string> &folder) {
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->rfind(expected() + "-", 0), 0u) << *folder;
    EXPECT_EQ(folder->size(), expected().size() + 7) << *folder;
    struct stat st {};
    ASSERT_EQ(lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  TempDir dir;
};

TEST_F(TemporaryFolder, MadePrivateAndUsedAgain) {
  mode_t old = umask(0);
  std::optional<std::string> folder = makePrivateTemporaryFolder(dir.path());
  umask(old);
  ASSERT_EQ(folder, some(expected()));
  struct stat st {};
  ASSERT_EQ(lstat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::ofstream(*folder + "/kept") << "x";
  EXPECT_EQ(makePrivateTemporaryFolder(dir.path()), some(expected()));
  EXPECT_TRUE(fs::exists(*folder + "/kept"));
  // The process's own folder is private too.
  std::optional<std::string> process = temporaryFolder();
  ASSERT_TRUE(process);
  ASSERT_EQ(lstat(process->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(temporaryFolder(), process);
}

TEST_F(TemporaryFolder, PlantedLinkOrOpenFolderIsNotUsed) {
  struct Case {
    const char *name;
    bool link;
    mode_t mode; // of the planted folder (or of the link's target)
  };
  const Case cases[] = {
      {"a link to a private folder", true, 0700},
      {"a link to an open folder", true, 0777},
      {"a folder of mode 0777", false, 0777},
      {"a folder of mode 0755", false, 0755},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(expected());
    std::string target = c.link ? dir.file("target") : expected();
    fs::remove_all(target);
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    std::ofstream(target + "/planted") << "x";
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), expected().c_str()), 0);
    }
    std::optional<std::string> folder = makePrivateTemporaryFolder(dir.path());
    expectFreshFolder(folder);
    if (folder) {
      EXPECT_TRUE(fs::is_empty(*folder));
    }
    // The planted entry is untouched.
    struct stat st {};
    ASSERT_EQ(lstat(expected().c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(fs::directory_iterator(target)->path().filename(), "planted");
    fs::remove_all(expected());
    fs::remove_all(dir.file("target"));
    if (folder)
      fs::remove_all(*folder);
  }
}

TEST_F(TemporaryFolder, FolderOfAnotherOwnerIsNotUsed) {
  REQUIRE_ROOT();
  ASSERT_EQ(mkdir(expected().c_str(), 0700), 0);
  ASSERT_EQ(chown(expected().c_str(), 65534, 65534), 0);
  std::optional<std::string> folder = makePrivateTemporaryFolder(dir.path());
  expectFreshFolder(folder);
  struct stat st {};
  ASSERT_EQ(lstat(expected().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

} // namespace
