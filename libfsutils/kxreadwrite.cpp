#include "libfsutils/kxreadwrite.h"
