// The shipped code pages against independent judges: glibc's iconv (all
// but 720) and python3's codecs (all pages), every byte and every lead/trail
// pair decoded, every BMP character encoded; the generator's other byte
// order and plain form convert identically; the edge cases of conversions;
// and a label written by mtools with its default code page 850.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <map>
#include <set>
#include <sstream>

#include "libfat/codepage.h"
#include "libfat/codepage_internal.h"
#include "platform/foundation/log.h"
#include "tests/libfat/codepage/cp_test_util.h"

using namespace cptest;
using testsupport::TempDir;

namespace {

const int kPages[] = {437, 720, 737, 850, 852, 855, 857, 861, 862, 864, 874, 932, 936, 949, 950};
bool is_double(int page) { return page == 932 || page == 936 || page == 949 || page == 950; }

// No message for failures: they only produce nothing.
constexpr int kSilent = 9;

fat_codepage *shipped(int page) {
  std::string path = shipped_dir() + "/cp" + std::to_string(page) + ".codepage.gz";
  fat_codepage *p = fat_codepage_load(path.c_str());
  EXPECT_NE(p, nullptr) << path;
  return p;
}

// iconv as a judge: one conversion, or nothing when it refuses.
class Iconv {
public:
  Iconv(const std::string &to, const std::string &from) : cd_(iconv_open(to.c_str(), from.c_str())) {
    EXPECT_NE(cd_, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
  }
  ~Iconv() {
    if (cd_ != reinterpret_cast<iconv_t>(-1))
      iconv_close(cd_);
  }
  // Result and errno (0 when the whole input converted).
  std::pair<std::string, int> run(const std::string &in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char out[64];
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out;
    size_t ol = sizeof out;
    size_t r = iconv(cd_, &ip, &il, &op, &ol);
    int err = r == static_cast<size_t>(-1) ? errno : 0;
    if (!err)
      iconv(cd_, nullptr, nullptr, &op, &ol);
    return {std::string(out, static_cast<size_t>(op - out)), err};
  }

private:
  iconv_t cd_;
};

std::string key_bytes(uint32_t key) {
  return key < 0x100 ? std::string(1, static_cast<char>(key))
                     : std::string{static_cast<char>(key >> 8), static_cast<char>(key & 0xFF)};
}

uint32_t first_code_point(const std::string &s) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
  if (p[0] < 0x80) return p[0];
  if (p[0] < 0xE0) return (p[0] & 0x1F) << 6 | (p[1] & 0x3F);
  if (p[0] < 0xF0) return (p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  return (p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
}

struct PythonMap {
  std::map<uint32_t, uint32_t> decode;    // bytes (or pair) -> code point
  std::map<uint32_t, std::string> encode; // code point -> bytes
};

PythonMap python_map(int page, bool with_encode) {
  std::vector<std::string> argv = {python3(), TAMSEL_CODEPAGE_PYTHON_JUDGE, std::to_string(page)};
  if (with_encode)
    argv.push_back("--encode");
  std::istringstream in(testsupport::run_tool_ok(argv));
  PythonMap m;
  std::string kind, a, b;
  while (in >> kind >> a >> b) {
    if (kind == "D") {
      m.decode[static_cast<uint32_t>(std::stoul(a, nullptr, 16))] = static_cast<uint32_t>(std::stoul(b, nullptr, 16));
    } else {
      std::string bytes;
      for (size_t i = 0; i + 1 < b.size(); i += 2)
        bytes += static_cast<char>(std::stoul(b.substr(i, 2), nullptr, 16));
      m.encode[static_cast<uint32_t>(std::stoul(a, nullptr, 16))] = bytes;
    }
  }
  return m;
}

class CodepageShipped : public ::testing::TestWithParam<int> {
protected:
  void TearDown() override { fat_codepage_registry_reset(); }
};

// Every byte and pair: as iconv decodes it (refusals refused), and as
// python3 does wherever both accept it; then every BMP character encodes
// as iconv (python3 for 720) encodes it, and what decoding produced comes
// back unless the judge itself maps it one way only.
TEST_P(CodepageShipped, AgreesWithIconvAndPython) {
  const int number = GetParam();
  const bool judge_is_iconv = number != 720;
  fat_codepage *page = shipped(number);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(fat_codepage_number(page), static_cast<uint32_t>(number));
  const std::string name = "CP" + std::to_string(number);
  PythonMap py = python_map(number, !judge_is_iconv);

  // The judge's decoding of every byte and pair.
  std::map<uint32_t, uint32_t> judge; // key -> code point
  std::set<uint32_t> leads;
  if (judge_is_iconv) {
    Iconv dec("UTF-32LE", name);
    for (uint32_t b = 0; b < 0x100; b++) {
      auto [out, err] = dec.run(key_bytes(b));
      if (!err && out.size() == 4) {
        uint32_t cp;
        memcpy(&cp, out.data(), 4);
        judge[b] = cp;
      } else if (err == EINVAL) {
        leads.insert(b);
      }
    }
    for (uint32_t lead : leads)
      for (uint32_t t = 0; t < 0x100; t++) {
        auto [out, err] = dec.run(key_bytes(lead << 8 | t));
        if (!err && out.size() == 4) {
          uint32_t cp;
          memcpy(&cp, out.data(), 4);
          judge[lead << 8 | t] = cp;
        }
      }
  } else {
    judge = py.decode;
  }
  EXPECT_EQ(!leads.empty(), is_double(number));

  // Ours, for every byte and, behind every lead byte, every pair.
  size_t python_checked = 0, python_excepted = 0;
  std::set<uint32_t> produced;
  for (uint32_t key = 0; key < 0x10000; key++) {
    if (key >= 0x100 && !leads.count(key >> 8))
      continue;
    auto where = [&] { return testing::Message() << name << " key 0x" << std::hex << key; };
    if (leads.count(key)) {
      Result r = decode(page, key_bytes(key), 0);
      EXPECT_EQ(r.rc, 0) << where();
      EXPECT_EQ(r.out_length, 0u) << where() << ": a lead byte alone produces nothing";
      continue;
    }
    Result r = decode(page, key_bytes(key), kSilent);
    ASSERT_EQ(r.rc, 0) << where();
    auto it = judge.find(key);
    if (it == judge.end()) {
      EXPECT_EQ(r.out_length, 0u) << where() << ": refused by the judge";
      continue;
    }
    ASSERT_EQ(r.out_length, utf8(it->second).size()) << where();
    std::string got = key == 0 ? std::string(1, '\0') : r.text;
    ASSERT_EQ(got, utf8(it->second)) << where();
    produced.insert(it->second);
    auto p = py.decode.find(key);
    if (p != py.decode.end()) {
      if (number == 950 && key >= 0xC6A1 && it->second >= 0xE000 && it->second <= 0xF8FF &&
          p->second != it->second) {
        python_excepted++; // glibc maps these to private use, python3 to kana
      } else {
        python_checked++;
        EXPECT_EQ(it->second, p->second) << where() << ": python3 decodes it otherwise";
      }
    }
  }
  EXPECT_GT(python_checked, 100u);
  EXPECT_EQ(python_excepted, number == 950 ? 249u : 0u);
  // Bytes only python3 accepts are refused with glibc (932 only).
  std::set<uint32_t> python_only;
  for (auto [key, cp] : py.decode)
    if (!judge.count(key) && !leads.count(key) && (key < 0x100 || leads.count(key >> 8)))
      python_only.insert(key);
  if (number == 932)
    EXPECT_EQ(python_only, (std::set<uint32_t>{0x80, 0xA0, 0xFD, 0xFE, 0xFF}));
  else
    EXPECT_TRUE(python_only.empty()) << python_only.size();

  // A refused byte under policy 0: the message and -1.
  for (uint32_t key = 0x80; key < 0x100; key++) {
    if (judge.count(key) || leads.count(key))
      continue;
    LogCapture log;
    EXPECT_EQ(decode(page, key_bytes(key), 0).rc, -1);
    char line[64];
    snprintf(line, sizeof line, "error: unable to convert character 0x%04x.", key);
    EXPECT_TRUE(log.contains(line));
    break;
  }

  // Encoding every BMP character.
  std::unique_ptr<Iconv> enc;
  std::unique_ptr<Iconv> back;
  if (judge_is_iconv) {
    enc = std::make_unique<Iconv>(name, "UTF-32LE");
    back = std::make_unique<Iconv>("UTF-32LE", name);
  }
  size_t one_way = 0, round_trips = 0;
  for (uint32_t u = 0; u < 0x10000; u++) {
    if (u >= 0xD800 && u <= 0xDFFF)
      continue;
    auto where = [&] { return testing::Message() << name << " U+" << std::hex << u; };
    std::string expect;
    bool accepted;
    if (judge_is_iconv) {
      std::string in(4, '\0');
      memcpy(in.data(), &u, 4);
      auto [out, err] = enc->run(in);
      accepted = !err;
      expect = out;
    } else {
      auto it = py.encode.find(u);
      accepted = it != py.encode.end();
      if (accepted)
        expect = it->second;
    }
    const std::string text = utf8(u);
    std::vector<char> buffer(8, '\x7f');
    size_t out_length = 0;
    ASSERT_EQ(fat_codepage_encode(page, text.data(), text.size(), buffer.data(), buffer.size(), &out_length, kSilent), 0) << where();
    std::string got(buffer.data(), out_length);
    if (!accepted) {
      ASSERT_EQ(out_length, 0u) << where() << ": refused by the judge";
      continue;
    }
    ASSERT_EQ(got, expect) << where();
    if (!produced.count(u))
      continue;
    // What decoding produced decodes back to itself, unless the judge maps
    // it one way only.
    bool judge_round_trips = judge.count(got.size() == 1 ? static_cast<uint8_t>(got[0]) : static_cast<uint32_t>(static_cast<uint8_t>(got[0]) << 8 | static_cast<uint8_t>(got[1])));
    uint32_t judge_key = got.size() == 1 ? static_cast<uint8_t>(got[0]) : static_cast<uint32_t>(static_cast<uint8_t>(got[0]) << 8 | static_cast<uint8_t>(got[1]));
    judge_round_trips = judge_round_trips && judge.at(judge_key) == u;
    Result r = decode(page, got, 0);
    uint32_t again = got == std::string(1, '\0') ? 0 : first_code_point(r.text);
    if (judge_round_trips) {
      round_trips++;
      EXPECT_EQ(again, u) << where();
    } else {
      one_way++;
      EXPECT_EQ(again, judge.count(judge_key) ? judge.at(judge_key) : again) << where();
    }
  }
  EXPECT_GT(round_trips, 100u);
  if (number != 932) {
    EXPECT_EQ(one_way, 0u);
  } else {
    // The one-way forms of CP932: U+00A5 to 5C, U+203E to 7E, U+2014 to 815C.
    EXPECT_EQ(encode(page, utf8(0xA5), 0).text, "\x5c");
    EXPECT_EQ(encode(page, utf8(0x203E), 0).text, "\x7e");
    EXPECT_EQ(encode(page, utf8(0x2014), 0).text, "\x81\x5c");
    EXPECT_EQ(decode(page, "\x81\x5c", 0).text, utf8(0x2015));
  }
}

INSTANTIATE_TEST_SUITE_P(CodepagePages, CodepageShipped, ::testing::ValuesIn(kPages),
                         [](const auto &info) { return "CP" + std::to_string(info.param); });

// The generator's four forms of one page (little and big endian, plain and
// gzip) load and convert identically, tables included; shipped files are
// reproducible.
TEST(CodepageGenerated, ByteOrdersAndCompressionConvertIdentically) {
  TempDir dir;
  for (int number : {932}) {
    SCOPED_TRACE(number);
    std::vector<fat_codepage *> pages;
    const std::string prefix = dir.file(std::to_string(number));
    testsupport::run_tool_ok({python3(), TAMSEL_CODEPAGE_GENERATOR, "--page", std::to_string(number),
                              "--output", prefix, "--all-forms"});
    for (const char *form : {"little.codepage.gz", "little.codepage", "big.codepage", "big.codepage.gz"}) {
      std::string path = prefix + "-" + form;
      std::string head = testsupport::read_file_range(path, 0, 4);
      if (std::string(form).ends_with(".gz"))
        EXPECT_EQ(head.substr(0, 2), "\x1f\x8b");
      else
        EXPECT_EQ(head, form[0] == 'b' ? "CPGE" : "EGPC");
      pages.push_back(fat_codepage_load(path.c_str()));
      ASSERT_NE(pages.back(), nullptr) << path;
    }
    EXPECT_EQ(testsupport::read_file(prefix + "-little.codepage.gz"),
              testsupport::read_file(shipped_dir() + "/cp" + std::to_string(number) + ".codepage.gz"));
    std::string bytes;
    for (uint32_t b = 1; b < 0x100; b++) {
      bytes += static_cast<char>(b);
      for (uint32_t t : {0x40u, 0x81u, 0xA1u, 0xFEu})
        bytes += {static_cast<char>(b), static_cast<char>(t)};
    }
    std::string text;
    for (uint32_t u = 1; u < 0x10000; u += 7)
      if (u < 0xD800 || u > 0xDFFF)
        text += utf8(u);
    Result d0 = decode(pages[0], bytes, 2, 1 << 16), e0 = encode(pages[0], text, 2, 1 << 18);
    ASSERT_EQ(d0.rc, 0);
    ASSERT_EQ(e0.rc, 0);
    for (fat_codepage *p : pages) {
      Result d = decode(p, bytes, 2, 1 << 16), e = encode(p, text, 2, 1 << 18);
      EXPECT_EQ(d.rc, 0);
      EXPECT_EQ(d.text, d0.text);
      EXPECT_EQ(e.rc, 0);
      EXPECT_EQ(e.text, e0.text);
    }
  }
  fat_codepage_registry_reset();
}

// The edge cases of conversions on shipped pages.
TEST(CodepageConversions, EdgeCases) {
  fat_codepage *cp874 = shipped(874), *cp932 = shipped(932), *cp850 = shipped(850);
  ASSERT_TRUE(cp874 && cp932 && cp850);
  struct Case {
    const char *name;
    fat_codepage *page;
    bool encoding;
    std::string input;
    int policy;
    size_t size;
    std::string text;
    size_t out_length;
  } cases[] = {
      {"empty decode", cp850, false, "", 0, 16, "", 0},
      {"empty encode", cp850, true, "", 0, 16, "", 0},
      {"e-acute policy 1", cp874, true, "\xc3\xa9", 1, 16, "?", 1},
      {"e-acute policy 2", cp874, true, "\xc3\xa9", 2, 16, "\\U00e9", 6},
      {"e-acute policy 3", cp874, true, "\xc3\xa9", 3, 16, "_", 1},
      {"0x81 policy 2", cp874, false, "\x81", 2, 16, "\\x81", 4},
      {"0x81 policy 1", cp874, false, "\x81", 1, 16, "\xef\xbf\xbd", 3},
      {"lead byte alone", cp932, false, "\x82", 0, 16, "", 0},
      {"lead byte then trail", cp932, false, "\x82\xa0", 0, 16, "\xe3\x81\x82", 3},
      {"text ending in a lead byte", cp932, false, "A\x82\xa0\x82", 0, 16, "A\xe3\x81\x82", 4},
      {"4-byte buffer, 6-byte result", cp850, false, "\x82\x8a\x85", 0, 4, "\xc3\xa9", 6},
      {"4-byte buffer, 1-byte characters", cp850, false, "ABCDEF", 0, 4, "ABC", 6},
      {"1-byte buffer", cp850, false, "AB", 0, 1, "", 2},
      {"encode into a small buffer", cp932, true, "\xe3\x81\x82\xe3\x81\x84", 0, 4, "\x82\xa0", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = c.encoding ? encode(c.page, c.input, c.policy, c.size) : decode(c.page, c.input, c.policy, c.size);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.out_length, c.out_length);
  }
  // Length 0 converts up to a zero byte; a size of 0 writes nothing.
  char out[16];
  size_t n = 0;
  EXPECT_EQ(fat_codepage_decode(cp850, "\x82t\xe9", 0, out, sizeof out, &n, 0), 0);
  EXPECT_EQ(std::string(out), "\xc3\xa9t\xc3\x9a");
  out[0] = 'x';
  EXPECT_EQ(fat_codepage_decode(cp850, "AB", 2, out, 0, &n, 0), 0);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(fat_codepage_decode(cp850, "AB", 2, out, sizeof out, nullptr, 0), 0);
  fat_codepage_registry_reset();
}

// The folder of shipped pages loads whole.
TEST(CodepageFolder, LoadsEveryPage) {
  LogCapture log;
  EXPECT_EQ(fat_codepage_load_directory(shipped_dir().c_str()), static_cast<int>(std::size(kPages)));
  EXPECT_TRUE(log.lines().empty());
  for (int number : kPages)
    EXPECT_NE(fat_codepage_find(static_cast<uint32_t>(number)), nullptr) << number;
  EXPECT_NE(fat_codepage_find_name("cp850"), nullptr);
  fat_codepage_registry_reset();
}

// mtools writes a label with its default code page 850; our 850 reads it.
TEST(CodepageMtools, LabelWrittenWithCodePage850) {
  REQUIRE_TOOL("mlabel");
  REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  testsupport::run_tool_ok({"mkfs.fat", "-C", img, "1440"});
  // mtools checks the length in UTF-8 bytes: this one has 11.
  const std::string label = "\xc3\x87\xc3\x89\xc3\x91 \xc3\x9c\xc3\x85"; // ÇÉÑ ÜÅ
  testsupport::run_tool_ok({"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null",
                            "mlabel", "-i", img, "::" + label});
  fat_codepage *cp850 = shipped(850);
  ASSERT_NE(cp850, nullptr);
  // The label entry of the root directory (FAT12: 1 reserved sector, two
  // FATs of 9 sectors) and the boot sector's copy.
  std::string root = testsupport::read_file_range(img, 512 * 19, 512);
  std::string entry;
  for (size_t i = 0; i < root.size(); i += 32)
    if ((root[i + 11] & 0x3F) == 0x08) {
      entry = root.substr(i, 11);
      break;
    }
  ASSERT_EQ(entry.size(), 11u) << "no label entry";
  Result r = decode(cp850, entry, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, label + "     ");
  Result back = encode(cp850, label, 0);
  EXPECT_EQ(back.text, entry.substr(0, back.text.size()));
  fat_codepage_registry_reset();
}

} // namespace
