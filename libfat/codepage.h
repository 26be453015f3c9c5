// FAT code pages: conversion between the OEM bytes of FAT labels and 8.3
// names and UTF-8, by small programs carried in code page files.
//
// A code page file (at most 1 MiB, plain or gzip-compressed, in either byte
// order, which the magic tells) holds a header, a table of entry offsets,
// a decode program (entry 0), an encode program (entry 1) and lookup tables
// (entries from the table bias on).  Loaded files are kept in one
// process-wide registry, most recently loaded first; the registry is filled
// at start-up and read afterwards without a lock.
//
// Conversions answer 0, -1 (malformed UTF-8 input, a table entry out of
// range, or a character refused under FAT_CODEPAGE_FAIL) or -2 (a fault of
// the program, with its message on standard error).
#pragma once

#include <cstddef>
#include <cstdint>

struct fat_codepage;

// What a character that the program fails does.
using fat_codepage_policy = int;
inline constexpr fat_codepage_policy FAT_CODEPAGE_FAIL = 0;       // message and -1
inline constexpr fat_codepage_policy FAT_CODEPAGE_REPLACE = 1;    // U+FFFD or '?'
inline constexpr fat_codepage_policy FAT_CODEPAGE_ESCAPE = 2;     // "\xNN" (decoding) or "\UNNNN" (encoding)
inline constexpr fat_codepage_policy FAT_CODEPAGE_UNDERSCORE = 3; // convert '_' instead
// Any other value: the character produces nothing.

// The file's magic: "EGPC" in a little-endian file, "CPGE" in a big-endian one.
inline constexpr uint32_t FAT_CODEPAGE_MAGIC = 0x43504745;
inline constexpr size_t FAT_CODEPAGE_MAX_SIZE = 0x100000;
inline constexpr size_t FAT_CODEPAGE_HEADER_SIZE = 152; // then 4 bytes per entry

// Loads every regular file of `folder` whose name ends in ".codepage" or
// ".codepage.gz" (in name order).  A file that does not load is reported
// ("unable to load codepage '<path>'") and passed over.  Answers the number
// loaded, or -1 with errno when the folder cannot be read.
int fat_codepage_load_directory(const char *folder);

// Loads one file and adds it at the head of the registry.  Null with errno
// (EFBIG, EINVAL for a malformed file, or the open/read error) leaves the
// registry unchanged.
fat_codepage *fat_codepage_load(const char *path);

// The most recently loaded page with this number, or null.
fat_codepage *fat_codepage_find(uint32_t number);
// The most recently loaded page whose name matches `name` in its first 32
// characters, case ignored, or null.
fat_codepage *fat_codepage_find_name(const char *name);

// The registry, most recently loaded first.
fat_codepage *fat_codepage_first();
fat_codepage *fat_codepage_next(const fat_codepage *page);

// The address of entry `entry` in the loaded file, or null when it is not
// below the entry count.
const void *fat_codepage_table(const fat_codepage *page, unsigned entry);

uint32_t fat_codepage_number(const fat_codepage *page);
const char *fat_codepage_name(const fat_codepage *page);

// Bytes to UTF-8 (program 0).  `length` 0 converts up to a zero byte.
// `*out_length` (when not null) receives the length the whole output
// needs, without its terminating zero, also when `size` was too small; the
// output holds the whole characters that fit before its last byte and is
// zero-terminated whenever `size` is at least 1.
int fat_codepage_decode(const fat_codepage *page, const void *bytes, size_t length, char *utf8,
                        size_t size, size_t *out_length, fat_codepage_policy policy);

// UTF-8 to bytes (program 1), with the same length and output rules.  A
// page without an encode program answers -1.
int fat_codepage_encode(const fat_codepage *page, const char *utf8, size_t length, void *bytes,
                        size_t size, size_t *out_length, fat_codepage_policy policy);
