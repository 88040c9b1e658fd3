// Device paths: the generic node header, the node types and subtypes, end nodes and the protocol GUID.
//
// A device path is a packed sequence of variable-length nodes, each starting with this 4-byte header and
// ended by an end-of-entire-path node. Nodes are byte-aligned: read their fields with unaligned access.
#pragma once

#include "Uefi/Types.h"

// Gives the exact byte layouts and constants for reading and building device paths. A reader takes
// Type first and then SubType, because subtype numbers restart under each type (0x01 is PCI under
// hardware but ATAPI under messaging); vendor nodes need their GUID as well. These pick the struct
// to lay over the node. Length then bounds the node, shows whether optional or trailing data is
// present, and gives the step to the next node. The node structs begin with this header, and
// static asserts pin sizes and offsets, so a field that moves stops the build instead of changing
// the format.
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2]; // little-endian, the whole node including this header
} EFI_DEVICE_PATH_PROTOCOL;

// A second name for the same type, so pointers to either mix without a cast.
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

// Holding Length as two bytes, not a UINT16, keeps the alignment at 1, so a header pointer may
// point at any byte. The value is Length[0] | Length[1] << 8: a 42-byte node stores 2A 00.
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_PROTOCOL, Type) == 0);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_PROTOCOL, SubType) == 1);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

// Being inline, the constant is one object with one address across all sources that include it.
// The first three parts are little-endian integers in memory, so the bytes begin 91 6E 57 09 3F 6D
// D2 11, then 8E 39 as written.
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
// This type alone does not mean the path is over. A walk must test the subtype too, or it drops
// the instances that follow an end-of-instance node.
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// End nodes.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
// The closing node is the bytes 7F FF 04 00. In a path of two instances, the first ends with 7F 01
// 04 00 and only the second with this one.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// An end node is a bare header, 4 bytes. The size of a whole path includes it: one 6-byte PCI node
// and the end node make 10 bytes.
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Hardware subtypes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
// The vendor subtype differs by type: 0x04 here, 0x0A for messaging and 0x03 for media. All three
// use VENDOR_DEVICE_PATH, so test type and subtype together.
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
// The jump from 0x06 to 0x09 belongs to the format. These numbers are stored in paths, so they
// must not be closed up or renumbered.
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
// Type and subtype are not enough for this node: the GUID after the header decides whether more
// fields follow and which struct describes them.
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
// Nodes of this subtype and of MSG_FIBRECHANNEL_DP are both 24 bytes long, so only the subtype
// tells them apart.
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
  // The header comes first here and in the node structs below, so a pointer to the node is also a
  // valid pointer to its generic header.
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Takes 32 bytes whatever the hardware. An Ethernet address fills the first 6 and the rest is
  // padding, which puts IfType at 4 + 32 = 36.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
} MAC_ADDR_DEVICE_PATH;

static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);
static_assert(__builtin_offsetof(MAC_ADDR_DEVICE_PATH, MacAddress) == 4);
static_assert(__builtin_offsetof(MAC_ADDR_DEVICE_PATH, IfType) == 36);

// Vlan(...): an 802.1Q VLAN over the interface named by the nodes before it.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // An 802.1Q id needs only the low 12 bits of this field, and 0xFFF is reserved, so 4094 is the
  // highest usable id.
  UINT16 VlanId;
} VLAN_DEVICE_PATH;

static_assert(sizeof(VLAN_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(VLAN_DEVICE_PATH, VlanId) == 4);

// ---------------------------------------------------------------------------------------------------------------
// The other node layouts, packed like those above. A node's fixed part is its struct; the nodes that carry
// strings or a variable number of items (expanded ACPI, ACPI _ADR, USB WWID, iSCSI, URI, file path, BBS) have
// them after the fixed part, within the node's length.

// Hardware nodes.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function is stored before Device, the reverse of the usual device.function notation: device
  // 0x1F, function 2 is the bytes 02 1F.
  UINT8 Function;
  UINT8 Device;
} PCI_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
} PCCARD_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
} MEMMAP_DEVICE_PATH;

// Hardware, messaging and media vendor nodes; vendor data may follow the GUID.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Vendor data takes Length - 20 bytes. A Length of 20 means there is none, and a smaller one
  // cannot hold the GUID.
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
} CONTROLLER_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  // Begins at offset 5, so it is kept as bytes; copy it out to use it as a 64-bit number.
  UINT8 BaseAddress[8];
} BMC_DEVICE_PATH;

// For nodes without trailing data these sizes are the values to store in Length. Some are odd,
// such as 4 + 1 + 8 = 13 for the BMC node, so the node after it may start at an odd address.
static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Function) == 4 && __builtin_offsetof(PCI_DEVICE_PATH, Device) == 5);
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5);
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8);
static_assert(__builtin_offsetof(MEMMAP_DEVICE_PATH, EndingAddress) == 16);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20 && __builtin_offsetof(VENDOR_DEVICE_PATH, Guid) == 4);
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);
static_assert(sizeof(BMC_DEVICE_PATH) == 13 && __builtin_offsetof(BMC_DEVICE_PATH, BaseAddress) == 5);

// ACPI nodes. HID and CID values with the EISA "PNP" prefix in their low 16 bits carry the product number in
// their high 16 bits.
inline constexpr UINT32 PNP_EISA_ID_CONST = 0x41D0;
// Moves the product number into the high half and puts the PNP prefix in the low half: 0x0A03
// becomes 0x0A0341D0. Only the low 16 bits of productId survive the shift. To go back, check that
// the low half equals PNP_EISA_ID_CONST and then take the value >> 16.
constexpr UINT32 EISA_PNP_ID(UINT32 productId) { return (productId << 16) | PNP_EISA_ID_CONST; }

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A HID whose low half is not PNP_EISA_ID_CONST has another prefix, so its high half must not be
  // shown as a PNP number.
  UINT32 HID;
  // Separates devices with the same HID, such as two PCI root bridges that are both PNP0A03, with
  // UID 0 and 1.
  UINT32 UID;
} ACPI_HID_DEVICE_PATH;

// Followed by three NUL-terminated 8-bit strings: HID, UID and CID.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  // The strings begin at byte 16, and an empty one still has its terminator, so the smallest
  // complete node is 16 + 3 = 19 bytes. Each string is found by scanning past the NUL of the one
  // before it, and that scan must stop at the node's Length.
  UINT32 CID;
} ACPI_EXTENDED_HID_DEVICE_PATH;

// Followed by further 32-bit _ADR values when the node is longer.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The first of (Length - 4) / 4 values: a node of 8 bytes has one, a node of 16 bytes has three.
  UINT32 ADR;
} ACPI_ADR_DEVICE_PATH;

// HID and UID lie at 4 and 8 in both the short and the extended node. CID at 12 is where the short
// node has already ended, so check the subtype before reading it.
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12 && __builtin_offsetof(ACPI_HID_DEVICE_PATH, UID) == 8);
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16 && __builtin_offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, CID) == 12);
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);

// Messaging nodes.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  // With the byte before it, this picks one of four drives: 0 or 1 for the channel, then 0 or 1
  // for the drive on that channel.
  UINT8 SlaveMaster;
  // Lun has no common width across the node types: 16 bits here, 8 in the UFS node, 64 in the
  // iSCSI node. It must be read through the struct that fits the node.
  UINT16 Lun;
} ATAPI_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
} SCSI_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Takes up bytes 4 to 7 so that WWN starts at 8. A bytewise comparison of two paths sees these
  // bytes too, so fill them with zero each time.
  UINT32 Reserved;
  UINT64 WWN;
  UINT64 Lun;
} FIBRECHANNEL_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // WWN and Lun are byte arrays here, where FIBRECHANNEL_DEVICE_PATH has integers. Their bytes are
  // kept in order, and loading them as a little-endian integer would reverse the digits.
  UINT8 WWN[8];
  UINT8 Lun[8];
} FIBRECHANNELEX_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // A 64-bit IEEE 1394 unique id, not an EFI_GUID: it takes 8 bytes, not 16.
  UINT64 Guid;
} F1394_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Counts one hop only. A device behind a hub has one such node for the hub and another for
  // itself, so the sequence of nodes spells out the route.
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
} USB_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // This node matches devices by kind instead of locating one by port. 0xFFFF in either id, or
  // 0xFF in a class, subclass or protocol byte, stands for any value.
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
} USB_CLASS_DEVICE_PATH;

// Followed by the serial number, a 16-bit string (not always NUL-terminated).
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // 16 bits wide here, while USB_DEVICE_PATH keeps its interface number in 8.
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  // The serial number starts at byte 10 and has (Length - 10) / 2 characters: a Length of 34 gives
  // 12. Stop at that count, since a terminator may be absent.
  UINT16 ProductId;
} USB_WWID_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
} DEVICE_LOGICAL_UNIT_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  // 0xFFFF marks a drive attached directly to the HBA port; 0 cannot, because it is a real port
  // number on a multiplier.
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
} SATA_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Tid;
} I2O_DEVICE_PATH;

// The gateway and subnet mask were added later: a node of 19 bytes ends before them.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  // An IP protocol number, such as 6 for TCP or 17 for UDP, in a 16-bit field.
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  // Read this and SubnetMask only when Length is at least 27. In a 19-byte node these offsets
  // already belong to the next node.
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
} IPv4_DEVICE_PATH;

// The sum of the fields up to StaticIpAddress: 4 + 4 + 4 + 2 + 2 + 2 + 1. It is also the offset of
// GatewayIpAddress, which an assert below checks.
inline constexpr UINT16 IPv4_DEVICE_PATH_SHORT_LENGTH = 19;

// The prefix length and gateway were added later: a node of 43 bytes ends before them.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  // The sense is the reverse of the IPv4 node's StaticIpAddress: 0 here means a manually set
  // address, while there a static address is TRUE. Do not copy one into the other.
  UINT8 IpAddressOrigin;
  // A single byte at 43, so the gateway starts at 44 and the full node is 44 + 16 = 60 bytes.
  // Check Length before reading either.
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
} IPv6_DEVICE_PATH;

// The fields up to IpAddressOrigin: 4 + 16 + 16 + 2 + 2 + 2 + 1.
inline constexpr UINT16 IPv6_DEVICE_PATH_SHORT_LENGTH = 43;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ResourceFlags;
  UINT8 PortGid[16];
  // Whether this names an I/O controller or a service depends on bit 0 of ResourceFlags, so read
  // the flags first.
  UINT64 ServiceId;
  UINT64 TargetPortId;
  UINT64 DeviceId;
} INFINIBAND_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  // This, Parity and StopBits are one byte each, and 0 in any of them means the device's default.
  // The common 8N1 setting is stored as 08 01 01.
  UINT8 DataBits;
  UINT8 Parity;
  // A code, not a count: 1 is one stop bit, 2 is one and a half, and 3 is two.
  UINT8 StopBits;
} UART_DEVICE_PATH;

// Followed by the target name, an 8-bit string (not always NUL-terminated).
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;
  UINT16 LoginOption;
  UINT64 Lun;
  // The target name starts at byte 18 and takes Length - 18 bytes: a Length of 50 gives 32. Copy
  // by that count and add a terminator of your own.
  UINT16 TargetPortalGroupTag;
} ISCSI_DEVICE_PATH;

// These values are combined with OR into LoginOption. Both digests without authentication give
// 0x0002 | 0x0008 | 0x0800 = 0x080A; a clear digest bit means no digest.
inline constexpr UINT16 ISCSI_LOGIN_OPTION_HEADER_DIGEST_USING_CRC32C = 0x0002;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_DATA_DIGEST_USING_CRC32C = 0x0008;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_AUTHMETHOD_NON = 0x0800;
// Matters only while the 0x0800 bit is clear. With both bits clear the login uses CHAP in both
// directions, so a LoginOption of 0 does not mean no authentication.
inline constexpr UINT16 ISCSI_LOGIN_OPTION_CHAP_UNI = 0x1000;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Starts right after the header, with no reserved word between them as in the Fibre Channel
  // nodes. It is a byte array, so its order is kept as stored.
  UINT8 SasAddress[8];
  UINT8 Lun[8];
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
} SASEX_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  // Holds an 8-byte EUI-64, not a 16-byte UUID, and is 0 for a namespace that has none.
  UINT64 NamespaceUuid;
} NVME_NAMESPACE_DEVICE_PATH;

// Followed by the URI's bytes, up to the end of the node.
typedef struct __attribute__((packed)) {
  // The URI takes Length - 4 bytes and has no terminator to rely on; a Length of 4 is an empty
  // URI.
  EFI_DEVICE_PATH_PROTOCOL Header;
} URI_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Pun;
  UINT8 Lun;
} UFS_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
} SD_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Address[6];
} BLUETOOTH_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The field is a full 32 bytes however short the name is. A name of 32 characters leaves no room
  // for a NUL, so a reader must stop at 32.
  UINT8 SSId[32];
} WIFI_DEVICE_PATH;

// Messaging vendor nodes with a known GUID.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  // Bit flags: bit 0 is hardware flow control, bit 1 is Xon/Xoff, and 0 is none.
  UINT32 FlowControlMap;
} UART_FLOW_CONTROL_DEVICE_PATH;

// Carries the same facts as SASEX_DEVICE_PATH in a vendor node. The GUID and a reserved word come
// first, and the address and LUN are integers, so the two structs cannot stand in for each other.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  UINT32 Reserved;
  UINT64 SasAddress;
  UINT64 Lun;
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
} SAS_DEVICE_PATH;

// Packing changes sizes as well as offsets. UART_DEVICE_PATH adds up to 4 + 4 + 8 + 3 = 19; with
// natural alignment its UINT64 would round it up to 24, and a Length taken from sizeof would be
// wrong.
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8 && __builtin_offsetof(ATAPI_DEVICE_PATH, Lun) == 6);
static_assert(sizeof(SCSI_DEVICE_PATH) == 8 && __builtin_offsetof(SCSI_DEVICE_PATH, Lun) == 6);
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24 && __builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, WWN) == 8);
static_assert(sizeof(FIBRECHANNELEX_DEVICE_PATH) == 24 && __builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Lun) == 16);
static_assert(sizeof(F1394_DEVICE_PATH) == 16 && __builtin_offsetof(F1394_DEVICE_PATH, Guid) == 8);
static_assert(sizeof(USB_DEVICE_PATH) == 6);
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11 && __builtin_offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol) == 10);
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10 && __builtin_offsetof(USB_WWID_DEVICE_PATH, ProductId) == 8);
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5);
static_assert(sizeof(SATA_DEVICE_PATH) == 10 && __builtin_offsetof(SATA_DEVICE_PATH, Lun) == 8);
static_assert(sizeof(I2O_DEVICE_PATH) == 8);
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, RemoteIpAddress) == 8);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, Protocol) == 16);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, StaticIpAddress) == 18);
// Ties the short length to the struct: a field added before the gateway breaks the build here. The
// IPv6 assert on PrefixLength does the same for 43.
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == IPv4_DEVICE_PATH_SHORT_LENGTH);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, SubnetMask) == 23);
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, RemoteIpAddress) == 20);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, Protocol) == 40);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, IpAddressOrigin) == 42);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, PrefixLength) == IPv6_DEVICE_PATH_SHORT_LENGTH);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, GatewayIpAddress) == 44);
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48 && __builtin_offsetof(INFINIBAND_DEVICE_PATH, ServiceId) == 24);
static_assert(sizeof(UART_DEVICE_PATH) == 19 && __builtin_offsetof(UART_DEVICE_PATH, BaudRate) == 8);
static_assert(__builtin_offsetof(UART_DEVICE_PATH, StopBits) == 18);
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18 && __builtin_offsetof(ISCSI_DEVICE_PATH, Lun) == 8);
static_assert(__builtin_offsetof(ISCSI_DEVICE_PATH, TargetPortalGroupTag) == 16);
static_assert(sizeof(SASEX_DEVICE_PATH) == 24 && __builtin_offsetof(SASEX_DEVICE_PATH, DeviceTopology) == 20);
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16 && __builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid) == 8);
static_assert(sizeof(URI_DEVICE_PATH) == 4);
static_assert(sizeof(UFS_DEVICE_PATH) == 6 && sizeof(SD_DEVICE_PATH) == 5);
static_assert(sizeof(BLUETOOTH_DEVICE_PATH) == 10 && sizeof(WIFI_DEVICE_PATH) == 36);
static_assert(sizeof(UART_FLOW_CONTROL_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap) == 20);
// The sum is 4 + 16 + 4 + 8 + 8 + 2 + 2 = 44, where natural alignment would give 48.
static_assert(sizeof(SAS_DEVICE_PATH) == 44 && __builtin_offsetof(SAS_DEVICE_PATH, SasAddress) == 24);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, DeviceTopology) == 40);

// The vendor GUIDs of the messaging nodes that have a text form of their own.
inline constexpr EFI_GUID gEfiPcAnsiGuid = {0xe0c14753, 0xf9be, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// The terminal GUIDs (PC-ANSI, VT100, VT100+ and VT-UTF8) need no data after them. The node is a
// plain 20-byte VENDOR_DEVICE_PATH, and the GUID alone names the terminal type.
inline constexpr EFI_GUID gEfiVT100Guid = {0xdfa66065, 0xb419, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID gEfiVT100PlusGuid = {0x7baec70b, 0x57e0, 0x4c76, {0x8e, 0x87, 0x2f, 0x9e, 0x28, 0x08, 0x83, 0x43}};
inline constexpr EFI_GUID gEfiVTUTF8Guid = {0xad15a0d6, 0x8bec, 0x4acf, {0xa0, 0x73, 0xd0, 0x1d, 0xe7, 0x7e, 0x2d, 0x88}};
// Selects UART_FLOW_CONTROL_DEVICE_PATH. Check that Length is at least 24 before reading the map,
// since a bare vendor node ends at 20.
inline constexpr EFI_GUID gEfiUartDevicePathGuid = {0x37499a9d, 0x542f, 0x4c89, {0xa0, 0x26, 0x35, 0xda, 0x14, 0x20, 0x94, 0xe4}};
// Selects SAS_DEVICE_PATH, which needs a Length of 44.
inline constexpr EFI_GUID gEfiSasDevicePathGuid = {0xd487ddb4, 0x008b, 0x11d9, {0xaf, 0xdc, 0x00, 0x10, 0x83, 0xff, 0xca, 0x4d}};
// Serves both as the GUID of the debug port protocol and as the vendor GUID in the device path of
// a debug port.
inline constexpr EFI_GUID gEfiDebugPortProtocolGuid = {0xeba4e8d2, 0x3858, 0x41ec, {0xa2, 0x81, 0x26, 0x47, 0xba, 0x96, 0x60, 0xd0}};

// Media nodes.
inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
// The MBR_TYPE values give the partition table's format, while the SIGNATURE_TYPE values say how
// to read Signature. A GPT partition has 2 in both fields, an MBR partition normally 1 in both.
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
// The disk signature of an MBR is 4 bytes long, so it fills only the start of the 16-byte field,
// and the other 12 are zero.
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
// The partition's unique GUID fills all 16 bytes, in the in-memory form of EFI_GUID.
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Partitions count from 1; 0 stands for the whole disk.
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  // Counted in logical blocks, not bytes, as is PartitionStart: 0x100000 blocks of 512 bytes are
  // 512 MiB.
  UINT64 PartitionSize;
  // Has no meaning without SignatureType, which comes after it at offset 41; read that first.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The index in the El Torito boot catalog, where 0 is the initial/default entry.
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
} CDROM_DEVICE_PATH;

// Followed by the path name, a NUL-terminated 16-bit string.
typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR16 PathName[];
} FILEPATH_DEVICE_PATH;

// The offset at which the path name starts, not the size of a whole node. For a name of 4
// characters such as \EFI, Length is 4 + (4 + 1) * 2 = 14, with the terminator counted.
inline constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
} MEDIA_PROTOCOL_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The volume node below has the same 20-byte shape, so only subtype 0x06 or 0x07 tells a file
  // from a volume. A file node comes after the node of the volume that holds it.
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} MEDIA_FW_VOL_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
} MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A 64-bit address as two halves with the low one first: 0x123456000 is stored as {0x23456000,
  // 0x1}. Widen the high half to UINT64 before shifting it, or the shift by 32 is undefined.
  // EndingAddr works the same way.
  UINT32 StartingAddr[2];
  UINT32 EndingAddr[2];
  EFI_GUID TypeGuid;
  UINT16 Instance;
} MEDIA_RAM_DISK_DEVICE_PATH;

// The sum is 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42. Without packing the compiler would round it up to
// 48.
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42 && __builtin_offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);
static_assert(sizeof(CDROM_DEVICE_PATH) == 24 && __builtin_offsetof(CDROM_DEVICE_PATH, PartitionSize) == 16);
static_assert(sizeof(FILEPATH_DEVICE_PATH) == SIZE_OF_FILEPATH_DEVICE_PATH);
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20 && sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset) == 8);
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38 && __builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid) == 20);
static_assert(__builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, Instance) == 36);

// The disk types of RAM-disk nodes.
inline constexpr EFI_GUID gEfiVirtualDiskGuid = {0x77ab535a, 0x45fc, 0x624b, {0x55, 0x60, 0xf7, 0xb2, 0x81, 0xd1, 0xf9, 0x6e}};
// Disk or CD, persistent or not, is told by TypeGuid alone; the node's layout is the same for all
// four.
inline constexpr EFI_GUID gEfiVirtualCdGuid = {0x3d5abd30, 0x4175, 0x87ce, {0x6d, 0x64, 0xd2, 0xad, 0xe5, 0x23, 0xc4, 0xbb}};
inline constexpr EFI_GUID gEfiPersistentVirtualDiskGuid = {
    0x5cea02c9, 0x4d07, 0x69d3, {0x26, 0x9f, 0x44, 0x96, 0xfb, 0xe0, 0x96, 0xf9}};
inline constexpr EFI_GUID gEfiPersistentVirtualCdGuid = {
    0x08018188, 0x42cd, 0xbb48, {0x10, 0x0f, 0x53, 0x87, 0xd5, 0x3d, 0xed, 0x3d}};

// BIOS boot specification node, followed by the description, a NUL-terminated 8-bit string.
inline constexpr UINT16 BBS_TYPE_FLOPPY = 0x01;
// These are codes, not flags, so compare them for equality: 0x03 is a CD-ROM, not a floppy and a
// hard drive together.
inline constexpr UINT16 BBS_TYPE_HARDDRIVE = 0x02;
inline constexpr UINT16 BBS_TYPE_CDROM = 0x03;
inline constexpr UINT16 BBS_TYPE_PCMCIA = 0x04;
inline constexpr UINT16 BBS_TYPE_USB = 0x05;
inline constexpr UINT16 BBS_TYPE_EMBEDDED_NETWORK = 0x06;

typedef struct __attribute__((packed)) {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  // The description starts at byte 8, so a node with an empty one is 9 bytes long.
  UINT16 StatusFlag;
  // CHAR8 String[];
} BBS_BBS_DEVICE_PATH;

static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8 && __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag) == 6);

// The remaining field offsets of the node layouts above, each as the UEFI specification's node table gives it.
#define DEVICE_PATH_FIELD_AT(record, field, offset) static_assert(__builtin_offsetof(record, field) == (offset))
// Together with the size asserts, these catch a field that is inserted, reordered or resized. They
// produce no code, and the #undef after the list keeps the macro out of the files that include
// this header.
DEVICE_PATH_FIELD_AT(PCCARD_DEVICE_PATH, FunctionNumber, 4);
DEVICE_PATH_FIELD_AT(MEMMAP_DEVICE_PATH, MemoryType, 4);
DEVICE_PATH_FIELD_AT(CONTROLLER_DEVICE_PATH, ControllerNumber, 4);
DEVICE_PATH_FIELD_AT(BMC_DEVICE_PATH, InterfaceType, 4);
DEVICE_PATH_FIELD_AT(ACPI_HID_DEVICE_PATH, HID, 4);
DEVICE_PATH_FIELD_AT(ACPI_EXTENDED_HID_DEVICE_PATH, HID, 4);
DEVICE_PATH_FIELD_AT(ACPI_EXTENDED_HID_DEVICE_PATH, UID, 8);
DEVICE_PATH_FIELD_AT(ACPI_ADR_DEVICE_PATH, ADR, 4);
DEVICE_PATH_FIELD_AT(ATAPI_DEVICE_PATH, PrimarySecondary, 4);
DEVICE_PATH_FIELD_AT(ATAPI_DEVICE_PATH, SlaveMaster, 5);
DEVICE_PATH_FIELD_AT(SCSI_DEVICE_PATH, Pun, 4);
DEVICE_PATH_FIELD_AT(FIBRECHANNEL_DEVICE_PATH, Lun, 16);
DEVICE_PATH_FIELD_AT(FIBRECHANNELEX_DEVICE_PATH, WWN, 8);
DEVICE_PATH_FIELD_AT(USB_DEVICE_PATH, ParentPortNumber, 4);
DEVICE_PATH_FIELD_AT(USB_DEVICE_PATH, InterfaceNumber, 5);
DEVICE_PATH_FIELD_AT(USB_CLASS_DEVICE_PATH, VendorId, 4);
DEVICE_PATH_FIELD_AT(USB_CLASS_DEVICE_PATH, ProductId, 6);
DEVICE_PATH_FIELD_AT(USB_CLASS_DEVICE_PATH, DeviceClass, 8);
DEVICE_PATH_FIELD_AT(USB_CLASS_DEVICE_PATH, DeviceSubClass, 9);
DEVICE_PATH_FIELD_AT(USB_WWID_DEVICE_PATH, InterfaceNumber, 4);
DEVICE_PATH_FIELD_AT(USB_WWID_DEVICE_PATH, VendorId, 6);
DEVICE_PATH_FIELD_AT(DEVICE_LOGICAL_UNIT_DEVICE_PATH, Lun, 4);
DEVICE_PATH_FIELD_AT(SATA_DEVICE_PATH, HBAPortNumber, 4);
DEVICE_PATH_FIELD_AT(SATA_DEVICE_PATH, PortMultiplierPortNumber, 6);
DEVICE_PATH_FIELD_AT(I2O_DEVICE_PATH, Tid, 4);
DEVICE_PATH_FIELD_AT(IPv4_DEVICE_PATH, LocalIpAddress, 4);
DEVICE_PATH_FIELD_AT(IPv4_DEVICE_PATH, LocalPort, 12);
DEVICE_PATH_FIELD_AT(IPv4_DEVICE_PATH, RemotePort, 14);
DEVICE_PATH_FIELD_AT(IPv6_DEVICE_PATH, LocalIpAddress, 4);
DEVICE_PATH_FIELD_AT(IPv6_DEVICE_PATH, LocalPort, 36);
DEVICE_PATH_FIELD_AT(IPv6_DEVICE_PATH, RemotePort, 38);
DEVICE_PATH_FIELD_AT(INFINIBAND_DEVICE_PATH, ResourceFlags, 4);
DEVICE_PATH_FIELD_AT(INFINIBAND_DEVICE_PATH, PortGid, 8);
DEVICE_PATH_FIELD_AT(INFINIBAND_DEVICE_PATH, TargetPortId, 32);
DEVICE_PATH_FIELD_AT(INFINIBAND_DEVICE_PATH, DeviceId, 40);
DEVICE_PATH_FIELD_AT(UART_DEVICE_PATH, DataBits, 16);
DEVICE_PATH_FIELD_AT(UART_DEVICE_PATH, Parity, 17);
DEVICE_PATH_FIELD_AT(ISCSI_DEVICE_PATH, NetworkProtocol, 4);
DEVICE_PATH_FIELD_AT(ISCSI_DEVICE_PATH, LoginOption, 6);
DEVICE_PATH_FIELD_AT(SASEX_DEVICE_PATH, SasAddress, 4);
DEVICE_PATH_FIELD_AT(SASEX_DEVICE_PATH, Lun, 12);
DEVICE_PATH_FIELD_AT(SASEX_DEVICE_PATH, RelativeTargetPort, 22);
DEVICE_PATH_FIELD_AT(NVME_NAMESPACE_DEVICE_PATH, NamespaceId, 4);
DEVICE_PATH_FIELD_AT(UFS_DEVICE_PATH, Pun, 4);
DEVICE_PATH_FIELD_AT(UFS_DEVICE_PATH, Lun, 5);
DEVICE_PATH_FIELD_AT(SD_DEVICE_PATH, SlotNumber, 4);
DEVICE_PATH_FIELD_AT(BLUETOOTH_DEVICE_PATH, Address, 4);
DEVICE_PATH_FIELD_AT(WIFI_DEVICE_PATH, SSId, 4);
DEVICE_PATH_FIELD_AT(UART_FLOW_CONTROL_DEVICE_PATH, Guid, 4);
DEVICE_PATH_FIELD_AT(SAS_DEVICE_PATH, Guid, 4);
DEVICE_PATH_FIELD_AT(SAS_DEVICE_PATH, Reserved, 20);
DEVICE_PATH_FIELD_AT(SAS_DEVICE_PATH, Lun, 32);
DEVICE_PATH_FIELD_AT(SAS_DEVICE_PATH, RelativeTargetPort, 42);
DEVICE_PATH_FIELD_AT(HARDDRIVE_DEVICE_PATH, PartitionNumber, 4);
DEVICE_PATH_FIELD_AT(HARDDRIVE_DEVICE_PATH, PartitionStart, 8);
DEVICE_PATH_FIELD_AT(HARDDRIVE_DEVICE_PATH, PartitionSize, 16);
DEVICE_PATH_FIELD_AT(HARDDRIVE_DEVICE_PATH, MBRType, 40);
DEVICE_PATH_FIELD_AT(CDROM_DEVICE_PATH, BootEntry, 4);
DEVICE_PATH_FIELD_AT(CDROM_DEVICE_PATH, PartitionStart, 8);
DEVICE_PATH_FIELD_AT(MEDIA_PROTOCOL_DEVICE_PATH, Protocol, 4);
DEVICE_PATH_FIELD_AT(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName, 4);
DEVICE_PATH_FIELD_AT(MEDIA_FW_VOL_DEVICE_PATH, FvName, 4);
DEVICE_PATH_FIELD_AT(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset, 16);
// The two addresses begin at 4 and 12, neither a multiple of 8, so even in an aligned node they
// cannot be read as aligned 64-bit values.
DEVICE_PATH_FIELD_AT(MEDIA_RAM_DISK_DEVICE_PATH, StartingAddr, 4);
DEVICE_PATH_FIELD_AT(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddr, 12);
DEVICE_PATH_FIELD_AT(BBS_BBS_DEVICE_PATH, DeviceType, 4);
#undef DEVICE_PATH_FIELD_AT
