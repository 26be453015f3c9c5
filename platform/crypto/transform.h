// Encrypt and decrypt transforms over OpenSSL.
//
// A transform is made from a key for one direction, then given a block mode,
// a padding and (optionally) an initialisation vector, and executed once over
// its whole input.  Symmetric keys are raw key bytes of one algorithm;
// asymmetric keys are imported from PEM (a certificate, a public key or a
// private key).  Every failure answers null with a reason in `error`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace crypto {

// Domain of the errors of this layer; codes are the Code values below.
inline constexpr const char *kCryptoErrorDomain = "TamselCryptoErrorDomain";

enum class Code : long {
  InvalidKey = 1,       // wrong length, unreadable PEM, wrong kind of key
  Unsupported = 2,      // algorithm, mode or padding this platform cannot do
  InvalidParameter = 3, // a parameter that does not fit the key (IV length, ...)
  OperationFailed = 4,  // OpenSSL refused the data (bad padding, too long, ...)
};

enum class Algorithm { DES, TripleDES, RC4, RC2, CAST, RSA, EC };
enum class BlockMode { None, CBC, ECB, CFB, OFB };
enum class Padding { None, PKCS1, PKCS5, PKCS7 };
enum class Direction { Encrypt, Decrypt };
enum class PEMKind { Certificate, PublicKey, PrivateKey };

bool is_symmetric(Algorithm algorithm);

class Key {
public:
  virtual ~Key() = default;
  virtual Algorithm algorithm() const = 0;
};

// A symmetric key of `algorithm` from raw bytes; null when the length does
// not suit the algorithm.
std::unique_ptr<Key> make_symmetric_key(Algorithm algorithm, std::string_view raw, Error *error);
// The first key found in PEM text of the given kind; for a certificate, its
// public key.
std::unique_ptr<Key> import_pem_key(std::string_view pem, PEMKind kind, Error *error);

class Transform {
public:
  // A transform using `key` (which must outlive the transform).
  static std::unique_ptr<Transform> create(Direction direction, const Key &key, Error *error);
  ~Transform();

  bool setMode(BlockMode mode, Error *error);
  bool setPadding(Padding padding, Error *error);
  bool setInitializationVector(std::string_view iv, Error *error);

  // Runs the transform over `input`; null on failure.
  std::optional<std::string> execute(std::string_view input, Error *error);

private:
  Transform(Direction direction, const Key &key);
  Direction direction_;
  const Key &key_;
  BlockMode mode_ = BlockMode::None;
  Padding padding_ = Padding::PKCS1;
  std::optional<std::string> iv_;
};

} // namespace crypto
