// The application's messages: the en-US string package, built at compile time, registered at start and
// printed by id.
#include "Kernboot/Messages.h"

#include "Support/Console.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"

// Lays the message table out as package bytes, hands them to the HII database and reads the
// strings back by id and language when something is printed. MessageHandle links these steps:
// PrintMessage and PrintUsage give up while it is null, so MessagesRegister has to come first, and
// MessagesRemove ends their use. Both free the string they fetch and write through Show.
// PrintConsole takes its format from the caller and needs no handle, so it also works before
// registration and after removal.
EFI_HII_HANDLE MessageHandle = nullptr;

namespace {

// The package list's GUID.
constexpr EFI_GUID MessagePackageListGuid = {
    0xd5d16edc, 0x35c5, 0x4866, {0xbd, 0xe5, 0x2b, 0x64, 0xa2, 0x26, 0x55, 0x6e}};

constexpr const CHAR8 MessageLanguage[] = "en-US";

// The strings, string 1 first.
constexpr const CHAR16* mMessages[] = {
    u"English",
    u"Invalid parameter : '%s'\r\n",
    u"Linux boot loader error - %r.\r\n",
    u"Invalid flag or flag value '%c%c'.\r\n",
    u"Path to the Linux kernel not defined.\r\n",
    u"Missing value for flag '-%c'\r\n",
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    u"USAGE:\r\n"
    u"Kernboot KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    u"\r\n"
    u" -f  Path to the RAM root file system.\r\n"
    u" -a  Indicate a Linux kernel with ATAG support.\r\n"
    u" -b  Path to the Flat Device Tree.\r\n"
    u" -c  Linux Kernel command line.\r\n"
    u"\r\n"
    u"The 'Kernboot.efi' UEFI application is intended to boot Linux Kernel\r\n"
    u"images containing or not an 'EFI Boot Stub' (see the kernel's own notes on\r\n"
    u"its EFI boot stub, Documentation/admin-guide/efi-stub.rst in its sources).\r\n"
    u"\r\n"
    u"This application can be called either from the EFI Shell or during the\r\n"
    u"Boot Device Selection (BDS) phase of the boot flow.\r\n"
    u"\r\n"
    u"If the application is called during the BDS phase then all the paths\r\n"
    u"must be device paths in the text form.\r\n"
    u"\r\n"
    u"If the application is called from the EFI Shell, the usual alias\r\n"
    u"and variable substitutions apply. Moreover, each path can be either\r\n"
    u"an EFI Shell file path or a device path in the text form. The application\r\n"
    u"first tries to interpret the path as an EFI Shell file path. If the\r\n"
    u"interpretation fails then the path is handled as a device path in the\r\n"
    u"text form.\r\n"
    u"\r\n"
    u"EXAMPLES:\r\n"
    u"  * Boot from the EFI Shell the Linux kernel 'Image' with the command\r\n"
    u"    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT\r\n"
    u"    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files\r\n"
    u"    being located at the root of the 'fs2:' volume :\r\n"
    u"    Shell> Kernboot fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"    fs2:\\> Kernboot Image -b fdt.dtb -f ramdisk.img             \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to the application for the same boot but from\r\n"
    u"    the boot manager, the device path to the 'fs2:' volume being \r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to boot ATAG linux kernel:\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -a 2272                                                    \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n",
};

constexpr UINTN MessageCount = sizeof(mMessages) / sizeof(mMessages[0]);
// Ids count from 1 and the usage text has the last one, so a message added to the table alone
// stops the build. Two swapped entries would still pass: table order has to follow MESSAGE_ID.
static_assert(MessageCount == MessageUsage);

constexpr UINTN TextLength(const CHAR16* text) {
  UINTN length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// The string package: header (package header, HdrSize, StringInfoOffset, LanguageWindow, LanguageName,
// the language tag), one UCS-2 string block per message, the end block.
constexpr UINTN StringHeaderSize = 4 + 4 + 4 + 32 + 2 + sizeof(MessageLanguage);
constexpr UINT8 BlockStringUcs2 = 0x14;
constexpr UINT8 BlockEnd = 0x00;

// Must count exactly what BuildPackage writes. Each message takes a type byte plus its characters
// and terminator at two bytes each: "English" takes 1 + 8 * 2 = 17. The extra 1 is the end block.
constexpr UINTN PackageSize() {
  UINTN size = StringHeaderSize + 1;
  for (const CHAR16* text : mMessages) size += 1 + (TextLength(text) + 1) * sizeof(CHAR16);
  return size;
}

// What HiiPackageListAdd takes: the array's length (these 4 bytes included), then the package.
struct PACKAGE_ARRAY {
  UINT8 Bytes[4 + PackageSize()];
};

// Writes the low byte first whatever the alignment of at: 0x01020304 becomes 04 03 02 01.
constexpr void Put32(UINT8* at, UINT32 value) {
  for (UINTN index = 0; index < 4; ++index) at[index] = static_cast<UINT8>(value >> (8 * index));
}

constexpr PACKAGE_ARRAY BuildPackage() {
  // The zero fill matters: LanguageWindow (bytes 12 to 43 of the package) and the high byte of
  // LanguageName (byte 45) are not written below.
  PACKAGE_ARRAY array = {};
  UINT8* at = array.Bytes;
  Put32(at, static_cast<UINT32>(sizeof(array.Bytes)));
  at += 4;
  // The package header shares one word between a 24-bit length and the type in the top byte, so
  // the package must stay below 2^24 bytes. This length leaves out the array's own 4-byte prefix.
  Put32(at, static_cast<UINT32>(PackageSize()) | (static_cast<UINT32>(EFI_HII_PACKAGE_STRINGS) << 24));
  Put32(at + 4, static_cast<UINT32>(StringHeaderSize));
  // HdrSize and StringInfoOffset are equal because the string blocks start right after the header.
  Put32(at + 8, static_cast<UINT32>(StringHeaderSize));
  at[44] = static_cast<UINT8>(MessageLanguageName);  // LanguageName: the string that names the language
  // sizeof counts the terminator, so the tag fills bytes 46 to 51 and the header ends at 52, which
  // is StringHeaderSize.
  for (UINTN index = 0; index < sizeof(MessageLanguage); ++index) at[46 + index] = MessageLanguage[index];
  at += StringHeaderSize;
  for (const CHAR16* text : mMessages) {
    *at++ = BlockStringUcs2;
    const UINTN length = TextLength(text);
    // The bound is inclusive so that the terminating zero is stored too; it marks where the next
    // block begins.
    for (UINTN index = 0; index <= length; ++index) {
      *at++ = static_cast<UINT8>(text[index]);
      *at++ = static_cast<UINT8>(text[index] >> 8);
    }
  }
  *at = BlockEnd;
  return array;
}

// As a constexpr, this is evaluated by the compiler, so a write past the end of Bytes is a build
// error.
constexpr PACKAGE_ARRAY mMessagePackage = BuildPackage();

// Messages are cut at 79 characters: a 160-byte buffer.
constexpr UINTN MessageBufferSize = 160;

// Without a system table or console output the text is dropped silently, and callers do not learn
// of a failed write.
void Show(CHAR16* text) {
  if (gST != nullptr && gST->ConOut != nullptr) (void)gST->ConOut->OutputString(gST->ConOut, text);
}

}  // namespace

EFI_STATUS MessagesRegister(EFI_HANDLE imageHandle) {
  MessageHandle = HiiPackageListAdd(&MessagePackageListGuid, imageHandle, mMessagePackage.Bytes,
                                    static_cast<const UINT8*>(nullptr));
  return MessageHandle == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Clearing the handle makes a second call harmless and turns later prints by id into early
// returns.
void MessagesRemove() {
  if (MessageHandle == nullptr) return;
  HiiPackageListRemove(MessageHandle);
  MessageHandle = nullptr;
}

EFI_STATUS PrintMessage(const CHAR8* language, UINTN id, ...) {
  if (MessageHandle == nullptr) return EFI_OUT_OF_RESOURCES;
  // The id is narrowed only here: VA_START needs a last named parameter that default argument
  // promotion leaves unchanged, which a 16-bit one would not be.
  CHAR16* format = HiiStringGet(MessageHandle, static_cast<EFI_STRING_ID>(id), language);
  if (format == nullptr) return EFI_OUT_OF_RESOURCES;
  // The message is formatted into a buffer of its own and written as it stands, so a message never
  // depends on memory being left for printing.
  CHAR16 text[MessageBufferSize / sizeof(CHAR16)];
  VA_LIST arguments;
  VA_START(arguments, id);
  // The size is passed in bytes: 160 bytes hold 79 characters and the terminator. The arguments
  // must match the placeholders of the fetched string.
  FormatUnicodeList(text, sizeof(text), format, arguments);
  VA_END(arguments);
  PoolFree(format);
  Show(text);
  return EFI_SUCCESS;
}

void PrintUsage(const CHAR8* language) {
  if (MessageHandle == nullptr) return;
  CHAR16* usage = HiiStringGet(MessageHandle, MessageUsage, language);
  if (usage == nullptr) return;
  // Line by line: the whole text is longer than one console print holds.
  constexpr UINTN LineCharacters = 160;
  // Room for a full line plus carriage return, line feed and terminator.
  CHAR16 line[LineCharacters + 3];
  for (const CHAR16* at = usage; *at != 0;) {
    UINTN length = 0;
    while (at[length] != 0 && !(at[length] == '\r' && at[length + 1] == '\n')) ++length;
    // Characters past the 160th are dropped, not wrapped, since at still advances by the full
    // length below.
    const UINTN shown = length < LineCharacters ? length : LineCharacters;
    for (UINTN index = 0; index < shown; ++index) line[index] = at[index];
    line[shown] = '\r';
    line[shown + 1] = '\n';
    line[shown + 2] = 0;
    Show(line);
    at += length;
    // The scan stops only at the end of the text or at a CR LF pair, so a CR here means two
    // characters to skip. An empty line has length 0 and still advances by this step.
    if (*at == '\r') at += 2;
  }
  PoolFree(usage);
}

void PrintConsole(const CHAR16* format, ...) {
  CHAR16 text[ConsolePrintMaximumCharacters + 1];
  VA_LIST arguments;
  VA_START(arguments, format);
  const UINTN count = FormatUnicodeList(text, sizeof(text), format, arguments);
  VA_END(arguments);
  if (count != 0) Show(text);
}
