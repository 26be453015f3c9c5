// The mail library's output read by independent readers: Python's standard
// library (email with policy default, quopri, base64), coreutils' base64 and
// basenc, and munpack.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "app-common/KXMail/KXBase64.h"
#include "app-common/KXMail/KXMimeHeaders.h"
#include "app-common/KXMail/KXMimeMessage.h"
#include "tests/support/fixtures.h"

using namespace KXMail;
using testsupport::read_file;
using testsupport::run_tool;
using testsupport::TempDir;

namespace {

// Without the variable the path is relative, so the tests must then run from the top of the source
// tree.
std::string judgeScript() {
  const char *source = std::getenv("TAMSEL_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/app-common/KXMail/mail_judge.py";
}

void writeFile(const std::string &path, const std::string &bytes) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before a tool opens the file. Binary mode keeps CR and LF as they are.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The generator is taken by reference, so successive calls continue one sequence and do not repeat
// the same bytes.
std::string randomBytes(size_t n, std::mt19937 &random) {
  std::string out(n, '\0');
  for (auto &c : out)
    c = static_cast<char>(random() & 0xFF);
  return out;
}

// What a reader gives back for quoted-printable text: every line break (CR,
// LF or CR LF) as CR LF, as the encoder writes it.
std::string withCRLFBreaks(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // Steps over the LF of a pair, so that CR LF gives one break. In CR CR LF the first CR
      // stands alone, and the result is two breaks.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text with every CR LF as LF.
std::string withLFBreaks(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  // Only a CR directly before an LF is dropped; a lone CR stays.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      out += text[i];
  return out;
}

struct Attachment {
  std::string name;
  std::string bytes;
};

// Each line is hard for quoted-printable in its own way. Blanks before a break must be encoded,
// because decoders strip them there; a literal "=3D" must come back as three characters; and the
// last line has no break to end it.
std::string reportText() {
  std::string text = "Bonjour, voil\xc3\xa0 le rapport de l'\xc3\xa9l\xc3\xa8ve \xe2\x80\x94 na\xc3\xafve caf\xc3\xa9.\n";
  text += "Trailing blanks here   \n";
  text += "And a tab\t\r\n";
  text += "Equals = signs == here, and =3D looks encoded.\n";
  // Lines of 150 x, 151 y and 152 z, the middle one with an accented letter at its end, all too
  // long to be written without soft breaks.
  for (int i = 0; i < 3; ++i)
    text += std::string(150 + i, "xyz\xc3\xa9"[i]) + (i == 1 ? "\xc3\xa9" : "") + "\n";
  text += "\nLast line.";
  return text;
}

std::vector<Attachment> attachments() {
  // The fixed seed makes every call return the same bytes. The tests rely on this, since they call
  // the function again to get the values that buildReport packed.
  std::mt19937 random(131);
  // 300 characters: 24 times 12, then 12 more.
  std::string longName;
  for (int i = 0; i < 24; ++i)
    longName += "r\xc3\xa9port-long-";
  longName += "abcdefgh.bin";
  // The names take the four parameter forms in turn: plain token, quoted string, one extended
  // section and numbered sections. A braced list is evaluated from left to right, so the random
  // draws keep their order.
  return {
      {"report.txt", "plain text\n"},
      {"crash report.log", randomBytes(5000, random)},
      {"r\xc3\xa9sum\xc3\xa9 \xc3\xa9t\xc3\xa9.dat", randomBytes(777, random)},
      {longName, randomBytes(100000, random)},
  };
}

std::string buildReport() {
  KXMimeMessage message;
  message.addQuotedPrintablePart(reportText());
  for (const auto &a : attachments()) {
    // Only the text after the last line feed counts towards the line length, so the Content-Type
    // line takes no room from the file name.
    std::string disposition = "Content-Type: application/octet-stream\r\nContent-Disposition: attachment";
    appendMimeParameterValue(disposition, a.name, "filename");
    // The parameter leaves its line open, and a part's header text has to end in CR LF.
    disposition += "\r\n";
    message.addBase64Part(a.bytes, disposition);
  }
  return message.message();
}

TEST(KXMailJudges, PythonReadsBackAReportWithItsTextAndAttachments) {
  REQUIRE_TOOL("python3");
  TempDir dir;
  writeFile(dir.file("report.eml"), buildReport());
  const auto parsed = run_tool({"python3", judgeScript(), "message", dir.file("report.eml"), dir.path()});
  ASSERT_TRUE(parsed.succeeded()) << parsed.error;
  // The judge must also stay silent: output on its error stream fails the test even when it exits
  // with success.
  EXPECT_EQ(parsed.error, "");
  // The encoder writes LF and CR LF alike as CR LF, so the text comes back with its breaks
  // changed.
  EXPECT_EQ(read_file(dir.file("text")), withCRLFBreaks(reportText()));
  const auto expected = attachments();
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string stem = dir.file("attachment-" + std::to_string(i));
    EXPECT_EQ(read_file(stem + ".name"), expected[i].name) << i;
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print up to 100000 random
    // bytes.
    EXPECT_TRUE(read_file(stem + ".data") == expected[i].bytes) << expected[i].name;
  }
}

// Leaves out names that start with a dot, "." and ".." among them. A folder that cannot be opened
// gives an empty list. readdir promises no order, so the names are sorted.
std::vector<std::string> filesIn(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KXMailJudges, MunpackWritesTheAttachmentsByteForByte) {
  REQUIRE_TOOL("munpack");
  TempDir dir;
  // A folder of its own keeps report.eml out of the list of unpacked files.
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  writeFile(dir.file("report.eml"), buildReport());
  // -C sets the folder to write to, and -t has text parts written out as files too.
  const auto unpacked = run_tool({"munpack", "-q", "-t", "-C", out, dir.file("report.eml")});
  ASSERT_TRUE(unpacked.succeeded()) << unpacked.output << unpacked.error;
  const auto written = filesIn(out);
  std::string listing;
  for (const auto &name : written)
    listing += name + "\n";
  // munpack may change the file names, so an attachment counts as found when any written file has
  // its bytes.
  for (const auto &a : attachments()) {
    bool found = false;
    for (const auto &name : written)
      found = found || read_file(out + "/" + name) == a.bytes;
    EXPECT_TRUE(found) << a.name << " not among:\n" << listing;
  }
}

TEST(KXMailJudges, PythonReadsBackEncodedHeaderWordsOfEveryLength) {
  REQUIRE_TOOL("python3");
  const std::vector<std::string> alphabets = {"abcdefghij KLMNOP?_=.", "\xc3\xa9\xc3\xa0\xc3\xbc\xc3\xa7 e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"};
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> cases;
  for (size_t a = 0; a < alphabets.size(); ++a) {
    // Whole characters of the alphabet, cycled, up to 120 of them.
    std::vector<std::string> chars;
    for (size_t i = 0; i < alphabets[a].size();) {
      const auto lead = static_cast<unsigned char>(alphabets[a][i]);
      // The lead byte of a UTF-8 character tells its length: E6, for example, lies between E0 and
      // F0 and starts three bytes. Cutting by whole characters keeps every value valid UTF-8.
      const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      chars.push_back(alphabets[a].substr(i, n));
      i += n;
    }
    std::string value;
    for (size_t length = 1; length <= 120; ++length) {
      // The value grows by one character each turn, also when the case is then skipped. In the
      // second alphabet of six characters, length 4 picks index 28 % 6 = 4, the space: that length
      // is skipped, and length 5 has the space inside.
      value += chars[(length * 7) % chars.size()];
      // Leading and trailing blanks are the header's own folding white
      // space to a reader; the value starts and ends with a letter.
      if (value.back() == ' ' || value.front() == ' ')
        continue;
      const std::string stem = dir.file(std::to_string(a) + "-" + std::to_string(length));
      // The header comes back without a line end, so the first CR LF here closes it.
      writeFile(stem + ".eml", unstructuredMimeHeader(value, "Subject") + "\r\nFrom: a@b.c\r\n\r\nbody\r\n");
      cases.emplace_back(stem, value);
    }
  }
  // One run of the judge reads the whole folder, so all files must be written before it starts.
  const auto parsed = run_tool({"python3", judgeScript(), "headers", dir.path()});
  ASSERT_TRUE(parsed.succeeded()) << parsed.error;
  for (const auto &[stem, value] : cases)
    EXPECT_EQ(read_file(stem + ".value"), value) << stem << "\n" << unstructuredMimeHeader(value, "Subject");
}

// The extension tells the judge how to decode a file, and the test below derives its own choices
// from it too.
struct Encoder {
  const char *name;
  const char *extension;
  std::string (*encode)(std::string_view);
  // What the reader gives back for `input`.
  std::string (*expected)(const std::string &);
};

std::string same(const std::string &input) { return input; }
std::string qpExpected(const std::string &input) { return withCRLFBreaks(input); }
std::string qp(std::string_view d) { return quotedPrintable(d); }
// Lines hold whole groups of four, so width 5 gives lines of 4 characters, 70 gives 68 and 13
// gives 12.
std::string width5(std::string_view d) { return base64WithMaximumWidth(d, 5); }
std::string width70crlf(std::string_view d) { return base64WithMaximumWidth(d, 70, "\r\n"); }
std::string urlSafe13(std::string_view d) { return urlSafeBase64WithMaximumWidth(d, 13); }

const Encoder kEncoders[] = {
    {"quoted-printable", ".qp", qp, qpExpected},
    {"base64", ".b64", base64, same},
    {"urlSafeBase64", ".b64url", urlSafeBase64, same},
    {"base64WithMaximumWidth 5", ".b64", width5, same},
    {"base64WithMaximumWidth 70 CR LF", ".b64", width70crlf, same},
    {"urlSafeBase64WithMaximumWidth 13", ".b64url", urlSafe13, same},
};

TEST(KXMailJudges, PythonAndCoreutilsDecodeEveryEncoder) {
  REQUIRE_TOOL("python3");
  REQUIRE_TOOL("base64");
  REQUIRE_TOOL("basenc");
  REQUIRE_TOOL("sh");
  std::mt19937 random(107);
  std::vector<std::string> inputs;
  // For these inputs the index equals the length. The two added afterwards get 1001 and 1002,
  // which is what the tests for i > 1000 pick out.
  for (size_t n = 0; n <= 1000; ++n)
    inputs.push_back(randomBytes(n, random));
  inputs.push_back(randomBytes(1 << 20, random));
  // Text-like input: breaks and blanks before them are what the
  // quoted-printable encoder treats apart.
  std::string texty;
  // The literal has seven characters, and index 7 picks its terminating zero, so NUL bytes occur
  // as well.
  for (int i = 0; i < 20000; ++i)
    texty += " \t\r\n=a\xc3"[random() % 8];
  inputs.push_back(texty);

  TempDir dir;
  for (size_t e = 0; e < std::size(kEncoders); ++e) {
    const Encoder &encoder = kEncoders[e];
    const bool qp = std::string(encoder.extension) == ".qp";
    const bool urlSafe = std::string(encoder.extension) == ".b64url";
    // Encoders share extensions and number their files alike, so each needs its own folder.
    const std::string folder = dir.file(std::to_string(e));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string text = encoder.encode(inputs[i]);
      writeFile(folder + "/" + std::to_string(i) + encoder.extension, text);
      // coreutils gets every tenth Base64 text and the large ones, with
      // CR LF made LF.
      if (!qp && (i % 10 == 0 || i > 1000))
        writeFile(folder + "/" + std::to_string(i) + ".coreutils",
                  text.find('\r') == std::string::npos ? text : withLFBreaks(text));
    }
    const auto decoded = run_tool({"python3", judgeScript(), "decode", folder});
    ASSERT_TRUE(decoded.succeeded()) << decoded.error;
    // Both decoders accept line feeds but reject a CR, hence the conversion when the files were
    // written.
    const std::string decoder = urlSafe ? "basenc --base64url -d" : "base64 -d";
    // Quoted-printable has no coreutils decoder, so the judge's result stands in and the check
    // below passes. In the command, "sh" fills $0 and the folder becomes $1; exit 1 stops at the
    // first failure, which a later success would otherwise hide.
    const auto result =
        qp ? decoded
           : run_tool({"sh", "-c",
                       "for f in \"$1\"/*.coreutils; do " + decoder + " \"$f\" > \"${f%.coreutils}.cu\" || exit 1; done",
                       "sh", folder});
    ASSERT_TRUE(result.succeeded()) << encoder.name << ": " << result.error;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string stem = folder + "/" + std::to_string(i);
      const std::string expected = encoder.expected(inputs[i]);
      ASSERT_TRUE(read_file(stem + ".out") == expected)
          << encoder.name << ", input " << i << " of " << inputs[i].size() << " bytes";
      // Must stay the same condition as the one that wrote the .coreutils files, or it would look
      // for output that was not made.
      if (!qp && (i % 10 == 0 || i > 1000)) {
        ASSERT_TRUE(read_file(stem + ".cu") == expected)
            << "coreutils, " << encoder.name << ", input " << i << " of " << inputs[i].size() << " bytes";
      }
    }
  }
}

} // namespace
