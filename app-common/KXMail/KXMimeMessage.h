// A MIME multipart body built from parts: text as quoted-printable, binary
// data as Base64, or parts given ready-made.  `body` is the bare multipart
// body (also the multipart/form-data body of a web report), `message` a
// complete multipart/mixed entity with its top-level headers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KXMail {

// The UTF-8 bytes of `text` as quoted-printable: lines of at most 70
// characters (a soft break "=" included) ended by CR LF, a blank before a
// line break encoded, no CR LF after the last line.
std::string quotedPrintable(std::string_view text);

class KXMimeMessage {
public:
  // Where the two 32-bit numbers of a boundary come from; the default is
  // the kernel's cryptographic random source.
  using RandomSource = std::function<uint32_t()>;

  KXMimeMessage();
  explicit KXMimeMessage(RandomSource random);

  static KXMimeMessage mimeMessage() { return KXMimeMessage(); }

  // Appends the bytes unchanged.  `headers` is empty or complete header
  // lines each ending in CR LF (folded, if at all, by a line feed and a
  // blank); anything else is std::invalid_argument.
  void addPart(std::string bytes, std::string headers);
  // The text's UTF-8 bytes quoted-printable, as text/plain; charset=utf-8,
  // with `extraHeaders` (complete CR LF lines) after the part's own headers.
  void addQuotedPrintablePart(std::string_view text, std::optional<std::string_view> extraHeaders = std::nullopt);
  // The bytes as Base64 at width 70 with CR LF line endings.
  void addBase64Part(std::string_view bytes, std::optional<std::string_view> extraHeaders = std::nullopt);

  // "KXMimeMessage-" and two random numbers as eight lower-case hexadecimal
  // digits each, made anew for as long as a part holds it.
  const std::string &boundary();
  std::string body();
  std::string message();

  const std::vector<std::string> &headers() const { return headers_; }
  const std::vector<std::string> &parts() const { return parts_; }
  bool boundaryNeedsChecking() const { return boundaryNeedsChecking_; }

private:
  std::string newBoundary();
  void appendBody(std::string &out);

  std::optional<std::string> boundary_;
  std::vector<std::string> headers_;
  std::vector<std::string> parts_;
  bool boundaryNeedsChecking_ = false;
  RandomSource random_;
};

} // namespace KXMail
