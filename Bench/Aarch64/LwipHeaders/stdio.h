// See sys/time.h.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
int printf(const char* format, ...);
int fflush(void* stream);
// Untyped, so fflush(stdout) compiles without FILE being defined.
extern void* stdout;
#ifdef __cplusplus
}
#endif
