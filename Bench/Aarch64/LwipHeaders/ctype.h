// See sys/time.h.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
// C linkage keeps these names unmangled, so C++ callers refer to the plain C symbols.
int isprint(int c);
int isdigit(int c);
int isxdigit(int c);
int islower(int c);
int isspace(int c);
int isupper(int c);
#ifdef __cplusplus
}
#endif
