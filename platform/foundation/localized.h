// Every user-visible string goes through this one look-up.  It answers the
// English text until translation tables exist.
#pragma once

#include <string>

std::string KXLocalizedString(const std::string &key, const std::string &comment = {});
