#include "app-common/KXApp/KXCrypto.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

using namespace KXCrypto;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto &c : out)
    c = static_cast<char>(random() & 0xFF);
  return out;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string without_final_newline(std::string text) {
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

} // namespace

TEST(KXBase64, KnownGroupsAndLineLengths) {
  EXPECT_EQ(base64(std::string("\x00\x10\x83", 3)), "ABCD");
  EXPECT_EQ(urlSafeBase64(std::string("\x00\x10\x83", 3)), "ABCD");
  EXPECT_EQ(base64("\xFB\xFF"), "+/8=");
  EXPECT_EQ(urlSafeBase64("\xFB\xFF"), "-_8=");
  EXPECT_EQ(base64(""), "");

  std::string b54 = base64(std::string(54, 'x')), b55 = base64(std::string(55, 'x'));
  EXPECT_EQ(b54.size(), 72u);
  EXPECT_EQ(b54.find('\n'), std::string::npos);
  EXPECT_EQ(b55.find('\n'), 72u);
  EXPECT_NE(b55.back(), '\n');

  std::string m51 = mimeBase64(std::string(51, 'y')), m52 = mimeBase64(std::string(52, 'y'));
  EXPECT_EQ(m51.size(), 68u);
  EXPECT_EQ(m52.find("\r\n"), 68u);
  EXPECT_EQ(m52.size(), 68u + 2 + 4);

  // Widths below 4 break before every group, the first included.
  EXPECT_EQ(base64WithMaximumWidth("abcdef", 3), "\nYWJj\nZGVm");
  // A width that is not a multiple of 4 holds only whole groups.
  EXPECT_EQ(base64WithMaximumWidth("abcdefghi", 10), "YWJjZGVm\nZ2hp");
}

// For widths that are multiples of 4 the text is coreutils' apart from its
// final newline, in both alphabets.
TEST(KXBase64, MatchesCoreutils) {
  REQUIRE_TOOL("base64");
  REQUIRE_TOOL("basenc");
  for (uint32_t width : {4u, 8u, 64u, 72u, 76u}) {
    for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(53), size_t(54), size_t(55), size_t(301)}) {
      std::string data = random_bytes(length, static_cast<unsigned>(width * 1000 + length));
      std::string w = std::to_string(width);
      EXPECT_EQ(base64WithMaximumWidth(data, width),
                without_final_newline(testsupport::run_tool_ok({"base64", "-w", w}, data)))
          << "width " << width << " length " << length;
      EXPECT_EQ(urlSafeBase64WithMaximumWidth(data, width),
                without_final_newline(testsupport::run_tool_ok({"basenc", "--base64url", "-w", w}, data)))
          << "width " << width << " length " << length;
    }
  }
}

TEST(KXBase64, TolerantDecoding) {
  std::string data = random_bytes(200, 7);
  std::string wrapped = base64WithMaximumWidth(data, 16);
  EXPECT_EQ(dataWithBase64(wrapped), data);
  EXPECT_EQ(dataWithBase64(urlSafeBase64WithMaximumWidth(data, 20)), data);
  EXPECT_EQ(dataWithBase64(mimeBase64(data)), data);
  EXPECT_EQ(dataWithBase64(" A=B \tC\r\nD= "), std::string("\x00\x10\x83", 3));
  EXPECT_EQ(dataWithBase64("ABCDE").size(), 3u); // the fifth character alone gives nothing
  EXPECT_EQ(dataWithBase64("+/8"), "\xFB\xFF");
  EXPECT_EQ(dataWithBase64("-_8="), "\xFB\xFF");
  EXPECT_EQ(dataWithBase64("QQ"), "A");
  EXPECT_EQ(dataWithBase64("\xC3\xA9QQ=="), "A");
  EXPECT_EQ(dataWithBase64(""), "");
}

// The symmetric ciphers equal `openssl enc` for the same key and IV.
TEST(KXCipher, SymmetricCiphersMatchOpenSSL) {
  REQUIRE_TOOL("openssl");
  struct Cipher {
    int cipher;
    size_t keyLength;
    const char *name; // openssl enc name stem
    bool legacy;
  } ciphers[] = {
      {KXCipherDES, 8, "des", true},
      {KXCipherTripleDES, 24, "des-ede3", false},
      {KXCipherRC2, 16, "rc2", true},
      {KXCipherCAST, 16, "cast5", true},
  };
  struct Mode {
    int mode;
    const char *suffix;
    bool usesIV;
    bool pads;
  } modes[] = {
      {KXCipherModeDefault, "-cbc", true, true}, {KXCipherModeCBC, "-cbc", true, true},
      {KXCipherModeECB, "-ecb", false, true},    {KXCipherModeCFB, "-cfb", true, false},
      {KXCipherModeOFB, "-ofb", true, false},
  };
  testsupport::TempDir dir;
  for (const auto &c : ciphers) {
    for (const auto &m : modes) {
      for (bool noPadding : {false, true}) {
        if (noPadding && !m.pads)
          continue;
        std::string key = random_bytes(c.keyLength, c.cipher * 10 + m.mode);
        std::string iv = random_bytes(8, 99 + m.mode);
        std::string plain = random_bytes(noPadding ? 48 : 45, 5);
        KXCipherOptions options{{KXSymmetricKeyKey, key}};
        if (m.usesIV)
          options[KXInitializationVectorKey] = iv;
        if (noPadding)
          options[KXPaddingModeKey] = static_cast<long long>(KXPaddingNone);
        std::string name = std::string("-") + c.name + m.suffix;
        if (std::string(c.name) == "des-ede3" && m.mode == KXCipherModeECB)
          name = "-des-ede3";
        std::vector<std::string> argv{"openssl", "enc", name, "-K", hex(key)};
        if (m.usesIV) {
          argv.push_back("-iv");
          argv.push_back(hex(iv));
        }
        if (noPadding)
          argv.push_back("-nopad");
        if (c.legacy)
          argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
        std::string label = name + (noPadding ? " -nopad" : "");

        auto encrypted = dataEncryptedWithCipher(plain, c.cipher, m.mode, options);
        ASSERT_TRUE(encrypted) << label;
        EXPECT_EQ(hex(*encrypted), hex(testsupport::run_tool_ok(argv, plain))) << label;
        auto decrypted = dataDecryptedWithCipher(*encrypted, c.cipher, m.mode, options);
        ASSERT_TRUE(decrypted) << label;
        EXPECT_EQ(*decrypted, plain) << label;
      }
    }
  }
  // RC4 is a stream cipher: no IV, no mode.
  std::string key = random_bytes(16, 1), plain = random_bytes(33, 2);
  auto rc4 = dataEncryptedWithCipher(plain, KXCipherRC4, KXCipherModeDefault, {{KXSymmetricKeyKey, key}});
  ASSERT_TRUE(rc4);
  EXPECT_EQ(hex(*rc4), hex(testsupport::run_tool_ok(
                           {"openssl", "enc", "-rc4", "-K", hex(key), "-provider", "legacy", "-provider", "default"},
                           plain)));
}

TEST(KXCipher, RefusesWhatCannotBeBuilt) {
  std::string key(8, 'k');
  EXPECT_FALSE(dataEncryptedWithCipher("data", KXCipherRSA, KXCipherModeDefault, {}));
  EXPECT_FALSE(dataEncryptedWithCipher("data", KXCipherDES, KXCipherModeDefault, {}));
  EXPECT_FALSE(dataEncryptedWithCipher("data", KXCipherDES, KXCipherModeDefault, {{KXSymmetricKeyKey, "short"}}));
  EXPECT_FALSE(dataEncryptedWithCipher("data", 8, KXCipherModeDefault, {{KXSymmetricKeyKey, key}}));
  EXPECT_FALSE(dataEncryptedWithCipher("data", -1, KXCipherModeDefault, {{KXSymmetricKeyKey, key}}));
  EXPECT_FALSE(dataEncryptedWithCipher("data", KXCipherDES, 5, {{KXSymmetricKeyKey, key}}));
  EXPECT_FALSE(dataEncryptedWithCipher("data", KXCipherDES, KXCipherModeCBC,
                                       {{KXSymmetricKeyKey, key}, {KXPaddingModeKey, 9ll}}));
  EXPECT_FALSE(dataEncryptedWithCipher("data", KXCipherDES, KXCipherModeCBC,
                                       {{KXSymmetricKeyKey, key}, {KXInitializationVectorKey, "1234"}}));
  // Without padding the data must fill whole blocks.
  EXPECT_FALSE(dataEncryptedWithCipher("data", KXCipherDES, KXCipherModeCBC,
                                       {{KXSymmetricKeyKey, key}, {KXPaddingModeKey, 1ll}}));
  // A damaged ciphertext does not decrypt.
  auto sealed = dataEncryptedWithCipher("some plain text", KXCipherDES, KXCipherModeCBC, {{KXSymmetricKeyKey, key}});
  ASSERT_TRUE(sealed);
  std::string damaged = sealed->substr(0, sealed->size() - 1);
  EXPECT_FALSE(dataDecryptedWithCipher(damaged, KXCipherDES, KXCipherModeCBC, {{KXSymmetricKeyKey, key}}));
}

TEST(KXCipher, RSAWithKeysAndCertificatesFromOpenSSL) {
  REQUIRE_TOOL("openssl");
  testsupport::TempDir dir;
  std::string keyPath = dir.file("key.pem"), pubPath = dir.file("pub.pem"), certPath = dir.file("cert.pem");
  testsupport::run_tool_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", keyPath});
  testsupport::run_tool_ok({"openssl", "pkey", "-in", keyPath, "-pubout", "-out", pubPath});
  testsupport::run_tool_ok({"openssl", "req", "-new", "-x509", "-key", keyPath, "-subj", "/CN=kxapp", "-days", "1", "-out", certPath});
  std::string privatePEM = testsupport::read_file(keyPath), publicPEM = testsupport::read_file(pubPath),
              certificatePEM = testsupport::read_file(certPath);
  std::string plain = "a message for the helper";

  for (const auto &[option, pem] : {std::pair{KXPublicKeyKey, publicPEM}, std::pair{KXCertificateKey, certificatePEM},
                                    std::pair{KXPrivateKeyKey, privatePEM}}) {
    auto sealed = dataEncryptedWithCipher(plain, KXCipherRSA, KXCipherModeDefault, {{option, pem}});
    ASSERT_TRUE(sealed) << option;
    std::string sealedPath = dir.file("sealed");
    std::ofstream(sealedPath, std::ios::binary) << *sealed;
    EXPECT_EQ(testsupport::run_tool_ok({"openssl", "pkeyutl", "-decrypt", "-inkey", keyPath, "-in", sealedPath}), plain)
        << option;
  }
  std::string plainPath = dir.file("plain"), theirsPath = dir.file("theirs");
  std::ofstream(plainPath, std::ios::binary) << plain;
  testsupport::run_tool_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pubPath, "-in", plainPath, "-out", theirsPath});
  auto opened = dataDecryptedWithCipher(testsupport::read_file(theirsPath), KXCipherRSA, KXCipherModeDefault,
                                        {{KXPrivateKeyKey, privatePEM}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // A public key cannot decrypt; an RSA key is not an EC key; RSA takes no block mode.
  EXPECT_FALSE(dataDecryptedWithCipher(testsupport::read_file(theirsPath), KXCipherRSA, KXCipherModeDefault,
                                       {{KXPublicKeyKey, publicPEM}}));
  EXPECT_FALSE(dataEncryptedWithCipher(plain, KXCipherEC, KXCipherModeDefault, {{KXPublicKeyKey, publicPEM}}));
  EXPECT_FALSE(dataEncryptedWithCipher(plain, KXCipherRSA, KXCipherModeCBC, {{KXPublicKeyKey, publicPEM}}));
  EXPECT_FALSE(dataEncryptedWithCipher(plain, KXCipherRSA, KXCipherModeDefault, {{KXPublicKeyKey, "garbage"}}));
}
