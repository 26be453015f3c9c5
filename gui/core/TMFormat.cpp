/*
 * Copies the format in one pass, taking an argument at each conversion; inserted text is not
 * scanned again.
 */
#include "gui/core/TMFormat.h"

#include "platform/foundation/localized.h"

std::string TMFormat(const std::string &format, const std::vector<std::string> &arguments) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    // A final % or an unknown conversion is copied as it stands: "50%" stays "50%".
    if (c == '%' && i + 1 < format.size()) {
      char k = format[i + 1];
      if (k == '%') {
        out += '%';
        i++;
        continue;
      }
      if (k == '@' || k == 'u') {
        if (next < arguments.size())
          out += arguments[next];
        // Counts even when the argument is missing.
        next++;
        i++;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string TMLocalizedFormat(const std::string &format, const std::vector<std::string> &arguments) {
  return TMFormat(KXLocalizedString(format), arguments);
}
