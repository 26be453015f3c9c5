// Base64 in the standard and URL-safe alphabets, a tolerant decoder for
// both, and symmetric and asymmetric ciphers over data (bytes in a string).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Option keys of the cipher operations.
extern const char *const KXSymmetricKeyKey;         // raw key bytes
extern const char *const KXPaddingModeKey;          // a number, KXPaddingMode
extern const char *const KXInitializationVectorKey; // bytes
extern const char *const KXPublicKeyKey;            // PEM
extern const char *const KXPrivateKeyKey;           // PEM
extern const char *const KXCertificateKey;          // PEM

enum KXCipher : int {
  KXCipherDES = 0,
  KXCipherTripleDES = 1,
  KXCipherRC4 = 2,
  KXCipherRC2 = 3,
  KXCipherCAST = 4,
  KXCipherRSA = 5,
  KXCipherEC = 6,
  KXCipherECDSA = 7,
};

enum KXCipherMode : int {
  KXCipherModeDefault = 0, // none for asymmetric ciphers, CBC for symmetric ones
  KXCipherModeCBC = 1,
  KXCipherModeECB = 2,
  KXCipherModeCFB = 3,
  KXCipherModeOFB = 4,
};

enum KXPaddingMode : int {
  KXPaddingPKCS1 = 0,
  KXPaddingNone = 1,
  KXPaddingPKCS1Alternate = 2,
  KXPaddingPKCS5 = 3,
  KXPaddingPKCS7 = 4,
};

// An option value: bytes or a number.
using KXCipherOption = std::variant<std::string, long long>;
using KXCipherOptions = std::map<std::string, KXCipherOption>;

// The operations live in their own namespace: the mail library has Base64
// operations of the same names.
namespace KXCrypto {

std::string base64(std::string_view data);                 // width 72, "\n"
std::string urlSafeBase64(std::string_view data);          // width 72, "\n"
std::string base64WithMaximumWidth(std::string_view data, uint32_t width);
std::string urlSafeBase64WithMaximumWidth(std::string_view data, uint32_t width);
std::string mimeBase64(std::string_view data);             // width 70, "\r\n"
// Decodes either alphabet, skipping every other character.
std::string dataWithBase64(std::string_view text);

// The encoder behind the operations above: lines hold as many whole
// 4-character groups as fit in `width`, and the text never ends with a break.
std::string encodeData(const unsigned char *bytes, size_t length, std::string_view alphabet, uint32_t width,
                       bool crlf);

// Null when the cipher, mode, padding or key is unusable or the data does
// not transform.
std::optional<std::string> dataEncryptedWithCipher(std::string_view data, int cipher, int mode,
                                                    const KXCipherOptions &options);
std::optional<std::string> dataDecryptedWithCipher(std::string_view data, int cipher, int mode,
                                                    const KXCipherOptions &options);

} // namespace KXCrypto
