#include "libfsutils/cache.h"
