// Text and encoding helpers of the storage library.
//
// Filesystems and partition maps keep names in encodings other than the
// program's UTF-8: HFS names are Pascal strings in Mac Roman (or another
// system text encoding), HFS Plus names are big-endian UTF-16, NTFS and GPT
// names little-endian UTF-16.  These functions convert between them and
// UTF-8, and order HFS Plus names case-insensitively.
//
// Sizes count bytes on the UTF-8 (and legacy encoding) side and 16-bit units
// on the UTF-16 side.  None of these functions fails with errno: they answer
// how much they produced, 0 when nothing could be made.
#pragma once

#include <cstddef>
#include <cstdint>

// A system text encoding number: the Mac script codes (0 Mac Roman up to 47,
// 140 Farsi, 152 Ukrainian) and the wider encoding numbers of the system's
// string services (Windows, DOS, ISO 8859 and Unicode families).
typedef uint32_t text_encoding;

enum : text_encoding {
  TEXT_ENCODING_MAC_ROMAN = 0,
  TEXT_ENCODING_MAC_JAPANESE = 1,
  TEXT_ENCODING_MAC_CHINESE_TRAD = 2,
  TEXT_ENCODING_MAC_KOREAN = 3,
  TEXT_ENCODING_MAC_ARABIC = 4,
  TEXT_ENCODING_MAC_HEBREW = 5,
  TEXT_ENCODING_MAC_GREEK = 6,
  TEXT_ENCODING_MAC_CYRILLIC = 7,
  TEXT_ENCODING_MAC_THAI = 21,
  TEXT_ENCODING_MAC_CHINESE_SIMP = 25,
  TEXT_ENCODING_MAC_CENTRAL_EUR_ROMAN = 29,
  TEXT_ENCODING_MAC_TURKISH = 35,
  TEXT_ENCODING_MAC_CROATIAN = 36,
  TEXT_ENCODING_MAC_ICELANDIC = 37,
  TEXT_ENCODING_MAC_ROMANIAN = 38,
  TEXT_ENCODING_MAC_FARSI = 140,
  TEXT_ENCODING_MAC_UKRAINIAN = 152,
  TEXT_ENCODING_ISO_LATIN1 = 0x0201,
  TEXT_ENCODING_ISO_LATIN2 = 0x0202,
  TEXT_ENCODING_ISO_LATIN_CYRILLIC = 0x0205,
  TEXT_ENCODING_ISO_LATIN_GREEK = 0x0207,
  TEXT_ENCODING_DOS_LATIN_US = 0x0400,
  TEXT_ENCODING_DOS_GREEK = 0x0405,
  TEXT_ENCODING_DOS_LATIN1 = 0x0410,
  TEXT_ENCODING_DOS_LATIN2 = 0x0412,
  TEXT_ENCODING_DOS_CYRILLIC = 0x0413,
  TEXT_ENCODING_DOS_TURKISH = 0x0414,
  TEXT_ENCODING_DOS_ICELANDIC = 0x0416,
  TEXT_ENCODING_DOS_HEBREW = 0x0417,
  TEXT_ENCODING_DOS_ARABIC = 0x0419,
  TEXT_ENCODING_DOS_THAI = 0x041D,
  TEXT_ENCODING_DOS_JAPANESE = 0x0420,
  TEXT_ENCODING_DOS_CHINESE_SIMP = 0x0421,
  TEXT_ENCODING_DOS_KOREAN = 0x0422,
  TEXT_ENCODING_DOS_CHINESE_TRAD = 0x0423,
  TEXT_ENCODING_WINDOWS_LATIN1 = 0x0500,
  TEXT_ENCODING_WINDOWS_LATIN2 = 0x0501,
  TEXT_ENCODING_WINDOWS_CYRILLIC = 0x0502,
  TEXT_ENCODING_ASCII = 0x0600,
  TEXT_ENCODING_SHIFT_JIS = 0x0A01,
  TEXT_ENCODING_KOI8_R = 0x0A02,
  TEXT_ENCODING_BIG5 = 0x0A03,
  TEXT_ENCODING_UTF8 = 0x08000100,
};

// Whether `encoding` can be converted here: Mac Roman always (our own
// table), the others through ICU when it has a converter for them.
bool text_encoding_is_supported(text_encoding encoding);

// The length value that marks a NUL-terminated input.
constexpr size_t UTF8_NUL_TERMINATED = SIZE_MAX;

// Pascal string (length byte, then the bytes) in `encoding` to UTF-8.
// Converts whole characters while they fit in `size` bytes; bytes that do not
// convert become "?".  The output is NUL-terminated after the converted bytes
// when there is room, otherwise its last byte is replaced by NUL.  Answers the
// bytes converted (so an answer equal to `size` means the name was cut), 0
// for a null string, an empty buffer or an encoding that cannot be converted.
size_t pstring_to_utf8_encoding(const uint8_t *pstring, char *buffer, size_t size,
                                text_encoding encoding);
size_t pstring_to_utf8(const uint8_t *pstring, char *buffer, size_t size);

// NUL-terminated UTF-8 to `encoding`, as far as `size` allows, "?" for each
// character that has no form in the encoding; no terminator.  Answers the
// bytes produced, 0 for a null string, ill-formed UTF-8 (C0 80 is accepted as
// U+0000) or an encoding that cannot be converted.
size_t utf8_to_encoding(const char *utf8, uint8_t *buffer, size_t size, text_encoding encoding);
size_t utf8_to_macroman(const char *utf8, uint8_t *buffer, size_t size);

// UTF-8 bytes that utf16_to_utf8 writes for big-endian `units` given
// unlimited room (broken surrogate pairs count one byte, U+0000 two).
size_t utf16_to_utf8_len(const uint16_t *units, size_t count);

// UTF-16 to UTF-8.  `host_order` set: the units are in the machine's order;
// clear: big-endian.  Surrogate pairs are combined; a broken pair becomes one
// "?"; U+0000 is written as C0 80, never as a NUL byte; a character whose form
// does not fit in the remaining room becomes "?".  Stops when the units or
// the room run out, adds a NUL when room remains, and answers the bytes
// written without it.
size_t utf16_to_utf8(const uint16_t *units, size_t count, char *buffer, size_t size,
                     bool host_order);

// UTF-8 to UTF-16.  Stops at a NUL byte, after `count` bytes
// (UTF8_NUL_TERMINATED: only at the NUL) or when `capacity` units are
// written.  Malformed bytes become "?"; characters above U+FFFF become
// surrogate pairs when two units of room remain, else "?".  Units are stored
// big-endian unless `host_order` is set; a NUL unit follows when room
// remains; answers the units written without it.
size_t utf8_to_utf16(const char *bytes, size_t count, uint16_t *units, size_t capacity,
                     bool host_order);

// The case-insensitive order of HFS Plus catalog names (big-endian UTF-16;
// a null name is an empty one): -1, 0 or 1.  Characters are folded through
// the HFS Plus case-folding table; ignorable characters (U+200C and the
// like) are skipped.
int fast_unicode_compare(const uint16_t *name1, size_t length1, const uint16_t *name2,
                         size_t length2);

// Structural UTF-8 check of `count` bytes (UTF8_NUL_TERMINATED: up to the
// NUL).  With `allow_c0_80`, C0 80 passes as one character.  Overlong forms
// and values beyond U+10FFFF are not looked at.
bool utf8_is_valid(const char *bytes, size_t count, bool allow_c0_80);
