// The interpreter, one table of small hand-built programs: every
// instruction, every condition of emit, fail, need-more and branch, 16- and
// 32-bit operands, the three table widths, relative and absolute branches,
// and every program error with its message.  Each case runs from a
// little-endian ("EGPC") and from a big-endian ("CPGE") file.
#include <gtest/gtest.h>

#include <cstring>

#include "libfat/codepage.h"
#include "libfat/codepage_internal.h"
#include "platform/foundation/log.h"
#include "tests/libfat/codepage/cp_test_util.h"

using namespace cptest;
using testsupport::TempDir;

namespace {

// Tables every case may use: table 1 (8-bit), 2 (16-bit), 3 (32-bit), each
// mapping index 0x41 to something and leaving 0x42 empty.
std::vector<Table> test_tables() {
  // 0x50 slots cover both probes, 'A' (0x41) and 'B' (0x42). The value in the 32-bit table does
  // not fit in 16 bits, so reading that table at a smaller width would change the result.
  Table t8{8, std::vector<uint32_t>(0x50, 0)}, t16{16, std::vector<uint32_t>(0x50, 0)},
      t32{32, std::vector<uint32_t>(0x50, 0)};
  t8.values[0x41] = 'Z';
  t16.values[0x41] = 0x00E9;
  t32.values[0x41] = 0x1F600;
  // The position in this list gives the table number the cases use, so a new table belongs at the
  // end; inserting one earlier would renumber the operands of the 0x6yzz words.
  return {t8, t16, t32};
}

// One conversion: a program, the input it runs on and what must come out. The program is placed in
// the decode or the encode slot according to `encoding`, and the input is code page bytes for
// decoding and UTF-8 for encoding.
struct Case {
  std::string name;
  bool encoding;
  // W adds one 16-bit word and D a 32-bit operand that takes two words. This matters for the pc in
  // messages: after W(0x5000), D(...) the next instruction is at 0003.
  Words program;
  std::string input;
  // What happens to a character the program fails: 0 stops with -1 and a message, 1 writes '?' or,
  // on decoding, U+FFFD, 2 writes an escape such as \x81 or \U00e9, 3 runs the program again with
  // '_' and gives -1 if that fails too. Another value, such as 7, drops the character and goes on.
  int policy;
  // 0 when the input was converted, -1 when a character is refused, the UTF-8 is malformed or a
  // table number is not below N, and -2 when the program itself is in error.
  int rc;
  // Compared on failure as well: the truncated sequence behind "A" still leaves "A" stored.
  std::string output;
  const char *message; // a log line that must appear, or null
};

// Conditions of 0x70xx/0x71xx/0x72xx and the F they hold for.
bool holds(unsigned cc, int f) {
  // The same six tests serve branches, whose condition digit is the high digit here: branch 0x32xx
  // and emit 0x7020 both ask for F != 0. Codes not listed, such as 0x00 and 0xFF, hold for every
  // F.
  switch (cc) {
  case 0x10: return f == 0;
  case 0x20: return f != 0;
  case 0x30: return f <= 0;
  case 0x40: return f < 0;
  case 0x50: return f >= 0;
  case 0x60: return f > 0;
  default: return true;
  }
}

// Returns the hand-written cases followed by generated ones: 8 conditions by 3 values of F for
// each of emit, fail and need-more (72 cases), then 7 branch conditions by 3 values of F by 2
// kinds of target (42 cases). The expected results of the generated ones come from holds(), not
// from the interpreter.
std::vector<Case> cases() {
  // An operand of 0 inside the instruction word means that the real one follows in the next word
  // or words. Relative branches count from the word after the branch and its operand: 0x30FC at
  // word 4 goes to 5 - 4 = 1, and 0x30FF at word 0 goes to itself, which runs into the instruction
  // limit. In "need more combines bytes", 0x41 is below 0x100, so a second byte is fetched; the
  // program then starts again with 0x4142, takes the branch and subtracts 0x4100, leaving 'B'.
  std::vector<Case> c = {
      {"load inline", false, {W(0x4041), W(0x7000)}, "x", 0, 0, "A", nullptr},
      {"load next word", false, {W(0x4000), W(0x0042), W(0x7000)}, "x", 0, 0, "B", nullptr},
      {"load 32-bit", false, {W(0x5000), D(0x1F600), W(0x7000)}, "x", 0, 0, utf8(0x1F600), nullptr},
      {"add inline", false, {W(0x9002), W(0x7000)}, "A", 0, 0, "C", nullptr},
      {"add next word", false, {W(0x9000), W(0x0100), W(0x7000)}, "A", 0, 0, utf8(0x141), nullptr},
      {"subtract inline", false, {W(0x8001), W(0x7000)}, "B", 0, 0, "A", nullptr},
      {"subtract next word", false, {W(0x4000), W(0x1234), W(0x8000), W(0x1200), W(0x7000)}, "x", 0, 0, utf8(0x34), nullptr},
      {"compare 32-bit inline", false, {W(0x2041), W(0x7010), W(0x7100)}, "A", 1, 0, "A", nullptr},
      {"compare 32-bit next", false, {W(0x2000), D(0x10041), W(0x7040), W(0x7100)}, "A", 1, 0, "A", nullptr},
      {"compare 32-bit above", false, {W(0x5000), D(0x10042), W(0x2000), D(0x10041), W(0x7060), W(0x7100)}, "A", 1, 0, utf8(0x10042), nullptr},
      {"compare 16-bit next", false, {W(0x1000), W(0x0041), W(0x7010), W(0x7100)}, "A", 1, 0, "A", nullptr},
      {"range 16 inside", false, {W(0xA000), W(0x40), W(0x42), W(0x7010), W(0x7100)}, "A", 1, 0, "A", nullptr},
      {"range 16 below", false, {W(0xA000), W(0x42), W(0x50), W(0x7040), W(0x7100)}, "A", 1, 0, "A", nullptr},
      {"range 16 above", false, {W(0xA123), W(0x30), W(0x40), W(0x7060), W(0x7100)}, "A", 1, 0, "A", nullptr},
      {"range 32", false, {W(0x5000), D(0x20000), W(0xA100), D(0x1FFFF), D(0x20001), W(0x7010), W(0x7100)}, "A", 1, 0, utf8(0x20000), nullptr},
      {"range 32 above", false, {W(0x5000), D(0x20002), W(0xA100), D(0x1FFFF), D(0x20001), W(0x7060), W(0x7100)}, "A", 1, 0, utf8(0x20002), nullptr},
      {"table 8", false, {W(0x6001), W(0x7020), W(0x7100)}, "A", 1, 0, "Z", nullptr},
      {"table 16", false, {W(0x6102), W(0x7020), W(0x7100)}, "A", 1, 0, utf8(0xE9), nullptr},
      {"table 32", false, {W(0x6203), W(0x7020), W(0x7100)}, "A", 1, 0, utf8(0x1F600), nullptr},
      {"table next word", false, {W(0x6100), W(0x0002), W(0x7020), W(0x7100)}, "A", 1, 0, utf8(0xE9), nullptr},
      {"table empty slot sets F 0", false, {W(0x6102), W(0x7020), W(0x7100)}, "B", 2, 0, "\\x42", nullptr},
      {"other 0x6y sets F only", false, {W(0x6341), W(0x7020), W(0x7100)}, "A", 1, 0, "A", nullptr},
      {"other 0x6y with A 0", false, {W(0x4000), W(0x0000), W(0x6341), W(0x7020), W(0x4000 | 'z'), W(0x7000)}, "A", 1, 0, "z", nullptr},
      {"table entry not below N", false, {W(0x6009), W(0x7000)}, "A", 1, -1, "", nullptr},
      {"table past the end of the file", false, {W(0x5000), D(0x100000), W(0x6203), W(0x7000)}, "A", 1, -2, "", "error: table lookup past the end of the file at pc 0003"},
      {"no-operation words", false, {W(0x0123), W(0xB000), W(0xC000), W(0xD000), W(0xE000), W(0xF000), W(0x7300), W(0x7F00), W(0x7000)}, "A", 0, 0, "A", nullptr},
      {"absolute branch inline", false, {W(0x3803), W(0x4000 | 'n'), W(0x7000), W(0x4000 | 'y'), W(0x7000)}, "A", 0, 0, "y", nullptr},
      {"absolute branch next word", false, {W(0x3800), W(0x0004), W(0x4000 | 'n'), W(0x7000), W(0x4000 | 'y'), W(0x7000)}, "A", 0, 0, "y", nullptr},
      {"relative branch next word", false, {W(0x3000), W(0x0002), W(0x4000 | 'n'), W(0x7000), W(0x4000 | 'y'), W(0x7000)}, "A", 0, 0, "y", nullptr},
      {"relative branch backwards", false, {W(0x3003), W(0x9001), W(0x7000), W(0x0000), W(0x30FC)}, "A", 0, 0, "B", nullptr},
      {"relative branch backwards next word", false, {W(0x3003), W(0x9001), W(0x7000), W(0x0000), W(0x3000), W(0xFFFB)}, "A", 0, 0, "B", nullptr},
      {"need more combines bytes", false, {W(0x1100), W(0x3501), W(0x72FF), W(0x8000), W(0x4100), W(0x7000)}, "AB", 0, 0, "B", nullptr},
      {"need more at the end of input", false, {W(0x72FF)}, "A", 0, 0, "", nullptr},
      {"encode one byte", true, {W(0x7000)}, "A", 0, 0, "A", nullptr},
      {"encode two bytes high first", true, {W(0x4000), W(0x8140), W(0x7000)}, "A", 0, 0, "\x81\x40", nullptr},
      {"encode need more", true, {W(0x72FF)}, "AB", 0, 0, "", nullptr},
      {"encode fail policy 1", true, {W(0x7100)}, "\xc3\xa9", 1, 0, "?", nullptr},
      {"encode fail policy 2", true, {W(0x7100)}, "\xc3\xa9", 2, 0, "\\U00e9", nullptr},
      {"encode fail policy 2 astral", true, {W(0x7100)}, "\xf0\x9f\x98\x80", 2, 0, "\\U01f600", nullptr},
      {"encode fail policy 3", true, {W(0x1000), W(0x5F), W(0x7010), W(0x7100)}, "\xc3\xa9", 3, 0, "_", nullptr},
      {"policy 3 failing again", true, {W(0x7100)}, "A", 3, -1, "", nullptr},
      {"decode policy 3 failing again", false, {W(0x7100)}, "A", 3, -1, "", nullptr},
      {"other policy emits nothing", true, {W(0x7100)}, "AB", 7, 0, "", nullptr},
      {"policy 0", false, {W(0x7100)}, "\x81", 0, -1, "", "error: unable to convert character 0x0081."},
      {"decode policy 1", false, {W(0x7100)}, "\x81", 1, 0, "\xef\xbf\xbd", nullptr},
      {"decode policy 2 pair", false, {W(0x1100), W(0x3501), W(0x72FF), W(0x7100)}, "\x81\x40", 2, 0, "\\x8140", nullptr},
      // errors
      {"running past the last word", false, {W(0x0000)}, "A", 0, -2, "", "error: out-of-range instruction 0001"},
      {"operand past the last word", false, {W(0x4000)}, "A", 0, -2, "", "error: out-of-range instruction 0001"},
      {"branch past the end", false, {W(0x3810), W(0x7000)}, "A", 0, -2, "", "error: out-of-range branch instruction at 0000"},
      {"branch to the word count", false, {W(0x0000), W(0x3001), W(0x7000)}, "A", 0, -2, "", "error: out-of-range branch instruction at 0001"},
      {"branch before word 0", false, {W(0x0000), W(0x30FD), W(0x7000)}, "A", 0, -2, "", "error: out-of-range branch instruction at 0001"},
      {"unknown branch", false, {W(0x3701), W(0x7000)}, "A", 0, -2, "", "error: unknown branch instruction at 0000"},
      {"unknown absolute branch", false, {W(0x0000), W(0x3F01), W(0x7000)}, "A", 0, -2, "", "error: unknown branch instruction at 0001"},
      {"subtract underflow", false, {W(0x8100), W(0x7000)}, "A", 0, -2, "", "error: subtract underflow at pc 0000"},
      {"addition overflow", false, {W(0x5000), D(0xFFFFFFFF), W(0x9001), W(0x7000)}, "A", 0, -2, "", "error: addition overflow at pc 0003"},
      {"surrogate returned", false, {W(0x4000), W(0xD800), W(0x7000)}, "A", 0, -2, "", "error: Unicode surrogate returned by program at pc 0002"},
      {"out of range Unicode", false, {W(0x5000), D(0x110000), W(0x7000)}, "A", 0, -2, "", "error: out of range Unicode returned by program at pc 0003"},
      {"bad character on encode", true, {W(0x5000), D(0x10000), W(0x7000)}, "A", 0, -2, "", "error: bad character returned by program at pc 0003"},
      {"instruction limit", false, {W(0x30FF)}, "A", 0, -2, "", "error: instruction limit at pc 0000"},
      // malformed UTF-8
      {"stray continuation byte", true, {W(0x7000)}, "\x80", 0, -1, "", nullptr},
      {"truncated sequence", true, {W(0x7000)}, "A\xe2\x82", 0, -1, "A", nullptr},
      {"bad continuation", true, {W(0x7000)}, "\xc3\x41", 0, -1, "", nullptr},
      {"over-long form", true, {W(0x7000)}, "\xc0\x80", 0, -1, "", nullptr},
      {"over-long three bytes", true, {W(0x7000)}, "\xe0\x80\x80", 0, -1, "", nullptr},
      {"surrogate in UTF-8", true, {W(0x7000)}, "\xed\xa0\x80", 0, -1, "", nullptr},
      {"above U+10FFFF", true, {W(0x7000)}, "\xf4\x90\x80\x80", 0, -1, "", nullptr},
      {"lead byte F5", true, {W(0x7000)}, "\xf5\x80\x80\x80", 0, -1, "", nullptr},
  };
  // Every condition of emit, fail and need-more against F = -1, 0, +1
  // (input 'B' compared with 'C', 'B', 'A').
  static const unsigned conds[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x00, 0xFF};
  for (unsigned cc : conds) {
    for (int f = -1; f <= 1; f++) {
      // A compare sets F to the sign of the character minus the operand, so taking f away from 'B'
      // gives the operand that produces F = f.
      uint32_t k = static_cast<uint32_t>('B' - f);
      char buf[64];
      // The buffer can be reused for the next name because Case keeps its own copy in a
      // std::string.
      snprintf(buf, sizeof buf, "emit cc %02x F %d", cc, f);
      // An emit that holds ends the program for this character, so 'n' can come out only when the
      // condition did not hold.
      c.push_back({buf, false, {W(0x1000 | k), W(0x7000 | cc), W(0x4000 | 'n'), W(0x7000)}, "B", 0, 0, holds(cc, f) ? "B" : "n", nullptr});
      snprintf(buf, sizeof buf, "fail cc %02x F %d", cc, f);
      // Policy 1 makes a taken fail visible as U+FFFD with rc 0; otherwise the final 0x7000 emits
      // the byte unchanged.
      c.push_back({buf, false, {W(0x1000 | k), W(0x7100 | cc), W(0x7000)}, "B", 1, 0, holds(cc, f) ? "\xef\xbf\xbd" : "B", nullptr});
      snprintf(buf, sizeof buf, "need more cc %02x F %d", cc, f);
      // The input is a single byte, so a need-more that holds finds no second one and the
      // conversion ends with rc 0 and no output.
      c.push_back({buf, false, {W(0x1000 | k), W(0x7200 | cc), W(0x7000)}, "B", 0, 0, holds(cc, f) ? "" : "B", nullptr});
    }
  }
  // Every branch condition, relative (+2) and absolute (word 4).
  for (unsigned cond = 0; cond <= 6; cond++) {
    for (int f = -1; f <= 1; f++) {
      for (int absolute = 0; absolute <= 1; absolute++) {
        uint32_t k = static_cast<uint32_t>('B' - f);
        char buf[64];
        snprintf(buf, sizeof buf, "branch %x%s F %d", 0x3000 | cond << 8, absolute ? " absolute" : "", f);
        // Bit 0x0800 makes the target absolute. For condition 2 the words are 0x3202 and 0x3A05:
        // the first goes from word 1 to 2 + 2 = 4, a no-operation word that runs on into word 5,
        // the second straight to word 5. Both therefore load 'y', while a branch not taken loads
        // 'n' at word 2.
        uint32_t w = 0x3000 | cond << 8 | (absolute ? 0x0800 | 5 : 2);
        // Shifting turns a branch condition into the code holds() expects: 3 becomes 0x30, F <= 0.
        bool taken = cond == 0 || holds(cond << 4, f);
        c.push_back({buf, false, {W(0x1000 | k), W(w), W(0x4000 | 'n'), W(0x7000), W(0x0000), W(0x4000 | 'y'), W(0x7000)}, "B", 0, 0, taken ? "y" : "n", nullptr});
      }
    }
  }
  return c;
}

// The parameter is the byte order of the file, true for big-endian. One test runs through all the
// cases, so their pages gather in the registry until TearDown empties it; the cases use the
// pointer returned by the load, never a look-up by number.
class CodepageProgram : public ::testing::TestWithParam<bool> {
protected:
  void TearDown() override { fat_codepage_registry_reset(); }
  TempDir dir_;
};

TEST_P(CodepageProgram, EveryCase) {
  const bool big = GetParam();
  // The vector returned by cases() lives until the loop ends, so the reference to each case stays
  // valid.
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    PageSpec spec;
    spec.big_endian = big;
    spec.tables = test_tables();
    // The slot not under test gets a bare emit. Both programs are thus present in every page, and
    // the tables keep the same entry numbers in both directions.
    spec.programs = c.encoding ? std::vector<Words>{{W(0x7000)}, c.program} : std::vector<Words>{c.program, {W(0x7000)}};
    fat_codepage *page = load_bytes(dir_, "case.codepage", build_page(spec));
    // A page that does not load ends the whole test, as the pointer is needed below; the later
    // checks only record a failure and let the remaining cases run.
    ASSERT_NE(page, nullptr);
    // Capturing starts after the load, so only messages of the conversion itself can satisfy the
    // check below.
    LogCapture log;
    Result r = c.encoding ? encode(page, c.input, c.policy) : decode(page, c.input, c.policy);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.text, c.output);
      // The length is checked only on success; after a failure just the stored text is compared.
      EXPECT_EQ(r.out_length, c.output.size());
    } else {
      EXPECT_EQ(r.text, c.output); // what was stored before the failure
    }
    // A null message means that the log is not looked at, not that it must be empty.
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << (log.lines().empty() ? "(no log)" : log.lines()[0]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CodepageByteOrder, CodepageProgram, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "CPGE" : "EGPC"; });

// The flag is carried from one character to the next.
TEST(CodepageProgramFlag, CarriedBetweenCharacters) {
  TempDir dir;
  PageSpec spec;
  // 'S' sets F = +1 and emits; any other character emits itself when F > 0
  // and '-' otherwise.
  spec.programs = {{W(0x1000 | 'S'), W(0x3102), W(0x7060), W(0x4000 | '-'), W(0x7000), W(0x1000 | 'R'), W(0x7000)}, {W(0x7000)}};
  fat_codepage *page = load_bytes(dir, "flag.codepage", build_page(spec));
  ASSERT_NE(page, nullptr);
  // For "xS": 'x' → F=+1 (x > S) → emits 'x'; 'S' → F=0 → branch → compare
  // with 'R' → F=+1 → emits 'S'.
  EXPECT_EQ(decode(page, "xS", 0).text, "xS");
  // "AA": F=-1 → '-' twice; the conversion starts with F = 0.
  EXPECT_EQ(decode(page, "AA", 0).text, "--");
  // There is no fixture here to empty the shared registry, so the test does it before it ends.
  fat_codepage_registry_reset();
}

// A page with a decode program and nothing else: it loads and decodes, but has no program to
// encode with.
TEST(CodepageSingleEntry, EncodeAnswersMinusOne) {
  TempDir dir;
  PageSpec spec;
  spec.programs = {{W(0x7000)}};
  spec.bias = 1;
  fat_codepage *page = load_bytes(dir, "one.codepage", build_page(spec));
  ASSERT_NE(page, nullptr);
  // Decoding has to work first; it shows that the -1 below comes from the encoding side and not
  // from an unusable page.
  EXPECT_EQ(decode(page, "A", 0).text, "A");
  EXPECT_EQ(encode(page, "A", 0).rc, -1);
  fat_codepage_registry_reset();
}

} // namespace
