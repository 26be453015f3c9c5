// MIME header values: an unstructured header as RFC 2047 encoded words, and
// a header parameter appended as a token, a quoted string or an RFC 2231
// extended value.
#pragma once

#include <string>
#include <string_view>

namespace KXMail {

// The whole header line "fieldName: =?utf-8?q?...?=" for a UTF-8 value,
// always written as "Q" encoded words; long values are folded with a bare
// line feed and a space.  An empty value gives an empty text.
std::string unstructuredMimeHeader(std::string_view value, std::string_view fieldName);

// Appends ";" (or ";\n" where the line would grow past 69 characters) and
// " name=value" in the first form that fits: a plain token, a quoted string,
// or the extended form "name*=utf-8''..." (numbered sections "name*0*=",
// "name*1*=", ... for long values, each on its own line).  `name` must be a
// short ASCII token (at most 54 characters); otherwise std::invalid_argument.
void appendMimeParameterValue(std::string &text, std::string_view value, std::string_view name);

} // namespace KXMail
