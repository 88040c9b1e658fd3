// The little of the C library's headers that Debian's lwIP headers include, for the reference driver, which
// is built without a C library's headers (Bench/Aarch64/CMakeLists.txt): declarations only, as glibc has
// them on AArch64.
#pragma once
#include <stddef.h>
struct timeval {
  long tv_sec;
  long tv_usec;
};
