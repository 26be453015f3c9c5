#include "app-common/KXApp/KXCrypto.h"

#include <array>
#include <memory>

#include "platform/crypto/transform.h"

const char *const KXSymmetricKeyKey = "KXSymmetricKeyKey";
const char *const KXPaddingModeKey = "KXPaddingModeKey";
const char *const KXInitializationVectorKey = "KXInitializationVectorKey";
const char *const KXPublicKeyKey = "KXPublicKeyKey";
const char *const KXPrivateKeyKey = "KXPrivateKeyKey";
const char *const KXCertificateKey = "KXCertificateKey";

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char kInvalid = 0xFF;

const std::array<unsigned char, 256> &decoding_table() {
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t;
    t.fill(kInvalid);
    for (size_t i = 0; i < 64; ++i) {
      t[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<unsigned char>(i);
      t[static_cast<unsigned char>(kURLSafeAlphabet[i])] = static_cast<unsigned char>(i);
    }
    return t;
  }();
  return table;
}

const unsigned char *bytes_of(std::string_view data) { return reinterpret_cast<const unsigned char *>(data.data()); }

const std::string *data_option(const KXCipherOptions &options, const char *key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : std::get_if<std::string>(&it->second);
}

bool map_cipher(int cipher, crypto::Algorithm &algorithm) {
  switch (cipher) {
  case KXCipherDES: algorithm = crypto::Algorithm::DES; return true;
  case KXCipherTripleDES: algorithm = crypto::Algorithm::TripleDES; return true;
  case KXCipherRC4: algorithm = crypto::Algorithm::RC4; return true;
  case KXCipherRC2: algorithm = crypto::Algorithm::RC2; return true;
  case KXCipherCAST: algorithm = crypto::Algorithm::CAST; return true;
  case KXCipherRSA: algorithm = crypto::Algorithm::RSA; return true;
  case KXCipherEC:
  case KXCipherECDSA: algorithm = crypto::Algorithm::EC; return true;
  default: return false;
  }
}

bool map_mode(int mode, bool symmetric, crypto::BlockMode &out) {
  switch (mode) {
  case KXCipherModeDefault: out = symmetric ? crypto::BlockMode::CBC : crypto::BlockMode::None; return true;
  case KXCipherModeCBC: out = crypto::BlockMode::CBC; return true;
  case KXCipherModeECB: out = crypto::BlockMode::ECB; return true;
  case KXCipherModeCFB: out = crypto::BlockMode::CFB; return true;
  case KXCipherModeOFB: out = crypto::BlockMode::OFB; return true;
  default: return false;
  }
}

bool map_padding(const KXCipherOptions &options, crypto::Padding &out) {
  auto it = options.find(KXPaddingModeKey);
  if (it == options.end()) {
    out = crypto::Padding::PKCS1;
    return true;
  }
  const long long *number = std::get_if<long long>(&it->second);
  if (!number)
    return false;
  switch (*number) {
  case KXPaddingPKCS1:
  case KXPaddingPKCS1Alternate: out = crypto::Padding::PKCS1; return true;
  case KXPaddingNone: out = crypto::Padding::None; return true;
  case KXPaddingPKCS5: out = crypto::Padding::PKCS5; return true;
  case KXPaddingPKCS7: out = crypto::Padding::PKCS7; return true;
  default: return false;
  }
}

// A transform and the key it uses.
struct Cipher {
  std::unique_ptr<crypto::Key> key;
  std::unique_ptr<crypto::Transform> transform;
};

// Numbers outside the tables give no transform at all.
std::optional<Cipher> transformFromCipher(bool encrypt, int cipher, int mode, const KXCipherOptions &options) {
  crypto::Algorithm algorithm;
  if (!map_cipher(cipher, algorithm))
    return std::nullopt;
  bool symmetric = crypto::is_symmetric(algorithm);
  crypto::BlockMode blockMode;
  crypto::Padding padding;
  if (!map_mode(mode, symmetric, blockMode) || !map_padding(options, padding))
    return std::nullopt;

  Cipher result;
  if (symmetric) {
    const std::string *raw = data_option(options, KXSymmetricKeyKey);
    if (!raw)
      return std::nullopt;
    result.key = crypto::make_symmetric_key(algorithm, *raw, nullptr);
  } else {
    if (const std::string *pem = data_option(options, KXCertificateKey))
      result.key = crypto::import_pem_key(*pem, crypto::PEMKind::Certificate, nullptr);
    else if (const std::string *pem = data_option(options, KXPublicKeyKey))
      result.key = crypto::import_pem_key(*pem, crypto::PEMKind::PublicKey, nullptr);
    else if (const std::string *pem = data_option(options, KXPrivateKeyKey))
      result.key = crypto::import_pem_key(*pem, crypto::PEMKind::PrivateKey, nullptr);
    if (result.key && result.key->algorithm() != algorithm)
      return std::nullopt;
  }
  if (!result.key)
    return std::nullopt;
  result.transform = crypto::Transform::create(encrypt ? crypto::Direction::Encrypt : crypto::Direction::Decrypt,
                                               *result.key, nullptr);
  if (!result.transform || !result.transform->setMode(blockMode, nullptr) ||
      !result.transform->setPadding(padding, nullptr))
    return std::nullopt;
  if (const std::string *iv = data_option(options, KXInitializationVectorKey))
    if (!result.transform->setInitializationVector(*iv, nullptr))
      return std::nullopt;
  return result;
}

std::optional<std::string> run_cipher(bool encrypt, std::string_view data, int cipher, int mode,
                                      const KXCipherOptions &options) {
  std::optional<Cipher> transform = transformFromCipher(encrypt, cipher, mode, options);
  if (!transform)
    return std::nullopt;
  return transform->transform->execute(data, nullptr);
}

} // namespace

namespace KXCrypto {

std::string encodeData(const unsigned char *bytes, size_t length, std::string_view alphabet, uint32_t width,
                       bool crlf) {
  std::string out;
  size_t groups = (length + 2) / 3;
  out.reserve(groups * 4 + (width >= 4 ? groups * 4 / width : groups) * 2 + 2);
  uint64_t lineLength = 0;
  for (size_t i = 0; i < length; i += 3) {
    size_t n = std::min<size_t>(3, length - i);
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (n > 1)
      v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (n > 2)
      v |= bytes[i + 2];
    if (lineLength + 4 > width) {
      out += crlf ? "\r\n" : "\n";
      lineLength = 0;
    }
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? alphabet[v & 63] : '=';
    lineLength += 4;
  }
  return out;
}

std::string base64(std::string_view data) { return encodeData(bytes_of(data), data.size(), kStandardAlphabet, 72, false); }
std::string urlSafeBase64(std::string_view data) {
  return encodeData(bytes_of(data), data.size(), kURLSafeAlphabet, 72, false);
}
std::string base64WithMaximumWidth(std::string_view data, uint32_t width) {
  return encodeData(bytes_of(data), data.size(), kStandardAlphabet, width, false);
}
std::string urlSafeBase64WithMaximumWidth(std::string_view data, uint32_t width) {
  return encodeData(bytes_of(data), data.size(), kURLSafeAlphabet, width, false);
}
std::string mimeBase64(std::string_view data) { return encodeData(bytes_of(data), data.size(), kStandardAlphabet, 70, true); }

std::string dataWithBase64(std::string_view text) {
  const auto &table = decoding_table();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t accumulated = 0;
  int count = 0;
  for (char c : text) {
    unsigned char value = table[static_cast<unsigned char>(c)];
    if (value == kInvalid)
      continue;
    accumulated = (accumulated << 6) | value;
    if (++count == 4) {
      out += static_cast<char>((accumulated >> 16) & 0xFF);
      out += static_cast<char>((accumulated >> 8) & 0xFF);
      out += static_cast<char>(accumulated & 0xFF);
      accumulated = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out += static_cast<char>((accumulated >> 4) & 0xFF);
  } else if (count == 3) {
    out += static_cast<char>((accumulated >> 10) & 0xFF);
    out += static_cast<char>((accumulated >> 2) & 0xFF);
  }
  return out;
}

std::optional<std::string> dataEncryptedWithCipher(std::string_view data, int cipher, int mode,
                                                    const KXCipherOptions &options) {
  return run_cipher(true, data, cipher, mode, options);
}

std::optional<std::string> dataDecryptedWithCipher(std::string_view data, int cipher, int mode,
                                                    const KXCipherOptions &options) {
  return run_cipher(false, data, cipher, mode, options);
}

} // namespace KXCrypto
