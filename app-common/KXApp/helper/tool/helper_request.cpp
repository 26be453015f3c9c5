#include "app-common/KXApp/helper/tool/helper_request.h"

#include "app-common/KXApp/KXTokenizer.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal number at `pos`; false when it does not fit 32 bits.
bool read_number(std::string_view text, size_t &pos, uint32_t &value) {
  uint64_t n = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    n = n * 10 + static_cast<unsigned>(text[pos] - '0');
    if (n > UINT32_MAX)
      return false;
    ++pos;
  }
  value = static_cast<uint32_t>(n);
  return true;
}

} // namespace

bool tokenize_request(std::string_view line, request_tokens &out, std::string *bad_token) {
  out = request_tokens();
  size_t nul = line.find('\0');
  if (nul != std::string_view::npos)
    line = line.substr(0, nul);
  for (std::string &token : kx_tokenize_line(line)) {
    if (out.tokens.empty() && out.id == 0 && !token.empty() && is_digit(token[0])) {
      size_t pos = 0;
      uint32_t id = 0, length = 0;
      bool ok = read_number(token, pos, id);
      bool has_length = false;
      if (ok && pos + 1 < token.size() && token[pos] == '+' && is_digit(token[pos + 1])) {
        ++pos;
        ok = read_number(token, pos, length);
        has_length = true;
      }
      if (!ok) {
        if (bad_token)
          *bad_token = token;
        return false;
      }
      out.has_id = true;
      out.id = id;
      if (has_length)
        out.payload_length = length;
      continue;
    }
    out.tokens.push_back(std::move(token));
  }
  return true;
}

uint32_t next_request_id(uint32_t previous) {
  uint32_t id = previous + 1;
  return id == 0 ? 1 : id;
}
