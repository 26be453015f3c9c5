#include "tests/support/ui/artefacts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace uitest {

namespace {

std::string safeName(std::string name) {
  for (char &c : name)
    if (c == '/' || c == ' ' || c == '\\')
      c = '.';
  return name;
}

struct CurrentArtefacts {
  std::string test;
  std::vector<std::string> paths;
};

CurrentArtefacts &current() {
  static CurrentArtefacts artefacts;
  return artefacts;
}

// Prints the artefacts of a failed test after its result.
class ArtefactPrinter : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &info) override {
    CurrentArtefacts &a = current();
    if (info.result()->Failed() && !a.paths.empty()) {
      printf("Artefacts of %s.%s:\n", info.test_suite_name(), info.name());
      for (const auto &p : a.paths)
        printf("  %s\n", p.c_str());
      fflush(stdout);
    }
    a = {};
  }
};

[[maybe_unused]] const bool g_printerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ArtefactPrinter);
  return true;
}();

} // namespace

std::string artefactFolder() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string suite = info ? safeName(info->test_suite_name()) : "no-suite";
  std::string test = info ? safeName(info->name()) : "no-test";
  const char *factor = getenv("QT_SCALE_FACTOR");
  if (factor && *factor && std::string(factor) != "1")
    suite += std::string("@") + factor + "x";
  const char *build = getenv("TAMSEL_BINARY_DIR");
  std::filesystem::path folder = std::filesystem::path(build && *build ? build : ".") / "artefacts" / suite / test;
  CurrentArtefacts &a = current();
  std::string key = suite + "/" + test;
  if (a.test != key) {
    a = {key, {}};
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  EXPECT_FALSE(ec) << "cannot make the artefact folder " << folder << ": " << ec.message();
  return folder.string();
}

std::string saveArtefact(const QImage &image, const std::string &name) {
  std::string path = artefactFolder() + "/" + safeName(name) + ".png";
  bool saved = image.save(QString::fromStdString(path), "PNG");
  EXPECT_TRUE(saved) << "cannot save the artefact " << path;
  if (saved)
    recordArtefact(path);
  return path;
}

void recordArtefact(const std::string &path) {
  auto &paths = current().paths;
  if (std::find(paths.begin(), paths.end(), path) == paths.end())
    paths.push_back(path);
}

} // namespace uitest
