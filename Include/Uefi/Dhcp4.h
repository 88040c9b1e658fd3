// The DHCPv4 protocol and its service binding: the GUIDs by which drivers find a DHCP4 child and its service.
// The protocol's operations and records are declared with the address-acquisition code that calls them.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = {
    0x9d9a39d8, 0xbd42, 0x4a73, {0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80}};
inline constexpr EFI_GUID gEfiDhcp4ProtocolGuid = {
    0x8a219718, 0x4ef5, 0x4761, {0x91, 0xc8, 0xc0, 0xf0, 0x4b, 0xda, 0x9e, 0x56}};

struct EFI_DHCP4_PROTOCOL;
