// The hive reader against independent tools: hives written by python3-hivex
// ("lh" lists) and by chntpw's reged ("lf" lists), and hives of our own test
// writer, are read by reglookup and hivexget and by the reader; every key,
// value, type and data byte must agree.  A patch made through an answer must
// leave a hive the tools still read, with the new bytes.
#include "shared/support/winreg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shared/support/hive_writer.h"
#include "tests/support/fixtures.h"

using namespace hivetest;
using testsupport::read_file;
using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

const char *const kPython = "/usr/bin/python3";

std::string script() {
  const char *source = std::getenv("TAMSEL_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/fixtures/winreg/build_hives.py";
}

// Why the hive-building tools cannot run here, or "".
std::string why_no_tools() {
  for (const char *tool : {"reglookup", "hivexget", "hivexsh", "reged", "cmp"})
    if (!tool_exists(tool))
      return std::string(tool) + " is not installed";
  if (!run_tool({kPython, "-c", "import hivex"}).succeeded())
    return "python3-hivex is not installed";
  return "";
}

#define REQUIRE_HIVE_TOOLS()                                                                       \
  do {                                                                                             \
    std::string why_ = why_no_tools();                                                             \
    if (!why_.empty())                                                                             \
      TAMSEL_SKIP(why_);                                                                           \
  } while (0)

void write_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One hive file, made by the independent writers or by ours.
std::string make_hive(const testsupport::TempDir &dir, const std::string &name) {
  if (name.rfind("ours.", 0) == 0) {
    Key root{"ROOT",
             {Key{"Objects", {Key{"Foo", {}, {{"Type", WINREG_REG_DWORD, le32(0x10200003)}}}}, {}},
              Key{"MountedDevices",
                  {},
                  {{"\\DosDevices\\C:", WINREG_REG_BINARY, std::string("\x01\x02\x03\x04\0\x7e\0\0\0\0\0\0", 12)},
                   {"Name", WINREG_REG_SZ, utf16("Volume")},
                   {"Tiny", WINREG_REG_BINARY, "x,%"}}}},
             {{"", WINREG_REG_SZ, utf16("default")}}};
    std::string bytes = build_hive(root, name == "ours.lf" ? ListKind::lf : ListKind::lh).bytes;
    write_bytes(dir.file(name), bytes);
    return dir.file(name);
  }
  std::string seed = dir.file("seed.hive");
  if (!std::ifstream(seed).good()) {
    write_bytes(seed, build_hive(Key{"ROOT", {}, {}}, ListKind::lf).bytes);
    run_tool_ok({kPython, script(), seed, dir.path()});
  }
  return dir.file(name);
}

std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

uint32_t type_number(const std::string &name) {
  static const std::map<std::string, uint32_t> types = {
      {"NONE", WINREG_REG_NONE}, {"SZ", WINREG_REG_SZ},         {"EXPAND_SZ", WINREG_REG_EXPAND_SZ},
      {"BINARY", WINREG_REG_BINARY}, {"DWORD", WINREG_REG_DWORD}, {"MULTI_SZ", WINREG_REG_MULTI_SZ},
      {"QWORD", WINREG_REG_QWORD}};
  auto it = types.find(name);
  return it == types.end() ? 0xFFFFFFFFu : it->second;
}

// What reglookup shows of a value's data, from the bytes the reader answers.
std::string as_reglookup_shows(uint32_t type, const std::string &data) {
  char text[16];
  if (type == WINREG_REG_DWORD && data.size() == 4) {
    uint32_t v = static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8 |
                 static_cast<uint8_t>(data[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 24;
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
  }
  if (type == WINREG_REG_SZ || type == WINREG_REG_EXPAND_SZ) {
    std::string ascii;
    for (size_t i = 0; i + 1 < data.size() && data[i] != '\0'; i += 2)
      ascii.push_back(data[i]);
    return ascii;
  }
  return data;
}

struct Row {
  std::string path, type, value;
};

std::vector<Row> reglookup(const std::string &file) {
  TaskResult result = run_tool({"reglookup", file});
  EXPECT_TRUE(result.succeeded()) << result.error;
  EXPECT_EQ(result.error, "") << "reglookup complained about " << file;
  std::vector<Row> rows;
  size_t pos = 0;
  bool header = true;
  while (pos < result.output.size()) {
    size_t end = result.output.find('\n', pos);
    std::string line = result.output.substr(pos, end - pos);
    pos = end == std::string::npos ? result.output.size() : end + 1;
    if (header || line.empty()) {
      header = false;
      continue;
    }
    size_t a = line.find(','), b = line.find(',', a + 1), c = line.rfind(',');
    rows.push_back({unescape(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1, c - b - 1)});
  }
  return rows;
}

class WinregAgainstTools : public ::testing::TestWithParam<const char *> {};

INSTANTIATE_TEST_SUITE_P(, WinregAgainstTools,
                         ::testing::Values("system.lh", "system.lf", "bcd.lh", "bcd.lf", "many.lh", "many.lf",
                                           "ours.lh", "ours.lf"),
                         [](const auto &info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST_P(WinregAgainstTools, EveryKeyAndValueAsReglookupShowsThem) {
  REQUIRE_HIVE_TOOLS();
  testsupport::TempDir dir;
  std::string file = make_hive(dir, GetParam());
  std::string bytes = read_file(file);
  std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
  winreg *reg = winreg_open(buffer.data(), buffer.size());
  ASSERT_NE(reg, nullptr);
  std::vector<Row> rows = reglookup(file);
  ASSERT_GT(rows.size(), 3u);

  // Group rows by key, values in reglookup's order.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<Row>> values;
  std::map<std::string, std::vector<std::string>> children;
  for (const Row &row : rows) {
    if (row.type == "KEY") {
      std::string path = row.path == "/" ? "" : row.path.substr(1);
      keys.push_back(path);
      size_t slash = path.rfind('/');
      if (!path.empty())
        children[slash == std::string::npos ? "" : path.substr(0, slash)].push_back(
            path.substr(slash == std::string::npos ? 0 : slash + 1));
    } else {
      ASSERT_FALSE(keys.empty());
      values[keys.back()].push_back(row);
    }
  }
  size_t valuesSeen = 0;
  for (const std::string &path : keys) {
    SCOPED_TRACE(path);
    winreg_key *key = winreg_find_key(reg, nullptr, path.c_str());
    ASSERT_NE(key, nullptr);
    char name[512];
    ASSERT_NE(winreg_key_name(key, name, sizeof name), nullptr);
    if (!path.empty()) {
      EXPECT_EQ(name, path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
    }

    std::vector<std::string> expectedChildren = children[path], seenChildren;
    ASSERT_EQ(winreg_subkey_count(key), expectedChildren.size());
    for (uint32_t i = 0; i < winreg_subkey_count(key); ++i) {
      winreg_key *child = winreg_subkey_at(reg, key, i);
      ASSERT_NE(child, nullptr);
      seenChildren.push_back(winreg_key_name(child, name, sizeof name) ? name : "<none>");
    }
    std::sort(expectedChildren.begin(), expectedChildren.end());
    std::sort(seenChildren.begin(), seenChildren.end());
    EXPECT_EQ(seenChildren, expectedChildren);

    const std::vector<Row> &expected = values[path];
    ASSERT_EQ(winreg_value_count(key), expected.size());
    std::string prefix = "/" + path + "/";
    for (uint32_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].path);
      uint32_t type = 0, length = 0;
      void *data = winreg_value_at(reg, key, i, name, sizeof name, &type, &length);
      ASSERT_NE(data, nullptr);
      std::string valueName = expected[i].path.substr(path.empty() ? 2 : prefix.size());
      EXPECT_EQ(name, valueName);
      EXPECT_EQ(type, type_number(expected[i].type));
      std::string got(static_cast<char *>(data), length);
      EXPECT_EQ(as_reglookup_shows(type, got), unescape(expected[i].value));
      uint32_t byNameLength = 0;
      EXPECT_EQ(winreg_find_value(reg, key, valueName.c_str(), &byNameLength), data);
      EXPECT_EQ(byNameLength, length);
      if (type == WINREG_REG_BINARY) {
        // hivexget prints binary data raw.
        std::string winPath = "\\" + path;
        std::replace(winPath.begin(), winPath.end(), '/', '\\');
        EXPECT_EQ(run_tool_ok({"hivexget", file, winPath, valueName.empty() ? "@" : valueName}), got);
      }
      ++valuesSeen;
    }
  }
  EXPECT_GT(valuesSeen, 0u);
  winreg_close(reg);
}

TEST(WinregPatchedHive, PatchThroughAnAnswerKeepsTheHiveReadable) {
  REQUIRE_HIVE_TOOLS();
  for (const char *name : {"system.lh", "system.lf"}) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    std::string file = make_hive(dir, name);
    std::string bytes = read_file(file);
    std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    winreg *reg = winreg_open(buffer.data(), buffer.size());
    ASSERT_NE(reg, nullptr);
    uint32_t length = 0;
    auto *data = static_cast<uint8_t *>(
        winreg_find_value(reg, winreg_find_key(reg, nullptr, "MountedDevices"), "\\DosDevices\\C:", &length));
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(length, 12u);
    std::memcpy(data + 4, "\x10\x20\x30\x40\x50\x60\x70\x80", 8);
    winreg_close(reg);
    std::string patched = dir.file("patched.hive");
    write_bytes(patched, std::string(buffer.begin(), buffer.end()));

    TaskResult cmp = run_tool({"cmp", "-l", file, patched});
    EXPECT_EQ(cmp.exitStatus, 1);
    EXPECT_EQ(std::count(cmp.output.begin(), cmp.output.end(), '\n'), 8) << cmp.output;

    std::string expected = std::string("\x5a\x3c\x7e\x11\x10\x20\x30\x40\x50\x60\x70\x80", 12);
    EXPECT_EQ(run_tool_ok({"hivexget", patched, "\\MountedDevices", "\\DosDevices\\C:"}), expected);
    EXPECT_NE(run_tool_ok({"hivexsh", patched}, "cd \\MountedDevices\nlsval\n")
                  .find("\"\\\\DosDevices\\\\C:\"=hex(3):5a,3c,7e,11,10,20,30,40,50,60,70,80"),
              std::string::npos);
    bool shown = false;
    for (const Row &row : reglookup(patched))
      shown |= row.path == "/MountedDevices/\\DosDevices\\C:" && unescape(row.value) == expected;
    EXPECT_TRUE(shown);
  }
}

} // namespace
