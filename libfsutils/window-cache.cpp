#include "libfsutils/window-cache.h"
