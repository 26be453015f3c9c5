// errno values that this system uses and Linux lacks.
#pragma once

#include <cerrno>

// "Inappropriate file type or format": Linux has no EFTYPE.  EMEDIUMTYPE
// ("Wrong medium type") is the nearest meaning, and it is distinct from
// EINVAL, so callers can still tell a bad format from a bad argument.
#ifndef EFTYPE
#define EFTYPE EMEDIUMTYPE
#endif
