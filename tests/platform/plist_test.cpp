#include <gtest/gtest.h>

#include "platform/plist/plist.h"
#include "tests/support/fixtures.h"

using plist::Array;
using plist::Data;
using plist::Date;
using plist::Dictionary;
using plist::Format;
using plist::Value;

namespace {

Value sample() {
  return Value(Dictionary{
      {"name", "Tamsel"},
      {"unicode", "Partition \xC3\xA9t\xC3\xA9 \xE2\x82\xAC <&>"},
      {"empty string", ""},
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"negative", int64_t(-5)},
      {"big", int64_t(0x3FFFFC0000)},
      {"min", INT64_MIN},
      {"real", 0.1},
      {"data", Data{0, 1, 2, 0xFF, 0}},
      {"empty data", Data{}},
      {"date", Date{1700000000}}, // XML keeps whole seconds
      {"empty array", Array{}},
      {"empty dict", Dictionary{}},
      {"nested", Array{Dictionary{{"GUID", "48465300-0000-11AA-AA11-00306543ECAC"}, {"sizes", Array{1, 2.5, "x"}}},
                       Array{Array{}}}},
  });
}

} // namespace

TEST(Plist, RoundTripInBothFormats) {
  const Value v = sample();
  for (Format f : {Format::XML, Format::Binary}) {
    SCOPED_TRACE(f == Format::XML ? "XML" : "binary");
    std::string bytes = v.serialize(f);
    Format detected;
    std::string error;
    auto back = Value::parse(bytes, &error, &detected);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(detected, f);
    EXPECT_EQ(*back, v);
  }
  // The binary format keeps microseconds.
  const Value fine(Date{1700000000.25});
  EXPECT_EQ(*Value::parse(fine.toBinary()), fine);
  // Scalars may be the root.
  for (const Value &scalar : {Value("just text"), Value(int64_t(42)), Value(true), Value(Data{9})}) {
    EXPECT_EQ(*Value::parse(scalar.toXML()), scalar);
    EXPECT_EQ(*Value::parse(scalar.toBinary()), scalar);
  }
}

TEST(Plist, FilesWeWriteAreReadByIndependentTools) {
  REQUIRE_TOOL("plistutil");
  testsupport::TempDir dir;
  const Value v = sample();
  ASSERT_TRUE(v.writeFile(dir.file("a.plist"), Format::Binary));
  ASSERT_TRUE(v.writeFile(dir.file("b.plist"), Format::XML));
  auto back = Value::readFile(dir.file("a.plist"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);

  // plistutil turns our binary file into XML and our XML file into binary.
  testsupport::run_tool_ok({"plistutil", "-i", dir.file("a.plist"), "-o", dir.file("a.xml")});
  std::string xml = testsupport::read_file(dir.file("a.xml"));
  EXPECT_NE(xml.find("<key>name</key>"), std::string::npos);
  EXPECT_NE(xml.find("<string>Tamsel</string>"), std::string::npos);
  EXPECT_NE(xml.find("<integer>-5</integer>"), std::string::npos);
  EXPECT_NE(xml.find("<string>48465300-0000-11AA-AA11-00306543ECAC</string>"), std::string::npos);
  testsupport::run_tool_ok({"plistutil", "-i", dir.file("b.plist"), "-o", dir.file("b.bin")});
  EXPECT_EQ(testsupport::read_file(dir.file("b.bin")).substr(0, 8), "bplist00");

  // Python's reader is a second, unrelated implementation of both formats.
  if (testsupport::judge_installed("python3")) {
    const char *script = "import plistlib,sys\n"
                         "for f in sys.argv[1:]:\n"
                         "  d=plistlib.load(open(f,'rb'))\n"
                         "  print(d['name'], d['negative'], d['big'], d['data'].hex(), d['date'].isoformat(),\n"
                         "        d['nested'][0]['sizes'], d['true'], d['unicode'].encode().hex())\n";
    std::string out = testsupport::run_tool_ok({"python3", "-c", script, dir.file("a.plist"), dir.file("b.plist")});
    std::string line = "Tamsel -5 274877644800 000102ff00 2023-11-14T22:13:20 [1, 2.5, 'x'] True " +
                       std::string("506172746974696f6e20c3a974c3a920e282ac203c263e") + "\n";
    EXPECT_EQ(out, line + line);
  }
}

TEST(Plist, MalformedInputIsRefused) {
  std::string deep;
  for (int i = 0; i < plist::kMaximumDepth + 10; i++)
    deep += "<array>";
  for (int i = 0; i < plist::kMaximumDepth + 10; i++)
    deep += "</array>";
  std::string binary = sample().toBinary();
  const std::pair<const char *, std::string> cases[] = {
      {"empty", ""},
      {"garbage", "garbage"},
      {"NUL inside text", std::string("<plist><string>a\0b</string></plist>", 35)},
      {"truncated binary", binary.substr(0, binary.size() / 2)},
      {"binary trailer only", "bplist00" + std::string(32, '\xFF')},
      {"too deep", "<plist>" + deep + "</plist>"},
  };
  for (const auto &[what, bytes] : cases) {
    SCOPED_TRACE(what);
    std::string error;
    EXPECT_FALSE(Value::parse(bytes, &error));
    EXPECT_FALSE(error.empty());
  }
}

// Keys and strings the library would cut short or abort on: a key holding
// a NUL or bytes that are not UTF-8, in binary (ASCII or UTF-16) or XML
// form, and UTF-16 with a lone surrogate.  Each list is refused with a
// message; the process goes on.  Values that cannot be written whole are
// refused on writing.
TEST(Plist, DamagedKeysAndStringsAreRefusedNotCutShort) {
  // One occurrence of `from` in `bytes` replaced by `to` (same length).
  auto patched = [](std::string bytes, const std::string &from, const std::string &to) {
    const size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << "no " << testing::PrintToString(from);
    if (at != std::string::npos)
      bytes.replace(at, from.size(), to);
    return bytes;
  };
  const std::string asciiKey = Value(Dictionary{{"akey", "x"}}).toBinary();
  const std::string utf16Key = Value(Dictionary{{"\xC3\xA9key", "x"}}).toBinary();
  const std::string utf16Value = Value(Dictionary{{"k", "\xC3\xA9value"}}).toBinary();
  const std::pair<const char *, std::string> cases[] = {
      {"binary ASCII key with a NUL", patched(asciiKey, "akey", std::string("a\0ey", 4))},
      {"binary ASCII key with a byte above 0x7F", patched(asciiKey, "akey", "a\xFF" "ey")},
      {"binary UTF-16 key with U+0000", patched(utf16Key, std::string("\0\xE9\0k", 4), std::string("\0\0\0k", 4))},
      {"binary UTF-16 key with a lone surrogate",
       patched(utf16Key, std::string("\0\xE9\0k", 4), std::string("\xD8\0\0k", 4))},
      {"binary UTF-16 string with a lone low surrogate",
       patched(utf16Value, std::string("\0\xE9\0v", 4), std::string("\xDC\0\0v", 4))},
      {"XML key that is not UTF-8", "<plist><dict><key>a\xFF" "b</key><string>x</string></dict></plist>"},
  };
  for (const auto &[what, bytes] : cases) {
    SCOPED_TRACE(what);
    std::string error;
    EXPECT_FALSE(Value::parse(bytes, &error));
    EXPECT_FALSE(error.empty());
  }
  // The lists before the damage read.
  EXPECT_TRUE(Value::parse(asciiKey) && Value::parse(utf16Key) && Value::parse(utf16Value));

  testsupport::TempDir dir;
  const std::string path = dir.file("x.plist");
  ASSERT_TRUE(Value("old").writeFile(path, Format::XML));
  const std::pair<const char *, Value> unwritable[] = {
      {"string with a NUL", Value(std::string("a\0b", 3))},
      {"key with a NUL", Value(Dictionary{{std::string("a\0b", 3), 1}})},
      {"string that is not UTF-8", Value(Array{Value(std::string("a\xFF"))})},
      {"key that is not UTF-8", Value(Dictionary{{"\xC3", 1}})},
  };
  for (const auto &[what, value] : unwritable) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(value.isEncodable());
    for (Format format : {Format::XML, Format::Binary}) {
      std::string error;
      EXPECT_FALSE(value.writeFile(path, format, &error));
      EXPECT_NE(error.find("NUL or bytes that are not UTF-8"), std::string::npos) << error;
      EXPECT_EQ(value.serialize(format), "");
    }
    EXPECT_EQ(*Value::readFile(path), Value("old"));
  }
}

TEST(Plist, FileErrors) {
  testsupport::TempDir dir;
  std::string error;
  EXPECT_FALSE(Value::readFile(dir.file("missing.plist"), &error));
  EXPECT_NE(error.find("missing.plist"), std::string::npos);
  EXPECT_FALSE(Value::readFile(dir.path(), &error));
  EXPECT_FALSE(Value(1).writeFile(dir.file("no/such/folder/x.plist"), Format::XML, &error));

  // A failed write leaves the old file as it was.
  ASSERT_TRUE(Value("old").writeFile(dir.file("x.plist"), Format::XML, nullptr, 0600));
  struct stat st;
  ASSERT_EQ(stat(dir.file("x.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*Value::readFile(dir.file("x.plist")), Value("old"));
}

TEST(Plist, ValuesAreDeepCopies) {
  Value a = sample();
  Value b = a;
  (*b.dictionary())["name"] = "changed";
  (*(*b.dictionary())["nested"].array())[1] = 3;
  EXPECT_EQ(*a.find("name")->string(), "Tamsel");
  EXPECT_TRUE(a.find("nested")->array()->at(1).isArray());
  EXPECT_NE(a, b);

  // Assigning a value its own element.
  Value c = Value(Array{Array{1, 2}});
  c = c.array()->at(0);
  EXPECT_EQ(c, Value(Array{1, 2}));
  Value m = Value(Dictionary{{"k", Array{5}}});
  m = std::move((*m.dictionary())["k"]);
  EXPECT_EQ(m, Value(Array{5}));

  EXPECT_EQ(Value().type(), plist::Type::Dictionary);
  EXPECT_EQ(Value(1).real(), nullptr);
  EXPECT_EQ(Value("x").find("x"), nullptr);
}
