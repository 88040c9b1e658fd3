// memset and memcpy for the U-Boot platform image, which carries no support library: the compiler calls
// them for record copies and zeroed tables. Byte loops through volatile pointers, so that the compiler
// does not turn them back into calls to themselves.
#include "Uefi/Types.h"

extern "C" {

void* memset(void* destination, int value, UINTN size) {
  volatile UINT8* out = static_cast<volatile UINT8*>(destination);
  for (UINTN index = 0; index < size; ++index) out[index] = static_cast<UINT8>(value);
  return destination;
}

void* memcpy(void* destination, const void* source, UINTN size) {
  volatile UINT8* out = static_cast<volatile UINT8*>(destination);
  const volatile UINT8* in = static_cast<const volatile UINT8*>(source);
  for (UINTN index = 0; index < size; ++index) out[index] = in[index];
  return destination;
}

}  // extern "C"
