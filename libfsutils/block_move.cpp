#include "libfsutils/block_move.h"
