#include "platform/foundation/localized.h"

std::string KXLocalizedString(const std::string &key, const std::string &) { return key; }
