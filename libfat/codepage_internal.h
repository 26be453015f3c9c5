// Code page internals shared by the loader, the interpreter and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libfat/codepage.h"

struct fat_codepage {
  std::vector<uint8_t> data; // the whole file: header, offsets and programs in host order
  bool swapped = false;      // tables are in the other byte order
  std::string name;          // the name field, up to its zero byte
  fat_codepage *next = nullptr;
};

namespace fatcp {

// Operand layout of an instruction word.
enum class Operands { none, one16, one32, two16, two32 };
Operands operands_of(uint16_t word);
unsigned operand_words(Operands operands);

// Header fields (host order after loading).
inline constexpr size_t kNumberOffset = 8;
inline constexpr size_t kNameOffset = 12;
inline constexpr size_t kNameSize = 128;
inline constexpr size_t kBiasOffset = 148;
inline constexpr size_t kCountOffset = 150;

uint16_t load16(const uint8_t *p);
uint32_t load32(const uint8_t *p);
void store16(uint8_t *p, uint16_t v);
void store32(uint8_t *p, uint32_t v);

} // namespace fatcp

// Frees every loaded page and empties the registry (tests only: pointers
// handed out before become invalid).
void fat_codepage_registry_reset();
