// Splitting one request line into its id token and its tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct request_tokens {
  bool has_id = false;          // an id token was read (its id may be 0)
  uint32_t id = 0;              // the last id read, 0 when none
  uint32_t payload_length = 0;  // 0 when none was given
  std::vector<std::string> tokens; // kept tokens; tokens[0] is the command name
};

// Tokenises `line` (without its LF) up to its first NUL byte.  While no
// token has been kept and no non-zero id has been read, a token that begins
// with a decimal digit is an id token "<id>[+<length>...]" (anything after
// the numbers is ignored) and is not kept.  Every token is kept here, however
// many there are; the caller applies the token limit.  Returns false, with
// `bad_token` set, when an id token holds a number that does not fit 32 bits.
bool tokenize_request(std::string_view line, request_tokens &out, std::string *bad_token = nullptr);

// The id of a request that gave none (or 0): the previous id plus one, 0
// skipped.
uint32_t next_request_id(uint32_t previous);
