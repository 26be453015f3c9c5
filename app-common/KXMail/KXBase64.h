// Base64 of the mail library: message attachments and the update feeds.
// Non-empty output always ends with the line ending (the framework's
// KXCrypto Base64 never does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace KXMail {

std::string base64(std::string_view data);                                       // width 72, "\n"
std::string urlSafeBase64(std::string_view data);                                // width 72, "\n"
std::string base64WithMaximumWidth(std::string_view data, uint32_t width);        // "\n"
std::string base64WithMaximumWidth(std::string_view data, uint32_t width, std::string_view lineEnding);
std::string urlSafeBase64WithMaximumWidth(std::string_view data, uint32_t width); // "\n"

// Decodes either alphabet (also mixed), skipping "=", line breaks and every
// other character outside them.  Two values left over at the end give one
// byte, three give two; a single one is dropped.
std::string dataWithBase64(std::string_view text);

} // namespace KXMail
