// The images' memory routines as they were before the word-sized ones: plain byte loops, kept as the
// baseline that the benchmarks hold the word-sized routines against (on the host and on AArch64).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void* ByteLoopMemcpy(void* destination, const void* source, __SIZE_TYPE__ count);
void* ByteLoopMemmove(void* destination, const void* source, __SIZE_TYPE__ count);
void* ByteLoopMemset(void* destination, int value, __SIZE_TYPE__ count);
int ByteLoopMemcmp(const void* left, const void* right, __SIZE_TYPE__ count);

#ifdef __cplusplus
}
#endif
