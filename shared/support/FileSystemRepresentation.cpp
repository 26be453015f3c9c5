/*
 * Converts a UTF-8 name to canonical decomposition with ICU, leaving three ranges of characters as
 * they are. The name is decoded to UTF-16 and split into runs of ordinary characters; each run is
 * normalised and appended to the output, which is finally encoded as UTF-8. Each ICU conversion is
 * called twice, first without a buffer to learn the length, then with one of exactly that size. A
 * failure at any step gives no name rather than a partial one.
 */
#include "shared/support/FileSystemRepresentation.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

namespace {

// The characters HFS Plus leaves composed.
bool keptComposed(UChar32 c) {
  return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FAFF);
}

// Appends the canonical decomposition of `units` to `out`.
bool appendDecomposed(const UNormalizer2 *nfd, const std::u16string &units, std::u16string &out) {
  if (units.empty())
    return true;
  UErrorCode status = U_ZERO_ERROR;
  // This call only measures, and ICU reports a buffer overflow for any result that is not empty,
  // so that status counts as success.
  const int32_t needed = unorm2_normalize(nfd, units.data(), int32_t(units.size()), nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return false;
  std::u16string decomposed(size_t(needed), u'\0');
  status = U_ZERO_ERROR;
  unorm2_normalize(nfd, units.data(), int32_t(units.size()), decomposed.data(), needed, &status);
  if (U_FAILURE(status))
    return false;
  out += decomposed;
  return true;
}

} // namespace

std::optional<std::string> fileSystemRepresentation(const std::string &name) {
  if (name.empty())
    return std::string();
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2 *nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status) || !nfd)
    return std::nullopt;

  // UTF-8 to UTF-16; invalid input is refused, not substituted.
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strFromUTF8(nullptr, 0, &length, name.data(), int32_t(name.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return std::nullopt;
  std::u16string units(size_t(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), length, nullptr, name.data(), int32_t(name.size()), &status);
  if (U_FAILURE(status))
    return std::nullopt;

  // Runs of ordinary characters are decomposed; the kept ones are copied.
  std::u16string out, run;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U16_NEXT(units.data(), i, length, c);
    if (keptComposed(c)) {
      // The pending run has to go out before the kept character, or the text would change order.
      // With U+00E9 followed by U+2126 the run gives 65 CC 81, then E2 84 A6 is kept.
      if (!appendDecomposed(nfd, run, out))
        return std::nullopt;
      run.clear();
      out.append(units, size_t(start), size_t(i - start));
    } else {
      run.append(units, size_t(start), size_t(i - start));
    }
  }
  if (!appendDecomposed(nfd, run, out))
    return std::nullopt;

  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, out.data(), int32_t(out.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return std::nullopt;
  std::string result(size_t(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(result.data(), bytes, nullptr, out.data(), int32_t(out.size()), &status);
  if (U_FAILURE(status))
    return std::nullopt;
  return result;
}
