// libFuzzer entry for the helper's request-line parser: any bytes up to the
// first LF (at most one request line) are tokenised; the parser must not
// crash, must keep no NUL byte, and the client's quoting of the tokens it
// kept must give the same tokens back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app-common/KXApp/KXNSStringExtensions.h"
#include "app-common/KXApp/helper/helper_protocol.h"
#include "app-common/KXApp/helper/tool/helper_request.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    return std::vector<fuzzsupport::Seed>{
        {"plain", "1 MOUNT /dev/loop0s1 \"/mnt/a b\"\n"},
        {"payload", "7+12 AUTHORISE 'x y' \\t\n"},
        {"abort", "3 ABORT 2\n"},
        {"get-fd", "4 GET_FD 1\n"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view line(reinterpret_cast<const char *>(data), size);
  line = line.substr(0, line.find('\n'));
  if (line.size() >= HELPER_LINE_MAX)
    line = line.substr(0, HELPER_LINE_MAX - 1);

  request_tokens request;
  std::string bad;
  if (!tokenize_request(line, request, &bad)) {
    if (bad.empty())
      abort();
    return 0;
  }
  if (request.tokens.size() > HELPER_LINE_MAX / 2)
    abort(); // tokens are separated by at least one byte
  for (const std::string &token : request.tokens)
    if (token.find('\0') != std::string::npos)
      abort();
  if (next_request_id(request.id) == 0)
    abort();

  if (!request.tokens.empty()) {
    std::string quoted = "1";
    for (const std::string &token : request.tokens)
      appendArgument(quoted, token);
    request_tokens again;
    if (!tokenize_request(quoted, again) || again.tokens != request.tokens || again.id != 1)
      abort();
  }
  return 0;
}
