// The mail library's Base64 against OpenSSL's block coder, and a message
// with a large attachment against a copy of its bytes, all in memory.
//
//   bench_mail [MiB to code [MiB of attachment]]   (64 and 50 by default)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <openssl/evp.h>

#include "app-common/KXMail/KXBase64.h"
#include "app-common/KXMail/KXMimeMessage.h"
#include "bench/common/bench_compare.h"

namespace {

std::string randomBytes(size_t n) {
  std::mt19937_64 random(11107);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = random();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

// OpenSSL's text without line breaks, 3 input bytes to 4 characters.
std::string opensslEncode(const std::string &data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

} // namespace

int main(int argc, char **argv) {
  const size_t codeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const size_t attachmentMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  // A whole number of 3-byte groups, so that OpenSSL's decoder gives back
  // exactly the input (it writes the padding's zero bytes too).
  const std::string data = randomBytes(codeMiB * 1024 * 1024 / 3 * 3);
  bench::CompareOptions options;
  options.drop_cache = false;
  options.units_per_run = static_cast<double>(data.size()) / (1024 * 1024);
  options.unit = "MiB";

  std::string ours, theirs;
  bench::compare("Base64 encoding (ours at width 72 with line feeds)",
                 {{"KXMail::base64", [&] { ours = KXMail::base64(data); return !ours.empty(); }},
                  {"EVP_EncodeBlock", [&] { theirs = opensslEncode(data); return !theirs.empty(); }}},
                 options);
  if (KXMail::dataWithBase64(ours) != data || KXMail::dataWithBase64(theirs) != data) {
    std::fprintf(stderr, "the two encoders disagree\n");
    return 1;
  }

  std::string decoded;
  std::string openslOut(theirs.size() / 4 * 3, '\0');
  bench::compare("Base64 decoding (ours skipping the line feeds)",
                 {{"KXMail::dataWithBase64", [&] { decoded = KXMail::dataWithBase64(ours); return decoded == data; }},
                  {"EVP_DecodeBlock",
                   [&] {
                     const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(openslOut.data()),
                                                   reinterpret_cast<const unsigned char *>(theirs.data()),
                                                   static_cast<int>(theirs.size()));
                     return n == static_cast<int>(data.size()) && openslOut == data;
                   }}},
                 options);

  const std::string attachment = data.substr(0, std::min(data.size(), attachmentMiB * 1024 * 1024));
  bench::CompareOptions messageOptions = options;
  messageOptions.units_per_run = static_cast<double>(attachment.size()) / (1024 * 1024);
  std::string message;
  std::string copy;
  bench::compare("a message with one attachment (ours: Base64 at width 70 and the multipart body)",
                 {{"KXMimeMessage::message",
                   [&] {
                     KXMail::KXMimeMessage m;
                     m.addQuotedPrintablePart("Here is the report.\n");
                     std::string headers = "Content-Type: application/octet-stream\r\n";
                     m.addBase64Part(attachment, headers);
                     message = m.message();
                     return message.size() > attachment.size();
                   }},
                  {"memcpy",
                   [&] {
                     copy.assign(attachment.size(), '\0');
                     std::memcpy(copy.data(), attachment.data(), attachment.size());
                     return copy.size() == attachment.size();
                   }}},
                 messageOptions);
  return 0;
}
