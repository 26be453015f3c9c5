// The tokeniser of the helper's request lines, shared by the helper (which
// splits requests with it) and the client (whose argument quoting it undoes
// exactly).
//
// Tokens are separated by white space (kx_is_token_space).  A backslash
// escapes the next byte (\t, \r, \n give TAB, CR, LF; any other byte stands
// for itself); a backslash that ends the line stays.  A double quote toggles
// quoting (white space inside quotes does not end a token) and stays in the
// token, except that a token beginning with a double quote starts after it
// and, when it ends right after a (closing) double quote, loses that quote:
// "a b" is the token a b, and "" alone is an empty token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The bytes that separate tokens: blank, TAB, LF, VT, FF and CR (the C
// locale's white space, whatever the process locale is).
bool kx_is_token_space(unsigned char c);

// The tokens of one line (without its terminating LF).
std::vector<std::string> kx_tokenize_line(std::string_view line);
