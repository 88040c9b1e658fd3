// See sys/time.h.
#pragma once
#include <stddef.h>
#ifndef SSIZE_MAX
// SSIZE_MAX guards both: where it is already defined, ssize_t must come from elsewhere.
#define SSIZE_MAX __LONG_MAX__
typedef long ssize_t;
#endif
