#include "app-common/KXApp/KXVersion.h"

#include <gtest/gtest.h>

namespace {
KXVersion v(const char *text) {
  auto parsed = KXVersion::versionFromString(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *KXVersion::versionFromString("0");
}
} // namespace

TEST(KXVersion, ParsesAndPrints) {
  struct Case {
    const char *text;
    const char *major;
    std::vector<std::string> minors;
    KXVersionStatus status;
    const char *build; // null: none
    bool gotReal;
    double real;
    const char *printed;
  } cases[] = {
      {"3.5.0", "3", {"5", "0"}, KXVersionStatusFinal, nullptr, false, 0, "3.5.0"},
      {"3.5b2", "3", {"5"}, KXVersionStatusBeta, "2", false, 0, "3.5b2"},
      {"3.5B2", "3", {"5"}, KXVersionStatusBeta, "2", false, 0, "3.5b2"},
      {"3.5.1d7 (351)", "3", {"5", "1"}, KXVersionStatusDevelopment, "7", true, 351, "3.5.1d7 (351)"},
      {"3.5 beta", "3", {"5"}, KXVersionStatusFinal, nullptr, false, 0, "3.5"},
      {"3", "3", {}, KXVersionStatusFinal, nullptr, false, 0, "3"},
      {"3b", "3", {}, KXVersionStatusBeta, nullptr, false, 0, "3b"},
      {"2.0a1x", "2", {"0"}, KXVersionStatusAlpha, "1x", false, 0, "2.0a1x"},
      {"1.2f9", "1", {"2"}, KXVersionStatusFinal, "9", false, 0, "1.2"},
      {"1.0 (2.5", "1", {"0"}, KXVersionStatusFinal, nullptr, true, 2.5, "1.0 (2.5)"},
      {"1.0(7)", "1", {"0"}, KXVersionStatusFinal, nullptr, false, 0, "1.0"},
      {"1.0 (x)", "1", {"0"}, KXVersionStatusFinal, nullptr, false, 0, "1.0"},
  };
  for (const auto &c : cases) {
    KXVersion version = v(c.text);
    EXPECT_EQ(version.majorVersion(), c.major) << c.text;
    EXPECT_EQ(version.minorVersions(), c.minors) << c.text;
    EXPECT_EQ(version.versionStatus(), c.status) << c.text;
    EXPECT_EQ(version.buildNumber().has_value(), c.build != nullptr) << c.text;
    if (c.build && version.buildNumber()) {
      EXPECT_EQ(*version.buildNumber(), c.build) << c.text;
    }
    EXPECT_EQ(version.gotRealVersion(), c.gotReal) << c.text;
    if (c.gotReal) {
      EXPECT_DOUBLE_EQ(version.realVersion(), c.real) << c.text;
    }
    EXPECT_EQ(version.stringValue(), c.printed) << c.text;
    EXPECT_EQ(version.description(), c.printed) << c.text;
  }
  for (const char *bad : {"3.5.", "b3", "", ".5", "x1"})
    EXPECT_FALSE(KXVersion::versionFromString(bad)) << bad;
}

TEST(KXVersion, Orders) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"10.10.5", "10.8.0", 1},   {"3.5b2", "3.5", -1},        {"3.5", "3.5.0", -1},
      {"3.5b10", "3.5b9", -1},    {"3.5a1", "3.5b1", -1},      {"3.5d9", "3.5a1", -1},
      {"9 (352)", "10 (351)", 1}, {"3.5 (351)", "3.5b1 (351)", 0}, {"3.5b", "3.5b7", 0},
      {"3.5b7", "3.5b", 0},       {"2.0", "10.0", -1},         {"007.1", "7.1", 0},
      {"99999999999999999999999", "99999999999999999999998", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(v(c.a).compare(v(c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(v(c.b).compare(v(c.a)), -c.order) << c.b << " vs " << c.a;
  }
  KXVersion a = v("3.5.1d7 (351)"), b = v("3.5.1d7 (351)");
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(KXVersion, FromInfoDictionary) {
  plist::Dictionary info{{"CFBundleShortVersionString", "3.5"}, {"CFBundleVersion", "351"}};
  auto version = KXVersion::versionFromInfo(info);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->stringValue(), "3.5 (351)");
  info.erase("CFBundleVersion");
  EXPECT_EQ(KXVersion::versionFromInfo(info)->stringValue(), "3.5");
  EXPECT_FALSE(KXVersion::versionFromInfo(plist::Dictionary{{"CFBundleVersion", "351"}}));
}

TEST(KXVersion, SystemVersionFromOSRelease) {
  EXPECT_EQ(KXVersion::OSXVersionFromOSRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n")->stringValue(), "12");
  auto ubuntu = KXVersion::OSXVersionFromOSRelease("VERSION_ID=24.04\nID=ubuntu\n");
  ASSERT_TRUE(ubuntu);
  EXPECT_GT(*ubuntu, KXVersion::mountainLionOSXVersion());
  EXPECT_FALSE(KXVersion::OSXVersionFromOSRelease("ID=arch\n")); // rolling: no version
  auto running = KXVersion::OSXVersion();
  ASSERT_TRUE(running);
  EXPECT_GT(*running, KXVersion::mountainLionOSXVersion());
  EXPECT_EQ(KXVersion::lionOSXVersion().stringValue(), "10.7.0");
  EXPECT_EQ(KXVersion::leopardOSXVersion().stringValue(), "10.5.0");
  EXPECT_LT(KXVersion::leopardOSXVersion(), KXVersion::lionOSXVersion());
}
