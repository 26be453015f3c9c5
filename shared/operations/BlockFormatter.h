// The main window's shared formatter for sizes given in 512-byte blocks, as
// the operations' descriptions use it ("New size %@ ...", "Size %@ ...").
// The main window installs its unit formatter here; until it does, a size
// is written as its block count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

using BlockFormatter = std::function<std::string(uint64_t blocks)>;

// The size text of a number of blocks in the user's chosen unit.
std::string blockFormatterString(uint64_t blocks);
// Installs the formatter; an empty one restores the block count.
void setBlockFormatter(BlockFormatter formatter);
