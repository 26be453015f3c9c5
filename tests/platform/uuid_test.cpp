#include <gtest/gtest.h>

#include <set>

#include "platform/uuid/uuid.h"
#include "tests/support/fixtures.h"

TEST(Uuid, RandomUuidsAreVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 2000; i++) {
    Uuid u = Uuid::random();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80) << "RFC 4122 variant";
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, ParseAndPrint) {
  auto u = Uuid::parse("48465300-0000-11aa-AA11-00306543ECAC");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->toString(), "48465300-0000-11AA-AA11-00306543ECAC");
  EXPECT_EQ(u->toLowerString(), "48465300-0000-11aa-aa11-00306543ecac");
  EXPECT_EQ(u->bytes()[0], 0x48);
  EXPECT_EQ(u->bytes()[15], 0xAC);
  EXPECT_TRUE(Uuid().isNull());
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000"), Uuid());

  for (const char *bad : {"", "48465300-0000-11AA-AA11-00306543ECA", "48465300-0000-11AA-AA11-00306543ECACC",
                          "48465300000011AAAA1100306543ECAC", "48465300-0000-11AA-AA11_00306543ECAC",
                          "4846530G-0000-11AA-AA11-00306543ECAC", " 8465300-0000-11AA-AA11-00306543ECAC",
                          "48465300-00-0011AA-AA11-00306543ECAC"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Uuid, AgreesWithAnIndependentTool) {
  REQUIRE_TOOL("uuidparse");
  Uuid u = Uuid::random();
  // uuidparse reports the variant and type of what we print.
  std::string out = testsupport::run_tool_ok({"uuidparse", "-n", "-o", "UUID,VARIANT,TYPE", u.toLowerString()});
  EXPECT_NE(out.find(u.toLowerString()), std::string::npos) << out;
  EXPECT_NE(out.find("DCE"), std::string::npos) << out;
  EXPECT_NE(out.find("random"), std::string::npos) << out;
  REQUIRE_TOOL("uuidgen");
  std::string theirs = testsupport::run_tool_ok({"uuidgen"});
  theirs.erase(theirs.find_last_not_of("\n") + 1);
  auto parsed = Uuid::parse(theirs);
  ASSERT_TRUE(parsed) << theirs;
  EXPECT_EQ(parsed->toLowerString(), theirs);
}
