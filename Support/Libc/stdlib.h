/* The one C library number routine that libfdt calls. */
#ifndef SUPPORT_LIBC_STDLIB_H
#define SUPPORT_LIBC_STDLIB_H

typedef __SIZE_TYPE__ size_t;
#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void*)0)
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

unsigned long strtoul(const char* text, char** end, int base);

#ifdef __cplusplus
}
#endif

#endif
