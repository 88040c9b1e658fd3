// Device paths from their text form, for the nodes users type and U-Boot prints: VenHw, VenMsg, VenMedia,
// PciRoot, PcieRoot, Floppy, Keyboard, Serial, ParallelPort, Acpi, Pci, Ctrl, MemoryMapped, MAC, IPv4, Uart,
// USB, UsbClass and the named USB classes (UsbMassStorage, ...), Sata, Scsi, Vlan, HD, Fv, FvFile, Offset,
// and file paths (any node text that is not one of these forms). A known form with a
// malformed argument gives no path at all: guessing a device would boot the wrong thing.
//
// This image carries no support library: the text is walked with bounded loops of its own and the result
// is one pool allocation sized before any node is written.
#include "Platform/Qemu/Services/DevicePathFromText.h"

#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"

// Turns device path text into binary nodes. Convert sizes one zeroed pool buffer from the text's
// length and slash count, cuts the text into spans, and has BuildNode write each node directly
// behind the one before. BuildNode picks a builder from mNodeForms by the name before the
// parenthesis, and text that matches no form becomes a file path node. Builders check their
// arguments and fill fields at fixed byte offsets, and one failure frees the whole buffer.
// gQemuBootServices supplies the pool, so it must be set before the first conversion.
extern EFI_BOOT_SERVICES* gQemuBootServices;

namespace {

// Texts longer than this are refused (a boot option holds a few hundred characters).
constexpr UINTN MaximumTextCharacters = 4096;
// The widest form, IPv4, takes six arguments. A longer list is refused in SplitArguments before a
// builder sees it.
constexpr UINTN MaximumArguments = 8;

// A view into the caller's text: it owns nothing, has no terminator, and stays valid only as long
// as that text does.
struct SPAN {
  const CHAR16* Start;
  UINTN Length;
};

// Exact, case-sensitive match of the whole span. The final length test stops a prefix from
// matching: "PciRoot" against "Pci" leaves the loop at index 3 while the span holds 7 characters.
bool SpanIs(SPAN span, const char* word) {
  UINTN index = 0;
  for (; word[index] != 0; ++index) {
    if (index >= span.Length || span.Start[index] != static_cast<CHAR16>(word[index])) return false;
  }
  return index == span.Length;
}

// Same whole-span match with the ASCII letters of both sides raised to upper case; other
// characters must be equal.
bool SpanIsNoCase(SPAN span, const char* word) {
  UINTN index = 0;
  for (; word[index] != 0; ++index) {
    if (index >= span.Length) return false;
    CHAR16 c = span.Start[index];
    if (c >= u'a' && c <= u'z') c = static_cast<CHAR16>(c - u'a' + u'A');
    CHAR16 w = static_cast<CHAR16>(word[index]);
    if (w >= u'a' && w <= u'z') w = static_cast<CHAR16>(w - u'a' + u'A');
    if (c != w) return false;
  }
  return index == span.Length;
}

// Drops spaces only, not tabs. An all-space span ends with length 0, and testing the length first
// keeps both loops from reading outside it.
SPAN Trim(SPAN span) {
  while (span.Length != 0 && span.Start[0] == u' ') {
    ++span.Start;
    --span.Length;
  }
  while (span.Length != 0 && span.Start[span.Length - 1] == u' ') --span.Length;
  return span;
}

// Returns 0 to 15, or -1 for any other character; callers must test for the negative value before
// using it.
int HexDigit(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// "0x..." is hexadecimal, anything else decimal; the whole span must be the number and fit 64 bits.
bool ParseNumber(SPAN span, UINT64* value) {
  span = Trim(span);
  UINT64 result = 0;
  UINTN index = 0;
  UINT64 base = 10;
  // Needs at least one character after the prefix. A bare "0x" stays decimal and then fails on the
  // x.
  if (span.Length > 2 && span.Start[0] == u'0' && (span.Start[1] == u'x' || span.Start[1] == u'X')) {
    base = 16;
    index = 2;
  }
  // Empty text is not zero. Callers that allow an absent number have to test for it before
  // parsing.
  if (index == span.Length) return false;
  for (; index < span.Length; ++index) {
    int digit = HexDigit(span.Start[index]);
    // HexDigit also accepts letters, so this comparison is what refuses "1A" as a decimal number.
    if (digit < 0 || static_cast<UINT64>(digit) >= base) return false;
    // Tests for overflow before multiplying. With 1844674407370955161 gathered so far, a last
    // digit of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the limit to ...160
    // and fails.
    if (result > (~0ULL - static_cast<UINT64>(digit)) / base) return false;
    result = result * base + static_cast<UINT64>(digit);
  }
  *value = result;
  return true;
}

// The maximum is inclusive. A number above it has already been stored in value when this returns
// false, so callers must not use value after a failure.
bool ParseBounded(SPAN span, UINT64 maximum, UINT64* value) { return ParseNumber(span, value) && *value <= maximum; }

// A run of hexadecimal digit pairs, bytes in text order.
bool ParseHexBytes(SPAN span, UINT8* bytes, UINTN count) {
  // The length must be exactly two digits per byte, which also keeps the loop inside the span.
  // There is no 0x prefix here, and a bad digit can leave the earlier bytes written.
  span = Trim(span);
  if (span.Length != count * 2) return false;
  for (UINTN index = 0; index < count; ++index) {
    int high = HexDigit(span.Start[2 * index]);
    int low = HexDigit(span.Start[2 * index + 1]);
    if (high < 0 || low < 0) return false;
    bytes[index] = static_cast<UINT8>(high * 16 + low);
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits; the first three groups are little-endian in memory.
bool ParseGuid(SPAN span, UINT8* guid) {
  span = Trim(span);
  if (span.Length != 36) return false;
  static constexpr UINTN Dashes[] = {8, 13, 18, 23};
  for (UINTN dash : Dashes) {
    if (span.Start[dash] != u'-') return false;
  }
  UINT8 raw[16];
  UINTN byte = 0;
  for (UINTN index = 0; index < 36;) {
    if (span.Start[index] == u'-') {
      ++index;
      continue;
    }
    int high = HexDigit(span.Start[index]);
    int low = HexDigit(span.Start[index + 1]);
    if (high < 0 || low < 0) return false;
    raw[byte++] = static_cast<UINT8>(high * 16 + low);
    index += 2;
  }
  // Maps each memory byte to its place in the text, reversing the first three groups. Text
  // starting 00112233-4455-6677-8899 is stored as 33 22 11 00 55 44 77 66 88 99.
  static constexpr UINT8 Order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (UINTN index = 0; index < 16; ++index) guid[index] = raw[Order[index]];
  return true;
}

// Four decimal octets in text order, each 0 to 255. An empty octet, as in "10..0.1", fails in
// ParseNumber.
bool ParseIPv4(SPAN span, UINT8* address) {
  span = Trim(span);
  UINTN part = 0;
  UINTN start = 0;
  // Runs one step past the last character so that the end of the text closes the final octet just
  // as a dot would.
  for (UINTN index = 0; index <= span.Length; ++index) {
    if (index < span.Length && span.Start[index] != u'.') continue;
    UINT64 value = 0;
    // The part test comes first, so a fifth octet is refused before anything is written beyond the
    // four address bytes.
    if (part == 4 || !ParseBounded({span.Start + start, index - start}, 255, &value)) return false;
    // ParseNumber would read 0x10 as 16, so an octet that starts with the hexadecimal prefix is
    // turned down here. The length test keeps the look at the second character inside the octet.
    if (index - start > 1 && span.Start[start] == u'0' &&
        (span.Start[start + 1] == u'x' || span.Start[start + 1] == u'X')) {
      return false;
    }
    address[part++] = static_cast<UINT8>(value);
    start = index + 1;
  }
  return part == 4;
}

// Little-endian, one byte at a time. Vendor data can give a node an odd length, so the nodes after
// it may start at an unaligned address where a 16-bit store would not be portable.
void Put16(UINT8* at, UINT64 value) {
  at[0] = static_cast<UINT8>(value);
  at[1] = static_cast<UINT8>(value >> 8);
}
// Keeps the low 32 bits; callers bound the value beforehand.
void Put32(UINT8* at, UINT64 value) {
  for (UINTN index = 0; index < 4; ++index) at[index] = static_cast<UINT8>(value >> (8 * index));
}
void Put64(UINT8* at, UINT64 value) {
  for (UINTN index = 0; index < 8; ++index) at[index] = static_cast<UINT8>(value >> (8 * index));
}

// A node under construction: its bytes start at Node, zeroed up to the capacity the caller sized.
struct NODE_WRITER {
  // Points into Convert's shared buffer. Length is set by Header, and Convert advances by it to
  // place the next node.
  UINT8* Node;
  UINTN Length;
};

// Has to run before any field is written, because it clears the whole node. Builders rely on that:
// reserved bytes and omitted fields are zero without being set. The 16-bit length field suffices
// because the text limit keeps even a single file path of 4096 characters near 8 KB.
void Header(NODE_WRITER* writer, UINT8 type, UINT8 subType, UINTN length) {
  for (UINTN index = 0; index < length; ++index) writer->Node[index] = 0;
  writer->Node[0] = type;
  writer->Node[1] = subType;
  Put16(writer->Node + 2, length);
  writer->Length = length;
}

// Items from Count onwards are uninitialised, so each builder checks Count before it reads an
// item.
struct ARGUMENTS {
  SPAN Items[MaximumArguments];
  UINTN Count;
};

// Splits "a,b,c" at the commas (an empty text has no arguments); more than MaximumArguments fails.
bool SplitArguments(SPAN text, ARGUMENTS* arguments) {
  arguments->Count = 0;
  // Makes "PciRoot()" and "PciRoot( )" calls with zero arguments rather than one empty argument.
  if (Trim(text).Length == 0) return true;
  UINTN start = 0;
  // The extra step at the end of the text closes the last argument. "a," therefore yields two
  // items, the second one empty, and it is left to the builder whether an empty item is allowed.
  for (UINTN index = 0; index <= text.Length; ++index) {
    if (index < text.Length && text.Start[index] != u',') continue;
    if (arguments->Count == MaximumArguments) return false;
    arguments->Items[arguments->Count++] = {text.Start + start, index - start};
    start = index + 1;
  }
  return true;
}

// A builder returns false for bad arguments and may by then have written part of the node; Convert
// discards the buffer in that case.
typedef bool (*NODE_BUILDER)(const ARGUMENTS& arguments, NODE_WRITER* writer);

bool Count(const ARGUMENTS& arguments, UINTN minimum, UINTN maximum) {
  return arguments.Count >= minimum && arguments.Count <= maximum;
}

// The GUID follows the 4-byte header and the optional data follows the GUID. The data length comes
// from the digit count, so the node is sized before the digits are checked.
bool Vendor(const ARGUMENTS& arguments, NODE_WRITER* writer, UINT8 type, UINT8 subType) {
  if (!Count(arguments, 1, 2)) return false;
  UINTN dataBytes = arguments.Count == 2 ? Trim(arguments.Items[1]).Length / 2 : 0;
  Header(writer, type, subType, sizeof(VENDOR_DEVICE_PATH) + dataBytes);
  if (!ParseGuid(arguments.Items[0], writer->Node + 4)) return false;
  // Halving the length rounds down, so odd counts are caught here: three digits give 1 byte and
  // fail ParseHexBytes, and a single digit gives 0 bytes but is not empty. An empty second
  // argument is accepted as no data.
  return dataBytes == 0 ? arguments.Count == 1 || Trim(arguments.Items[1]).Length == 0
                        : ParseHexBytes(arguments.Items[1], writer->Node + sizeof(VENDOR_DEVICE_PATH), dataBytes);
}
bool VenHw(const ARGUMENTS& a, NODE_WRITER* w) { return Vendor(a, w, HARDWARE_DEVICE_PATH, HW_VENDOR_DP); }
bool VenMsg(const ARGUMENTS& a, NODE_WRITER* w) { return Vendor(a, w, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP); }
bool VenMedia(const ARGUMENTS& a, NODE_WRITER* w) { return Vendor(a, w, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP); }

// uidIndex tells which argument holds the UID: 0 for the forms whose name fixes the hardware ID, 1
// for Acpi. Leaving the argument out gives UID 0, but an empty one after a comma fails.
bool AcpiNode(NODE_WRITER* writer, UINT64 hid, const ARGUMENTS& arguments, UINTN uidIndex) {
  UINT64 uid = 0;
  if (arguments.Count > uidIndex && !ParseBounded(arguments.Items[uidIndex], 0xFFFFFFFF, &uid)) return false;
  Header(writer, ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
  Put32(writer->Node + 4, hid);
  Put32(writer->Node + 8, uid);
  return true;
}
bool PciRoot(const ARGUMENTS& a, NODE_WRITER* w) { return Count(a, 0, 1) && AcpiNode(w, EISA_PNP_ID(0x0A03), a, 0); }
bool PcieRoot(const ARGUMENTS& a, NODE_WRITER* w) { return Count(a, 0, 1) && AcpiNode(w, EISA_PNP_ID(0x0A08), a, 0); }
bool Floppy(const ARGUMENTS& a, NODE_WRITER* w) { return Count(a, 0, 1) && AcpiNode(w, EISA_PNP_ID(0x0604), a, 0); }
bool Keyboard(const ARGUMENTS& a, NODE_WRITER* w) { return Count(a, 0, 1) && AcpiNode(w, EISA_PNP_ID(0x0301), a, 0); }
bool Serial(const ARGUMENTS& a, NODE_WRITER* w) { return Count(a, 0, 1) && AcpiNode(w, EISA_PNP_ID(0x0501), a, 0); }
bool ParallelPort(const ARGUMENTS& a, NODE_WRITER* w) {
  return Count(a, 0, 1) && AcpiNode(w, EISA_PNP_ID(0x0401), a, 0);
}
// Acpi(PNP0A03,0) or Acpi(0x0a0341d0,0).
bool Acpi(const ARGUMENTS& a, NODE_WRITER* w) {
  if (!Count(a, 1, 2)) return false;
  SPAN hidText = Trim(a.Items[0]);
  UINT64 hid = 0;
  // Only upper-case PNP followed by four hexadecimal digits takes this branch; other text must be
  // a complete 32-bit ID given as a number.
  if (hidText.Length == 7 && hidText.Start[0] == u'P' && hidText.Start[1] == u'N' && hidText.Start[2] == u'P') {
    UINT8 product[2];
    if (!ParseHexBytes({hidText.Start + 3, 4}, product, 2)) return false;
    // PNP0A03 gives the bytes 0x0A and 0x03, joined to 0x0A03, which the macro packs into
    // 0x0A0341D0.
    hid = EISA_PNP_ID(static_cast<UINT32>(product[0]) << 8 | product[1]);
  } else if (!ParseBounded(hidText, 0xFFFFFFFF, &hid)) {
    return false;
  }
  return AcpiNode(w, hid, a, 1);
}

bool Pci(const ARGUMENTS& a, NODE_WRITER* w) {
  UINT64 device = 0, function = 0;
  if (!Count(a, 2, 2) || !ParseBounded(a.Items[0], 0x1F, &device) || !ParseBounded(a.Items[1], 7, &function)) {
    return false;
  }
  Header(w, HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH));
  // The node stores the function before the device, the reverse of the text: Pci(0x1F,2) writes 2
  // and then 0x1F.
  w->Node[4] = static_cast<UINT8>(function);
  w->Node[5] = static_cast<UINT8>(device);
  return true;
}

bool Ctrl(const ARGUMENTS& a, NODE_WRITER* w) {
  UINT64 number = 0;
  if (!Count(a, 1, 1) || !ParseBounded(a.Items[0], 0xFFFFFFFF, &number)) return false;
  Header(w, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH));
  Put32(w->Node + 4, number);
  return true;
}

// The memory type is limited to 32 bits, the two addresses may use all 64. Their order is not
// compared.
bool MemoryMapped(const ARGUMENTS& a, NODE_WRITER* w) {
  UINT64 type = 0, start = 0, end = 0;
  if (!Count(a, 3, 3) || !ParseBounded(a.Items[0], 0xFFFFFFFF, &type) || !ParseNumber(a.Items[1], &start) ||
      !ParseNumber(a.Items[2], &end)) {
    return false;
  }
  Header(w, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH));
  Put32(w->Node + 4, type);
  Put64(w->Node + 8, start);
  Put64(w->Node + 16, end);
  return true;
}

// MAC(001122334455[,IfType]): the significant bytes of the address, then zeros to 32.
bool Mac(const ARGUMENTS& a, NODE_WRITER* w) {
  if (!Count(a, 1, 2)) return false;
  SPAN address = Trim(a.Items[0]);
  UINT64 ifType = 0;
  // 64 digits are the 32 bytes of the address field. Together with the even length this keeps
  // ParseHexBytes from running into the interface type at offset 36.
  if (address.Length == 0 || address.Length % 2 != 0 || address.Length > 64) return false;
  if (a.Count == 2 && !ParseBounded(a.Items[1], 0xFF, &ifType)) return false;
  Header(w, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH));
  if (!ParseHexBytes(address, w->Node + 4, address.Length / 2)) return false;
  w->Node[36] = static_cast<UINT8>(ifType);
  return true;
}

// Accepts UDP and TCP in any letter case, or a protocol number of up to 16 bits.
bool IpProtocol(SPAN text, UINT64* protocol) {
  if (SpanIsNoCase(Trim(text), "UDP")) {
    *protocol = 17;
    return true;
  }
  if (SpanIsNoCase(Trim(text), "TCP")) {
    *protocol = 6;
    return true;
  }
  return ParseBounded(text, 0xFFFF, protocol);
}

// IPv4(remote[,protocol,Static|DHCP,local[,gateway,mask]]).
bool IPv4(const ARGUMENTS& a, NODE_WRITER* w) {
  // The optional arguments come in fixed groups, so counts of 2, 3 and 5 are refused. This test
  // also guards the item reads below.
  if (a.Count != 1 && a.Count != 4 && a.Count != 6) return false;
  Header(w, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH));
  // The text names the remote address first, but in the node the local address comes first, at
  // offset 4, and the remote one at offset 8.
  if (!ParseIPv4(a.Items[0], w->Node + 8)) return false;
  if (a.Count >= 4) {
    UINT64 protocol = 0;
    if (!IpProtocol(a.Items[1], &protocol)) return false;
    Put16(w->Node + 16, protocol);
    SPAN origin = Trim(a.Items[2]);
    if (SpanIsNoCase(origin, "Static")) {
      w->Node[18] = 1;
    } else if (!SpanIsNoCase(origin, "DHCP")) {
      return false;
    }
    if (!ParseIPv4(a.Items[3], w->Node + 4)) return false;
  }
  // The gateway and mask sit at offsets 19 and 23, directly behind the one-byte origin flag, so
  // neither is aligned.
  if (a.Count == 6 && (!ParseIPv4(a.Items[4], w->Node + 19) || !ParseIPv4(a.Items[5], w->Node + 23))) return false;
  return true;
}

// Uart(baud,data bits,parity,stop bits): DEFAULT (or 0) for the firmware's defaults, parity D N E O M S,
// stop bits D 1 1.5 2.
bool Uart(const ARGUMENTS& a, NODE_WRITER* w) {
  if (!Count(a, 4, 4)) return false;
  UINT64 baud = 0, dataBits = 0;
  if (!SpanIs(Trim(a.Items[0]), "DEFAULT") && !ParseNumber(a.Items[0], &baud)) return false;
  if (!SpanIs(Trim(a.Items[1]), "DEFAULT") && !ParseBounded(a.Items[1], 0xFF, &dataBits)) return false;
  // The position in each table is the value stored in the node, so the order must not change: "E"
  // is parity 2 and "1.5" is stop bits 2.
  static constexpr const char* Parities[] = {"D", "N", "E", "O", "M", "S"};
  static constexpr const char* StopBits[] = {"D", "1", "1.5", "2"};
  UINTN parity = 0, stopBits = 0;
  while (parity < 6 && !SpanIs(Trim(a.Items[2]), Parities[parity])) ++parity;
  while (stopBits < 4 && !SpanIs(Trim(a.Items[3]), StopBits[stopBits])) ++stopBits;
  // An index equal to the table size means that no entry matched.
  if (parity == 6 || stopBits == 4) return false;
  Header(w, MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH));
  Put64(w->Node + 8, baud);
  w->Node[16] = static_cast<UINT8>(dataBits);
  w->Node[17] = static_cast<UINT8>(parity);
  w->Node[18] = static_cast<UINT8>(stopBits);
  return true;
}

// Parent port, then interface, each limited to the single byte it occupies.
bool Usb(const ARGUMENTS& a, NODE_WRITER* w) {
  UINT64 port = 0, interface = 0;
  if (!Count(a, 2, 2) || !ParseBounded(a.Items[0], 0xFF, &port) || !ParseBounded(a.Items[1], 0xFF, &interface)) {
    return false;
  }
  Header(w, MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH));
  w->Node[4] = static_cast<UINT8>(port);
  w->Node[5] = static_cast<UINT8>(interface);
  return true;
}

// The USB class node: vendor, product, class, subclass, protocol. A named form fixes the class (and, for the
// application-specific class 254, the subclass); the arguments fill the other fields in order, an absent or
// empty one being the wildcard. Open marks a field the arguments fill.
constexpr UINT32 Open = 0x100;

// Shared by all USB class forms. The count of open fields limits the arguments: 5 for UsbClass, 4
// for a named class, 3 for an application-specific one. Open is 0x100, above any one-byte class,
// so it cannot be mistaken for a real value.
bool UsbClassFields(const ARGUMENTS& a, NODE_WRITER* w, UINT32 deviceClass, UINT32 subClass) {
  UINTN open = 3 + (deviceClass == Open ? 1 : 0) + (subClass == Open ? 1 : 0);
  if (!Count(a, 0, open)) return false;
  Header(w, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH));
  UINTN argument = 0;
  // Writes the field at offset from the next argument, or the fixed value.
  auto field = [&](UINTN offset, UINT64 maximum, UINT32 fixed) {
    // The wildcard is the field's maximum, 0xFFFF or 0xFF, and stays in place when the argument is
    // absent or empty.
    UINT64 value = maximum;
    if (fixed != Open) {
      value = fixed;
    } else {
      if (argument < a.Count && Trim(a.Items[argument]).Length != 0 &&
          !ParseBounded(a.Items[argument], maximum, &value)) {
        return false;
      }
      // Advances for an empty argument too, so that a skipped one still holds its place. A fixed
      // field does not consume an argument.
      ++argument;
    }
    // The maximum also tells the field's width: vendor and product take two bytes, the rest one.
    if (maximum == 0xFFFF) {
      Put16(w->Node + offset, value);
    } else {
      w->Node[offset] = static_cast<UINT8>(value);
    }
    return true;
  };
  // The left-to-right order of these calls assigns the arguments. UsbMassStorage(0x1234,,6) gives
  // vendor 0x1234, product 0xFFFF, class 8, subclass 6 and protocol 0xFF.
  return field(4, 0xFFFF, Open) && field(6, 0xFFFF, Open) && field(8, 0xFF, deviceClass) &&
         field(9, 0xFF, subClass) && field(10, 0xFF, Open);
}

// UsbClass(vendor,product,class,subclass,protocol).
bool UsbClass(const ARGUMENTS& a, NODE_WRITER* w) { return UsbClassFields(a, w, Open, Open); }

// The named USB classes: Usb<Name>(vendor,product,subclass,protocol), and for the application-specific
// class Usb<Name>(vendor,product,protocol).
template <UINT32 Class>
bool UsbNamedClass(const ARGUMENTS& a, NODE_WRITER* w) {
  return UsbClassFields(a, w, Class, Open);
}
template <UINT32 SubClass>
bool UsbApplicationClass(const ARGUMENTS& a, NODE_WRITER* w) {
  return UsbClassFields(a, w, 254, SubClass);
}

bool Sata(const ARGUMENTS& a, NODE_WRITER* w) {
  // A multiplier that is left out is stored as 0xFFFF and a missing LUN as 0. An empty argument
  // between commas is refused, unlike in the USB class forms.
  UINT64 port = 0, multiplier = 0xFFFF, lun = 0;
  if (!Count(a, 1, 3) || !ParseBounded(a.Items[0], 0xFFFF, &port)) return false;
  if (a.Count > 1 && !ParseBounded(a.Items[1], 0xFFFF, &multiplier)) return false;
  if (a.Count > 2 && !ParseBounded(a.Items[2], 0xFFFF, &lun)) return false;
  Header(w, MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH));
  Put16(w->Node + 4, port);
  Put16(w->Node + 6, multiplier);
  Put16(w->Node + 8, lun);
  return true;
}

// Both the target and the LUN are required, in that order, and each must fit 16 bits.
bool Scsi(const ARGUMENTS& a, NODE_WRITER* w) {
  UINT64 pun = 0, lun = 0;
  if (!Count(a, 2, 2) || !ParseBounded(a.Items[0], 0xFFFF, &pun) || !ParseBounded(a.Items[1], 0xFFFF, &lun)) {
    return false;
  }
  Header(w, MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH));
  Put16(w->Node + 4, pun);
  Put16(w->Node + 6, lun);
  return true;
}

bool Vlan(const ARGUMENTS& a, NODE_WRITER* w) {
  UINT64 id = 0;
  // 4095 is a reserved VLAN identifier, so 4094 is the highest one accepted.
  if (!Count(a, 1, 1) || !ParseBounded(a.Items[0], 4094, &id)) return false;
  Header(w, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH));
  Put16(w->Node + 4, id);
  return true;
}

// HD(partition,MBR|GPT|type,signature[,start,size]).
bool HardDrive(const ARGUMENTS& a, NODE_WRITER* w) {
  UINT64 partition = 0, start = 0, size = 0;
  // Start and size come as a pair, so four arguments are refused. With three, both stay 0.
  if (!Count(a, 3, 5) || a.Count == 4 || !ParseBounded(a.Items[0], 0xFFFFFFFF, &partition)) return false;
  if (a.Count == 5 && (!ParseNumber(a.Items[3], &start) || !ParseNumber(a.Items[4], &size))) return false;
  Header(w, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
  Put32(w->Node + 4, partition);
  Put64(w->Node + 8, start);
  Put64(w->Node + 16, size);
  // The kind is compared case-sensitively; "gpt" falls through to the numeric form and fails
  // there.
  SPAN kind = Trim(a.Items[1]);
  if (SpanIs(kind, "MBR")) {
    UINT64 signature = 0;
    if (!ParseBounded(a.Items[2], 0xFFFFFFFF, &signature)) return false;
    // An MBR signature uses only the first 4 of the 16 signature bytes; the others keep Header's
    // zeros.
    Put32(w->Node + 24, signature);
    w->Node[40] = MBR_TYPE_PCAT;
    w->Node[41] = SIGNATURE_TYPE_MBR;
    return true;
  }
  if (SpanIs(kind, "GPT")) {
    if (!ParseGuid(a.Items[2], w->Node + 24)) return false;
    w->Node[40] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    w->Node[41] = SIGNATURE_TYPE_GUID;
    return true;
  }
  UINT64 signatureType = 0;
  if (!ParseBounded(kind, 0xFF, &signatureType)) return false;
  w->Node[41] = static_cast<UINT8>(signatureType);
  return true;
}

// Firmware volumes and firmware files share one layout, a header followed by a GUID, and differ
// only in the subtype.
bool GuidNode(const ARGUMENTS& a, NODE_WRITER* w, UINT8 subType) {
  if (!Count(a, 1, 1)) return false;
  Header(w, MEDIA_DEVICE_PATH, subType, sizeof(MEDIA_FW_VOL_DEVICE_PATH));
  return ParseGuid(a.Items[0], w->Node + 4);
}
bool Fv(const ARGUMENTS& a, NODE_WRITER* w) { return GuidNode(a, w, MEDIA_PIWG_FW_VOL_DP); }
bool FvFile(const ARGUMENTS& a, NODE_WRITER* w) { return GuidNode(a, w, MEDIA_PIWG_FW_FILE_DP); }

// Offsets 4 to 7 are reserved and stay zero; the 64-bit start and end follow at 8 and 16.
bool Offset(const ARGUMENTS& a, NODE_WRITER* w) {
  UINT64 start = 0, end = 0;
  if (!Count(a, 2, 2) || !ParseNumber(a.Items[0], &start) || !ParseNumber(a.Items[1], &end)) return false;
  Header(w, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH));
  Put64(w->Node + 8, start);
  Put64(w->Node + 16, end);
  return true;
}

// Pairs the exact, case-sensitive name before the parenthesis with its builder.
struct NODE_FORM {
  const char* Name;
  NODE_BUILDER Build;
};

// A new form needs only a builder and an entry here, but its node must stay within the space
// NodeCapacity allows, because builders do not check the buffer's size.
constexpr NODE_FORM mNodeForms[] = {
    {"VenHw", VenHw},         {"VenMsg", VenMsg}, {"VenMedia", VenMedia}, {"PciRoot", PciRoot},
    {"PcieRoot", PcieRoot},   {"Acpi", Acpi},     {"Pci", Pci},           {"Ctrl", Ctrl},
    {"Floppy", Floppy},       {"Keyboard", Keyboard}, {"Serial", Serial}, {"ParallelPort", ParallelPort},
    {"MemoryMapped", MemoryMapped}, {"MAC", Mac}, {"IPv4", IPv4},         {"USB", Usb},
    {"Uart", Uart},           {"UsbClass", UsbClass},   {"Sata", Sata},
    {"UsbAudio", UsbNamedClass<1>}, {"UsbCDCControl", UsbNamedClass<2>}, {"UsbHID", UsbNamedClass<3>},
    {"UsbImage", UsbNamedClass<6>}, {"UsbPrinter", UsbNamedClass<7>}, {"UsbMassStorage", UsbNamedClass<8>},
    {"UsbHub", UsbNamedClass<9>}, {"UsbCDCData", UsbNamedClass<10>}, {"UsbSmartCard", UsbNamedClass<11>},
    {"UsbVideo", UsbNamedClass<14>}, {"UsbDiagnostic", UsbNamedClass<220>}, {"UsbWireless", UsbNamedClass<224>},
    {"UsbDeviceFirmwareUpdate", UsbApplicationClass<1>}, {"UsbIrdaBridge", UsbApplicationClass<2>},
    {"UsbTestAndMeasurement", UsbApplicationClass<3>},     {"Scsi", Scsi},         {"Vlan", Vlan},
    {"HD", HardDrive},        {"Fv", Fv},         {"FvFile", FvFile},     {"Offset", Offset},
};

// The largest a node made from text of that many characters can be: a file path holds the text as 16-bit
// characters with a terminator; every other form is at most 64 bytes plus its vendor data.
UINTN NodeCapacity(UINTN characters) { return 64 + 2 * (characters + 1); }

// Writes the node that text names; false when a known form's arguments do not parse.
bool BuildNode(SPAN text, NODE_WRITER* writer) {
  // Finds the first parenthesis. Text without one, text starting with one, or text not ending in
  // ')' is treated as a file path, so "Pci(1,0" becomes a file name rather than an error.
  UINTN open = 0;
  while (open < text.Length && text.Start[open] != u'(') ++open;
  if (open != 0 && open < text.Length && text.Start[text.Length - 1] == u')') {
    SPAN name = {text.Start, open};
    for (const NODE_FORM& form : mNodeForms) {
      if (!SpanIs(name, form.Name)) continue;
      ARGUMENTS arguments;
      // The subtraction cannot wrap, because the opening parenthesis and the final ')' are two
      // different characters. "Pci(1,0)" has length 8 and open 3, leaving the 3 characters "1,0".
      SPAN inner = {text.Start + open + 1, text.Length - open - 2};
      // Once the name is known the result is final: bad arguments fail here instead of falling
      // back to a file path.
      return SplitArguments(inner, &arguments) && form.Build(arguments, writer);
    }
  }
  // Anything else is a file path: the text as it stands, terminated.
  Header(writer, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH + 2 * (text.Length + 1));
  // The terminator needs no write of its own, as Header zeroed two bytes beyond the last
  // character.
  for (UINTN index = 0; index < text.Length; ++index) Put16(writer->Node + 4 + 2 * index, text.Start[index]);
  return true;
}

// Stops counting at one above the limit, so the caller can tell a text that is too long from one
// of exactly 4096 characters, and an unterminated text is not read without end.
UINTN TextLength(const CHAR16* text) {
  UINTN length = 0;
  while (length <= MaximumTextCharacters && text[length] != 0) ++length;
  return length;
}

VOID* PoolZero(UINTN size) {
  VOID* memory = nullptr;
  if (EFI_ERROR(gQemuBootServices->AllocatePool(EfiBootServicesData, size, &memory))) return nullptr;
  // The volatile pointer makes every store happen as written, so the loop is not replaced by a
  // call to a library memset.
  auto* bytes = static_cast<volatile UINT8*>(memory);
  for (UINTN index = 0; index < size; ++index) bytes[index] = 0;
  return memory;
}

// Converts the nodes of text, separated by '/' (a leading one and empty nodes are skipped); single makes
// exactly one node.
EFI_DEVICE_PATH_PROTOCOL* Convert(const CHAR16* text, bool single) {
  if (text == nullptr) return nullptr;
  UINTN length = TextLength(text);
  if (length > MaximumTextCharacters) return nullptr;
  UINTN nodes = 1;
  // Counts slashes as if each one separated two nodes. Empty nodes, and slashes kept inside a
  // single node, only make the buffer larger than needed.
  for (UINTN index = 0; index < length; ++index) nodes += text[index] == u'/' ? 1 : 0;
  // NodeCapacity(0) covers the fixed 66 bytes of each node, and the characters are added once for
  // the whole text. "PciRoot(0x0)/Pci(0x1F,2)" has 24 characters and two nodes: 2 * 66 + 48 + 4 =
  // 184 bytes, assuming the usual 4-byte end node.
  UINTN capacity = nodes * NodeCapacity(0) + 2 * length + END_DEVICE_PATH_LENGTH;
  auto* path = static_cast<UINT8*>(PoolZero(capacity));
  if (path == nullptr) return nullptr;
  UINTN used = 0;
  UINTN made = 0;
  UINTN start = 0;
  for (UINTN index = 0; index <= length; ++index) {
    // In single mode a slash is ordinary text, so only the end of the text closes the node.
    if (index < length && (single || text[index] != u'/')) continue;
    SPAN nodeText = {text + start, index - start};
    start = index + 1;
    if (nodeText.Length == 0) continue;
    NODE_WRITER writer = {path + used, 0};
    if (!BuildNode(nodeText, &writer)) {
      // Nodes already written go with the buffer, so the caller never receives a shortened path.
      gQemuBootServices->FreePool(path);
      return nullptr;
    }
    used += writer.Length;
    ++made;
  }
  // Reached with nothing made for text such as "" or "/", which yields null instead of a path
  // holding only an end node.
  if (made == 0 || (single && made != 1)) {
    gQemuBootServices->FreePool(path);
    return nullptr;
  }
  NODE_WRITER end = {path + used, 0};
  // Single nodes get the end node as well. Its space is part of capacity, and the returned buffer
  // now belongs to the caller, who releases it with FreePool.
  Header(&end, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertTextToDeviceNode(const CHAR16* textDeviceNode) {
  return Convert(textDeviceNode, true);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertTextToDevicePath(const CHAR16* textDevicePath) {
  return Convert(textDevicePath, false);
}

// Initialised at build time, so the table is usable without any startup code having run. The node
// converter must stay first, as callers reach both functions through the protocol's layout.
constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL mDevicePathFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};

}  // namespace

// Hands out the same static table on each call; it is not pool memory and must not be freed.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* DevicePathFromTextProtocol() { return &mDevicePathFromText; }
