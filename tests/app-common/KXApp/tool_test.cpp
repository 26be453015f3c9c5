#include "app-common/KXApp/utils.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace {

struct ProbeReport {
  std::vector<std::string> arguments;
  std::vector<int> descriptors;
  int environmentSize = -1;
};

std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

ProbeReport read_report(const std::string &path) {
  ProbeReport report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("arg ", 0) == 0)
      report.arguments.push_back(unhex(line.substr(4)));
    else if (line.rfind("fd ", 0) == 0)
      report.descriptors.push_back(std::stoi(line.substr(3)));
    else if (line.rfind("env ", 0) == 0)
      report.environmentSize = std::stoi(line.substr(4));
  }
  return report;
}

const char *probe() { return KXAPP_ARGV_PROBE; }

} // namespace

TEST(KXAppRunTool, EachFormatIsExactlyOneArgument) {
  testsupport::TempDir dir;
  std::string report = dir.file("report");
  int status = run_tool("%s", probe(), "%s", report.c_str(), "%s", "0", "--name=%s id %d", "a b \"c\" 'd'", 42,
                        "%s", "$(x) %d; *", "%5.2f|%lld|%zu|%#x|%-3s|%*d", 3.14159, -7ll, size_t(9), 255, "q", 4, 8,
                        nullptr);
  ASSERT_EQ(status, 0);
  ProbeReport r = read_report(report);
  std::vector<std::string> expected{probe(), report, "0", "--name=a b \"c\" 'd' id 42", "$(x) %d; *",
                                    " 3.14|-7|9|0xff|q  |   8"};
  EXPECT_EQ(r.arguments, expected);
  EXPECT_EQ(r.environmentSize, 0);
}

TEST(KXAppRunTool, UnsupportedConversionsRunNothing) {
  testsupport::TempDir dir;
  std::string report = dir.file("report");
  for (const char *format : {"100%%", "%c", "%n", "%p", "%1$s", "%Ld", "%hf", "trailing %"}) {
    EXPECT_EQ(run_tool("%s", probe(), "%s", report.c_str(), format, 1, nullptr), -1) << format;
    EXPECT_NE(access(report.c_str(), F_OK), 0) << format << " ran the tool";
  }
}

TEST(KXAppRunTool, ExitStatusSignalAndMissingTool) {
  testsupport::TempDir dir;
  std::string report = dir.file("report");
  EXPECT_EQ(run_tool("%s", probe(), "%s", report.c_str(), "%s", "3", nullptr), 3);
  EXPECT_EQ(run_tool("%s", probe(), "%s", report.c_str(), "%s", "signal", nullptr), -1);
  EXPECT_EQ(run_tool("%s", dir.file("no-such-tool").c_str(), nullptr), -1);
  // No search path: a bare name is not looked up.
  EXPECT_EQ(run_tool("%s", "true", nullptr), -1);
}

TEST(KXAppRunTool, OnlyStandardDescriptorsPassToTheTool) {
  testsupport::TempDir dir;
  std::string report = dir.file("report");
  // A descriptor opened without close-on-exec, as a device opened by
  // another part of the process might be.
  int leaked = open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  std::string reportPath = report;
  std::vector<char *> argv{const_cast<char *>(probe()), reportPath.data(), nullptr};
  EXPECT_EQ(run_toolx(argv.data()), 0);
  close(leaked);
  ProbeReport r = read_report(report);
  for (int fd : r.descriptors)
    EXPECT_LE(fd, 2) << "descriptor " << fd << " passed to the tool";
  EXPECT_EQ(r.arguments, (std::vector<std::string>{probe(), report}));
}

TEST(KXAppPlistFromFile, ReadsWhatPlistutilWrote) {
  REQUIRE_TOOL("plistutil");
  testsupport::TempDir dir;
  std::string xml = dir.file("in.plist"), binary = dir.file("in.bplist");
  std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>3.5</string>"
                        "</dict></plist>\n";
  testsupport::run_tool_ok({"plistutil", "-i", xml, "-o", binary, "-f", "bin"});
  for (const std::string &path : {xml, binary}) {
    auto value = plist_from_file(path.c_str());
    ASSERT_TRUE(value) << path;
    const plist::Value *version = value->find("CFBundleShortVersionString");
    ASSERT_TRUE(version && version->string());
    EXPECT_EQ(*version->string(), "3.5");
  }
  EXPECT_FALSE(plist_from_file(dir.file("missing").c_str()));
  std::ofstream(dir.file("junk")) << "not a property list";
  EXPECT_FALSE(plist_from_file(dir.file("junk").c_str()));
}
