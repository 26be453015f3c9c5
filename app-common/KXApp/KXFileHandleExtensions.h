// Reading what is available on a pipe or other descriptor.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/error.h"

// Waits until data is available on `fd` and answers what one read gives
// (up to 64 KiB), repeating reads that a signal interrupted.  Empty data
// means end of file; null means the read failed (the error in `error`).
std::optional<std::string> availableDataOrError(int fd, Error *error);
