// Device paths: the generic node header, the node types and subtypes, end nodes and the protocol GUID.
//
// A device path is a packed sequence of variable-length nodes, each starting with this 4-byte header and
// ended by an end-of-entire-path node. Nodes are byte-aligned: read their fields with unaligned access.
#pragma once

#include "Uefi/Types.h"

typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2]; // little-endian, the whole node including this header
} EFI_DEVICE_PATH_PROTOCOL;

typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_PROTOCOL, Type) == 0);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_PROTOCOL, SubType) == 1);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// End nodes.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Hardware subtypes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;
inline constexpr UINT8 HW_BMC_DP = 0x06;

// ACPI subtypes.
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;
inline constexpr UINT8 ACPI_NVDIMM_DP = 0x04;

// Messaging subtypes.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
inline constexpr UINT8 MSG_1394_DP = 0x04;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_I2O_DP = 0x06;
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0A;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
inline constexpr UINT8 MSG_SASEX_DP = 0x16;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_UFS_DP = 0x19;
inline constexpr UINT8 MSG_SD_DP = 0x1A;
inline constexpr UINT8 MSG_BLUETOOTH_DP = 0x1B;
inline constexpr UINT8 MSG_WIFI_DP = 0x1C;
inline constexpr UINT8 MSG_EMMC_DP = 0x1D;
inline constexpr UINT8 MSG_BLUETOOTH_LE_DP = 0x1E;
inline constexpr UINT8 MSG_DNS_DP = 0x1F;
inline constexpr UINT8 MSG_NVDIMM_NAMESPACE_DP = 0x20;
inline constexpr UINT8 MSG_REST_SERVICE_DP = 0x21;
inline constexpr UINT8 MSG_NVMEOF_NAMESPACE_DP = 0x22;

// Media subtypes.
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// BIOS boot specification subtypes.
inline constexpr UINT8 BBS_BBS_DP = 0x01;

// ---------------------------------------------------------------------------------------------------------------
// Network nodes. Packed (device-path nodes are byte-aligned), so the sizes are the node lengths on the wire.

// MAC(...): a network interface by its hardware address; IfType numbers the hardware as ARP does (1 = Ethernet).
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
} MAC_ADDR_DEVICE_PATH;

static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);
static_assert(__builtin_offsetof(MAC_ADDR_DEVICE_PATH, MacAddress) == 4);
static_assert(__builtin_offsetof(MAC_ADDR_DEVICE_PATH, IfType) == 36);

// Vlan(...): an 802.1Q VLAN over the interface named by the nodes before it.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
} VLAN_DEVICE_PATH;

static_assert(sizeof(VLAN_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(VLAN_DEVICE_PATH, VlanId) == 4);
