// The file-system representation of a name: the UTF-8 bytes a volume stores
// for it.  HFS Plus keeps names in canonical decomposition, except for the
// characters of U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF, which stay
// as they are (so that names written by older systems still match).
#pragma once

#include <optional>
#include <string>

// The name decomposed so; none when it is not valid UTF-8 or cannot be
// decomposed.
std::optional<std::string> fileSystemRepresentation(const std::string &name);
