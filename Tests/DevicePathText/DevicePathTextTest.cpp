// Device path text: every node text as one table of paths built from the node records, the separators
// between nodes and instances, malformed nodes, a text that outgrows its buffer many times, and allocation
// failure at every point of a conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "DevicePathText/DevicePathText.h"
#include "Platform/Host/Text.h"
#include "Support/Memory.h"
#include "Tests/Support/SupportFixture.h"

namespace {

using BYTES = std::vector<UINT8>;

// Stores the length low byte first in bytes 2 and 3 of the header, so a node of 6006 bytes
// (0x1776) gets 0x76, then 0x17. The node must already hold its four header bytes, and a length
// above 0xFFFF does not fit the field. The other helpers call this last, once the node has its
// final size.
void SetLength(BYTES& node, size_t length) {
  node[2] = static_cast<UINT8>(length & 0xFF);
  node[3] = static_cast<UINT8>(length >> 8);
}

// One node: the record's bytes with the header filled in, then tail (strings, vendor data, more addresses).
template <typename NODE>
BYTES Node(UINT8 type, UINT8 subType, const NODE& record, const BYTES& tail = {}) {
  // The buffer starts at the full size of the record, so the record must be a packed structure
  // that begins with the four header bytes. Callers leave the header out of their initializers,
  // because whatever it holds is overwritten below.
  BYTES bytes(sizeof(NODE));
  std::memcpy(bytes.data(), &record, sizeof(NODE));
  // The tail follows the record directly, with no padding and no length of its own. A reader can
  // find its end only from a terminator inside it or from the node's length.
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  // The header must be written after the copy, since the record brings its own zeroed header
  // along. The length is taken last of all so that it counts the tail too.
  bytes[0] = type;
  bytes[1] = subType;
  SetLength(bytes, bytes.size());
  return bytes;
}

// The node cut to its first length bytes, its length field saying so.
BYTES Truncated(BYTES node, size_t length) {
  // A length of at least 4 is required, because the header must survive for the length field to be
  // written. Text lengths of 0 and 3 are therefore made with WithLengthField. A length above the
  // node's size would not cut anything but pad it with zeros.
  node.resize(length);
  SetLength(node, length);
  return node;
}

// The node with a length field that does not match its bytes.
BYTES WithLengthField(BYTES node, size_t length) {
  // The bytes stay as they are, so the next node still starts where it really lies while the field
  // claims something else. With 0 or 3 in the field, a walk that trusted it would stand still or
  // land inside the header.
  SetLength(node, length);
  return node;
}

// Joins the nodes back to back and closes them with the four-byte end node that stops the walk. An
// empty list gives that end node alone, which the EmptyPath row expects to print as an empty
// string. The end node is always in place here, so malformed cases come from the nodes passed in.
BYTES Path(std::initializer_list<BYTES> nodes) {
  BYTES path;
  for (const BYTES& node : nodes) path.insert(path.end(), node.begin(), node.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0});
  return path;
}

// An empty text still gives one zero byte, which is how an absent string is stored in the expanded
// ACPI node. Without the terminator the text runs up to the last byte of its node, and the
// converter must stop at the node's length.
BYTES Ascii(std::string_view text, bool terminated = true) {
  BYTES bytes(text.begin(), text.end());
  if (terminated) bytes.push_back(0);
  return bytes;
}

// Writes each character as two bytes, low byte first, whatever the byte order of the machine. The
// terminator is two bytes as well. The result may be given an odd extra byte with Concat, as the
// rows do that check that half a character at a node's end is not printed.
BYTES Ucs2(std::u16string_view text, bool terminated = true) {
  BYTES bytes;
  for (char16_t character : text) {
    bytes.push_back(static_cast<UINT8>(character & 0xFF));
    bytes.push_back(static_cast<UINT8>(character >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Takes the first sequence by value, so the caller's copy is unchanged and calls can be nested, as
// for the three strings of an expanded ACPI node.
BYTES Concat(BYTES first, const BYTES& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Every byte of this value is distinct, so a swapped or skipped byte shows in the text. The first
// three fields print as numbers and the last eight bytes in memory order, so 0x12345678 is stored
// as 78 56 34 12 but reads 12345678.
constexpr EFI_GUID TestGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
constexpr const char* TestGuidText = "12345678-9ABC-DEF0-0123-456789ABCDEF";

// Gives upper-case digits without leading zeros, the form the converter uses for plain numbers: 10
// gives "A" and 0 gives "0". Callers add the "0x" themselves.
std::string ToHex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", value);
  return text;
}

// The parts around the GUID carry the punctuation, so one call can also span two nodes, as with
// ")/FvFile(" in the firmware volume row.
std::string WithGuid(const char* before, const char* after) { return std::string(before) + TestGuidText + after; }

// The nodes most rows share.
BYTES PciRoot(UINT32 uid) {
  return Node(ACPI_DEVICE_PATH, ACPI_DP, ACPI_HID_DEVICE_PATH{.HID = EISA_PNP_ID(0x0A03), .UID = uid});
}
// The arguments come in the order of the text, device before function, while the record stores the
// function first. That is why Pci(1, 2) cut to 5 bytes keeps only the function and prints as
// "HardwarePath(1,02)".
BYTES Pci(UINT8 device, UINT8 function) {
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, PCI_DEVICE_PATH{.Function = function, .Device = device});
}
// Takes the HID as stored, so a row can give an identifier that is not a PNP one. EISA_PNP_ID puts
// the product number in the upper half above a fixed lower half: 0x0C0F prints as "PNP0C0F",
// whereas the plain value 0x0000ABCD prints as a number.
BYTES Acpi(UINT32 hid, UINT32 uid) {
  return Node(ACPI_DEVICE_PATH, ACPI_DP, ACPI_HID_DEVICE_PATH{.HID = hid, .UID = uid});
}
// The strings lie in the node as HID, UID, CID, but the full text prints them as HID, CID, UID:
// "HIDS", "UIDS", "CIDS" come out as "HIDS,CIDS,UIDS". With shortcuts allowed, each part prints
// its number if that is not zero and its string otherwise, so HID 0 with "ACPI0004" gives
// "ACPI0004". Only when the UID string stands alone does the text become "AcpiExp".
BYTES AcpiExtended(UINT32 hid, UINT32 uid, UINT32 cid, const BYTES& strings) {
  return Node(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, ACPI_EXTENDED_HID_DEVICE_PATH{.HID = hid, .UID = uid, .CID = cid},
              strings);
}
// The vendor subtype number depends on the node type. Any type other than hardware or messaging
// gets the media subtype, so this is meant for these three types only. The data follows the GUID
// and prints as hex bytes after a comma, or not at all when empty.
BYTES Vendor(UINT8 type, const EFI_GUID& guid, const BYTES& data = {}) {
  UINT8 subType = type == HARDWARE_DEVICE_PATH    ? HW_VENDOR_DP
                  : type == MESSAGING_DEVICE_PATH ? MSG_VENDOR_DP
                                                  : MEDIA_VENDOR_DP;
  return Node(type, subType, VENDOR_DEVICE_PATH{.Guid = guid}, data);
}
// This is a messaging vendor node of 24 bytes: header, GUID and a four-byte map. The special text
// needs both shortcuts and the whole map. Cut to 22 bytes, the node prints as a plain vendor node
// with the remaining map bytes, "0100" for map 1.
BYTES FlowControl(UINT32 map) {
  return Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP,
              UART_FLOW_CONTROL_DEVICE_PATH{.Guid = gEfiUartDevicePathGuid, .FlowControlMap = map});
}
// The address field has room for 32 bytes, of which six are set and the others are zero. Interface
// types 0 and 1 print just those six. Other types print all 32, so type 6 is expected to give the
// 12 known digits followed by 52 zeros.
BYTES Mac(UINT8 ifType) {
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP,
              MAC_ADDR_DEVICE_PATH{.MacAddress = {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}}, .IfType = ifType});
}
// The four addresses differ in their last byte or in full, so text that picks the wrong field is
// caught. The record stores the local address first, but the text begins with the remote one. The
// full node has 27 bytes; cut to 19 it ends right before gateway and mask, and the text must then
// leave both out. At 12 bytes only the two addresses remain, which is too short for the normal
// form.
BYTES IPv4(UINT16 protocol, bool isStatic) {
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP,
              IPv4_DEVICE_PATH{.LocalIpAddress = {{192, 168, 1, 2}},
                               .RemoteIpAddress = {{192, 168, 1, 10}},
                               .LocalPort = 68,
                               .RemotePort = 69,
                               .Protocol = protocol,
                               .StaticIpAddress = isStatic,
                               .GatewayIpAddress = {{192, 168, 1, 1}},
                               .SubnetMask = {{255, 255, 255, 0}}});
}
// Cutting this node to 43 bytes keeps it up to and including the address origin, and drops the
// prefix length and the gateway, which the text then omits. Origin 0 reads as static and 1 as
// stateless; the rows expect stateful for another value, such as 7. The full form prints the
// prefix length 64 as 0x40.
BYTES IPv6(UINT16 protocol, UINT8 origin) {
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP,
              IPv6_DEVICE_PATH{.LocalIpAddress = {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
                               .RemoteIpAddress = {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}},
                               .Protocol = protocol,
                               .IpAddressOrigin = origin,
                               .PrefixLength = 64,
                               .GatewayIpAddress = {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE}}});
}
// Zero in a field stands for the default and prints as "DEFAULT" for baud rate and data bits but
// as "D" for parity and stop bits. Values past the known ones, parity 6 and stop bits 4 in the
// table, print as "x".
BYTES Uart(UINT64 baudRate, UINT8 dataBits, UINT8 parity, UINT8 stopBits) {
  return Node(MESSAGING_DEVICE_PATH, MSG_UART_DP,
              UART_DEVICE_PATH{.BaudRate = baudRate, .DataBits = dataBits, .Parity = parity, .StopBits = stopBits});
}
// Vendor and product are fixed so that the rows differ only in the class fields. A class with a
// name of its own prints the subclass and protocol after it. Class 254 takes its name from the
// subclass and prints just the protocol, so (254, 1, 2) ends in "0x2)". With no matching name, all
// three values are printed.
BYTES UsbClass(UINT8 deviceClass, UINT8 subClass, UINT8 protocol) {
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
              USB_CLASS_DEVICE_PATH{.VendorId = 0x0781,
                                    .ProductId = 0x5581,
                                    .DeviceClass = deviceClass,
                                    .DeviceSubClass = subClass,
                                    .DeviceProtocol = protocol});
}
// The serial number is the tail, UCS-2 text whose end may be a terminator or simply the end of the
// node. The text prints the interface number after vendor and product, although the initializer
// names it first.
BYTES UsbWwid(const BYTES& serial) {
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
              USB_WWID_DEVICE_PATH{.InterfaceNumber = 1, .VendorId = 0x0781, .ProductId = 0x5581}, serial);
}
// The options word is read in bit groups. In 0x0802 the low two bits hold 2, a CRC32C header
// digest, and 0x0800 means no authentication. In 0x1008 the next two bits hold 2, a CRC32C data
// digest, and 0x1000 selects one-way CHAP. With none of the authentication bits set, the text says
// "CHAP_BI". Protocol 0 prints as "TCP" and 1 as "reserved".
BYTES Iscsi(UINT16 protocol, UINT16 options, UINT64 lun, UINT16 tag, const BYTES& name) {
  return Node(
      MESSAGING_DEVICE_PATH, MSG_ISCSI_DP,
      ISCSI_DEVICE_PATH{.NetworkProtocol = protocol, .LoginOption = options, .Lun = lun, .TargetPortalGroupTag = tag},
      name);
}
// Address and LUN are byte arrays here and print in storage order with all their digits, so the
// LUN bytes 0, 1, 0 and so on read 0x0001000000000000. The Sas helper below holds the same address
// as an integer, whose LUN prints without leading zeros.
BYTES SasEx(UINT16 topology) {
  return Node(MESSAGING_DEVICE_PATH, MSG_SASEX_DP,
              SASEX_DEVICE_PATH{.SasAddress = {0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x78},
                                .Lun = {0, 1, 0, 0, 0, 0, 0, 0},
                                .DeviceTopology = topology,
                                .RelativeTargetPort = 2});
}
// The GUID makes this vendor node a SAS one, but only if shortcuts are allowed and the record is
// complete. Cut to 24 bytes, it keeps the GUID and the reserved field and falls back to the vendor
// form with "09000000", the reserved value low byte first. The SAS text puts that reserved value
// last.
BYTES Sas(UINT16 topology) {
  return Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP,
              SAS_DEVICE_PATH{.Guid = gEfiSasDevicePathGuid,
                              .Reserved = 0x9,
                              .SasAddress = 0x5000C50012345678,
                              .Lun = 0,
                              .DeviceTopology = topology,
                              .RelativeTargetPort = 3});
}
// The name may have at most 32 bytes, the size of the field, since the copy does not check.
// Shorter names end at the zeros set beforehand. A name of exactly 32 bytes has no terminator, so
// the converter must stop at the field's end and not run into the next node.
BYTES Wifi(std::string_view ssid) {
  WIFI_DEVICE_PATH wifi = {};
  std::memcpy(wifi.SSId, ssid.data(), ssid.size());
  return Node(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, wifi);
}
// The initializer leaves the signature all zero, and the branches fill it for the two kinds that
// have one. Without a signature the text shows 0 for both the kind and the value.
BYTES HardDrive(UINT32 partition, UINT8 signatureType, UINT64 start, UINT64 size) {
  HARDDRIVE_DEVICE_PATH drive = {.PartitionNumber = partition,
                                 .PartitionStart = start,
                                 .PartitionSize = size,
                                 .MBRType = MBR_TYPE_PCAT,
                                 .SignatureType = signatureType};
  if (signatureType == SIGNATURE_TYPE_MBR) {
    // Just the first four bytes of the signature field are used for an MBR disk, low byte first:
    // 34 12 00 00 must print as 0x00001234, with leading zeros.
    const UINT8 signature[] = {0x34, 0x12, 0x00, 0x00};
    std::memcpy(drive.Signature, signature, sizeof(signature));
  } else if (signatureType == SIGNATURE_TYPE_GUID) {
    // A GUID signature belongs to a GPT disk, so the partition table type set above is replaced.
    // The GUID is copied as it lies in memory and fills the signature field.
    drive.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    std::memcpy(drive.Signature, &TestGuid, sizeof(TestGuid));
  }
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, drive);
}
BYTES Cdrom() {
  return Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP,
              CDROM_DEVICE_PATH{.BootEntry = 1, .PartitionStart = 0x10, .PartitionSize = 0x2000});
}
// The name goes in as raw bytes so that a row can leave out its terminator or end it with half a
// character. A file path prints as the bare name, with no keyword or brackets.
BYTES FilePath(const BYTES& name) { return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FILEPATH_DEVICE_PATH{}, name); }
// Each address is a pair of 32-bit halves, low half first: {0x0FFFFFFF, 0x1} must print as
// 0x10FFFFFFF. Both addresses lie above 4 GiB, so text that loses the upper half is caught. The
// type GUID selects the name; an unknown one prints as "RamDisk" with the GUID at the end.
BYTES RamDisk(const EFI_GUID& type, UINT16 instance) {
  return Node(
      MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP,
      MEDIA_RAM_DISK_DEVICE_PATH{
          .StartingAddr = {0x00000000, 0x1}, .EndingAddr = {0x0FFFFFFF, 0x1}, .TypeGuid = type, .Instance = instance});
}
// The description is a terminated ASCII string right after the record. The status flag prints last
// and is left out of display-only text.
BYTES Bbs(UINT16 deviceType, UINT16 status, std::string_view description) {
  return Node(BBS_DEVICE_PATH, BBS_BBS_DP, BBS_BBS_DEVICE_PATH{.DeviceType = deviceType, .StatusFlag = status},
              Ascii(description));
}
// Builds a node without any record, for subtypes the converter has no form for. Just the low
// length byte is filled, so the data may have at most 251 bytes. Such nodes print a name for the
// type, the subtype in decimal and the data in hex: 0x7E with AB 01 becomes "Msg(126,AB01)".
BYTES Header(UINT8 type, UINT8 subType, const BYTES& data = {}) {
  return Concat({type, subType, static_cast<UINT8>(4 + data.size()), 0}, data);
}
// Separates two instances of a path and prints nothing itself: the text gets a comma there in
// place of the slash between nodes.
BYTES EndInstance() { return Header(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE); }

// Rows fill this by position. The two flags stand side by side and have the same type, so swapping
// them compiles and quietly tests another form.
struct TEXT_CASE {
  std::string Name;
  BYTES Path;
  bool DisplayOnly;
  bool AllowShortcuts;
  std::string Expected;
};

// One row holds one path, the two flags and the exact text. The same node often appears in several
// rows with different flags, since display-only shortens the text and shortcuts change its form.
// When adding a node, give it distinct field values and a row for each flag that alters its text.
const std::vector<TEXT_CASE>& TextCases() {
  // IPv6 addresses print in full, eight groups of four digits with no zero groups collapsed, so
  // the stored bytes 20 01 0D B8 begin "2001:0DB8".
  const std::string ipv6Remote = "2001:0DB8:0000:0000:0000:0000:0000:0005";
  const std::string ipv6Local = "FE80:0000:0000:0000:0000:0000:0000:0001";
  const std::string ipv6Gateway = "FE80:0000:0000:0000:0000:0000:0000:00FE";
  // The common start of the SasEx rows; what follows comes from the topology word. In 0x0322 the
  // low digit 2 says that a second byte is present, the middle digit 2 gives SAS, External and
  // Direct, and the upper byte 3 prints as 0x4, one more than stored. In 0x0051 the low digit 1
  // means no second byte, so the last value is 0. A low digit of 0 gives "NoTopology"; a low digit
  // of 3, or bit 7 set, prints the low byte as a number.
  const std::string sasExAddress = "SasEx(0x5000C50012345678,0x0001000000000000,0x2,";
  // The GUID of the PC-ANSI terminal as text. The same GUID is expected in full in a hardware node
  // and without shortcuts, and as "VenPcAnsi()" in a messaging node with shortcuts.
  const std::string ansiGuid = "E0C14753-F9BE-11D2-9A0C-0090273FC14D";
  const std::string flowGuid = "37499A9D-542F-4C89-A026-35DA142094E4";
  // The table is built on the first call and then kept. The strings above are copied into the
  // rows, so nothing in it refers to them once the function has returned.
  static const std::vector<TEXT_CASE> cases = {
      // Hardware.
      {"Pci", Path({Pci(0x1F, 2)}), false, false, "Pci(0x1F,0x2)"},
      {"PcCard", Path({Node(HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PCCARD_DEVICE_PATH{.FunctionNumber = 3})}), false,
       false, "PcCard(0x3)"},
      {"MemoryMapped",
       Path({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP,
                  MEMMAP_DEVICE_PATH{.MemoryType = 11, .StartingAddress = 0x80000000, .EndingAddress = 0x8FFFFFFF})}),
       false, false, "MemoryMapped(0xB,0x80000000,0x8FFFFFFF)"},
      {"Controller",
       Path({Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, CONTROLLER_DEVICE_PATH{.ControllerNumber = 2})}), false,
       false, "Ctrl(0x2)"},
      {"BmcBaseAddressUnaligned",
       Path({Node(HARDWARE_DEVICE_PATH, HW_BMC_DP,
                  BMC_DEVICE_PATH{.InterfaceType = 1, .BaseAddress = {0x00, 0x00, 0xD1, 0xFE, 0, 0, 0, 0x01}})}),
       false, false, "BMC(0x1,0x1000000FED10000)"},
      {"HardwareVendor", Path({Vendor(HARDWARE_DEVICE_PATH, TestGuid)}), false, true, WithGuid("VenHw(", ")")},
      {"HardwareVendorTerminalGuidHasNoShortForm", Path({Vendor(HARDWARE_DEVICE_PATH, gEfiPcAnsiGuid)}), false, true,
       "VenHw(" + ansiGuid + ")"},

      // ACPI, with the PNP short forms.
      {"PciRoot", Path({PciRoot(0)}), false, false, "PciRoot(0x0)"},
      {"PcieRoot", Path({Acpi(EISA_PNP_ID(0x0A08), 1)}), false, false, "PcieRoot(0x1)"},
      {"Floppy", Path({Acpi(EISA_PNP_ID(0x0604), 0)}), false, false, "Floppy(0x0)"},
      {"Keyboard", Path({Acpi(EISA_PNP_ID(0x0301), 0)}), false, false, "Keyboard(0x0)"},
      {"Serial", Path({Acpi(EISA_PNP_ID(0x0501), 1)}), false, false, "Serial(0x1)"},
      {"ParallelPort", Path({Acpi(EISA_PNP_ID(0x0401), 0)}), false, false, "ParallelPort(0x0)"},
      {"OtherPnpId", Path({Acpi(EISA_PNP_ID(0x0C0F), 2)}), false, false, "Acpi(PNP0C0F,0x2)"},
      {"NonPnpHid", Path({Acpi(0x0000ABCD, 7)}), false, false, "Acpi(0x0000ABCD,0x7)"},
      {"AcpiExpWhenOnlyTheUidStringIsGiven",
       Path({AcpiExtended(EISA_PNP_ID(0x0A08), 0, EISA_PNP_ID(0x0A03),
                          Concat(Concat(Ascii(""), Ascii("PCI0")), Ascii("")))}),
       false, false, "AcpiExp(PNP0A08,PNP0A03,PCI0)"},
      {"AcpiExFull",
       Path({AcpiExtended(EISA_PNP_ID(0x0A03), 2, 0, Concat(Concat(Ascii("HIDS"), Ascii("UIDS")), Ascii("CIDS")))}),
       false, false, "AcpiEx(PNP0A03,@@@0000,0x2,HIDS,CIDS,UIDS)"},
      {"AcpiExShortcutNumbersWhereGiven",
       Path({AcpiExtended(EISA_PNP_ID(0x0A03), 2, 0, Concat(Concat(Ascii("HIDS"), Ascii("UIDS")), Ascii("CIDS")))}),
       false, true, "AcpiEx(PNP0A03,0x2,CIDS)"},
      {"AcpiExShortcutStringsForZeroHidAndUid",
       Path({AcpiExtended(0, 0, EISA_PNP_ID(0x0A03), Concat(Concat(Ascii("ACPI0004"), Ascii("UNIT1")), Ascii("")))}),
       false, true, "AcpiEx(ACPI0004,UNIT1,PNP0A03)"},
      {"AcpiExFullForZeroHidAndUid",
       Path({AcpiExtended(0, 0, EISA_PNP_ID(0x0A03), Concat(Concat(Ascii("ACPI0004"), Ascii("UNIT1")), Ascii("")))}),
       false, false, "AcpiEx(@@@0000,PNP0A03,0x0,ACPI0004,,UNIT1)"},
      {"AcpiAdrOne", Path({Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, ACPI_ADR_DEVICE_PATH{.ADR = 0x80010100})}), false, false,
       "AcpiAdr(0x80010100)"},
      {"AcpiAdrSeveral",
       Path(
           {Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, ACPI_ADR_DEVICE_PATH{.ADR = 0x80010100}, {1, 0, 0, 0, 0xAB, 0, 0, 0})}),
       false, false, "AcpiAdr(0x80010100,0x1,0xAB)"},

      // Messaging.
      {"AtaDisplayOnly",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP,
                  ATAPI_DEVICE_PATH{.PrimarySecondary = 1, .SlaveMaster = 0, .Lun = 1})}),
       true, false, "Ata(0x1)"},
      {"AtaSecondaryMaster",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP,
                  ATAPI_DEVICE_PATH{.PrimarySecondary = 1, .SlaveMaster = 0, .Lun = 1})}),
       false, false, "Ata(Secondary,Master,0x1)"},
      {"AtaPrimarySlave",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP,
                  ATAPI_DEVICE_PATH{.PrimarySecondary = 0, .SlaveMaster = 1, .Lun = 0})}),
       false, false, "Ata(Primary,Slave,0x0)"},
      {"Scsi", Path({Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, SCSI_DEVICE_PATH{.Pun = 2, .Lun = 0x1A})}), false, false,
       "Scsi(0x2,0x1A)"},
      {"Fibre",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP,
                  FIBRECHANNEL_DEVICE_PATH{.WWN = 0x50060B0000C26204, .Lun = 3})}),
       false, false, "Fibre(0x50060B0000C26204,0x3)"},
      {"FibreEx",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP,
                  FIBRECHANNELEX_DEVICE_PATH{.WWN = {0x50, 0x06, 0x0B, 0, 0, 0xC2, 0x62, 0x04},
                                             .Lun = {0, 0, 0, 0, 0, 0, 0, 1}})}),
       false, false, "FibreEx(0x50060B0000C26204,0x0000000000000001)"},
      {"SasExNoTopology", Path({SasEx(0x0000)}), false, false, sasExAddress + "NoTopology,0,0,0)"},
      {"SasExSataInternalExpandedOneLink", Path({SasEx(0x0051)}), false, false,
       sasExAddress + "SATA,Internal,Expanded,0)"},
      {"SasExSasExternalDirectLinks", Path({SasEx(0x0322)}), false, false, sasExAddress + "SAS,External,Direct,0x4)"},
      {"SasExReservedBit7", Path({SasEx(0x0083)}), false, false, sasExAddress + "0x83,0,0,0)"},
      {"SasExKindAboveTwo", Path({SasEx(0x0003)}), false, false, sasExAddress + "0x3,0,0,0)"},
      {"NVMeEuiLastByteFirst",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP,
                  NVME_NAMESPACE_DEVICE_PATH{.NamespaceId = 1, .NamespaceUuid = 0xA1B2C3D4E5F60718})}),
       false, false, "NVMe(0x1,A1-B2-C3-D4-E5-F6-07-18)"},
      {"Ufs", Path({Node(MESSAGING_DEVICE_PATH, MSG_UFS_DP, UFS_DEVICE_PATH{.Pun = 1, .Lun = 2})}), false, false,
       "UFS(0x1,0x2)"},
      {"Sd", Path({Node(MESSAGING_DEVICE_PATH, MSG_SD_DP, SD_DEVICE_PATH{.SlotNumber = 0})}), false, false, "SD(0x0)"},
      {"I1394ZeroPadded", Path({Node(MESSAGING_DEVICE_PATH, MSG_1394_DP, F1394_DEVICE_PATH{.Guid = 0xDEADBEEF})}),
       false, false, "I1394(00000000DEADBEEF)"},
      {"Usb",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, USB_DEVICE_PATH{.ParentPortNumber = 1, .InterfaceNumber = 0})}),
       false, false, "USB(0x1,0x0)"},
      {"UsbWwid", Path({UsbWwid(Ucs2(u"4C53"))}), false, false, "UsbWwid(0x781,0x5581,0x1,\"4C53\")"},
      {"Unit",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, DEVICE_LOGICAL_UNIT_DEVICE_PATH{.Lun = 3})}),
       false, false, "Unit(0x3)"},
      {"UsbAudio", Path({UsbClass(1, 1, 0)}), false, false, "UsbAudio(0x781,0x5581,0x1,0x0)"},
      {"UsbCDCControl", Path({UsbClass(2, 2, 1)}), false, false, "UsbCDCControl(0x781,0x5581,0x2,0x1)"},
      {"UsbHID", Path({UsbClass(3, 1, 1)}), false, false, "UsbHID(0x781,0x5581,0x1,0x1)"},
      {"UsbImage", Path({UsbClass(6, 1, 1)}), false, false, "UsbImage(0x781,0x5581,0x1,0x1)"},
      {"UsbPrinter", Path({UsbClass(7, 1, 2)}), false, false, "UsbPrinter(0x781,0x5581,0x1,0x2)"},
      {"UsbMassStorage", Path({UsbClass(8, 6, 0x50)}), false, false, "UsbMassStorage(0x781,0x5581,0x6,0x50)"},
      {"UsbHub", Path({UsbClass(9, 0, 0)}), false, false, "UsbHub(0x781,0x5581,0x0,0x0)"},
      {"UsbCDCData", Path({UsbClass(10, 0, 0)}), false, false, "UsbCDCData(0x781,0x5581,0x0,0x0)"},
      {"UsbSmartCard", Path({UsbClass(11, 0, 0)}), false, false, "UsbSmartCard(0x781,0x5581,0x0,0x0)"},
      {"UsbVideo", Path({UsbClass(14, 1, 0)}), false, false, "UsbVideo(0x781,0x5581,0x1,0x0)"},
      {"UsbDiagnostic", Path({UsbClass(220, 1, 1)}), false, false, "UsbDiagnostic(0x781,0x5581,0x1,0x1)"},
      {"UsbWireless", Path({UsbClass(224, 1, 1)}), false, false, "UsbWireless(0x781,0x5581,0x1,0x1)"},
      {"UsbDeviceFirmwareUpdate", Path({UsbClass(254, 1, 2)}), false, false,
       "UsbDeviceFirmwareUpdate(0x781,0x5581,0x2)"},
      {"UsbIrdaBridge", Path({UsbClass(254, 2, 0)}), false, false, "UsbIrdaBridge(0x781,0x5581,0x0)"},
      {"UsbTestAndMeasurement", Path({UsbClass(254, 3, 1)}), false, false, "UsbTestAndMeasurement(0x781,0x5581,0x1)"},
      {"UsbApplicationSubclassUnknown", Path({UsbClass(254, 4, 0)}), false, false,
       "UsbClass(0x781,0x5581,0xFE,0x4,0x0)"},
      {"UsbClassVendorSpecific", Path({UsbClass(255, 0xAB, 0xCD)}), false, false,
       "UsbClass(0x781,0x5581,0xFF,0xAB,0xCD)"},
      {"Sata",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP,
                  SATA_DEVICE_PATH{.HBAPortNumber = 0, .PortMultiplierPortNumber = 0xFFFF, .Lun = 0})}),
       false, false, "Sata(0x0,0xFFFF,0x0)"},
      {"I2o", Path({Node(MESSAGING_DEVICE_PATH, MSG_I2O_DP, I2O_DEVICE_PATH{.Tid = 7})}), false, false, "I2O(0x7)"},
      {"MacEthernet", Path({Mac(1)}), false, false, "MAC(525400123456,0x1)"},
      {"MacTypeZero", Path({Mac(0)}), false, false, "MAC(525400123456,0x0)"},
      {"MacOtherTypeAllBytes", Path({Mac(6)}), false, false, "MAC(525400123456" + std::string(52, '0') + ",0x6)"},
      {"IPv4DisplayOnly", Path({IPv4(17, true)}), true, false, "IPv4(192.168.1.10)"},
      {"IPv4Full", Path({IPv4(17, true)}), false, false,
       "IPv4(192.168.1.10,UDP,Static,192.168.1.2,192.168.1.1,255.255.255.0)"},
      {"IPv4OfNineteenBytes", Path({Truncated(IPv4(6, false), 19)}), false, false,
       "IPv4(192.168.1.10,TCP,DHCP,192.168.1.2)"},
      {"IPv4OtherProtocol", Path({Truncated(IPv4(1, false), 19)}), false, false,
       "IPv4(192.168.1.10,0x1,DHCP,192.168.1.2)"},
      {"IPv6DisplayOnly", Path({IPv6(6, 1)}), true, false, "IPv6(" + ipv6Remote + ")"},
      {"IPv6Full", Path({IPv6(6, 1)}), false, false,
       "IPv6(" + ipv6Remote + ",TCP,StatelessAutoConfigure," + ipv6Local + ",0x40," + ipv6Gateway + ")"},
      {"IPv6ShortStatic", Path({Truncated(IPv6(17, 0), 43)}), false, false,
       "IPv6(" + ipv6Remote + ",UDP,Static," + ipv6Local + ")"},
      {"IPv6ShortStateful", Path({Truncated(IPv6(0x3A, 7), 43)}), false, false,
       "IPv6(" + ipv6Remote + ",0x3A,StatefulAutoConfigure," + ipv6Local + ")"},
      {"Infiniband", Path({[] {
         // The port GID is a byte array, which a designated initializer cannot fill from a GUID.
         // The node is therefore built by a function called on the spot, which copies the GUID in
         // before the record is used.
         INFINIBAND_DEVICE_PATH node = {.ResourceFlags = 1, .ServiceId = 0xA, .TargetPortId = 0xB, .DeviceId = 0xC};
         std::memcpy(node.PortGid, &TestGuid, sizeof(TestGuid));
         return Node(MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, node);
       }()}),
       false, false, WithGuid("Infiniband(0x1,", ",0xA,0xB,0xC)")},
      {"Uart", Path({Uart(115200, 8, 1, 1)}), false, false, "Uart(115200,8,N,1)"},
      {"UartDefaults", Path({Uart(0, 0, 0, 0)}), false, false, "Uart(DEFAULT,DEFAULT,D,D)"},
      {"UartEvenOneAndAHalf", Path({Uart(9600, 7, 2, 2)}), false, false, "Uart(9600,7,E,1.5)"},
      {"UartOddTwo", Path({Uart(9600, 8, 3, 3)}), false, false, "Uart(9600,8,O,2)"},
      {"UartMarkAndSpace", Path({Uart(300, 5, 4, 1), Uart(300, 6, 5, 1)}), false, false,
       "Uart(300,5,M,1)/Uart(300,6,S,1)"},
      {"UartOutOfRange", Path({Uart(1, 9, 6, 4)}), false, false, "Uart(1,9,x,x)"},
      {"IscsiHeaderDigestNoAuthentication", Path({Iscsi(0, 0x0802, 0, 1, Ascii("iqn.2025-01.org.example:disk"))}),
       false, false, "iSCSI(iqn.2025-01.org.example:disk,0x1,0x0,CRC32C,None,None,TCP)"},
      {"IscsiDataDigestChapUni", Path({Iscsi(1, 0x1008, 5, 0x10, Ascii("iqn.x"))}), false, false,
       "iSCSI(iqn.x,0x10,0x5,None,CRC32C,CHAP_UNI,reserved)"},
      {"IscsiChapBi", Path({Iscsi(0, 0, 0x100000000, 0, Ascii("t"))}), false, false,
       "iSCSI(t,0x0,0x100000000,None,None,CHAP_BI,TCP)"},
      {"Vlan", Path({Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VLAN_DEVICE_PATH{.VlanId = 100})}), false, false,
       "Vlan(100)"},
      {"Uri",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, URI_DEVICE_PATH{}, Ascii("http://192.168.0.1/boot.efi", false))}),
       false, false, "Uri(http://192.168.0.1/boot.efi)"},
      {"UriEmpty", Path({Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, URI_DEVICE_PATH{})}), false, false, "Uri()"},
      {"BluetoothLastByteFirst",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP,
                  BLUETOOTH_DEVICE_PATH{.Address = {0x01, 0x02, 0x03, 0x04, 0x05, 0xAB}})}),
       false, false, "Bluetooth(AB0504030201)"},
      {"WifiShortSsid", Path({Wifi("HomeNet")}), false, false, "Wi-Fi(HomeNet)"},
      {"WifiSsidOfAllThirtyTwoBytes", Path({Wifi("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), Pci(1, 0)}), false, false,
       "Wi-Fi(ABCDEFGHIJKLMNOPQRSTUVWXYZ012345)/Pci(0x1,0x0)"},

      // Messaging vendor nodes and their short forms.
      {"MessagingVendorWithData", Path({Vendor(MESSAGING_DEVICE_PATH, TestGuid, {0xAB, 0x01})}), false, false,
       WithGuid("VenMsg(", ",AB01)")},
      {"VenPcAnsi", Path({Vendor(MESSAGING_DEVICE_PATH, gEfiPcAnsiGuid)}), false, true, "VenPcAnsi()"},
      {"PcAnsiWithoutShortcuts", Path({Vendor(MESSAGING_DEVICE_PATH, gEfiPcAnsiGuid)}), false, false,
       "VenMsg(" + ansiGuid + ")"},
      {"VenVt100", Path({Vendor(MESSAGING_DEVICE_PATH, gEfiVT100Guid)}), false, true, "VenVt100()"},
      {"VenVt100Plus", Path({Vendor(MESSAGING_DEVICE_PATH, gEfiVT100PlusGuid)}), false, true, "VenVt100Plus()"},
      {"VenUtf8", Path({Vendor(MESSAGING_DEVICE_PATH, gEfiVTUTF8Guid)}), true, true, "VenUtf8()"},
      {"UartFlowCtrlNone", Path({FlowControl(0)}), false, true, "UartFlowCtrl(None)"},
      {"UartFlowCtrlHardware", Path({FlowControl(1)}), false, true, "UartFlowCtrl(Hardware)"},
      {"UartFlowCtrlXonXoff", Path({FlowControl(2)}), false, true, "UartFlowCtrl(XonXoff)"},
      {"UartFlowCtrlOtherPrintsNothing", Path({FlowControl(3)}), false, true, ""},
      {"UartFlowControlWithoutShortcuts", Path({FlowControl(1)}), false, false, "VenMsg(" + flowGuid + ",01000000)"},
      {"Sas", Path({Sas(0x0462)}), false, true, "SAS(0x5000C50012345678,0x0,0x3,SAS,External,Expanded,0x5,0x9)"},
      {"SasNoTopology", Path({Sas(0)}), false, true, "SAS(0x5000C50012345678,0x0,0x3,NoTopology,0,0,0,0x9)"},
      {"DebugPort", Path({Vendor(MESSAGING_DEVICE_PATH, gEfiDebugPortProtocolGuid)}), false, true, "DebugPort()"},

      // Media.
      {"HardDriveMbr", Path({HardDrive(1, SIGNATURE_TYPE_MBR, 0x800, 0x100000)}), false, false,
       "HD(1,MBR,0x00001234,0x800,0x100000)"},
      {"HardDriveGpt", Path({HardDrive(2, SIGNATURE_TYPE_GUID, 0x800, 0x32000)}), false, false,
       WithGuid("HD(2,GPT,", ",0x800,0x32000)")},
      {"HardDriveNoSignature", Path({HardDrive(3, NO_DISK_SIGNATURE, 0x22, 0x100)}), false, false,
       "HD(3,0,0,0x22,0x100)"},
      {"CdromDisplayOnly", Path({Cdrom()}), true, false, "CDROM(0x1)"},
      {"Cdrom", Path({Cdrom()}), false, false, "CDROM(0x1,0x10,0x2000)"},
      {"MediaVendor", Path({Vendor(MEDIA_DEVICE_PATH, TestGuid, {0x01, 0x02})}), false, false,
       WithGuid("VenMedia(", ",0102)")},
      {"FilePathAlone", Path({FilePath(Ucs2(u"\\EFI\\BOOT\\BOOTAA64.EFI"))}), false, false,
       "\\EFI\\BOOT\\BOOTAA64.EFI"},
      {"MediaProtocol",
       Path({Node(MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, MEDIA_PROTOCOL_DEVICE_PATH{.Protocol = TestGuid})}), false,
       false, WithGuid("Media(", ")")},
      {"FirmwareVolumeAndFile",
       Path({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, MEDIA_FW_VOL_DEVICE_PATH{.FvName = TestGuid}),
             Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
                  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH{.FvFileName = gEfiPcAnsiGuid})}),
       false, false, WithGuid("Fv(", ")/FvFile(") + ansiGuid + ")"},
      {"OffsetRange",
       Path({Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP,
                  MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH{.StartingOffset = 0, .EndingOffset = 0x1FF})}),
       false, false, "Offset(0x0,0x1FF)"},
      {"VirtualDisk", Path({RamDisk(gEfiVirtualDiskGuid, 0)}), false, false, "VirtualDisk(0x100000000,0x10FFFFFFF,0)"},
      {"VirtualCD", Path({RamDisk(gEfiVirtualCdGuid, 1)}), false, false, "VirtualCD(0x100000000,0x10FFFFFFF,1)"},
      {"PersistentVirtualDisk", Path({RamDisk(gEfiPersistentVirtualDiskGuid, 2)}), false, false,
       "PersistentVirtualDisk(0x100000000,0x10FFFFFFF,2)"},
      {"PersistentVirtualCD", Path({RamDisk(gEfiPersistentVirtualCdGuid, 3)}), false, false,
       "PersistentVirtualCD(0x100000000,0x10FFFFFFF,3)"},
      {"RamDiskOtherType", Path({RamDisk(TestGuid, 4)}), false, false,
       WithGuid("RamDisk(0x100000000,0x10FFFFFFF,4,", ")")},

      // BIOS boot specification.
      {"BbsFloppy", Path({Bbs(BBS_TYPE_FLOPPY, 0, "A")}), false, false, "BBS(Floppy,A,0x0)"},
      {"BbsHardDrive", Path({Bbs(BBS_TYPE_HARDDRIVE, 0x1, "Disk0")}), false, false, "BBS(HD,Disk0,0x1)"},
      {"BbsCdrom", Path({Bbs(BBS_TYPE_CDROM, 0, "CD")}), false, false, "BBS(CDROM,CD,0x0)"},
      {"BbsPcmcia", Path({Bbs(BBS_TYPE_PCMCIA, 0, "Card")}), false, false, "BBS(PCMCIA,Card,0x0)"},
      {"BbsUsb", Path({Bbs(BBS_TYPE_USB, 0, "Stick")}), false, false, "BBS(USB,Stick,0x0)"},
      {"BbsNetworkDisplayOnly", Path({Bbs(BBS_TYPE_EMBEDDED_NETWORK, 0x100, "PXE")}), true, false, "BBS(Network,PXE)"},
      {"BbsOtherType", Path({Bbs(0x80, 0x100, "Other")}), false, false, "BBS(0x80,Other,0x100)"},

      // Nodes outside the table: the generic form.
      {"UnknownMessagingSubtype", Path({Header(MESSAGING_DEVICE_PATH, 0x7E, {0xAB, 0x01})}), false, false,
       "Msg(126,AB01)"},
      {"UnknownHardwareSubtype", Path({Header(HARDWARE_DEVICE_PATH, 7)}), false, false, "HardwarePath(7)"},
      {"AcpiNvdimm", Path({Header(ACPI_DEVICE_PATH, ACPI_NVDIMM_DP, {1, 0, 0, 0})}), false, false,
       "AcpiPath(4,01000000)"},
      {"UnknownMediaSubtype", Path({Header(MEDIA_DEVICE_PATH, 10)}), false, false, "MediaPath(10)"},
      {"UnknownBbsSubtype", Path({Header(BBS_DEVICE_PATH, 2)}), false, false, "BbsPath(2)"},
      {"UnknownType", Path({Header(0x10, 3, {0xFF})}), false, false, "Path(16,3,FF)"},
      {"EndTypeOtherSubtype", Path({Header(END_DEVICE_PATH_TYPE, 2)}), false, false, "Path(127,2)"},

      // Separators.
      {"NetworkBootPath", Path({PciRoot(0), Pci(1, 0), Mac(1), IPv4(17, true)}), false, false,
       "PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)/"
       "IPv4(192.168.1.10,UDP,Static,192.168.1.2,192.168.1.1,255.255.255.0)"},
      {"TwoInstances", Path({PciRoot(0), Pci(1, 0), EndInstance(), PciRoot(1), Pci(2, 0)}), false, false,
       "PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1)/Pci(0x2,0x0)"},
      {"EmptyPath", Path({}), false, false, ""},

      // Malformed nodes. A length below the header ends the text (the walk could not step over it).
      {"NodeOfLengthZeroEndsTheText", Path({PciRoot(0), WithLengthField(Pci(1, 0), 0), Pci(2, 0)}), false, false,
       "PciRoot(0x0)"},
      {"NodeOfLengthThreeEndsTheText", Path({PciRoot(0), WithLengthField(Pci(1, 0), 3), Pci(2, 0)}), false, false,
       "PciRoot(0x0)"},
      // A node shorter than its type's fixed part prints its bytes in the generic form.
      {"ShortPciIsGeneric", Path({Truncated(Pci(1, 2), 5), Pci(3, 0)}), false, false,
       "HardwarePath(1,02)/Pci(0x3,0x0)"},
      {"ShortIPv4IsGeneric", Path({Truncated(IPv4(17, true), 12)}), false, false, "Msg(12,C0A80102C0A8010A)"},
      {"ShortExpandedAcpiIsGeneric", Path({Truncated(AcpiExtended(EISA_PNP_ID(0x0A03), 1, 0, {}), 14)}), false, false,
       "AcpiPath(2,D041030A010000000000)"},
      {"ShortFlowControlIsPlainVendor", Path({Truncated(FlowControl(1), 22)}), false, true,
       "VenMsg(" + flowGuid + ",0100)"},
      {"ShortSasIsPlainVendor", Path({Truncated(Sas(0), 24)}), false, true,
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,09000000)"},
      // Strings stop at the node's end; the bytes of the next node never join them.
      {"ExpandedAcpiStringsEndWithTheNode",
       Path({AcpiExtended(EISA_PNP_ID(0x0A03), 1, 0, Ascii("ABC", false)), Pci(0, 1)}), false, false,
       "AcpiEx(PNP0A03,@@@0000,0x1,ABC,,)/Pci(0x0,0x1)"},
      {"ExpandedAcpiShortcutStringsEndWithTheNode", Path({AcpiExtended(0, 0, 0, Ascii("ABC", false)), Pci(0, 1)}),
       false, true, "AcpiEx(ABC,,)/Pci(0x0,0x1)"},
      {"IscsiTargetNameEndsWithTheNode", Path({Iscsi(0, 0x0800, 0, 1, Ascii("iqn.x", false)), Pci(0, 1)}), false, false,
       "iSCSI(iqn.x,0x1,0x0,None,None,None,TCP)/Pci(0x0,0x1)"},
      {"UriEndsWithTheNode",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, URI_DEVICE_PATH{}, Ascii("tftp://h/f", false)), Pci(0, 1)}), false,
       false, "Uri(tftp://h/f)/Pci(0x0,0x1)"},
      {"UsbWwidSerialEndsWithTheNode", Path({UsbWwid(Concat(Ucs2(u"SN", false), {'Z'})), Pci(0, 1)}), false, false,
       "UsbWwid(0x781,0x5581,0x1,\"SN\")/Pci(0x0,0x1)"},
      {"FilePathEndsWithTheNode", Path({FilePath(Concat(Ucs2(u"\\A", false), {'Z'})), Pci(0, 1)}), false, false,
       "\\A/Pci(0x0,0x1)"},
  };
  // The reference stays valid after the call because the table is static.
  return cases;
}

// Gives the tests one way to run a conversion that also takes care of the returned string. The
// host's pool accounting from the base fixture shows whether something stayed allocated.
class DevicePathTextTest : public support_test::SupportTest {
 protected:
  // The text of path as UTF-8, freeing the converter's string; "<null>" for no string.
  static std::string TextOf(const BYTES& path, bool displayOnly, bool allowShortcuts) {
    // The converter gets only a pointer and no size, so the bytes must hold a proper end node or a
    // node length that stops the walk.
    CHAR16* text =
        DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), displayOnly, allowShortcuts);
    // No string must be told apart from an empty one, which is a correct result for an empty path.
    // The marker keeps both visible in a comparison, and there is nothing to free in this case.
    if (text == nullptr) return "<null>";
    // The text is copied out before the pool block is released, as the view points into that
    // block. The caller owns the string, and without the release below each conversion would count
    // as a leak.
    std::string result = host::Utf8(std::u16string_view(text));
    PoolFree(text);
    return result;
  }
};

TEST_F(DevicePathTextTest, PrintsEveryNodeOfTheTable) {
  // A mismatch does not end the loop, so one run reports all wrong rows, each with its name and
  // flags.
  for (const TEXT_CASE& row : TextCases()) {
    // Each path sits alone in a buffer of its own size, so a read past its end shows under the sanitizer.
    EXPECT_EQ(TextOf(row.Path, row.DisplayOnly, row.AllowShortcuts), row.Expected)
        << row.Name << " (displayOnly " << row.DisplayOnly << ", allowShortcuts " << row.AllowShortcuts << ")";
  }
}

// A null path gives no string at all, unlike a path with just its end node, which gives an empty
// one.
TEST_F(DevicePathTextTest, NullPathGivesNoString) { EXPECT_EQ(DevicePathToText(nullptr, false, false), nullptr); }

// Hundreds of nodes and a long file name: the buffer grows many times and keeps every character.
TEST_F(DevicePathTextTest, LongTextKeepsEveryNodeAcrossGrowth) {
  // The nodes are appended by hand because Path takes a list written out in the source, while the
  // count here comes from a loop.
  BYTES path;
  std::string expected;
  for (UINT8 device = 0; device < 200; ++device) {
    // The function takes the low three bits of the device, so it stays within 0 to 7 and
    // neighbouring nodes differ in both numbers. Device 10 has function 2 and prints as
    // "Pci(0xA,0x2)".
    BYTES node = Pci(device, device & 7);
    path.insert(path.end(), node.begin(), node.end());
    // The slash belongs after the last PCI node too, because the file name follows it. The 200
    // nodes come to 2784 characters, separators included.
    expected += "Pci(0x" + ToHex(device) + ",0x" + ToHex(device & 7) + ")/";
  }
  std::u16string name;
  // The letters run through the alphabet again and again, so a piece lost, repeated or moved while
  // the buffer grows changes the expected text. With these 3000 characters the whole text has
  // 5784.
  for (int index = 0; index < 3000; ++index) name += static_cast<char16_t>(u'a' + index % 26);
  BYTES file = FilePath(Ucs2(name));
  path.insert(path.end(), file.begin(), file.end());
  // This end node must be added here, as Path is not used; without it the walk would run past the
  // buffer.
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0});
  expected += host::Utf8(name);

  EXPECT_EQ(TextOf(path, false, false), expected);
}

// Every allocation of a conversion fails in turn (node copies and buffer growth alike): each failure gives
// no string and leaves nothing allocated, until the conversion gets through with the whole text.
TEST_F(DevicePathTextTest, AllocationFailureAtAnyPointGivesNoStringAndLeavesNothing) {
  // The path mixes short nodes, a long one, a separator between instances and a file name, so
  // refusals can strike with text already written and with different nodes in hand.
  const BYTES path = Path(
      {PciRoot(0), Pci(1, 0), Mac(1), IPv4(17, true), EndInstance(), FilePath(Ucs2(u"\\EFI\\BOOT\\BOOTAA64.EFI"))});
  // Taken while no refusal is armed, so it is the true result that the undisturbed round at the
  // end is compared with.
  const std::string whole = TextOf(path, false, false);
  // Counted after the first conversion has been freed, so the figure holds only what the fixture
  // itself keeps allocated.
  size_t liveBefore = Host().Memory().LivePool().size();
  SweepRefusals([&](REFUSAL& refusal) {
    std::string text;
    // During reports whether an allocation was refused while the conversion ran. If none was, the
    // conversion must have produced the complete text, and the leak check below is not reached.
    if (!refusal.During([&] { text = TextOf(path, false, false); })) {
      EXPECT_EQ(text, whole);
      return;
    }
    // A refused allocation must not yield a shortened text: the caller gets either everything or
    // no string.
    EXPECT_EQ(text, "<null>");
    // The partly filled buffer and any copy of a node must be gone when the conversion gives up,
    // because the caller receives no pointer to free.
    EXPECT_EQ(Host().Memory().LivePool().size(), liveBefore);
  }, host::ALLOCATION_ANY, 200);
}

}  // namespace
