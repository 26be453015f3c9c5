// Bundles: the Info dictionary against python3's plistlib (XML and, after
// plistutil, binary), resources by name and type, the limits on what is
// read, and the staged tree of the build with a program staged as
// Contents/MacOS/Tamsel.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "tests/support/fixtures.h"

using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

const std::string kStagedApp = std::string(TAMSEL_BUNDLE_DIR) + "/Tamsel.app";
const std::string kReporterContents = "Contents/Osgrove Crash Reporter.app/Contents";

// A bundle folder NAME with Contents/Info.plist holding `info`.
std::string makeBundle(const TempDir &dir, const std::string &name, const std::string &info) {
  std::string path = dir.file(name);
  fs::create_directories(path + "/Contents/Resources");
  fs::create_directories(path + "/Contents/MacOS");
  std::ofstream(path + "/Contents/Info.plist", std::ios::binary) << info;
  return path;
}

// What plistlib reads of a dictionary of strings: key -> value.
std::map<std::string, std::string> plistlibStrings(const std::string &path) {
  const char *script = "import plistlib, sys\n"
                       "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                       "for k, v in d.items():\n"
                       "    assert isinstance(v, str), k\n"
                       "    print(k.encode().hex(), v.encode().hex() or '-')\n";
  std::string out = testsupport::run_tool_ok({"python3", "-c", script, path});
  auto unhex = [](const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  };
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string key, value;
  while (lines >> key >> value)
    values[unhex(key)] = value == "-" ? "" : unhex(value);
  return values;
}

// The "name value" lines of the probe.
std::map<std::string, std::string> probeLines(const std::string &output) {
  std::map<std::string, std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    if (space != std::string::npos)
      lines[line.substr(0, space)] = line.substr(space + 1);
  }
  return lines;
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(KXBundle, InfoValuesAreWhatPlistlibReadsInBothFormats) {
  REQUIRE_TOOL("python3");
  REQUIRE_TOOL("plistutil");
  for (const std::string &contents : {std::string("Contents"), kReporterContents}) {
    std::string generated = kStagedApp + "/" + contents + "/Info.plist";
    for (bool binary : {false, true}) {
      SCOPED_TRACE(generated + (binary ? " (binary)" : " (XML)"));
      TempDir dir;
      std::string bundle = makeBundle(dir, "Copy.app", "");
      std::string info = bundle + "/Contents/Info.plist";
      if (binary)
        testsupport::run_tool_ok({"plistutil", "-i", generated, "-f", "bin", "-o", info});
      else
        fs::copy_file(generated, info, fs::copy_options::overwrite_existing);
      if (binary) {
        ASSERT_EQ(testsupport::read_file(info).compare(0, 8, "bplist00"), 0);
      }
      std::map<std::string, std::string> expected = plistlibStrings(info);
      ASSERT_TRUE(expected.count("CFBundleIdentifier"));
      std::shared_ptr<const KXBundle> b = KXBundle::bundleWithPath(bundle);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->infoDictionary().size(), expected.size());
      for (const auto &[key, value] : expected) {
        const plist::Value *v = b->objectForInfoDictionaryKey(key);
        ASSERT_TRUE(v && v->string()) << key;
        EXPECT_EQ(*v->string(), value) << key;
      }
      EXPECT_EQ(b->objectForInfoDictionaryKey("NoSuchKey"), nullptr);
      EXPECT_EQ(b->executablePath(), bundle + "/Contents/MacOS/" + expected["CFBundleExecutable"]);
    }
  }
  std::shared_ptr<const KXBundle> app = KXBundle::bundleWithPath(kStagedApp);
  ASSERT_TRUE(app);
  const plist::Value *identifier = app->objectForInfoDictionaryKey("CFBundleIdentifier");
  ASSERT_TRUE(identifier && identifier->string());
  EXPECT_EQ(*identifier->string(), "com.osgrove-systems.Tamsel");
}

TEST(KXBundle, ProgramOutsideABundleHasNoMainBundle) {
  EXPECT_EQ(KXBundle::mainBundle(), nullptr);
  struct Case {
    const char *executable;
    const char *bundle; // null: none
  };
  TempDir dir;
  makeBundle(dir, "A.app", "");
  fs::create_directories(dir.file("B.app/Other/MacOS"));
  std::string base = dir.path();
  const Case cases[] = {
      {"/A.app/Contents/MacOS/Tamsel", "/A.app"},
      {"/B.app/Other/MacOS/Tamsel", nullptr},
      {"/A.app/Contents/Resources/Tamsel", nullptr},
      {"/Missing.app/Contents/MacOS/Tamsel", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.executable);
    std::shared_ptr<const KXBundle> b = KXBundle::bundleForExecutable(base + c.executable);
    if (!c.bundle) {
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bundlePath(), base + c.bundle);
    EXPECT_EQ(b->executablePath(), base + c.executable);
  }
  EXPECT_EQ(KXBundle::bundleForExecutable("relative/Contents/MacOS/x"), nullptr);
  EXPECT_EQ(KXBundle::bundleWithPath(dir.file("nothing")), nullptr);
  EXPECT_EQ(KXBundle::bundleWithPath(""), nullptr);
}

TEST(KXBundle, ResourcesByNameAndType) {
  TempDir dir;
  std::string bundle = makeBundle(dir, "R.app", "");
  std::string resources = bundle + "/Contents/Resources";
  std::ofstream(resources + "/MacPAD.url") << "https://example.invalid/\n";
  std::ofstream(resources + "/mbr") << "x";
  std::ofstream(resources + "/a..b.plist") << "x";
  fs::create_directories(resources + "/codepages");
  std::ofstream(bundle + "/Contents/secret") << "x";
  std::shared_ptr<const KXBundle> b = KXBundle::bundleWithPath(bundle + "/");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bundlePath(), bundle);
  EXPECT_EQ(b->resourcePath(), resources);
  struct Case {
    const char *name;
    const char *type;
    const char *found; // relative to Resources, or null
  };
  const Case cases[] = {
      {"MacPAD", "url", "MacPAD.url"},
      {"mbr", "", "mbr"},
      {"codepages", "", "codepages"},
      {"VendorInfo-OSGV", "plist", nullptr},
      {"MacPAD", "plist", nullptr},
      {"", "url", nullptr},
      {"../secret", "", nullptr},
      {"..", "", nullptr},
      {"codepages/../../secret", "", nullptr},
      {"MacPAD", "url/..", nullptr},
      {"a..b", "plist", nullptr},
      {"secret", "../../x", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.type);
    std::optional<std::string> path = b->pathForResource(c.name, c.type);
    if (c.found) {
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, resources + "/" + c.found);
    } else {
      EXPECT_FALSE(path) << *path;
    }
  }
}

TEST(KXBundle, UnusableInfoReadsAsEmptyAndIsNamed) {
  struct Case {
    const char *name;
    std::string info;
    const char *logged; // part of the log line, or null
  };
  std::string large = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>" +
                      std::string(2u << 20, 'x') + "</string></dict></plist>";
  const Case cases[] = {
      {"a 2 MiB file", large, "larger than 1048576 bytes"},
      {"an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>",
       "not a dictionary"},
      {"no property list", "CFBundleName = Tamsel", "Unable to read bundle information"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string bundle = makeBundle(dir, "Bad.app", c.info);
    std::shared_ptr<const KXBundle> b = KXBundle::bundleWithPath(bundle);
    ASSERT_TRUE(b);
    LogCapture log;
    EXPECT_TRUE(b->infoDictionary().empty());
    EXPECT_EQ(b->objectForInfoDictionaryKey("CFBundleName"), nullptr);
    EXPECT_EQ(b->executablePath(), "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(bundle + "/Contents/Info.plist"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
    // Read once: a second look logs nothing more.
    EXPECT_TRUE(b->infoDictionary().empty());
    EXPECT_EQ(log.lines().size(), 1u);
  }
  // No Info.plist at all is an empty dictionary, without a line.
  TempDir dir;
  fs::create_directories(dir.file("Bare.app/Contents"));
  LogCapture log;
  EXPECT_TRUE(KXBundle::bundleWithPath(dir.file("Bare.app"))->infoDictionary().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(KXBundle, ExecutableNameMustStayInTheProgramsFolder) {
  for (const char *name : {"../../../bin/sh", "a/b", ".."}) {
    SCOPED_TRACE(name);
    TempDir dir;
    plist::Dictionary info{{"CFBundleExecutable", plist::Value(name)}};
    std::string bundle = makeBundle(dir, "E.app", plist::Value(info).toXML());
    EXPECT_EQ(KXBundle::bundleWithPath(bundle)->executablePath(), "");
  }
}

// The staged tree of the build, with this test's probe staged as the
// application (and, until the crash reporter is built, as a stand-in for
// it): the relative rules of the programs reach existing entries.
TEST(StagedBundle, RulesOfTheProgramsResolveInTheStagedTree) {
  ASSERT_TRUE(exists(kStagedApp + "/Contents/Info.plist")) << "the target tamsel_bundle stages " << kStagedApp;
  ASSERT_TRUE(exists(kStagedApp + "/Contents/MacOS/Tamsel Helper"));
  TempDir dir;
  std::string app = dir.file("Tamsel.app");
  fs::copy(kStagedApp, app, fs::copy_options::recursive);
  std::string program = app + "/Contents/MacOS/Tamsel";
  std::string reporter = app + "/" + kReporterContents + "/MacOS/Osgrove Crash Reporter";
  fs::copy_file(BUNDLE_PROBE, program, fs::copy_options::overwrite_existing);
  if (!exists(reporter))
    fs::copy_file(BUNDLE_PROBE, reporter);

  TaskResult run = testsupport::run_tool({program, "bundle"});
  ASSERT_TRUE(run.succeeded()) << run.error;
  std::map<std::string, std::string> lines = probeLines(run.output);
  EXPECT_EQ(lines["bundle"], app);
  EXPECT_EQ(lines["executable"], program);
  EXPECT_EQ(lines["identifier"], "com.osgrove-systems.Tamsel");
  EXPECT_EQ(lines["helper"], program + " Helper");
  EXPECT_EQ(lines["reporter"], reporter);
  EXPECT_EQ(lines["new-bundle"], "Tamsel.app");
  EXPECT_EQ(lines["enclosing"], "-");
  EXPECT_EQ(lines["local-applications"], "/opt/osgrove");
  for (const char *entry : {"helper", "reporter", "helper-resources", "resource-types"}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(exists(lines[entry])) << lines[entry];
  }
  EXPECT_TRUE(exists(dir.path() + "/" + lines["new-bundle"]));
  EXPECT_TRUE(exists(lines["helper-resources"] + "partitionTypeInfo.plist"));
  EXPECT_TRUE(exists(lines["helper-resources"] + "mbr"));

  // The reporter: its bundle lies in a folder named "Contents", so the
  // application's bundle encloses it.
  TaskResult reporterRun = testsupport::run_tool({reporter, "bundle"});
  ASSERT_TRUE(reporterRun.succeeded()) << reporterRun.error;
  std::map<std::string, std::string> reporterLines = probeLines(reporterRun.output);
  EXPECT_EQ(reporterLines["bundle"], app + "/Contents/Osgrove Crash Reporter.app");
  EXPECT_EQ(reporterLines["executable"], reporter);
  EXPECT_EQ(reporterLines["enclosing"], app);
  EXPECT_TRUE(exists(app + "/" + kReporterContents + "/Resources"));

  // A program copied out of the bundle has none.
  std::string outside = dir.file("Tamsel");
  fs::copy_file(BUNDLE_PROBE, outside);
  TaskResult outsideRun = testsupport::run_tool({outside, "bundle"});
  EXPECT_EQ(outsideRun.output, "bundle -\n") << outsideRun.error;

  // The local Applications folder is a bundle setting (an absolute path).
  for (const auto &[value, expected] : std::map<std::string, std::string>{{"/srv/apps", "/srv/apps"},
                                                                          {"relative/apps", "/opt/osgrove"}}) {
    SCOPED_TRACE(value);
    std::optional<plist::Value> info = plist::Value::readFile(app + "/Contents/Info.plist");
    ASSERT_TRUE(info && info->dictionary());
    (*info->dictionary())["KXApplicationsFolder"] = plist::Value(value);
    ASSERT_TRUE(info->writeFile(app + "/Contents/Info.plist", plist::Format::XML));
    TaskResult again = testsupport::run_tool({program, "bundle"});
    EXPECT_EQ(probeLines(again.output)["local-applications"], expected) << again.error;
  }
}

} // namespace
