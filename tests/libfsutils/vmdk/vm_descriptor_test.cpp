// VMDK descriptor parsing and rewriting, on descriptors made by qemu-img and
// on hand-written edge cases.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libfsutils/vm-descriptor.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "tests/libfsutils/vmdk/vmdk_test_util.h"

namespace {

using testsupport::read_file;

// Holds the one reference a test gets from parsing or copying and releases it when the scope ends,
// also when an ASSERT returns early. The pointer may be null, since tests check it only after
// construction. Copying is deleted because two owners would release the same reference twice.
struct Props {
  vm_props_t *p;
  explicit Props(vm_props_t *props) : p(props) {}
  ~Props() { vm_release(p); }
  Props(const Props &) = delete;
  Props &operator=(const Props &) = delete;
};

// Passes an explicit length, so text with embedded NUL bytes reaches the parser whole. The final
// true lets lines starting with an access word such as RW be read as extents; the one test that
// needs them as keys calls the parser directly with false.
vm_props_t *parse(const std::string &text) {
  return vm_parse_descriptor(text.data(), text.size(), true);
}

// Copies the text into a string, so a result taken before a change can still be compared with one
// taken after it.
std::string data_of(vm_props_t *props) {
  size_t length = 0;
  const char *text = vm_props_get_data(props, &length);
  return std::string(text, length);
}

// Uses EXPECT because a function returning a value cannot contain a fatal ASSERT. The key is
// streamed so that a failure names the lookup that went wrong.
std::string value(vm_props_t *props, const char *key) {
  const void *v = vm_props_value_for_key(props, key);
  EXPECT_TRUE(vm_is_string(v)) << key;
  return std::string(vm_string_view(v));
}

// The caller's own reference to the new string is dropped right after the call, so later reads
// depend on the props keeping the value alive. The key must already exist in the descriptor,
// otherwise the setter throws and the release here is not reached.
void set(vm_props_t *props, const char *key, const std::string &text) {
  const void *v = vm_string_create(text);
  vm_props_set_value_for_key(props, key, v);
  vm_release(v);
}

// ---- descriptors made by qemu-img

class QemuDescriptor : public ::testing::TestWithParam<const char *> {};

// The descriptor is checked in three stages on one object: unchanged, with a new CID, and with a
// renamed extent. Each stage builds on the state left by the one before.
TEST_P(QemuDescriptor, ParsesAndRewritesByteExactly) {
  REQUIRE_TOOL("qemu-img");
  testsupport::TempDir dir;
  std::string path = dir.file("disk.vmdk");
  // A call to rfind with position 0 can match only at the start, so it serves as a "starts with"
  // test. The split formats get 5G so that they need three extents, 2 + 2 + 1 GiB, while the
  // others keep one.
  std::string subformat = GetParam();
  vmdktest::qemu_create(path, subformat, subformat.rfind("twoGb", 0) == 0 ? "5G" : "64M");
  // A monolithicSparse image carries its descriptor inside the binary file; for the other formats
  // the created path is itself the text file.
  std::string text = subformat == "monolithicSparse" ? vmdktest::embedded_descriptor(path) : read_file(path);

  Props props(parse(text));
  ASSERT_NE(props.p, nullptr);
  EXPECT_EQ(data_of(props.p), text);
  EXPECT_EQ(value(props.p, "createType"), subformat);
  EXPECT_EQ(value(props.p, "CREATETYPE"), subformat);   // keys match case-insensitively
  EXPECT_EQ(value(props.p, "parentCID"), "ffffffff");
  EXPECT_EQ(value(props.p, "ddb.geometry.heads"), "16");

  const vm_extent_array *extents = vm_props_extents(props.p);
  ASSERT_NE(extents, nullptr);
  uint64_t total = 0;
  for (uint32_t i = 0; i < extents->count; i++) {
    const vmdk_extent_t *x = vm_props_extent_at(extents, i);
    // Extents lie end to end on the virtual disk, so each one must start at the sum of the sector
    // counts before it.
    EXPECT_EQ(x->start_sector, total);
    EXPECT_EQ(x->access, VMDK_ACCESS_RW);
    EXPECT_NE(x->file_name, nullptr);
    total += x->sector_count;
  }
  // An index equal to the count is the first one out of range and must give null.
  EXPECT_EQ(vm_props_extent_at(extents, extents->count), nullptr);
  EXPECT_EQ(total * 512, subformat.rfind("twoGb", 0) == 0 ? 5ull << 30 : 64ull << 20);
  EXPECT_EQ(extents->count, subformat.rfind("twoGb", 0) == 0 ? 3u : 1u);

  // Changing the CID changes that line only; the rest stays as it was.
  set(props.p, "CID", "0badcafe");
  EXPECT_TRUE(vm_props_needs_write(props.p));
  std::string rewritten = data_of(props.p);
  // The first match is taken as the CID line, which relies on that line standing before parentCID,
  // whose name ends in the same letters.
  size_t at = text.find("CID=");
  size_t end = text.find('\n', at);
  // The tail starts at the old line's newline, so the comparison also holds when the old CID had
  // fewer than eight digits.
  EXPECT_EQ(rewritten, text.substr(0, at) + "CID=0badcafe" + text.substr(end));

  // Renaming an extent rewrites its line in the canonical form, which reads
  // back the same.
  vm_props_set_extent_file_name(props.p, extents->entries[0], "other name.vmdk");
  Props again(parse(data_of(props.p)));
  ASSERT_NE(again.p, nullptr);
  // One extent comes from the edited object and the other from its text parsed again, so a field
  // lost in writing shows up as a difference.
  const vmdk_extent_t *a = vm_props_extent_at(vm_props_extents(props.p), 0);
  const vmdk_extent_t *b = vm_props_extent_at(vm_props_extents(again.p), 0);
  EXPECT_TRUE(vm_value_equal(a, b)) << vmdk_extent_description(a) << " vs " << vmdk_extent_description(b);
  EXPECT_STREQ(b->file_name, "other name.vmdk");
}

INSTANTIATE_TEST_SUITE_P(Vmdk, QemuDescriptor,
                         ::testing::Values("monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse",
                                           "twoGbMaxExtentFlat"));

// ---- failures

struct BadCase {
  const char *name;
  // Converted to a string up to its first NUL, so a case cannot contain a NUL byte.
  const char *text;
  // The number expected in parentheses in the log line, which tells apart failures that all return
  // null.
  unsigned code;
};

class BadDescriptor : public ::testing::TestWithParam<BadCase> {};

// Log capture starts before parsing so that the failure message is caught. The release does
// nothing useful on the expected null, but frees the object if a bad text is accepted after all.
// The closing parenthesis in the expected text keeps a code from matching a longer number that
// begins with it.
TEST_P(BadDescriptor, FailsWithItsNumber) {
  const BadCase &c = GetParam();
  LogCapture log;
  vm_props_t *props = parse(c.text);
  EXPECT_EQ(props, nullptr);
  vm_release(props);
  std::string expected = "vm_parse_descriptor failed (" + std::to_string(c.code) + ")";
  EXPECT_TRUE(log.contains(expected)) << "expected " << expected;
}

// Each text breaks one rule, usually after a good version line so that the parser gets past the
// start. The two overflow cases differ: 99999999999999999999 does not fit in 64 bits by itself,
// while 18446744073709551615 is the largest 64-bit value and fails only once the next extent adds
// one sector. Likewise a raw FF byte and the escape |FF must both fail as UTF-8, so the check has
// to cover the unescaped value.
const BadCase kBadCases[] = {
    {"KeyWithoutEquals", "version=1\nlonely key\n", 600},
    {"KeyAtEndOfLine", "version=1\nlonely\n", 600},
    {"BadEscape", "version=1\nname=a|4\n", 621},
    {"BadEscapeDigits", "version=1\nname=a|zz\n", 621},
    {"OpenQuote", "version=1\nname=\"abc\n", 629},
    {"UnquotedBlank", "version=1\nname=a b\n", 639},
    {"AfterQuotedValue", "version=1\nname=\"a\" b\n", 639},
    {"EncodingNotAscii", "encoding=\"\xC3\xA9\"\n", 656},
    {"EncodingUnknown", "encoding=\"no-such-charset\"\n", 662},
    {"ValueNotUtf8", "version=1\nname=\"\xFF\xFE\"\n", 669},
    {"ValueEscapedNotUtf8", "version=1\nname=|FF\n", 669},
    {"ExtentNameNotUtf8", "version=1\nRW 8 SPARSE \"\xFF.vmdk\"\n", 714},
    {"ExtentNoCount", "version=1\nRW SPARSE \"a.vmdk\"\n", 774},
    {"ExtentNoType", "version=1\nRW 100\n", 774},
    {"ExtentCountOverflow", "version=1\nRW 99999999999999999999 SPARSE \"a\"\n", 774},
    {"ExtentSumOverflow", "version=1\nRW 18446744073709551615 ZERO\nRW 1 ZERO\n", 774},
    {"ExtentUnknownType", "version=1\nRW 100 SPARSY \"a.vmdk\"\n", 785},
    {"ExtentMissingName", "version=1\nRW 100 SPARSE\n", 788},
    {"ExtentUnclosedName", "version=1\nRW 100 SPARSE \"a.vmdk\n", 788},
    {"FlatWithoutOffset", "version=1\nRW 100 FLAT \"a.raw\"\n", 796},
    {"FlatOffsetNotNumber", "version=1\nRW 100 FLAT \"a.raw\" x\n", 796},
    {"ExtentTrailer", "version=1\nRW 100 SPARSE \"a.vmdk\" junk\n", 816},
    {"ExtentUuidWithoutText", "version=1\nRW 100 SPARSE \"a.vmdk\" partitionUUID\n", 816},
};

// The case name becomes the test's suffix, so names must be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Vmdk, BadDescriptor, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase> &info) { return info.param.name; });

// ---- edge cases

TEST(VmdkDescriptor, VersionBeforeEncodingDefaultsToUtf8WithWarning) {
  LogCapture log;
  // The encoding line comes second, too late to take effect. The bytes C3 A9 tell which encoding
  // was used: they are one character in UTF-8 but two in windows-1252.
  Props props(parse("version=1\nencoding=\"windows-1252\"\nname=\"\xC3\xA9\"\n"));
  ASSERT_NE(props.p, nullptr);
  EXPECT_TRUE(log.contains("warning: missing encoding, defaulting to UTF-8"));
  EXPECT_STREQ(vm_props_encoding(props.p), "UTF-8");
  EXPECT_EQ(value(props.p, "encoding"), "windows-1252");   // an ordinary key now
  EXPECT_EQ(value(props.p, "name"), "\xC3\xA9");
}

TEST(VmdkDescriptor, EncodingLineFixesTheEncoding) {
  LogCapture log;
  // The leading dot and the blanks around the equals sign are accepted, and must survive a
  // rewrite. Byte E9 is the windows-1252 form of the character that values return as C3 A9.
  std::string text = ".encoding = \"windows-1252\"\nname=\"caf\xE9\"\n";
  Props props(parse(text));
  ASSERT_NE(props.p, nullptr);
  EXPECT_FALSE(log.contains("missing encoding"));
  EXPECT_EQ(value(props.p, "name"), "caf\xC3\xA9");
  EXPECT_EQ(data_of(props.p), text);
  // Written back in the descriptor's encoding, escaped.
  set(props.p, "name", "th\xC3\xA9");
  EXPECT_EQ(data_of(props.p), ".encoding = \"windows-1252\"\nname=\"th|E9\"\n");
}

TEST(VmdkDescriptor, QuotedValueKeepsItsBlank) {
  Props props(parse("version=1\nname = \"a b\"\n"));
  ASSERT_NE(props.p, nullptr);
  EXPECT_EQ(value(props.p, "name"), "a b");
}

TEST(VmdkDescriptor, EscapesReadAndWrite) {
  // The escapes stand for a quote and a bar. Lower-case hex digits are read, but writing produces
  // upper case, so |7c comes back as |7C.
  Props props(parse("version=1\nname=|22x|7c\n"));
  ASSERT_NE(props.p, nullptr);
  EXPECT_EQ(value(props.p, "name"), "\"x|");
  set(props.p, "name", "say \"hi\" | bye");
  EXPECT_EQ(data_of(props.p), "version=1\nname=\"say |22hi|22 |7C bye\"\n");
  set(props.p, "name", std::string("a\tb\x01\x7F"));
  // A tab is kept but forces quotes; control bytes and DEL are escaped.
  EXPECT_EQ(data_of(props.p), "version=1\nname=\"a\tb|01|7F\"\n");
  // Parsing the escaped text must give back the very bytes that were set, including the control
  // characters.
  Props again(parse(data_of(props.p)));
  ASSERT_NE(again.p, nullptr);
  EXPECT_EQ(value(again.p, "name"), std::string("a\tb\x01\x7F"));
}

TEST(VmdkDescriptor, UnchangedRebuildKeepsEveryByte) {
  // Mixes what a rebuild could easily normalise: a comment, an empty line, a line with just a tab,
  // blanks around a key, quotes, and a last line without a newline.
  std::string text = "# comment\n\n  version = 1  \n\t\nRW 4 ZERO\nx=\"y\"\ntrailing=1";
  Props props(parse(text));
  ASSERT_NE(props.p, nullptr);
  EXPECT_EQ(data_of(props.p), text);
  EXPECT_FALSE(vm_props_needs_write(props.p));
  // Setting an equal value changes nothing.
  set(props.p, "x", "y");
  EXPECT_FALSE(vm_props_needs_write(props.p));
  EXPECT_EQ(data_of(props.p), text);
}

TEST(VmdkDescriptor, ChangingOneKeyDropsWhatFollowedItsValue) {
  // The four blanks after the CID vanish with the old value. The key is set as "cid" but the line
  // keeps the spelling CID from the text.
  std::string text = "version=1\nCID=12345678    \nother=2\n";
  Props props(parse(text));
  ASSERT_NE(props.p, nullptr);
  set(props.p, "cid", "abcdef01");
  EXPECT_EQ(data_of(props.p), "version=1\nCID=abcdef01\nother=2\n");
  // A later change keeps the earlier one.
  set(props.p, "other", "3");
  EXPECT_EQ(data_of(props.p), "version=1\nCID=abcdef01\nother=3\n");
}

TEST(VmdkDescriptor, ExtentFields) {
  // The second line is in lower case to show that access and type words match in either case, as
  // keys do.
  Props props(parse("version=1\nRW 100 FLAT \"a.raw\" 7\nrw 8388608 sparse \"disk-s001.vmdk\"\n"
                    "RDONLY 5 ZERO\nNOACCESS 9 VMFS \"v\" partitionUUID 1234-abcd\n"));
  ASSERT_NE(props.p, nullptr);
  const vm_extent_array *extents = vm_props_extents(props.p);
  ASSERT_EQ(extents->count, 4u);
  const vmdk_extent_t *flat = vm_props_extent_at(extents, 0);
  EXPECT_EQ(flat->type, VMDK_EXTENT_FLAT);
  EXPECT_EQ(flat->offset, 7u);
  const vmdk_extent_t *sparse = vm_props_extent_at(extents, 1);
  EXPECT_EQ(sparse->access, 1u);
  EXPECT_EQ(sparse->sector_count, 8388608u);
  EXPECT_EQ(sparse->type, 1u);
  EXPECT_EQ(sparse->offset, 0u);
  EXPECT_EQ(sparse->start_sector, 100u);
  EXPECT_STREQ(sparse->file_name, "disk-s001.vmdk");
  const vmdk_extent_t *zero = vm_props_extent_at(extents, 2);
  EXPECT_EQ(zero->file_name, nullptr);
  // The sum of the two extents before it: 100 + 8388608.
  EXPECT_EQ(zero->start_sector, 8388708u);
  const vmdk_extent_t *vmfs = vm_props_extent_at(extents, 3);
  EXPECT_STREQ(vmfs->partition_uuid, "1234-abcd");
  EXPECT_EQ(vmdk_extent_description(sparse), "<vmdk_extent_t: RW 8388608 SPARSE 0 disk-s001.vmdk>");
  // The partition UUID is printed where the other descriptions show the file name, although this
  // extent also has the name "v".
  EXPECT_EQ(vmdk_extent_description(vmfs), "<vmdk_extent_t: NOACCESS 9 VMFS 0 1234-abcd>");

  // A FLAT extent written back and read again keeps its offset.
  vm_props_set_extent_file_name(props.p, extents->entries[0], "b.raw");
  vm_props_set_extent_file_name(props.p, extents->entries[3], "w");
  std::string text = data_of(props.p);
  EXPECT_NE(text.find("RW 100 FLAT \"b.raw\" 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NOACCESS 9 VMFS \"w\" partitionUUID 1234-abcd\n"), std::string::npos) << text;
  Props again(parse(text));
  ASSERT_NE(again.p, nullptr);
  EXPECT_EQ(vm_props_extent_at(vm_props_extents(again.p), 0)->offset, 7u);
  EXPECT_STREQ(vm_props_extent_at(vm_props_extents(again.p), 3)->partition_uuid, "1234-abcd");
}

TEST(VmdkDescriptor, WithoutExtentsFlagAccessWordsAreKeys) {
  // The length 5 covers the four characters and the newline. With the flag false, RW is an
  // ordinary key and no extent is made.
  Props props(vm_parse_descriptor("RW=1\n", 5, false));
  ASSERT_NE(props.p, nullptr);
  EXPECT_EQ(vm_props_extents(props.p)->count, 0u);
  EXPECT_EQ(value(props.p, "rw"), "1");
}

TEST(VmdkDescriptor, BinaryIsNoDescriptor) {
  LogCapture log;
  // Twelve bytes without a terminator, so the size has to come from sizeof. The NULs lie within
  // the first 16 bytes, which marks the data as binary and gives null without a log line, unlike a
  // malformed text.
  const char magic[] = {'K', 'D', 'M', 'V', 1, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(vm_parse_descriptor(magic, sizeof magic, true), nullptr);
  EXPECT_TRUE(log.lines().empty());
  // The text ends at the first NUL after the first 16 bytes.
  std::string text = std::string("version=1\nname=abcdef\n") + std::string(1, '\0') + "junk";
  // The NUL sits at offset 22, after lines of 10 and 12 bytes, so the text before it is parsed and
  // "junk" is dropped.
  Props props(parse(text));
  ASSERT_NE(props.p, nullptr);
  EXPECT_EQ(data_of(props.p), "version=1\nname=abcdef\n");
}

TEST(VmdkDescriptor, CopyIsIndependent) {
  Props props(parse("version=1\nCID=1\nRW 8 SPARSE \"a\"\nRW 8 SPARSE \"b\"\n"));
  ASSERT_NE(props.p, nullptr);
  Props copy(vm_copy_props(props.p));
  ASSERT_NE(copy.p, nullptr);
  // Extents are copied as well as keys; the later change of the copy's CID must leave both the
  // values and the text of the source alone.
  EXPECT_EQ(vm_props_extents(copy.p)->count, 2u);
  set(copy.p, "CID", "2");
  EXPECT_EQ(value(props.p, "CID"), "1");
  EXPECT_EQ(value(copy.p, "CID"), "2");
  EXPECT_EQ(data_of(props.p), "version=1\nCID=1\nRW 8 SPARSE \"a\"\nRW 8 SPARSE \"b\"\n");
  EXPECT_EQ(vm_copy_props(nullptr), nullptr);
}

TEST(VmdkDescriptor, MergeAppendsMissingKeys) {
  // The target ends without a newline, so merging has to add one before the new line. The key cid
  // is already present in another case and keeps its old value 1, and the extent line is not
  // carried over.
  Props props(parse("version=1\nCID=1"));
  Props other(parse("cid=9\nddb.uuid = \"x y\"\nRW 8 ZERO\n"));
  ASSERT_NE(props.p, nullptr);
  ASSERT_NE(other.p, nullptr);
  vm_props_merge(props.p, other.p);
  EXPECT_EQ(data_of(props.p), "version=1\nCID=1\nddb.uuid = \"x y\"\n");
  EXPECT_EQ(value(props.p, "ddb.uuid"), "x y");
  EXPECT_EQ(value(props.p, "CID"), "1");
  // The merged line can be changed like any other.
  set(props.p, "ddb.uuid", "z");
  EXPECT_EQ(data_of(props.p), "version=1\nCID=1\nddb.uuid = \"z\"\n");
}

TEST(VmdkDescriptor, KeyIteration) {
  Props props(parse("# c\nversion=1\nRW 8 ZERO\nCID = 2\n"));
  ASSERT_NE(props.p, nullptr);
  std::vector<std::string> keys;
  // Iteration passes over the comment and the extent line. Key texts come with a length, which is
  // used here instead of relying on a terminator.
  for (vm_entry *e = vm_props_first_key(props.p); e; e = vm_props_next_key(e)) {
    size_t length = 0;
    const char *key = vm_props_key_text(props.p, e, &length);
    keys.emplace_back(key, length);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "CID"}));
  // Unlike key iteration, the description does include the extent, with nothing before its equals
  // sign.
  EXPECT_EQ(vm_props_description(props.p), "version = 1\n = <vmdk_extent_t: RW 8 ZERO 0 >\nCID = 2\n");
}

TEST(VmdkDescriptor, SettingAMissingKeyIsAProgrammingError) {
  Props props(parse("version=1\n"));
  ASSERT_NE(props.p, nullptr);
  // Written out instead of using the set helper, which would skip its release when the setter
  // throws; here the string is released after the exception is caught.
  const void *v = vm_string_create("x");
  EXPECT_THROW(vm_props_set_value_for_key(props.p, "nokey", v), AssertionFailure);
  vm_release(v);
}

} // namespace
