#include "app-common/KXApp/KXTokenizer.h"

bool kx_is_token_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> kx_tokenize_line(std::string_view line) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  const size_t end = line.size();
  while (true) {
    while (pos < end && kx_is_token_space(static_cast<unsigned char>(line[pos])))
      ++pos;
    if (pos >= end)
      break;
    std::string token;
    bool quoted = false;
    bool beganWithQuote = false;
    bool lastWasQuote = false; // the last byte taken was an unescaped quote
    if (line[pos] == '"') {
      beganWithQuote = true;
      quoted = true;
      ++pos;
    }
    while (pos < end) {
      unsigned char c = static_cast<unsigned char>(line[pos]);
      if (!quoted && kx_is_token_space(c))
        break;
      if (c == '\\') {
        if (pos + 1 >= end) {
          token += '\\';
          lastWasQuote = false;
          ++pos;
          break;
        }
        char next = line[pos + 1];
        token += next == 't' ? '\t' : next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        lastWasQuote = false;
        pos += 2;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        lastWasQuote = true;
      } else {
        lastWasQuote = false;
      }
      token += static_cast<char>(c);
      ++pos;
    }
    if (beganWithQuote && lastWasQuote)
      token.pop_back();
    tokens.push_back(std::move(token));
  }
  return tokens;
}
