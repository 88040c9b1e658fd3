/* The images' memcpy, memmove, memset and memcmp (Support/Libc/MemoryRoutines.cpp). The host build, which
 * takes these from its C library, compiles the same source with LIBC_PREFIX set for its tests and
 * benchmarks: ImageLibc_memcpy and so on. */
#ifndef SUPPORT_LIBC_MEMORY_ROUTINES_H
#define SUPPORT_LIBC_MEMORY_ROUTINES_H

#ifdef LIBC_PREFIX
#define LIBC_JOIN_(prefix, name) prefix##name
#define LIBC_JOIN(prefix, name) LIBC_JOIN_(prefix, name)
#define LIBC_NAME(name) LIBC_JOIN(LIBC_PREFIX, name)
#else
#define LIBC_NAME(name) name
#endif

#ifdef __cplusplus
extern "C" {
#endif

void* LIBC_NAME(memcpy)(void* destination, const void* source, __SIZE_TYPE__ count);
void* LIBC_NAME(memmove)(void* destination, const void* source, __SIZE_TYPE__ count);
void* LIBC_NAME(memset)(void* destination, int value, __SIZE_TYPE__ count);
int LIBC_NAME(memcmp)(const void* left, const void* right, __SIZE_TYPE__ count);

#ifdef __cplusplus
}
#endif

#endif
