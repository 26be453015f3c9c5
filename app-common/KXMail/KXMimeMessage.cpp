#include "app-common/KXMail/KXMimeMessage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/random.h>

#include "app-common/KXMail/KXBase64.h"

namespace KXMail {
namespace {

constexpr std::string_view kQuotedPrintableHeaders =
    "Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain; charset=utf-8\r\n";
constexpr std::string_view kBase64Headers = "Content-Transfer-Encoding: base64\r\n";

uint32_t cryptographicRandom() {
  uint32_t value = 0;
  auto *bytes = reinterpret_cast<char *>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  return value;
}

// Empty, or lines that each end in CR LF.  A line feed alone may only
// fold a line (a blank follows it), as appendMimeParameterValue and
// unstructuredMimeHeader fold theirs.
void checkHeaderText(std::string_view headers) {
  bool whole = headers.empty() || headers.ends_with("\r\n");
  for (size_t i = 0; whole && i < headers.size(); ++i) {
    if (headers[i] == '\r')
      whole = i + 1 < headers.size() && headers[i + 1] == '\n';
    else if (headers[i] == '\n' && (i == 0 || headers[i - 1] != '\r'))
      whole = i > 0 && i + 1 < headers.size() && (headers[i + 1] == ' ' || headers[i + 1] == '\t');
  }
  if (!whole)
    throw std::invalid_argument("KXMimeMessage: a part's header text must be whole lines ending in CR LF");
}

bool contains(const std::string &haystack, const std::string &needle) {
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

} // namespace

std::string quotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr size_t kLine = 70;
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  size_t line = 0;
  const auto softBreak = [&] {
    out += "=\r\n";
    line = 0;
  };
  const auto encoded = [&](unsigned char c) {
    out += '=';
    out += kHex[c >> 4];
    out += kHex[c & 15];
    line += 3;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      if (line > 0 && (out.back() == ' ' || out.back() == '\t')) {
        const auto blank = static_cast<unsigned char>(out.back());
        if (line - 1 + 3 > kLine) {
          out.back() = '=';
          out += "\r\n";
          line = 0;
        } else {
          out.pop_back();
          line -= 1;
        }
        encoded(blank);
      }
      out += "\r\n";
      line = 0;
    } else if ((c >= 0x20 && c <= 0x7E && c != '=') || c == '\t') {
      if (line >= kLine - 1)
        softBreak();
      out += static_cast<char>(c);
      line += 1;
    } else {
      if (line >= kLine - 3)
        softBreak();
      encoded(c);
    }
  }
  return out;
}

KXMimeMessage::KXMimeMessage() : KXMimeMessage(RandomSource()) {}

KXMimeMessage::KXMimeMessage(RandomSource random) : random_(std::move(random)) {
  if (!random_)
    random_ = cryptographicRandom;
}

void KXMimeMessage::addPart(std::string bytes, std::string headers) {
  checkHeaderText(headers);
  headers_.push_back(std::move(headers));
  parts_.push_back(std::move(bytes));
  boundaryNeedsChecking_ = true;
}

void KXMimeMessage::addQuotedPrintablePart(std::string_view text, std::optional<std::string_view> extraHeaders) {
  std::string headers(kQuotedPrintableHeaders);
  if (extraHeaders)
    headers += *extraHeaders;
  addPart(quotedPrintable(text), std::move(headers));
}

void KXMimeMessage::addBase64Part(std::string_view bytes, std::optional<std::string_view> extraHeaders) {
  std::string headers(kBase64Headers);
  if (extraHeaders)
    headers += *extraHeaders;
  addPart(base64WithMaximumWidth(bytes, 70, "\r\n"), std::move(headers));
}

std::string KXMimeMessage::newBoundary() {
  const uint32_t first = random_();
  const uint32_t second = random_();
  char text[40];
  std::snprintf(text, sizeof text, "KXMimeMessage-%08x%08x", first, second);
  return text;
}

const std::string &KXMimeMessage::boundary() {
  if (boundary_ && !boundaryNeedsChecking_)
    return *boundary_;
  if (!boundary_)
    boundary_ = newBoundary();
  for (size_t i = 0; i < parts_.size();) {
    if (contains(parts_[i], *boundary_)) {
      boundary_ = newBoundary();
      i = 0;
    } else {
      ++i;
    }
  }
  boundaryNeedsChecking_ = false;
  return *boundary_;
}

void KXMimeMessage::appendBody(std::string &out) {
  const std::string b = boundary();
  size_t size = 2 + b.size() + 4;
  for (size_t i = 0; i < parts_.size(); ++i)
    size += 2 + headers_[i].size() + 2 + parts_[i].size() + 2 + 2 + b.size();
  out.reserve(out.size() + size);
  out += "--";
  out += b;
  for (size_t i = 0; i < parts_.size(); ++i) {
    out += "\r\n";
    out += headers_[i];
    out += "\r\n";
    out += parts_[i];
    out += "\r\n--";
    out += b;
  }
  out += "--\r\n";
}

std::string KXMimeMessage::body() {
  std::string out;
  appendBody(out);
  return out;
}

std::string KXMimeMessage::message() {
  std::string out = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" + boundary() + "\r\n\r\n";
  appendBody(out);
  return out;
}

} // namespace KXMail
