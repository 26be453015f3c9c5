#include "libfsutils/bitmap.h"
