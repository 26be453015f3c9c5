// The Mac Roman character set, our own table (byte to Unicode and back).
// Used by the text helpers in text-encoding.cpp; callers outside the library
// use pstring_to_utf8 and utf8_to_macroman (libfsutils/unicode.h).
#pragma once

#include <cstdint>

// The character of a Mac Roman byte (every byte has one).
uint16_t macroman_to_unicode(uint8_t byte);

// The Mac Roman byte of a code point, or -1 when it has none.
int unicode_to_macroman(uint32_t cp);
