#include "platform/crypto/transform.h"

#include <mutex>
#include <vector>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace crypto {
namespace {

// The old ciphers (DES, RC4, RC2, CAST) live in OpenSSL's legacy provider;
// loading a provider by hand stops the default one from loading itself, so
// both are loaded, once.
// The handles are kept for the life of the process.
OSSL_PROVIDER *g_legacyProvider = nullptr;
OSSL_PROVIDER *g_defaultProvider = nullptr;

void load_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  });
}

bool fail(Error *error, Code code, const std::string &what) {
  std::string text = what;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += " (";
    text += buf;
    text += ")";
  }
  ERR_clear_error();
  return setError(error, Error(kCryptoErrorDomain, static_cast<long>(code),
                               {{kErrorLocalizedDescriptionKey, text}}));
}

struct KeyLengths {
  size_t minimum, maximum;
};

KeyLengths key_lengths(Algorithm algorithm) {
  switch (algorithm) {
  case Algorithm::DES: return {8, 8};
  case Algorithm::TripleDES: return {24, 24};
  case Algorithm::RC4: return {1, 256};
  case Algorithm::RC2: return {1, 128};
  case Algorithm::CAST: return {5, 16};
  default: return {0, 0};
  }
}

class SymmetricKey : public Key {
public:
  SymmetricKey(Algorithm algorithm, std::string_view raw) : algorithm_(algorithm), raw_(raw) {}
  ~SymmetricKey() override { OPENSSL_cleanse(raw_.data(), raw_.size()); }
  Algorithm algorithm() const override { return algorithm_; }
  const std::string &raw() const { return raw_; }

private:
  Algorithm algorithm_;
  std::string raw_;
};

class AsymmetricKey : public Key {
public:
  AsymmetricKey(Algorithm algorithm, EVP_PKEY *pkey) : algorithm_(algorithm), pkey_(pkey) {}
  ~AsymmetricKey() override { EVP_PKEY_free(pkey_); }
  Algorithm algorithm() const override { return algorithm_; }
  EVP_PKEY *pkey() const { return pkey_; }

private:
  Algorithm algorithm_;
  EVP_PKEY *pkey_;
};

// OpenSSL's name of the cipher of `algorithm` in `mode` (a default mode is CBC).
const char *cipher_name(Algorithm algorithm, BlockMode mode) {
  if (mode == BlockMode::None)
    mode = BlockMode::CBC;
  static const char *const names[][4] = {
      // CBC, ECB, CFB, OFB
      {"DES-CBC", "DES-ECB", "DES-CFB", "DES-OFB"},
      {"DES-EDE3-CBC", "DES-EDE3-ECB", "DES-EDE3-CFB", "DES-EDE3-OFB"},
      {"RC4", "RC4", "RC4", "RC4"},
      {"RC2-CBC", "RC2-ECB", "RC2-CFB", "RC2-OFB"},
      {"CAST5-CBC", "CAST5-ECB", "CAST5-CFB", "CAST5-OFB"},
  };
  int row;
  switch (algorithm) {
  case Algorithm::DES: row = 0; break;
  case Algorithm::TripleDES: row = 1; break;
  case Algorithm::RC4: row = 2; break;
  case Algorithm::RC2: row = 3; break;
  case Algorithm::CAST: row = 4; break;
  default: return nullptr;
  }
  int column = static_cast<int>(mode) - static_cast<int>(BlockMode::CBC);
  return names[row][column];
}

bool is_block_mode(Algorithm algorithm, BlockMode mode) {
  if (algorithm == Algorithm::RC4)
    return false;
  return mode == BlockMode::None || mode == BlockMode::CBC || mode == BlockMode::ECB;
}

EVP_PKEY *decode_pem(std::string_view pem, int selection) {
  EVP_PKEY *pkey = nullptr;
  OSSL_DECODER_CTX *ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, nullptr, selection, nullptr, nullptr);
  if (!ctx)
    return nullptr;
  const unsigned char *data = reinterpret_cast<const unsigned char *>(pem.data());
  size_t length = pem.size();
  if (!OSSL_DECODER_from_data(ctx, &data, &length)) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  OSSL_DECODER_CTX_free(ctx);
  return pkey;
}

} // namespace

bool is_symmetric(Algorithm algorithm) {
  return algorithm != Algorithm::RSA && algorithm != Algorithm::EC;
}

std::unique_ptr<Key> make_symmetric_key(Algorithm algorithm, std::string_view raw, Error *error) {
  if (!is_symmetric(algorithm)) {
    fail(error, Code::InvalidKey, "not a symmetric algorithm");
    return nullptr;
  }
  KeyLengths lengths = key_lengths(algorithm);
  if (raw.size() < lengths.minimum || raw.size() > lengths.maximum) {
    fail(error, Code::InvalidKey, "key length " + std::to_string(raw.size()) + " does not suit the cipher");
    return nullptr;
  }
  return std::make_unique<SymmetricKey>(algorithm, raw);
}

std::unique_ptr<Key> import_pem_key(std::string_view pem, PEMKind kind, Error *error) {
  load_providers();
  EVP_PKEY *pkey = nullptr;
  if (kind == PEMKind::Certificate) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (certificate) {
      pkey = X509_get_pubkey(certificate);
      X509_free(certificate);
    }
  } else {
    pkey = decode_pem(pem, kind == PEMKind::PublicKey ? OSSL_KEYMGMT_SELECT_PUBLIC_KEY
                                                      : OSSL_KEYMGMT_SELECT_KEYPAIR);
  }
  if (!pkey) {
    fail(error, Code::InvalidKey, "cannot import the key");
    return nullptr;
  }
  Algorithm algorithm;
  if (EVP_PKEY_is_a(pkey, "RSA"))
    algorithm = Algorithm::RSA;
  else if (EVP_PKEY_is_a(pkey, "EC"))
    algorithm = Algorithm::EC;
  else {
    EVP_PKEY_free(pkey);
    fail(error, Code::Unsupported, "unsupported key type");
    return nullptr;
  }
  return std::make_unique<AsymmetricKey>(algorithm, pkey);
}

Transform::Transform(Direction direction, const Key &key) : direction_(direction), key_(key) {}
Transform::~Transform() {
  if (iv_)
    OPENSSL_cleanse(iv_->data(), iv_->size());
}

std::unique_ptr<Transform> Transform::create(Direction direction, const Key &key, Error *error) {
  (void)error;
  load_providers();
  return std::unique_ptr<Transform>(new Transform(direction, key));
}

bool Transform::setMode(BlockMode mode, Error *error) {
  if (!is_symmetric(key_.algorithm()) && mode != BlockMode::None)
    return fail(error, Code::Unsupported, "asymmetric ciphers take no block mode");
  mode_ = mode;
  return true;
}

bool Transform::setPadding(Padding padding, Error *error) {
  if (!is_symmetric(key_.algorithm()) && padding != Padding::None && padding != Padding::PKCS1)
    return fail(error, Code::Unsupported, "padding not available for this cipher");
  padding_ = padding;
  return true;
}

bool Transform::setInitializationVector(std::string_view iv, Error *error) {
  if (!is_symmetric(key_.algorithm()))
    return fail(error, Code::InvalidParameter, "asymmetric ciphers take no initialisation vector");
  iv_ = std::string(iv);
  return true;
}

namespace {

std::optional<std::string> run_symmetric(Direction direction, const SymmetricKey &key, BlockMode mode,
                                         Padding padding, const std::optional<std::string> &iv,
                                         std::string_view input, Error *error) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cipher_name(key.algorithm(), mode), nullptr);
  if (!cipher) {
    fail(error, Code::Unsupported, std::string("cipher ") + cipher_name(key.algorithm(), mode) + " is unavailable");
    return std::nullopt;
  }
  std::optional<std::string> result;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int enc = direction == Direction::Encrypt ? 1 : 0;
  int ivLength = EVP_CIPHER_get_iv_length(cipher);
  std::vector<unsigned char> ivBytes(ivLength > 0 ? ivLength : 0, 0);
  int outLength = 0, finalLength = 0;
  std::string out;
  if (iv && ivLength > 0) {
    if (iv->size() != static_cast<size_t>(ivLength)) {
      fail(error, Code::InvalidParameter, "the initialisation vector must be " + std::to_string(ivLength) + " bytes");
      goto done;
    }
    std::copy(iv->begin(), iv->end(), ivBytes.begin());
  }
  if (!ctx || !EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) ||
      !EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.raw().size()))) {
    fail(error, Code::InvalidKey, "cannot set up the cipher");
    goto done;
  }
  if (key.algorithm() == Algorithm::RC2 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(key.raw().size() * 8), nullptr) <= 0) {
    fail(error, Code::InvalidKey, "cannot set the RC2 key bits");
    goto done;
  }
  if (!EVP_CipherInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char *>(key.raw().data()),
                          ivBytes.empty() ? nullptr : ivBytes.data(), enc, nullptr)) {
    fail(error, Code::InvalidKey, "cannot set the key");
    goto done;
  }
  if (is_block_mode(key.algorithm(), mode))
    EVP_CIPHER_CTX_set_padding(ctx, padding == Padding::None ? 0 : 1);
  out.resize(input.size() + EVP_CIPHER_get_block_size(cipher) + 1);
  if (!EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &outLength,
                        reinterpret_cast<const unsigned char *>(input.data()), static_cast<int>(input.size())) ||
      !EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + outLength, &finalLength)) {
    fail(error, Code::OperationFailed, direction == Direction::Encrypt ? "encryption failed" : "decryption failed");
    goto done;
  }
  out.resize(outLength + finalLength);
  result = std::move(out);
done:
  OPENSSL_cleanse(ivBytes.data(), ivBytes.size());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return result;
}

std::optional<std::string> run_asymmetric(Direction direction, const AsymmetricKey &key, Padding padding,
                                          std::string_view input, Error *error) {
  if (key.algorithm() != Algorithm::RSA) {
    fail(error, Code::Unsupported, "this key type cannot encrypt or decrypt data");
    return std::nullopt;
  }
  std::optional<std::string> result;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey(), nullptr);
  size_t length = 0;
  std::string out;
  const unsigned char *in = reinterpret_cast<const unsigned char *>(input.data());
  bool encrypt = direction == Direction::Encrypt;
  if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, padding == Padding::None ? RSA_NO_PADDING : RSA_PKCS1_PADDING) <= 0) {
    fail(error, Code::InvalidKey, "cannot set up the key");
    goto done;
  }
  if ((encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &length, in, input.size())
               : EVP_PKEY_decrypt(ctx, nullptr, &length, in, input.size())) <= 0) {
    fail(error, Code::OperationFailed, encrypt ? "encryption failed" : "decryption failed");
    goto done;
  }
  out.resize(length);
  if ((encrypt ? EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &length, in, input.size())
               : EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &length, in, input.size())) <= 0) {
    fail(error, Code::OperationFailed, encrypt ? "encryption failed" : "decryption failed");
    goto done;
  }
  out.resize(length);
  result = std::move(out);
done:
  EVP_PKEY_CTX_free(ctx);
  return result;
}

} // namespace

std::optional<std::string> Transform::execute(std::string_view input, Error *error) {
  if (is_symmetric(key_.algorithm()))
    return run_symmetric(direction_, static_cast<const SymmetricKey &>(key_), mode_, padding_, iv_, input, error);
  return run_asymmetric(direction_, static_cast<const AsymmetricKey &>(key_), padding_, input, error);
}

} // namespace crypto
