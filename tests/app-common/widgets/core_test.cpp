// The widgets' Qt-free rules: device-pixel alignment, placeholders,
// preferred languages, colours, cell geometry and icon strings.
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app-common/widgets/KXColor.h"
#include "app-common/widgets/KXGeometry.h"
#include "app-common/widgets/KXStringWithIcon.h"
#include "app-common/widgets/KXTextAdditions.h"
#include "platform/foundation/defaults.h"
#include "tests/support/fixtures.h"

namespace {

::testing::AssertionResult rectNear(const KXRect &a, const KXRect &b) {
  auto near = [](double x, double y) { return std::fabs(x - y) < 1e-9; };
  if (near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) && near(a.height, b.height))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.width << ", " << a.height
                                       << ") is not (" << b.x << ", " << b.y << ", " << b.width << ", "
                                       << b.height << ")";
}

} // namespace

TEST(PixelAlign, RectanglesMoveOutwardsToDevicePixels) {
  struct Case {
    double ratio;
    KXRect in, out;
  };
  const Case cases[] = {
      {2, {0.3, 0.3, 10, 10}, {0, 0, 10.5, 10.5}},
      {1, {0.3, 0.3, 10, 10}, {0, 0, 11, 11}},
      {1.5, {0.3, 0.3, 10, 10}, {0, 0, 32.0 / 3, 32.0 / 3}},
      // Exact rectangles stay as they are.
      {1, {3, 4, 10, 20}, {3, 4, 10, 20}},
      {2, {0.5, 1.5, 2.5, 3}, {0.5, 1.5, 2.5, 3}},
      {1.5, {2.0 / 3, 4.0 / 3, 2, 10.0 / 3}, {2.0 / 3, 4.0 / 3, 2, 10.0 / 3}},
      // Negative coordinates move outwards too (away from the rectangle).
      {1, {-0.3, -2.7, 1, 1}, {-1, -3, 2, 2}},
      {2, {-0.3, -0.3, 0.5, 0.5}, {-0.5, -0.5, 1, 1}},
      {1.5, {-0.3, 0, 1, 1}, {-2.0 / 3, 0, 2, 4.0 / 3}},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(rectNear(pixelAlignRect(c.in, c.ratio), c.out))
        << "at " << c.ratio << " for (" << c.in.x << ", " << c.in.y << ", " << c.in.width << ", " << c.in.height
        << ")";
}

TEST(PixelAlign, PointsRoundHalvesAwayFromZero) {
  struct Case {
    double ratio;
    KXPoint in, out;
  };
  const Case cases[] = {
      {2, {-0.25, 0.25}, {-0.5, 0.5}},
      {2, {0.2, -0.2}, {0, 0}},
      {1, {2.5, -2.5}, {3, -3}},
      {1, {2.4, -2.6}, {2, -3}},
      {1.5, {1, 0.4}, {4.0 / 3, 2.0 / 3}},
  };
  for (const Case &c : cases) {
    KXPoint p = pixelAlignPoint(c.in, c.ratio);
    EXPECT_NEAR(p.x, c.out.x, 1e-9) << "at " << c.ratio << " x " << c.in.x;
    EXPECT_NEAR(p.y, c.out.y, 1e-9) << "at " << c.ratio << " y " << c.in.y;
  }
}

// ---- placeholders

namespace {

TextAttributes coloured(double red, double green, double blue) {
  TextAttributes a;
  a.foregroundColor = TextColor{red, green, blue, 1};
  return a;
}

// The text with each character's red component (-1 for no colour).
std::vector<std::pair<std::string, double>> runsOf(const AttributedText &text) {
  std::vector<std::pair<std::string, double>> runs;
  for (const AttributedText::Run &run : text.runs())
    runs.emplace_back(utf16ToUtf8(text.text().substr(run.location, run.length)),
                      run.attributes.foregroundColor ? run.attributes.foregroundColor->red : -1);
  return runs;
}

} // namespace

TEST(ReplaceDollars, PlaceholdersTakeTheirElementsWithTheirAttributes) {
  const std::string mainWindow = "Current size: $1 (Min. $2, max. $3, $4 free)";
  const std::vector<AttributedText> four = {
      AttributedText("1.5 GB", coloured(0.1, 0, 0)), AttributedText("1 GB", coloured(0.2, 0, 0)),
      AttributedText("$1 GB", coloured(0.3, 0, 0)), AttributedText("2 GB", coloured(0.4, 0, 0))};
  struct Case {
    std::string name, templ;
    size_t elements;
    std::vector<std::pair<std::string, double>> runs;
  };
  const Case cases[] = {
      {"four elements, one holding $1",
       mainWindow,
       4,
       {{"Current size: ", 0.9}, {"1.5 GB", 0.1}, {" (Min. ", 0.9}, {"1 GB", 0.2}, {", max. ", 0.9},
        {"$1 GB", 0.3}, {", ", 0.9}, {"2 GB", 0.4}, {" free)", 0.9}}},
      {"three elements: $4 stays",
       mainWindow,
       3,
       {{"Current size: ", 0.9}, {"1.5 GB", 0.1}, {" (Min. ", 0.9}, {"1 GB", 0.2}, {", max. ", 0.9},
        {"$1 GB", 0.3}, {", $4 free)", 0.9}}},
      {"a $ before a letter and at the end", "$x costs $1$", 4, {{"$x costs ", 0.9}, {"1.5 GB", 0.1}, {"$", 0.9}}},
      {"$0 is no placeholder", "$0 and $2", 4, {{"$0 and ", 0.9}, {"1 GB", 0.2}}},
      {"a localised $5 with four elements stays", "$5 of $1", 4, {{"$5 of ", 0.9}, {"1.5 GB", 0.1}}},
      {"no placeholder", "plain", 4, {{"plain", 0.9}}},
      {"placeholders side by side", "$2$1", 4, {{"1 GB", 0.2}, {"1.5 GB", 0.1}}},
  };
  for (const Case &c : cases) {
    AttributedText text(c.templ, coloured(0.9, 0, 0));
    replaceDollarsWith(text, std::vector<AttributedText>(four.begin(), four.begin() + c.elements));
    EXPECT_EQ(runsOf(text), c.runs) << c.name;
  }
}

TEST(ReplaceDollars, TemplateRunsKeepTheirOwnAttributes) {
  AttributedText text("Size ", coloured(0.5, 0, 0));
  text.append(std::string_view("$1 now"), coloured(0.6, 0, 0));
  replaceDollarsWith(text, {AttributedText("3 MB", coloured(0.1, 0, 0))});
  std::vector<std::pair<std::string, double>> expected = {{"Size ", 0.5}, {"3 MB", 0.1}, {" now", 0.6}};
  EXPECT_EQ(runsOf(text), expected);
}

// ---- preferred languages

namespace {

class ScopedEnvironment {
public:
  explicit ScopedEnvironment(std::vector<std::pair<const char *, const char *>> values) {
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char *old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (auto &[name, value] : values)
      setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    for (auto &[name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string answer(const plist::Value *value) {
  if (!value)
    return "(none)";
  const std::string *s = value->string();
  return s ? *s : "(not a string)";
}

} // namespace

TEST(LocalizedObject, LanguagesAreTriedUntilEnglish) {
  const plist::Dictionary all = {{"key", plist::Value("plain")},
                                 {"key_de", plist::Value("deutsch")},
                                 {"key_fr", plist::Value("français")},
                                 {"key_de-DE", plist::Value("Deutschland")}};
  const plist::Dictionary noGerman = {{"key", plist::Value("plain")}, {"key_fr", plist::Value("français")}};
  struct Case {
    std::vector<std::string> languages;
    const plist::Dictionary *dictionary;
    std::string expected;
  };
  const Case cases[] = {
      {{"de", "en"}, &all, "deutsch"},
      // key_de is looked up, then "en" ends the search before "fr".
      {{"de", "en", "fr"}, &noGerman, "plain"},
      {{"en-GB", "fr"}, &all, "plain"},
      {{"en", "de"}, &all, "plain"},
      {{"fr"}, &all, "français"},
      {{"it", "fr"}, &noGerman, "français"},
      {{"de-DE"}, &all, "Deutschland"},
      {{"de-DE"}, &noGerman, "plain"},
      {{}, &all, "plain"},
  };
  for (const Case &c : cases) {
    std::string list;
    for (const std::string &l : c.languages)
      list += l + " ";
    EXPECT_EQ(answer(localizedObjectForKey(*c.dictionary, "key", c.languages)), c.expected) << list;
  }
  EXPECT_EQ(localizedObjectForKey(all, "missing", {"de"}), nullptr);
}

TEST(LocalizedObject, PreferredLanguagesFromDefaultsThenTheLocale) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::optional<plist::Value> stored;
    std::vector<std::pair<const char *, const char *>> environment;
    std::vector<std::string> expected;
  };
  plist::Array stored = {plist::Value("fr"), plist::Value("en")};
  const Case cases[] = {
      {"LANG only", {}, std::nullopt, {{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {"LC_MESSAGES before LANG", {}, std::nullopt, {{"LANG", "fr_FR"}, {"LC_MESSAGES", "it_IT@euro"}}, {"it-IT"}},
      {"LC_ALL first", {}, std::nullopt, {{"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "fr_FR"}}, {"pt-BR"}},
      {"LANGUAGE list", {}, std::nullopt, {{"LANGUAGE", "de:en_GB"}, {"LANG", "fr_FR"}}, {"de", "en-GB"}},
      {"C names no language", {}, std::nullopt, {{"LANG", "C.UTF-8"}}, {}},
      {"stored default", {}, plist::Value(stored), {{"LANG", "de_DE.UTF-8"}}, {"fr", "en"}},
      {"argument wins", {"-AppleLanguages", "(it, de)"}, plist::Value(stored), {{"LANG", "de_DE"}}, {"it", "de"}},
      {"one language argument", {"-AppleLanguages", "ja"}, std::nullopt, {}, {"ja"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    UserDefaults defaults("test.languages", dir.file("defaults" + std::to_string(n++) + ".plist"));
    defaults.setArgumentList(c.arguments);
    if (c.stored) {
      ASSERT_TRUE(defaults.setObject("AppleLanguages", *c.stored));
    }
    ScopedEnvironment env(c.environment);
    EXPECT_EQ(preferredLanguages(defaults), c.expected) << c.name;
  }
  // With no default and LANG=de_DE.UTF-8: key_de-DE is looked up, then key.
  UserDefaults none("test.languages", dir.file("none.plist"));
  ScopedEnvironment env(std::vector<std::pair<const char *, const char *>>{{"LANG", "de_DE.UTF-8"}});
  const plist::Dictionary withRegion = {{"key", plist::Value("plain")}, {"key_de-DE", plist::Value("region")}};
  const plist::Dictionary withLanguage = {{"key", plist::Value("plain")}, {"key_de", plist::Value("deutsch")}};
  EXPECT_EQ(answer(localizedObjectForKey(withRegion, "key", preferredLanguages(none))), "region");
  EXPECT_EQ(answer(localizedObjectForKey(withLanguage, "key", preferredLanguages(none))), "plain");
}

// ---- colours

TEST(Colors, HueSaturationBrightness) {
  struct Case {
    KXColor color;
    double hue, saturation, brightness;
  };
  const Case cases[] = {
      {KXColor::fromRGBA(1, 0, 0), 0, 1, 1},
      {KXColor::fromRGBA(0, 1, 0), 1.0 / 3, 1, 1},
      {KXColor::fromRGBA(0, 0, 0.5), 2.0 / 3, 1, 0.5},
      {KXColor::fromRGBA(1, 0, 0.5), 11.0 / 12, 1, 1},
      // Greys have hue 0.
      {KXColor::fromRGBA(0.5, 0.5, 0.5), 0, 0, 0.5},
      {KXColor::fromRGBA(0, 0, 0), 0, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_NEAR(c.color.hue(), c.hue, 1e-9);
    EXPECT_NEAR(c.color.saturation(), c.saturation, 1e-9);
    EXPECT_NEAR(c.color.brightness(), c.brightness, 1e-9);
    KXColor back = KXColor::fromHSBA(c.hue, c.saturation, c.brightness, 0.25);
    EXPECT_NEAR(back.red, c.color.red, 1e-9);
    EXPECT_NEAR(back.green, c.color.green, 1e-9);
    EXPECT_NEAR(back.blue, c.color.blue, 1e-9);
    EXPECT_EQ(back.alpha, 0.25);
  }
}

TEST(Colors, LightAndDarkSwatchColours) {
  KXColor c = KXColor::fromHSBA(0.95, 0.8, 0.6, 0.5);
  KXColor dark = kxDarkColor(c);
  EXPECT_NEAR(dark.hue(), 0.05, 1e-9);
  EXPECT_NEAR(dark.saturation(), 0.8, 1e-9);
  EXPECT_NEAR(dark.brightness(), 0.6, 1e-9);
  EXPECT_EQ(dark.alpha, 0.5);
  EXPECT_NEAR(kxDarkColor(KXColor::fromHSBA(0.3, 1, 1)).hue(), 0.4, 1e-9);
  EXPECT_NEAR(kxDarkColor(KXColor::fromHSBA(0.9, 1, 1)).hue(), 0.0, 1e-9);
  KXColor light = kxLightColor(c);
  EXPECT_NEAR(light.hue(), 0.95, 1e-9);
  EXPECT_NEAR(light.saturation(), 0.68, 1e-9);
  EXPECT_NEAR(light.brightness(), 0.51, 1e-9);
  EXPECT_EQ(light.alpha, 0.5);
  // A grey stays a grey.
  KXColor grey = kxDarkColor(KXColor::fromRGBA(0.4, 0.4, 0.4));
  EXPECT_EQ(grey.red, grey.green);
  EXPECT_EQ(grey.green, grey.blue);
  EXPECT_EQ(kxAccessibleColorValue(KXColor::fromRGBA(1, 0, 0)), "rgb 1.000000 0.000000 0.000000 1.000000");
  EXPECT_EQ(kxAccessibleColorValue(KXColor::fromRGBA(0.25, 0.5, 0.75, 0.5)),
            "rgb 0.250000 0.500000 0.750000 0.500000");
}

TEST(CellGeometry, FramesOfSwatchIconTextAndPaddedImage) {
  EXPECT_EQ(colorSwatchFrame({0, 0, 40, 20}), (KXRect{12, 2, 16, 16}));
  EXPECT_EQ(colorSwatchFrame({10, 5, 12, 30}), (KXRect{10, 12, 12, 16}));
  EXPECT_EQ(colorSwatchFrame({0, 0, 8, 8}), (KXRect{0, 0, 8, 8}));
  EXPECT_EQ(iconOrigin({5, 10, 200, 30}), (KXPoint{5, 17}));
  EXPECT_EQ(iconTextFrame({5, 10, 200, 30}), (KXRect{25, 10, 180, 30}));
  EXPECT_EQ(paddedImageFrame({0, 0, 64, 48}), (KXRect{8, 8, 48, 32}));
  EXPECT_EQ(verticallyCentredOrigin({0, 10, 100, 50}, 30), (KXPoint{0, 20}));
}

TEST(TangentArc, CornerArcTouchesBothLines) {
  // Along the bottom edge to the right, turning up (y grows downwards).
  KXTangentArc arc = tangentArc({0, 10}, {10, 10}, {10, 0}, 3);
  ASSERT_FALSE(arc.isLine);
  EXPECT_NEAR(arc.start.x, 7, 1e-9);
  EXPECT_NEAR(arc.start.y, 10, 1e-9);
  EXPECT_NEAR(arc.end.x, 10, 1e-9);
  EXPECT_NEAR(arc.end.y, 7, 1e-9);
  EXPECT_NEAR(arc.centre.x, 7, 1e-9);
  EXPECT_NEAR(arc.centre.y, 7, 1e-9);
  EXPECT_NEAR(arc.startAngle, M_PI / 2, 1e-9);
  EXPECT_NEAR(arc.sweep, -M_PI / 2, 1e-9);
  // No arc: radius 0, the target on the line, the current point at the corner.
  EXPECT_TRUE(tangentArc({0, 10}, {10, 10}, {10, 0}, 0).isLine);
  EXPECT_TRUE(tangentArc({0, 10}, {10, 10}, {20, 10}, 3).isLine);
  EXPECT_TRUE(tangentArc({10, 10}, {10, 10}, {10, 0}, 3).isLine);
}

TEST(StringWithIcon, CopiesAndComparesTheText) {
  KXImage icon{{"utilities-terminal"}, {}, 0, 0};
  KXStringWithIcon pair("Terminal", icon);
  KXStringWithIcon copy = pair;
  EXPECT_EQ(copy.string(), "Terminal");
  ASSERT_TRUE(copy.icon().has_value());
  EXPECT_EQ(*copy.icon(), icon);
  copy.setIcon(std::nullopt);
  EXPECT_TRUE(pair.icon().has_value()) << "a copy is its own pair";
  EXPECT_TRUE(copy.isEqualToString(pair)) << "the icon does not count";
  EXPECT_TRUE(pair.isEqualToString("Terminal"));
  EXPECT_FALSE(pair.isEqualToString("terminal"));
  KXStringWithIcon noIcon("mds");
  EXPECT_FALSE(noIcon.icon().has_value());
  EXPECT_EQ(noIcon.attributedStringValue().utf8(), "mds");
  ASSERT_EQ(noIcon.attributedStringValue().runs().size(), 1u);
  EXPECT_EQ(noIcon.attributedStringValue().runs()[0].attributes, TextAttributes{});
}
