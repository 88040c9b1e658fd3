// The form's text fields: dotted-decimal addresses and space-separated address lists, read and written.
#pragma once

#include "Uefi/Types.h"

// The characters of a dotted address field with its NUL, and of the DNS-server list field with its NUL.
inline constexpr UINTN IpTextCharacters = 16;
inline constexpr UINTN IpListTextCharacters = 255;

// Four decimal parts below 256, each followed by '.' or the end; an empty part reads as 0. The address in
// text order (network order) into *address, which is untouched on failure (EFI_INVALID_PARAMETER).
[[nodiscard]] EFI_STATUS ParseIpText(const CHAR16* text, EFI_IPv4_ADDRESS* address);
// Addresses separated by spaces (any number, before, between and after): a pool list of *count addresses
// (nullptr and 0 for none), which the caller frees. A part that is no address: EFI_INVALID_PARAMETER, and
// nothing is handed out.
[[nodiscard]] EFI_STATUS ParseIpListText(const CHAR16* text, EFI_IPv4_ADDRESS** list, UINTN* count);
// "a.b.c.d" into text (IpTextCharacters).
void FormatIpText(const EFI_IPv4_ADDRESS* address, CHAR16* text);
// The addresses separated by single spaces into text (IpListTextCharacters). A list whose text is longer
// ends after the last whole address that fits. A count of 0 writes nothing.
void FormatIpListText(const EFI_IPv4_ADDRESS* list, UINTN count, CHAR16* text);
// The prefix length of a contiguous mask (network order); 0 for a mask that is not contiguous, and for 0.0.0.0.
UINTN MaskPrefixLength(const EFI_IPv4_ADDRESS* mask);
