// The node texts: one routine per node type of the table, the vendor short forms and the generic form.
//
// Every routine reads a copy of its node that is at least the node's fixed part long and followed by zero
// bytes (NodeText.h), so strings inside a node end at the node's end at the latest.
#include "DevicePathText/NodeText.h"

#include "Support/DevicePath.h"
#include "Support/Print.h"
#include "Support/String.h"
#include "Support/Unaligned.h"

namespace {

// Views the node as NODE without any check of its own. It relies on DevicePathToText, which
// compares the node's length with the row's MinimumLength before it calls a routine and passes an
// aligned copy. A field that lies beyond that minimum needs its own length test first, as the
// gateway does in IPv4Text.
template <typename NODE>
const NODE* As(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const NODE*>(node);
}

// Gives access by byte offset, counted from the start of the node's header.
const UINT8* Bytes(const EFI_DEVICE_PATH_PROTOCOL* node) { return reinterpret_cast<const UINT8*>(node); }

// A GUID inside the copy (4-byte aligned at every offset the nodes put one).
const EFI_GUID* GuidAt(const EFI_DEVICE_PATH_PROTOCOL* node, UINTN offset) {
  return reinterpret_cast<const EFI_GUID*>(Bytes(node) + offset);
}

// The 8-bit string at *offset, moving *offset past it. Past the node's end it is the empty string of the
// copy's zero padding, and a string without NUL ends at the node's end.
const CHAR8* NextAsciiString(const EFI_DEVICE_PATH_PROTOCOL* node, UINTN* offset) {
  UINTN length = DevicePathNodeLength(node);
  // The offset is left alone here, so further calls keep returning the empty string. A caller can
  // therefore ask for a fixed number of strings without checking how many the node really holds.
  if (*offset >= length) return reinterpret_cast<const CHAR8*>(Bytes(node) + length);
  // The extra 1 in the step below skips the NUL. In a node of 20 bytes with four characters and no
  // NUL at offset 16, the offset becomes 21, so the next call takes the branch above.
  const CHAR8* text = reinterpret_cast<const CHAR8*>(Bytes(node) + *offset);
  *offset += AsciiStrnLenS(text, length - *offset) + 1;
  return text;
}

// The 16-bit string at offset, as "%s" would print it, but ending at its NUL or at the last whole character
// inside the node, whichever comes first: a string without NUL, or an odd byte at the node's end, never
// draws in the copy's padding.
void AppendUnicodeString(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, UINTN offset) {
  UINTN length = DevicePathNodeLength(node);
  // The comparison comes first because length - offset would wrap for an offset past the end. With
  // length 9 and offset 4, the 5 bytes left make 2 characters and the odd byte is dropped.
  UINTN characters = offset < length ? (length - offset) / sizeof(CHAR16) : 0;
  const auto* text = reinterpret_cast<const CHAR16*>(Bytes(node) + offset);
  // The text goes in as an argument, not as the format, so a percent sign inside it is printed and
  // not interpreted.
  TextAppend(buffer, u"%.*s", StrnLenS(text, characters), text);
}

// Writes two digits per byte in stored order, without separators or a 0x prefix; a caller that
// wants those adds them. A count of 0 adds nothing.
void AppendBytes(TEXT_BUFFER* buffer, const UINT8* bytes, UINTN count) {
  for (UINTN index = 0; index < count; ++index) TextAppend(buffer, u"%02x", bytes[index]);
}

void AppendIPv4(TEXT_BUFFER* buffer, const EFI_IPv4_ADDRESS& address) {
  TextAppend(buffer, u"%d.%d.%d.%d", address.Addr[0], address.Addr[1], address.Addr[2], address.Addr[3]);
}

// Writes all eight groups with four digits each; runs of zero groups are not shortened to a double
// colon. Group 1, for example, is made of Addr[2] and Addr[3], in that order.
void AppendIPv6(TEXT_BUFFER* buffer, const EFI_IPv6_ADDRESS& address) {
  for (UINTN group = 0; group < 8; ++group) {
    TextAppend(buffer, group == 0 ? u"%02x%02x" : u":%02x%02x", address.Addr[2 * group], address.Addr[2 * group + 1]);
  }
}

// 6 and 17 are the IP protocol numbers of TCP and UDP; every other value is printed as a number,
// so nothing is lost.
void AppendProtocol(TEXT_BUFFER* buffer, UINT16 protocol) {
  if (protocol == 6) {
    TextAppend(buffer, u"TCP");
  } else if (protocol == 17) {
    TextAppend(buffer, u"UDP");
  } else {
    TextAppend(buffer, u"0x%x", protocol);
  }
}

// The SAS device-topology text, ending with a comma.
void AppendSasTopology(TEXT_BUFFER* buffer, UINT16 topology) {
  // The low four bits choose the form. Whichever branch is taken, exactly four fields are written,
  // each followed by a comma, so the text around them has the same shape for every topology.
  UINT16 kind = topology & 0x0F;
  if (kind == 0 && (topology & 0x80) == 0) {
    TextAppend(buffer, u"NoTopology,0,0,0,");
    return;
  }
  // Kinds above 2, and values with bit 7 set, have no names here. The whole raw value takes the
  // first field and zeros fill the other three.
  if (kind > 2 || (topology & 0x80) != 0) {
    TextAppend(buffer, u"0x%x,0,0,0,", topology);
    return;
  }
  // Bits 4, 5 and 6 each pick one of two words. For 0x0132 the kind is 2, bits 4 and 5 are set and
  // bit 6 is clear, which gives "SATA,External,Direct," here and "0x2," below.
  TextAppend(buffer, u"%s,%s,%s,", (topology & 0x10) != 0 ? u"SATA" : u"SAS",
             (topology & 0x20) != 0 ? u"External" : u"Internal", (topology & 0x40) != 0 ? u"Expanded" : u"Direct");
  // Only kind 2 uses the high byte. It holds one less than the number printed, so a high byte of 1
  // becomes 0x2; kind 1 prints a plain 0 in that place.
  if (kind == 1) {
    TextAppend(buffer, u"0,");
  } else {
    TextAppend(buffer, u"0x%x,", ((topology >> 8) & 0xFF) + 1);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Hardware nodes.

void PciText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  // The text puts the device before the function, although the node stores the function first.
  const auto* pci = As<PCI_DEVICE_PATH>(node);
  TextAppend(buffer, u"Pci(0x%x,0x%x)", pci->Device, pci->Function);
}

void PcCardText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"PcCard(0x%x)", As<PCCARD_DEVICE_PATH>(node)->FunctionNumber);
}

void MemoryMappedText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* memory = As<MEMMAP_DEVICE_PATH>(node);
  TextAppend(buffer, u"MemoryMapped(0x%x,0x%lx,0x%lx)", memory->MemoryType, memory->StartingAddress,
             memory->EndingAddress);
}

void ControllerText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"Ctrl(0x%x)", As<CONTROLLER_DEVICE_PATH>(node)->ControllerNumber);
}

void BmcText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* bmc = As<BMC_DEVICE_PATH>(node);
  // The base address follows a single byte, so it is misaligned even in the aligned copy and has
  // to be read with the unaligned helper.
  TextAppend(buffer, u"BMC(0x%x,0x%lx)", bmc->InterfaceType, ReadUnaligned64(bmc->BaseAddress));
}

// Vendor nodes of the three types, with the messaging short forms under allowShortcuts. A short form
// whose fields go beyond the node falls back to the plain vendor text.
void VendorText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool allowShortcuts) {
  const auto* vendor = As<VENDOR_DEVICE_PATH>(node);
  const EFI_GUID* guid = GuidAt(node, __builtin_offsetof(VENDOR_DEVICE_PATH, Guid));
  UINTN length = DevicePathNodeLength(node);
  UINT8 type = DevicePathType(node);

  // The short forms are chosen by GUID and apply to messaging nodes only; a hardware or media node
  // with the same GUID gets the plain text. The forms with empty parentheses need nothing past the
  // GUID, which the row's minimum length already covers, so they have no length test.
  if (type == MESSAGING_DEVICE_PATH && allowShortcuts) {
    if (*guid == gEfiPcAnsiGuid) {
      TextAppend(buffer, u"VenPcAnsi()");
      return;
    }
    if (*guid == gEfiVT100Guid) {
      TextAppend(buffer, u"VenVt100()");
      return;
    }
    if (*guid == gEfiVT100PlusGuid) {
      TextAppend(buffer, u"VenVt100Plus()");
      return;
    }
    if (*guid == gEfiVTUTF8Guid) {
      TextAppend(buffer, u"VenUtf8()");
      return;
    }
    // The table only guarantees the plain vendor fields, so the length test must come before the
    // flow control map is read. The same holds for the SAS form below.
    if (*guid == gEfiUartDevicePathGuid && length >= sizeof(UART_FLOW_CONTROL_DEVICE_PATH)) {
      static constexpr const CHAR16* FlowControl[] = {u"None", u"Hardware", u"XonXoff"};
      UINT32 map = As<UART_FLOW_CONTROL_DEVICE_PATH>(node)->FlowControlMap;
      // The map is used directly as an index, and this test keeps it inside the table of three
      // names.
      if (map < 3) TextAppend(buffer, u"UartFlowCtrl(%s)", FlowControl[map]);
      return;
    }
    if (*guid == gEfiSasDevicePathGuid && length >= sizeof(SAS_DEVICE_PATH)) {
      const auto* sas = As<SAS_DEVICE_PATH>(node);
      // The parenthesis stays open across three appends. The comma that ends the topology text
      // also separates it from the reserved field, so none is added here.
      TextAppend(buffer, u"SAS(0x%lx,0x%lx,0x%x,", sas->SasAddress, sas->Lun, sas->RelativeTargetPort);
      AppendSasTopology(buffer, sas->DeviceTopology);
      TextAppend(buffer, u"0x%x)", sas->Reserved);
      return;
    }
    if (*guid == gEfiDebugPortProtocolGuid) {
      TextAppend(buffer, u"DebugPort()");
      return;
    }
  }

  // The node type completes the name, giving VenHw, VenMsg or VenMedia. The table registers this
  // routine for just those three types, so the question mark is always replaced.
  const CHAR16* typeName = u"?";
  if (type == HARDWARE_DEVICE_PATH) {
    typeName = u"Hw";
  } else if (type == MESSAGING_DEVICE_PATH) {
    typeName = u"Msg";
  } else if (type == MEDIA_DEVICE_PATH) {
    typeName = u"Media";
  }
  TextAppend(buffer, u"Ven%s(%g", typeName, guid);
  // Whatever follows the GUID is data whose layout is unknown here, so it is printed as hex bytes.
  // Without such data the comma is left out too.
  if (length > sizeof(*vendor)) {
    TextAppend(buffer, u",");
    AppendBytes(buffer, Bytes(node) + sizeof(*vendor), length - sizeof(*vendor));
  }
  TextAppend(buffer, u")");
}

// ---------------------------------------------------------------------------------------------------------------
// ACPI nodes.

void AcpiText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* acpi = As<ACPI_HID_DEVICE_PATH>(node);
  UINT32 hid = acpi->HID;
  UINT32 uid = acpi->UID;
  // The low half of the ID holds the compressed vendor letters and the high half the product
  // number. An ID whose letters are not PNP is printed whole, since the names below are valid only
  // for PNP product numbers.
  if ((hid & 0xFFFF) != PNP_EISA_ID_CONST) {
    TextAppend(buffer, u"Acpi(0x%08x,0x%x)", hid, uid);
    return;
  }
  // For 0x0A0341D0 the low half is PNP_EISA_ID_CONST and the high half 0x0A03, so the text is
  // PciRoot with the UID.
  switch (hid >> 16) {
    case 0x0A03:
      TextAppend(buffer, u"PciRoot(0x%x)", uid);
      return;
    case 0x0A08:
      TextAppend(buffer, u"PcieRoot(0x%x)", uid);
      return;
    case 0x0604:
      TextAppend(buffer, u"Floppy(0x%x)", uid);
      return;
    case 0x0301:
      TextAppend(buffer, u"Keyboard(0x%x)", uid);
      return;
    case 0x0501:
      TextAppend(buffer, u"Serial(0x%x)", uid);
      return;
    case 0x0401:
      TextAppend(buffer, u"ParallelPort(0x%x)", uid);
      return;
    // A PNP device without a name of its own keeps its number: 0x030341D0 with UID 0 gives
    // "Acpi(PNP0303,0x0)".
    default:
      TextAppend(buffer, u"Acpi(PNP%04x,0x%x)", hid >> 16, uid);
      return;
  }
}

// The EISA text of a compressed ID: three letters of five bits each, then the product number.
void EisaIdText(CHAR16 (&text)[16], UINT32 id) {
  // %c takes a UINTN.
  FormatUnicode(text, sizeof(text), u"%c%c%c%04X", static_cast<UINTN>(((id >> 10) & 0x1F) + 0x40),
                static_cast<UINTN>(((id >> 5) & 0x1F) + 0x40), static_cast<UINTN>((id & 0x1F) + 0x40), id >> 16);
}

void AcpiExtendedText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool allowShortcuts) {
  const auto* acpi = As<ACPI_EXTENDED_HID_DEVICE_PATH>(node);
  // Three strings follow the fixed fields, and the calls must keep this order (HID, UID, CID)
  // because each one starts where the one before ended. A string that is missing comes back empty.
  UINTN offset = sizeof(*acpi);
  const CHAR8* hidString = NextAsciiString(node, &offset);
  const CHAR8* uidString = NextAsciiString(node, &offset);
  const CHAR8* cidString = NextAsciiString(node, &offset);
  CHAR16 hidText[16];
  CHAR16 cidText[16];
  // 0x0A0341D0 becomes "PNP0A03": its low half splits into 16, 14 and 16, and adding 0x40 to each
  // gives the letters. An ID of 0 becomes "@@@0000", which is why the short form below tests the
  // number and not this text.
  EisaIdText(hidText, acpi->HID);
  EisaIdText(cidText, acpi->CID);

  // With no HID or CID string and no numeric UID, the two numeric IDs and the UID string say
  // everything, so this form is used whether or not shortcuts are allowed.
  if (*hidString == '\0' && *cidString == '\0' && acpi->UID == 0) {
    TextAppend(buffer, u"AcpiExp(%s,%s,%a)", hidText, cidText, uidString);
    return;
  }
  // The full form prints all six values, numbers first. Both groups run HID, CID, UID, which is
  // not the order in which the strings are stored.
  if (!allowShortcuts) {
    TextAppend(buffer, u"AcpiEx(%s,%s,0x%x,%a,%a,%a)", hidText, cidText, acpi->UID, hidString, cidString, uidString);
    return;
  }
  // The short form has one value for each of HID, UID and CID, in this order. A number other than
  // 0 wins; the string is printed only when its number is 0.
  TextAppend(buffer, u"AcpiEx(");
  if (acpi->HID != 0) {
    TextAppend(buffer, u"%s,", hidText);
  } else {
    TextAppend(buffer, u"%a,", hidString);
  }
  if (acpi->UID != 0) {
    TextAppend(buffer, u"0x%x,", acpi->UID);
  } else {
    TextAppend(buffer, u"%a,", uidString);
  }
  if (acpi->CID != 0) {
    TextAppend(buffer, u"%s)", cidText);
  } else {
    TextAppend(buffer, u"%a)", cidString);
  }
}

void AcpiAdrText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  // The node may hold several addresses after its header: a length of 16 gives (16 - 4) / 4 = 3.
  // Bytes that do not fill a whole address are dropped by the division.
  UINTN count = (DevicePathNodeLength(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(UINT32);
  const UINT8* addresses = Bytes(node) + __builtin_offsetof(ACPI_ADR_DEVICE_PATH, ADR);
  // The row's minimum length guarantees one address. Printing it before the loop means that each
  // later one can bring its own comma.
  TextAppend(buffer, u"AcpiAdr(0x%x", ReadUnaligned32(addresses));
  for (UINTN index = 1; index < count; ++index) {
    TextAppend(buffer, u",0x%x", ReadUnaligned32(addresses + index * sizeof(UINT32)));
  }
  TextAppend(buffer, u")");
}

// ---------------------------------------------------------------------------------------------------------------
// Messaging nodes.

void AtapiText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool) {
  const auto* atapi = As<ATAPI_DEVICE_PATH>(node);
  // The display form gives up the channel and drive position and keeps only the logical unit.
  if (displayOnly) {
    TextAppend(buffer, u"Ata(0x%x)", atapi->Lun);
    return;
  }
  // Any value other than 0 counts as the second choice, so both fields always yield a word.
  TextAppend(buffer, u"Ata(%s,%s,0x%x)", atapi->PrimarySecondary != 0 ? u"Secondary" : u"Primary",
             atapi->SlaveMaster != 0 ? u"Slave" : u"Master", atapi->Lun);
}

void ScsiText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* scsi = As<SCSI_DEVICE_PATH>(node);
  TextAppend(buffer, u"Scsi(0x%x,0x%x)", scsi->Pun, scsi->Lun);
}

void FibreText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  // Here both values are numbers, so leading zeros are not printed; FibreExText writes byte arrays
  // and keeps every digit.
  const auto* fibre = As<FIBRECHANNEL_DEVICE_PATH>(node);
  TextAppend(buffer, u"Fibre(0x%lx,0x%lx)", fibre->WWN, fibre->Lun);
}

void FibreExText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* fibre = As<FIBRECHANNELEX_DEVICE_PATH>(node);
  // The name and the address are byte arrays printed in stored order, so the 0x prefix has to be
  // written once in front of each.
  TextAppend(buffer, u"FibreEx(0x");
  AppendBytes(buffer, fibre->WWN, sizeof(fibre->WWN));
  TextAppend(buffer, u",0x");
  AppendBytes(buffer, fibre->Lun, sizeof(fibre->Lun));
  TextAppend(buffer, u")");
}

void SasExText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* sas = As<SASEX_DEVICE_PATH>(node);
  TextAppend(buffer, u"SasEx(0x");
  AppendBytes(buffer, sas->SasAddress, sizeof(sas->SasAddress));
  TextAppend(buffer, u",0x");
  AppendBytes(buffer, sas->Lun, sizeof(sas->Lun));
  TextAppend(buffer, u",0x%x,", sas->RelativeTargetPort);
  AppendSasTopology(buffer, sas->DeviceTopology);
  // The topology's own trailing comma gives way to the closing parenthesis.
  if (!buffer->Failed && buffer->Length > 0 && buffer->Text[buffer->Length - 1] == u',') {
    // Length does not count the terminator, so stepping it back by one lands on the comma, and the
    // 0 written there ends the text again. A tail of "0x2," becomes "0x2" and then "0x2)".
    // Capacity is unchanged.
    buffer->Text[--buffer->Length] = 0;
  }
  TextAppend(buffer, u")");
}

void NvmeText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* nvme = As<NVME_NAMESPACE_DEVICE_PATH>(node);
  // The identifier is taken byte by byte and printed from the last byte to the first, the reverse
  // of its order in the node.
  const UINT8* eui = Bytes(node) + __builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid);
  TextAppend(buffer, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", nvme->NamespaceId, eui[7], eui[6], eui[5],
             eui[4], eui[3], eui[2], eui[1], eui[0]);
}

void UfsText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* ufs = As<UFS_DEVICE_PATH>(node);
  TextAppend(buffer, u"UFS(0x%x,0x%x)", ufs->Pun, ufs->Lun);
}

void SdText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"SD(0x%x)", As<SD_DEVICE_PATH>(node)->SlotNumber);
}

void I1394Text(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  // The width is fixed at 16 digits with leading zeros and there is no 0x prefix, unlike the other
  // numbers in these texts.
  TextAppend(buffer, u"I1394(%016lx)", As<F1394_DEVICE_PATH>(node)->Guid);
}

void UsbText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* usb = As<USB_DEVICE_PATH>(node);
  TextAppend(buffer, u"USB(0x%x,0x%x)", usb->ParentPortNumber, usb->InterfaceNumber);
}

void UsbWwidText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* wwid = As<USB_WWID_DEVICE_PATH>(node);
  // The quotation mark opened here is closed after the serial number, so an empty serial still
  // shows as a pair of quotes.
  TextAppend(buffer, u"UsbWwid(0x%x,0x%x,0x%x,\"", wwid->VendorId, wwid->ProductId, wwid->InterfaceNumber);
  // The serial number runs from the fixed fields to the end of the node and need not have a NUL,
  // so the node's length has to bound it.
  AppendUnicodeString(buffer, node, sizeof(*wwid));
  TextAppend(buffer, u"\")");
}

void UnitText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"Unit(0x%x)", As<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(node)->Lun);
}

void UsbClassText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  struct CLASS_NAME {
    UINT8 Class;
    const CHAR16* Name;
  };
  // USB class codes that have a name of their own. The list has gaps, so it is searched by value
  // and not indexed.
  static constexpr CLASS_NAME ClassNames[] = {
      {1, u"UsbAudio"},       {2, u"UsbCDCControl"},  {3, u"UsbHID"},         {6, u"UsbImage"},
      {7, u"UsbPrinter"},     {8, u"UsbMassStorage"}, {9, u"UsbHub"},         {10, u"UsbCDCData"},
      {11, u"UsbSmartCard"},  {14, u"UsbVideo"},      {220, u"UsbDiagnostic"}, {224, u"UsbWireless"},
  };
  const auto* usb = As<USB_CLASS_DEVICE_PATH>(node);
  for (const CLASS_NAME& entry : ClassNames) {
    if (entry.Class == usb->DeviceClass) {
      // The name stands for the class, so the class number is left out. Vendor 0x1234, product
      // 0x5678, class 8, subclass 6 and protocol 0x50 give
      // "UsbMassStorage(0x1234,0x5678,0x6,0x50)".
      TextAppend(buffer, u"%s(0x%x,0x%x,0x%x,0x%x)", entry.Name, usb->VendorId, usb->ProductId, usb->DeviceSubClass,
                 usb->DeviceProtocol);
      return;
    }
  }
  // For class 254 the name depends on the subclass as well.
  if (usb->DeviceClass == 254) {
    static constexpr const CHAR16* SubClassNames[] = {u"UsbDeviceFirmwareUpdate", u"UsbIrdaBridge",
                                                      u"UsbTestAndMeasurement"};
    // Subclasses count from 1 and the names from 0, so subclass 2 selects the second name. Both
    // class and subclass are then implied by the name and only three numbers remain. Other
    // subclasses fall through to the generic form.
    if (usb->DeviceSubClass >= 1 && usb->DeviceSubClass <= 3) {
      TextAppend(buffer, u"%s(0x%x,0x%x,0x%x)", SubClassNames[usb->DeviceSubClass - 1], usb->VendorId,
                 usb->ProductId, usb->DeviceProtocol);
      return;
    }
  }
  // Nothing is implied by this name, so all five fields are printed.
  TextAppend(buffer, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", usb->VendorId, usb->ProductId, usb->DeviceClass,
             usb->DeviceSubClass, usb->DeviceProtocol);
}

void SataText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* sata = As<SATA_DEVICE_PATH>(node);
  TextAppend(buffer, u"Sata(0x%x,0x%x,0x%x)", sata->HBAPortNumber, sata->PortMultiplierPortNumber, sata->Lun);
}

void I2oText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"I2O(0x%x)", As<I2O_DEVICE_PATH>(node)->Tid);
}

void MacText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* mac = As<MAC_ADDR_DEVICE_PATH>(node);
  // Ethernet addresses (interface types 0 and 1) have 6 significant bytes.
  UINTN count = mac->IfType == 0 || mac->IfType == 1 ? 6 : sizeof(mac->MacAddress.Addr);
  // For interface types other than 0 and 1 the whole address field is printed, unused bytes
  // included, because the node does not say how many of them count.
  TextAppend(buffer, u"MAC(");
  AppendBytes(buffer, mac->MacAddress.Addr, count);
  TextAppend(buffer, u",0x%x)", mac->IfType);
}

void IPv4Text(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool) {
  const auto* ip = As<IPv4_DEVICE_PATH>(node);
  TextAppend(buffer, u"IPv4(");
  AppendIPv4(buffer, ip->RemoteIpAddress);
  // A display needs only the remote address; the connection details are left out for it.
  if (!displayOnly) {
    TextAppend(buffer, u",");
    AppendProtocol(buffer, ip->Protocol);
    TextAppend(buffer, u",%s,", ip->StaticIpAddress ? u"Static" : u"DHCP");
    AppendIPv4(buffer, ip->LocalIpAddress);
    // The row accepts nodes of the short length, which end before the gateway and the subnet mask.
    // Those two may be read only when the node has the full length; otherwise the text simply
    // closes after the local address.
    if (DevicePathNodeLength(node) >= sizeof(IPv4_DEVICE_PATH)) {
      TextAppend(buffer, u",");
      AppendIPv4(buffer, ip->GatewayIpAddress);
      TextAppend(buffer, u",");
      AppendIPv4(buffer, ip->SubnetMask);
    }
  }
  TextAppend(buffer, u")");
}

void IPv6Text(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool) {
  const auto* ip = As<IPv6_DEVICE_PATH>(node);
  TextAppend(buffer, u"IPv6(");
  AppendIPv6(buffer, ip->RemoteIpAddress);
  if (!displayOnly) {
    TextAppend(buffer, u",");
    AppendProtocol(buffer, ip->Protocol);
    // Only origins 0 and 1 are tested. Every other value, not just 2, is printed as stateful.
    if (ip->IpAddressOrigin == 0) {
      TextAppend(buffer, u",Static,");
    } else if (ip->IpAddressOrigin == 1) {
      TextAppend(buffer, u",StatelessAutoConfigure,");
    } else {
      TextAppend(buffer, u",StatefulAutoConfigure,");
    }
    AppendIPv6(buffer, ip->LocalIpAddress);
    // As for IPv4, the prefix length and gateway are present only in a node of full length, and
    // the row's minimum does not promise them.
    if (DevicePathNodeLength(node) >= sizeof(IPv6_DEVICE_PATH)) {
      TextAppend(buffer, u",0x%x,", ip->PrefixLength);
      AppendIPv6(buffer, ip->GatewayIpAddress);
    }
  }
  TextAppend(buffer, u")");
}

void InfinibandText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* infiniband = As<INFINIBAND_DEVICE_PATH>(node);
  // The port GID is 16 bytes, the size of a GUID, and is printed in GUID form.
  TextAppend(buffer, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", infiniband->ResourceFlags,
             GuidAt(node, __builtin_offsetof(INFINIBAND_DEVICE_PATH, PortGid)), infiniband->ServiceId,
             infiniband->TargetPortId, infiniband->DeviceId);
}

void UartText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* uart = As<UART_DEVICE_PATH>(node);
  // A rate or a number of data bits of 0 stands for the default and is printed as a word. A node
  // with 115200, 8, parity 1 and stop bits 1 gives "Uart(115200,8,N,1)".
  if (uart->BaudRate == 0) {
    TextAppend(buffer, u"Uart(DEFAULT,");
  } else {
    TextAppend(buffer, u"Uart(%ld,", uart->BaudRate);
  }
  if (uart->DataBits == 0) {
    TextAppend(buffer, u"DEFAULT,");
  } else {
    TextAppend(buffer, u"%d,", uart->DataBits);
  }
  // Indexed by the node's parity value, where D is the default. The values come from the node
  // unchecked, so anything from 6 up prints an x and does not index the table.
  static constexpr CHAR16 Parity[] = {u'D', u'N', u'E', u'O', u'M', u'S'};
  TextAppend(buffer, u"%c,", static_cast<UINTN>(uart->Parity < 6 ? Parity[uart->Parity] : u'x'));
  // Each entry carries the closing parenthesis, as does the x for unknown values, so no further
  // append follows.
  static constexpr const CHAR16* StopBits[] = {u"D)", u"1)", u"1.5)", u"2)"};
  TextAppend(buffer, u"%s", uart->StopBits < 4 ? StopBits[uart->StopBits] : u"x)");
}

void IscsiText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* iscsi = As<ISCSI_DEVICE_PATH>(node);
  // The target name has no fixed place in the structure: it is the string after the fixed fields.
  UINTN offset = sizeof(*iscsi);
  const CHAR8* targetName = NextAsciiString(node, &offset);
  UINT16 options = iscsi->LoginOption;
  TextAppend(buffer, u"iSCSI(%a,0x%x,0x%lx,", targetName, iscsi->TargetPortalGroupTag, iscsi->Lun);
  TextAppend(buffer, u"%s,", (options & ISCSI_LOGIN_OPTION_HEADER_DIGEST_USING_CRC32C) != 0 ? u"CRC32C" : u"None");
  TextAppend(buffer, u"%s,", (options & ISCSI_LOGIN_OPTION_DATA_DIGEST_USING_CRC32C) != 0 ? u"CRC32C" : u"None");
  // The no-authentication bit is tested first and wins over the one-way CHAP bit. With neither
  // set, two-way CHAP remains, so login options of 0 give "None,None,CHAP_BI".
  const CHAR16* authentication = u"CHAP_BI";
  if ((options & ISCSI_LOGIN_OPTION_AUTHMETHOD_NON) != 0) {
    authentication = u"None";
  } else if ((options & ISCSI_LOGIN_OPTION_CHAP_UNI) != 0) {
    authentication = u"CHAP_UNI";
  }
  TextAppend(buffer, u"%s,", authentication);
  // Only network protocol 0 has a name; the others are all shown with the same word.
  TextAppend(buffer, u"%s)", iscsi->NetworkProtocol == 0 ? u"TCP" : u"reserved");
}

void VlanText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"Vlan(%d)", As<VLAN_DEVICE_PATH>(node)->VlanId);
}

void UriText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  // The URI is the whole rest of the node and usually has no NUL; the zero bytes after the copy
  // end it. A node with only its fixed part gives "Uri()".
  TextAppend(buffer, u"Uri(%a)", reinterpret_cast<const CHAR8*>(Bytes(node) + sizeof(URI_DEVICE_PATH)));
}

void BluetoothText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  // The address is printed from its last byte to its first, the reverse of its order in the node.
  const UINT8* address = As<BLUETOOTH_DEVICE_PATH>(node)->Address;
  TextAppend(buffer, u"Bluetooth(%02x%02x%02x%02x%02x%02x)", address[5], address[4], address[3], address[2],
             address[1], address[0]);
}

void WifiText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* wifi = As<WIFI_DEVICE_PATH>(node);
  // A network name that fills the field has no NUL, and a node longer than the fixed structure
  // could have more bytes right behind it. The local array is one larger than the field, so the
  // terminator always fits.
  CHAR8 ssid[sizeof(wifi->SSId) + 1];
  for (UINTN index = 0; index < sizeof(wifi->SSId); ++index) ssid[index] = static_cast<CHAR8>(wifi->SSId[index]);
  ssid[sizeof(wifi->SSId)] = '\0';
  TextAppend(buffer, u"Wi-Fi(%a)", ssid);
}

// ---------------------------------------------------------------------------------------------------------------
// Media nodes.

void HardDriveText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* drive = As<HARDDRIVE_DEVICE_PATH>(node);
  switch (drive->SignatureType) {
    case SIGNATURE_TYPE_MBR:
      // An MBR signature is a 32-bit number in the first four bytes of the signature field; the
      // rest of the field is not printed.
      TextAppend(buffer, u"HD(%d,%s,0x%08x,", drive->PartitionNumber, u"MBR", ReadUnaligned32(drive->Signature));
      break;
    case SIGNATURE_TYPE_GUID:
      // For GPT the entire signature field is the partition's GUID.
      TextAppend(buffer, u"HD(%d,%s,%g,", drive->PartitionNumber, u"GPT",
                 GuidAt(node, __builtin_offsetof(HARDDRIVE_DEVICE_PATH, Signature)));
      break;
    default:
      // For an unknown signature type the type's number takes the place of the name, and a 0 that
      // of the signature.
      TextAppend(buffer, u"HD(%d,%d,0,", drive->PartitionNumber, drive->SignatureType);
      break;
  }
  // Each case above leaves the text open after a comma, so the start and size complete it the same
  // way for all of them.
  TextAppend(buffer, u"0x%lx,0x%lx)", drive->PartitionStart, drive->PartitionSize);
}

void CdromText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool) {
  const auto* cdrom = As<CDROM_DEVICE_PATH>(node);
  // The display form keeps the boot entry and leaves out where the partition lies.
  if (displayOnly) {
    TextAppend(buffer, u"CDROM(0x%x)", cdrom->BootEntry);
    return;
  }
  TextAppend(buffer, u"CDROM(0x%x,0x%lx,0x%lx)", cdrom->BootEntry, cdrom->PartitionStart, cdrom->PartitionSize);
}

void FilePathText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  // The path is printed bare, without a name or parentheses. Successive file path nodes are joined
  // by the "/" that DevicePathToText puts between nodes.
  AppendUnicodeString(buffer, node, SIZE_OF_FILEPATH_DEVICE_PATH);
}

void MediaProtocolText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"Media(%g)", GuidAt(node, __builtin_offsetof(MEDIA_PROTOCOL_DEVICE_PATH, Protocol)));
}

void FirmwareVolumeText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"Fv(%g)", GuidAt(node, __builtin_offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName)));
}

void FirmwareFileText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  TextAppend(buffer, u"FvFile(%g)", GuidAt(node, __builtin_offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName)));
}

void OffsetRangeText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* range = As<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(node);
  TextAppend(buffer, u"Offset(0x%lx,0x%lx)", range->StartingOffset, range->EndingOffset);
}

void RamDiskText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  const auto* disk = As<MEDIA_RAM_DISK_DEVICE_PATH>(node);
  // Each address is stored as two 32-bit halves, the low one first: 0x1000 and 1 make 0x100001000.
  // The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
  UINT64 start = static_cast<UINT64>(disk->StartingAddr[0]) | (static_cast<UINT64>(disk->StartingAddr[1]) << 32);
  UINT64 end = static_cast<UINT64>(disk->EndingAddr[0]) | (static_cast<UINT64>(disk->EndingAddr[1]) << 32);
  const EFI_GUID* type = GuidAt(node, __builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid));
  // The four known disk types are named and drop the GUID; any other type keeps it as the last
  // field, so the type can still be told from the text.
  if (*type == gEfiVirtualDiskGuid) {
    TextAppend(buffer, u"VirtualDisk(0x%lx,0x%lx,%d)", start, end, disk->Instance);
  } else if (*type == gEfiVirtualCdGuid) {
    TextAppend(buffer, u"VirtualCD(0x%lx,0x%lx,%d)", start, end, disk->Instance);
  } else if (*type == gEfiPersistentVirtualDiskGuid) {
    TextAppend(buffer, u"PersistentVirtualDisk(0x%lx,0x%lx,%d)", start, end, disk->Instance);
  } else if (*type == gEfiPersistentVirtualCdGuid) {
    TextAppend(buffer, u"PersistentVirtualCD(0x%lx,0x%lx,%d)", start, end, disk->Instance);
  } else {
    TextAppend(buffer, u"RamDisk(0x%lx,0x%lx,%d,%g)", start, end, disk->Instance, type);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// BIOS boot specification and end-of-instance nodes.

void BbsText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool) {
  // The names follow the device type numbers from BBS_TYPE_FLOPPY to BBS_TYPE_EMBEDDED_NETWORK
  // without gaps. The first type is 1, hence the index of DeviceType - 1: type 3 gives "CDROM".
  static constexpr const CHAR16* DeviceTypes[] = {u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};
  const auto* bbs = As<BBS_BBS_DEVICE_PATH>(node);
  UINTN offset = sizeof(*bbs);
  const CHAR8* description = NextAsciiString(node, &offset);
  // Both ends of the range are tested because the index below would leave the table otherwise.
  // Types outside it are printed as numbers.
  if (bbs->DeviceType >= BBS_TYPE_FLOPPY && bbs->DeviceType <= BBS_TYPE_EMBEDDED_NETWORK) {
    TextAppend(buffer, u"BBS(%s,%a", DeviceTypes[bbs->DeviceType - 1], description);
  } else {
    TextAppend(buffer, u"BBS(0x%x,%a", bbs->DeviceType, description);
  }
  // The text was left open after the description, so that the status flag can be added or left out
  // here.
  if (displayOnly) {
    TextAppend(buffer, u")");
  } else {
    TextAppend(buffer, u",0x%x)", bbs->StatusFlag);
  }
}

// The comma itself separates two instances of a path. DevicePathToText writes no "/" before this
// node, and none after it because the text then ends in a comma.
void EndInstanceText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL*, bool, bool) { TextAppend(buffer, u","); }

// One row per known node: type, subtype, smallest accepted length and routine. The length must
// cover every field that the routine reads without a check of its own; shorter nodes go to
// GenericNodeText. The two IP rows name a short length because their routines test for the later
// fields themselves. Routines for nodes with trailing data list only the fixed part.
constexpr NODE_TEXT_ENTRY NodeTexts[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), PciText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH), PcCardText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), MemoryMappedText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VendorText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), ControllerText},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, sizeof(BMC_DEVICE_PATH), BmcText},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), AcpiText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, sizeof(ACPI_EXTENDED_HID_DEVICE_PATH), AcpiExtendedText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(ACPI_ADR_DEVICE_PATH), AcpiAdrText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH), AtapiText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), ScsiText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, sizeof(FIBRECHANNEL_DEVICE_PATH), FibreText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof(FIBRECHANNELEX_DEVICE_PATH), FibreExText},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, sizeof(SASEX_DEVICE_PATH), SasExText},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), NvmeText},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, sizeof(UFS_DEVICE_PATH), UfsText},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof(SD_DEVICE_PATH), SdText},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, sizeof(F1394_DEVICE_PATH), I1394Text},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), UsbText},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH), UsbWwidText},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH), UnitText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), UsbClassText},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), SataText},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, sizeof(I2O_DEVICE_PATH), I2oText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), MacText},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, IPv4_DEVICE_PATH_SHORT_LENGTH, IPv4Text},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, IPv6_DEVICE_PATH_SHORT_LENGTH, IPv6Text},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, sizeof(INFINIBAND_DEVICE_PATH), InfinibandText},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH), UartText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VendorText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(ISCSI_DEVICE_PATH), IscsiText},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), VlanText},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH), UriText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof(BLUETOOTH_DEVICE_PATH), BluetoothText},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof(WIFI_DEVICE_PATH), WifiText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH), HardDriveText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), CdromText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VendorText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), MediaProtocolText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH, FilePathText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), FirmwareVolumeText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), FirmwareFileText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH),
     OffsetRangeText},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH), RamDiskText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, sizeof(BBS_BBS_DEVICE_PATH), BbsText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, EndInstanceText},
};

}  // namespace

// Searches the rows in order, so the first match would win if a type and subtype were listed
// twice. The nullptr for an unknown node is an expected result: DevicePathToText then prints the
// node's bytes.
const NODE_TEXT_ENTRY* FindNodeText(UINT8 type, UINT8 subType) {
  for (const NODE_TEXT_ENTRY& entry : NodeTexts) {
    if (entry.Type == type && entry.SubType == subType) return &entry;
  }
  return nullptr;
}

// Accepts the nullptr that FindNodeText gives for unknown nodes. The row is recognized by its
// routine, so EndInstanceText must not be used for any other kind of node.
bool IsEndInstanceEntry(const NODE_TEXT_ENTRY* entry) { return entry != nullptr && entry->Routine == EndInstanceText; }

// Needs nothing but a complete header, so it also serves known nodes that are too short for their
// routine. Type 3, subtype 99 and the data bytes 12 and 34 give "Msg(99,1234)".
void GenericNodeText(TEXT_BUFFER* buffer, const EFI_DEVICE_PATH_PROTOCOL* node) {
  static constexpr const CHAR16* TypeNames[] = {u"HardwarePath", u"AcpiPath", u"Msg", u"MediaPath", u"BbsPath"};
  UINT8 type = DevicePathType(node);
  // The names cover the consecutive types from hardware to BBS, and the range test keeps the index
  // inside them. Any other type is printed as a number in front of the subtype.
  if (type >= HARDWARE_DEVICE_PATH && type <= BBS_DEVICE_PATH) {
    TextAppend(buffer, u"%s(%d", TypeNames[type - HARDWARE_DEVICE_PATH], DevicePathSubType(node));
  } else {
    TextAppend(buffer, u"Path(%d,%d", type, DevicePathSubType(node));
  }
  UINTN length = DevicePathNodeLength(node);
  // A node that is only a header has no data, and its text closes right after the subtype without
  // a comma.
  if (length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    TextAppend(buffer, u",");
    AppendBytes(buffer, Bytes(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  TextAppend(buffer, u")");
}
