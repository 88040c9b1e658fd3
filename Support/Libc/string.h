/* The C string routines that libfdt and the compiler call; image code has no C library. */
#ifndef SUPPORT_LIBC_STRING_H
#define SUPPORT_LIBC_STRING_H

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

void* memcpy(void* destination, const void* source, size_t count);
void* memmove(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
int memcmp(const void* left, const void* right, size_t count);
void* memchr(const void* buffer, int value, size_t count);
size_t strlen(const char* text);
size_t strnlen(const char* text, size_t limit);
char* strchr(const char* text, int character);
char* strrchr(const char* text, int character);

#ifdef __cplusplus
}
#endif

#endif
