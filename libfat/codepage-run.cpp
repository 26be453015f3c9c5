// The code page interpreter: runs a page's decode or encode program once per
// input character and applies the caller's failure policy.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libfat/codepage.h"
#include "libfat/codepage_internal.h"
#include "platform/foundation/log.h"

using namespace fatcp;

namespace {

// A character that runs longer than this is a faulty program.
constexpr unsigned kInstructionLimit = 10000;

// How one run ended: emit sends A to the output, fail hands the character to the caller's policy,
// and more asks for another input byte while A keeps what the program has built so far.
enum class End { emit, fail, more };

// A view into the page's own data, so the page must outlive it. Positions and count are in 16-bit
// words, and word32 spans two of them. Neither accessor checks its position; run does that before
// it reads.
struct Program {
  const uint8_t *words;
  unsigned count;
  uint16_t word(unsigned pc) const { return load16(words + 2 * size_t{pc}); }
  uint32_t word32(unsigned pc) const { return load32(words + 2 * size_t{pc}); }
};

// The output with its overflow rule: a character is stored only when all of
// its bytes fit before the buffer's last byte; its length counts regardless.
struct Output {
  uint8_t *buffer;
  size_t size;
  // needed and stored stay equal until the first character that does not fit. From then on they
  // differ for good, which is how put knows that the output has been cut.
  size_t needed = 0;
  size_t stored = 0;

  void put(const uint8_t *bytes, size_t n) {
    // The equality test keeps the output a true prefix. With size 4 and 2 bytes stored, a 2-byte
    // character is refused (2 + 2 > 3), and a 1-byte character after it is refused too, although
    // it would fit. Testing size > 0 first keeps size - 1 from wrapping.
    if (needed == stored && size > 0 && stored + n <= size - 1) {
      memcpy(buffer + stored, bytes, n);
      stored += n;
    }
    needed += n;
  }
  void finish(size_t *out_length) {
    // Terminated right after the stored characters, so that a too-small
    // buffer never shows bytes that were not written.
    if (size > 0)
      buffer[stored] = 0;
    // The terminator is not counted. With a nonzero size, a length of size or more means that
    // characters were left out.
    if (out_length)
      *out_length = needed;
  }
};

// An interpreter with one value A and a flag f of -1, 0 or 1. The caller owns both, so f carries
// over from one character to the next. Page and program are held by reference and must outlive the
// machine.
class Machine {
public:
  Machine(const fat_codepage &page, const Program &program) : page_(page), program_(program) {}

  // Runs the program on A; answers 0 with the way the character ended, or
  // -1 / -2.
  int run(uint32_t &a, int &f, End &end) {
    unsigned pc = 0;
    unsigned steps = 0;
    for (;;) {
      // Running off the end is an error: a program has to finish each character through a case 0x7
      // instruction.
      if (pc >= program_.count) {
        log_printf("error: out-of-range instruction %04x\n", pc);
        return -2;
      }
      // Branches may go backwards, so a program can loop. The count starts afresh with each run,
      // also when a character is tried again as '_'.
      if (++steps > kInstructionLimit) {
        log_printf("error: instruction limit at pc %04x\n", pc);
        return -2;
      }
      // pc moves on before the instruction executes, so operands and error messages use this saved
      // position.
      const unsigned at = pc;
      const uint16_t w = program_.word(pc);
      const Operands ops = operands_of(w);
      // Checking the full length here, operands included, lets the cases below read their operand
      // words without further tests.
      const unsigned next = pc + 1 + operand_words(ops);
      if (next > program_.count) {
        log_printf("error: out-of-range instruction %04x\n", program_.count);
        return -2;
      }
      // A small operand sits in the instruction's low bits; zero there means that the whole next
      // word is the operand. So 0x4041 sets A to 0x41, while 0x4000 followed by 0x8140 sets A to
      // 0x8140.
      auto operand16 = [&](unsigned low_mask) -> uint32_t {
        return ops == Operands::one16 ? program_.word(at + 1) : (w & low_mask);
      };
      pc = next;
      switch (w >> 12) {
      case 0x1:
        // Widened to signed 64 bits, because a 32-bit unsigned difference could never come out
        // negative.
        f = sign(int64_t{a} - int64_t{operand16(0x0FFF)});
        break;
      case 0x2: {
        uint32_t operand = ops == Operands::one32 ? program_.word32(at + 1) : (w & 0x0FFFu);
        f = sign(int64_t{a} - int64_t{operand});
        break;
      }
      case 0x3: {
        // A relative target counts from the following instruction, not from the branch itself:
        // 0x31FE at position 10 has offset -2 and goes to 11 - 2 = 9 when f is 0.
        const bool absolute = w & 0x0800;
        int64_t target;
        if (absolute)
          target = operand16(0x00FF);
        else if (ops == Operands::one16)
          target = int64_t{next} + static_cast<int16_t>(program_.word(at + 1));
        else
          target = int64_t{next} + static_cast<int8_t>(w & 0xFF);
        // The mask leaves out 0x0800, which selects absolute or relative and is no part of the
        // condition.
        const unsigned condition = w & 0xF700;
        if (condition == 0x3700) {
          log_printf("error: unknown branch instruction at %04x\n", at);
          return -2;
        }
        // Tested before the condition, so a bad target ends the run even when the branch would not
        // be taken.
        if (target < 0 || target >= program_.count) {
          log_printf("error: out-of-range branch instruction at %04x\n", at);
          return -2;
        }
        if (branch_holds(condition, f))
          pc = static_cast<unsigned>(target);
        break;
      }
      case 0x4:
        a = operand16(0x0FFF);
        break;
      case 0x5:
        a = program_.word32(at + 1);
        break;
      case 0x6: {
        // The width is a power of two: 0, 1 and 2 stand for elements of 1, 2 and 4 bytes. With a
        // larger width A stays as it is and only f is set.
        const unsigned width = w >> 8 & 0xF;
        if (width <= 2) {
          // The operand counts from one and is shifted by the page's bias: operand 1 with bias 2
          // selects entry 2. The sum is signed so that operand 0 with bias 0 shows up as -1 and is
          // refused.
          int64_t entry = int64_t{operand16(0x00FF)} - 1 + load16(&page_.data[kBiasOffset]);
          if (entry < 0 || entry >= load16(&page_.data[kCountOffset])) {
            errno = EINVAL;
            return -1;
          }
          if (int r = lookup(static_cast<unsigned>(entry), width, at, a))
            return r;
        }
        // Lets the next instruction test for a zero element without a comparison of its own.
        f = a != 0 ? 1 : 0;
        break;
      }
      case 0x7: {
        // When the condition does not hold, or the kind is above 2, execution simply goes on with
        // the next instruction.
        const unsigned kind = w >> 8 & 0xF;
        if (kind <= 2 && condition_holds(w & 0xFF, f)) {
          end = kind == 0 ? End::emit : kind == 1 ? End::fail : End::more;
          end_pc = at;
          return 0;
        }
        break;
      }
      case 0x8: {
        uint32_t operand = operand16(0x0FFF);
        if (a < operand) {
          log_printf("error: subtract underflow at pc %04x\n", at);
          return -2;
        }
        a -= operand;
        break;
      }
      case 0x9: {
        uint32_t operand = operand16(0x0FFF);
        // Compared before adding, since the unsigned sum would wrap silently.
        if (a > UINT32_MAX - operand) {
          log_printf("error: addition overflow at pc %04x\n", at);
          return -2;
        }
        a += operand;
        break;
      }
      case 0xA: {
        uint32_t lo, hi;
        if (ops == Operands::two32) {
          lo = program_.word32(at + 1);
          hi = program_.word32(at + 3);
        } else {
          lo = program_.word(at + 1);
          hi = program_.word(at + 2);
        }
        // Both ends belong to the range: for 0x81 to 0x9F, A = 0x9F gives 0 and A = 0xA0 gives 1.
        f = a < lo ? -1 : a > hi ? 1 : 0;
        break;
      }
      default:
        break; // no operation
      }
    }
  }

  unsigned end_pc = 0; // the instruction that ended the last character

private:
  static int sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

  // Codes not listed hold whatever f is. That makes 0x7000 an unconditional emit.
  static bool condition_holds(unsigned cc, int f) {
    switch (cc) {
    case 0x10:
      return f == 0;
    case 0x20:
      return f != 0;
    case 0x30:
      return f <= 0;
    case 0x40:
      return f < 0;
    case 0x50:
      return f >= 0;
    case 0x60:
      return f > 0;
    default:
      return true;
    }
  }

  static bool branch_holds(unsigned condition, int f) {
    // Moves the branch's three condition bits to where condition_holds expects them: 0x3200
    // becomes 0x20, which is f != 0.
    return condition == 0x3000 ? true : condition_holds((condition >> 8 & 0x7) << 4, f);
  }

  // Replaces A by element A of the table that the entry's offset points to; A is unchanged on
  // failure.
  int lookup(unsigned entry, unsigned width, unsigned at, uint32_t &a) {
    const std::vector<uint8_t> &d = page_.data;
    const uint64_t offset = load32(&d[FAT_CODEPAGE_HEADER_SIZE + 4 * size_t{entry}]);
    const unsigned bytes = 1u << width;
    // Worked out in 64 bits, because A can be any 32-bit value. With offset 0x400, width 1 and A =
    // 0x20 the element is at 0x440.
    const uint64_t position = offset + uint64_t{a} * bytes;
    if (position + bytes > d.size()) {
      log_printf("error: table lookup past the end of the file at pc %04x\n", at);
      return -2;
    }
    const uint8_t *p = &d[position];
    // Loading converts the header, the offsets and the programs but leaves table elements in the
    // file's byte order, so they are turned here at each read.
    if (width == 0)
      a = *p;
    else if (width == 1)
      a = page_.swapped ? __builtin_bswap16(load16(p)) : load16(p);
    else
      a = page_.swapped ? __builtin_bswap32(load32(p)) : load32(p);
    return 0;
  }

  const fat_codepage &page_;
  const Program &program_;
};

// Entry 0 is the decode program and entry 1 the encode program. Loading checks the size of these
// two only, so no other entry may be asked for here.
bool program_of(const fat_codepage *page, unsigned entry, Program &program) {
  if (!page || entry >= load16(&page->data[kCountOffset]))
    return false;
  const uint8_t *p = static_cast<const uint8_t *>(fat_codepage_table(page, entry));
  program.count = load16(p + 4);
  program.words = p + 6;
  return true;
}

// Decoding byte 0x81 gives \x81, and encoding U+20AC gives \U20ac. The text goes out in one put,
// so it is stored whole or not at all.
void put_escape(Output &out, bool decoding, uint32_t ch) {
  int digits = decoding && ch < 0x100 ? 2 : ch < 0x10000 ? 4 : ch < 0x10FFFF ? 6 : 8;
  char text[16];
  int n = snprintf(text, sizeof text, "\\%c%0*x", decoding ? 'x' : 'U', digits, ch);
  out.put(reinterpret_cast<const uint8_t *>(text), static_cast<size_t>(n));
}

// Emits A as UTF-8 (decoding); -2 for a value that is not a scalar value.
int put_utf8(Output &out, uint32_t a, unsigned pc) {
  if (a >= 0xD800 && a <= 0xDFFF) {
    log_printf("error: Unicode surrogate returned by program at pc %04x\n", pc);
    return -2;
  }
  if (a > 0x10FFFF) {
    log_printf("error: out of range Unicode returned by program at pc %04x\n", pc);
    return -2;
  }
  // The first byte carries the top bits and each further byte six more: 0x20AC becomes E2 82 AC.
  uint8_t b[4];
  size_t n;
  if (a < 0x80) {
    b[0] = static_cast<uint8_t>(a);
    n = 1;
  } else if (a < 0x800) {
    b[0] = static_cast<uint8_t>(0xC0 | a >> 6);
    b[1] = static_cast<uint8_t>(0x80 | (a & 0x3F));
    n = 2;
  } else if (a < 0x10000) {
    b[0] = static_cast<uint8_t>(0xE0 | a >> 12);
    b[1] = static_cast<uint8_t>(0x80 | (a >> 6 & 0x3F));
    b[2] = static_cast<uint8_t>(0x80 | (a & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<uint8_t>(0xF0 | a >> 18);
    b[1] = static_cast<uint8_t>(0x80 | (a >> 12 & 0x3F));
    b[2] = static_cast<uint8_t>(0x80 | (a >> 6 & 0x3F));
    b[3] = static_cast<uint8_t>(0x80 | (a & 0x3F));
    n = 4;
  }
  out.put(b, n);
  return 0;
}

// Emits A as one byte or two, high byte first (encoding).
int put_bytes(Output &out, uint32_t a, unsigned pc) {
  if (a > 0xFFFF) {
    log_printf("error: bad character returned by program at pc %04x\n", pc);
    return -2;
  }
  uint8_t b[2] = {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
  // The value alone decides the length: 0x41 gives one byte, 0x8140 gives 81 40.
  if (a < 0x100)
    out.put(b + 1, 1);
  else
    out.put(b, 2);
  return 0;
}

// The next UTF-8 sequence of [*p, end): its scalar value, or -1.
int64_t next_utf8(const uint8_t *&p, const uint8_t *end) {
  // The caller makes sure that p is before end. p moves only on success. First bytes C0, C1 and F5
  // upwards are refused, as they can only start overlong or out-of-range sequences.
  uint8_t b0 = *p;
  unsigned n;
  uint32_t v;
  if (b0 < 0x80) {
    p++;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    v = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    v = b0 & 0x07;
  } else {
    return -1;
  }
  // Keeps a sequence cut off by the end of the input from being read past it.
  if (static_cast<size_t>(end - p) < n)
    return -1;
  for (unsigned i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80)
      return -1;
    v = v << 6 | (p[i] & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80 for zero. Two-byte sequences need no test, since C2
  // already gives at least 0x80.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return -1;
  if (v >= 0xD800 && v <= 0xDFFF)
    return -1;
  p += n;
  return v;
}

// One character through the program with the failure policy.
int convert_character(Machine &machine, Output &out, bool decoding, uint32_t ch, uint32_t &a, int &f,
                      bool &pending, fat_codepage_policy policy) {
  a = ch;
  bool retried = false;
  for (;;) {
    End end = End::fail;
    // Errors of the program itself bypass the policy, which applies to End::fail only.
    if (int r = machine.run(a, f, end))
      return r;
    switch (end) {
    case End::emit:
      return decoding ? put_utf8(out, a, machine.end_pc) : put_bytes(out, a, machine.end_pc);
    case End::more:
      // A is left as the program set it; the decode loop joins it with the next byte.
      pending = decoding;
      return 0;
    case End::fail:
      break;
    }
    switch (policy) {
    case FAT_CODEPAGE_FAIL:
      log_printf("error: unable to convert character 0x%04x.\n", ch);
      errno = EILSEQ;
      return -1;
    case FAT_CODEPAGE_REPLACE:
      if (decoding) {
        // U+FFFD, the replacement character, in UTF-8.
        static const uint8_t replacement[] = {0xEF, 0xBF, 0xBD};
        out.put(replacement, sizeof replacement);
      } else {
        static const uint8_t question = '?';
        out.put(&question, 1);
      }
      return 0;
    case FAT_CODEPAGE_ESCAPE:
      put_escape(out, decoding, ch);
      return 0;
    case FAT_CODEPAGE_UNDERSCORE:
      if (retried) { // the page cannot convert '_' either
        errno = EILSEQ;
        return -1;
      }
      retried = true;
      // Runs the program again on '_' in place of the character; retried limits this to once, or
      // the loop might never end.
      a = '_';
      continue;
    default:
      // Any other policy drops the character and counts it as converted.
      return 0;
    }
  }
}

} // namespace

// Answers 0, -1 with errno set, or -2 for a faulty program. When a character fails, the output
// before it is still terminated and its length reported.
int fat_codepage_decode(const fat_codepage *page, const void *bytes, size_t length, char *utf8,
                        size_t size, size_t *out_length, fat_codepage_policy policy) {
  Program program;
  // A null buffer is accepted with size 0, so a caller can ask for the length first and then
  // allocate one byte more for the terminator.
  if (!program_of(page, 0, program) || (!bytes && length) || (!utf8 && size)) {
    errno = EINVAL;
    return -1;
  }
  const uint8_t *in = static_cast<const uint8_t *>(bytes);
  // Length 0 with a non-null pointer means a null-terminated string, even if the caller meant no
  // input.
  if (length == 0 && in)
    length = strlen(reinterpret_cast<const char *>(in));
  Output out{reinterpret_cast<uint8_t *>(utf8), size};
  Machine machine(*page, program);
  uint32_t a = 0;
  int f = 0;
  bool pending = false;
  for (size_t i = 0; i < length; i++) {
    uint32_t ch = in[i];
    if (pending) {
      // If the program asked for more with A = 0x81 and the next byte is 0x40, it now runs on
      // 0x8140.
      ch = a * 256 + in[i];
      pending = false;
    }
    if (int r = convert_character(machine, out, true, ch, a, f, pending, policy)) {
      out.finish(out_length);
      return r;
    }
  }
  out.finish(out_length);
  return 0;
}

int fat_codepage_encode(const fat_codepage *page, const char *utf8, size_t length, void *bytes,
                        size_t size, size_t *out_length, fat_codepage_policy policy) {
  Program program;
  if (!program_of(page, 1, program) || (!utf8 && length) || (!bytes && size)) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0 && utf8)
    length = strlen(utf8);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(utf8);
  const uint8_t *end = p + length;
  Output out{static_cast<uint8_t *>(bytes), size};
  Machine machine(*page, program);
  uint32_t a = 0;
  int f = 0;
  // Stays false: convert_character sets it to decoding, which is false here.
  bool pending = false;
  while (p < end) {
    // Malformed UTF-8 stops the conversion with EILSEQ whatever the policy, as there is no
    // character to apply it to.
    int64_t ch = next_utf8(p, end);
    int r = ch < 0 ? -1 : convert_character(machine, out, false, static_cast<uint32_t>(ch), a, f, pending, policy);
    if (ch < 0)
      errno = EILSEQ;
    if (r) {
      out.finish(out_length);
      return r;
    }
  }
  out.finish(out_length);
  return 0;
}
