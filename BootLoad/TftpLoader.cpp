// The TFTP row: a file downloaded from the server an IPv4 node names, with an address by DHCP unless the
// node carries a static one, into pages sized by the server's announced size, with a progress display.
#include "BootLoad/Loaders.h"
#include "BootLoad/Settings.h"
#include "BootLoad/Tftp.h"
#include "DevicePathText/DevicePathText.h"
#include "Net/ServiceChild.h"
#include "Support/Console.h"
#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"
#include "Uefi/Dhcp4.h"

namespace {

constexpr UINTN TftpDataHeaderSize = 4;
constexpr UINTN BarCharacters = TftpProgressBarCells + 2;        // "[", the cells, "]"
constexpr UINTN ProgressTextCharacters = 55;                      // the bar, " %7d Kb" and its terminator
constexpr UINTN KnownSizeErase = BarCharacters + 11;              // the bar and " %7d Kb"
constexpr UINTN UnknownSizeErase = 10;                            // "%7d Kb"

// The empty bar, and the runs of backspaces that erase the drawn text.
constexpr CHAR16 mEmptyBar[] = u"[                                        ]";
static_assert(sizeof(mEmptyBar) / sizeof(CHAR16) == BarCharacters + 1);

template <UINTN COUNT>
struct BACKSPACES {
  CHAR16 Text[COUNT + 1];
  constexpr BACKSPACES() : Text() {
    for (UINTN index = 0; index < COUNT; ++index) Text[index] = u'\b';
    Text[COUNT] = 0;
  }
};
constexpr BACKSPACES<KnownSizeErase> mEraseBar;
constexpr BACKSPACES<UnknownSizeErase> mEraseCount;

// Text printed as it stands ("%s").
void TftpOutput(const CHAR16* text) {
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16*>(text));
}

// The console print of the download: as ConsolePrint (cut at the same length), but formatted on the stack.
// The display redraws up to once per packet, and a redraw has nothing to allocate, so nothing in it can
// fail for want of pool.
void TftpPrint(const CHAR16* format, ...) {
  CHAR16 text[ConsolePrintMaximumCharacters + 1];
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN count = FormatUnicodeList(text, sizeof(text), format, arguments);
  VA_END(arguments);
  if (count != 0 && gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, text);
}

// The IPv4 node as far as its own length goes: the 19-byte form has no gateway and no mask (they read as
// zero), and nothing past the node's end is read as one of its fields.
IPv4_DEVICE_PATH ReadIpv4Node(const EFI_DEVICE_PATH_PROTOCOL* node) {
  IPv4_DEVICE_PATH ipv4 = {};
  UINTN length = DevicePathNodeLength(node);
  MemCopy(&ipv4, node, length < sizeof(ipv4) ? length : sizeof(ipv4));
  return ipv4;
}

const EFI_DEVICE_PATH_PROTOCOL* Ipv4Node(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return NodeOfKind(node, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, IPv4_DEVICE_PATH_SHORT_LENGTH);
}

// "tsize" answered as a decimal number, digits only, of a size a buffer can have. 0 is no size.
bool ParseAnnouncedSize(const UINT8* value, UINT64* size) {
  if (value == nullptr || *value == 0) return false;
  UINT64 result = 0;
  for (const UINT8* digit = value; *digit != 0; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    if (result > (~static_cast<UINT64>(0) - 9) / 10) return false;
    result = result * 10 + (*digit - '0');
  }
  if (result == 0) return false;
  *size = result;
  return true;
}

// A child of serviceGuid on controller with protocolGuid opened on it BY_DRIVER, and its undoing.
struct SERVICE_CHILD {
  const EFI_GUID* ServiceGuid;
  const EFI_GUID* ProtocolGuid;
  EFI_HANDLE Controller;
  EFI_HANDLE Child = nullptr;
  VOID* Protocol = nullptr;
};

[[nodiscard]] EFI_STATUS OpenServiceChild(SERVICE_CHILD* child) {
  EFI_STATUS status = NetCreateChild(child->Controller, gImageHandle, child->ServiceGuid, &child->Child);
  if (EFI_ERROR(status)) {
    child->Child = nullptr;
    return status;
  }
  return gBS->OpenProtocol(child->Child, child->ProtocolGuid, &child->Protocol, gImageHandle, child->Controller,
                           EFI_OPEN_PROTOCOL_BY_DRIVER);
}

void CloseServiceChild(SERVICE_CHILD* child) {
  if (child->Child == nullptr) return;
  if (child->Protocol != nullptr) {
    gBS->CloseProtocol(child->Child, child->ProtocolGuid, gImageHandle, child->Controller);
  }
  (void)NetDestroyChild(child->Controller, gImageHandle, child->ServiceGuid, child->Child);
  child->Child = nullptr;
  child->Protocol = nullptr;
}

// An address by DHCP: the child configured with the parameter-request list for mask and router, started
// and bound. *started says whether this load started it (and so stops it).
[[nodiscard]] EFI_STATUS AcquireAddress(EFI_DHCP4_PROTOCOL* dhcp, bool* started, EFI_DHCP4_MODE_DATA* mode) {
  UINT8 requestList[] = {55, 2, 1, 3};
  EFI_DHCP4_PACKET_OPTION* options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(requestList)};
  EFI_DHCP4_CONFIG_DATA config = {};
  config.OptionCount = 1;
  config.OptionList = options;
  EFI_STATUS status = dhcp->Configure(dhcp, &config);
  // Already configured by someone else: used as it is.
  if (EFI_ERROR(status) && status != EFI_ACCESS_DENIED) {
    TftpPrint(u"Error while configuring the DHCP4 protocol\n");
    return status;
  }
  status = dhcp->Start(dhcp, nullptr);
  if (!EFI_ERROR(status)) {
    *started = true;
  } else if (status != EFI_ALREADY_STARTED) {
    TftpPrint(u"DHCP configuration failed\n");
    return status;
  }
  status = dhcp->GetModeData(dhcp, mode);
  if (EFI_ERROR(status)) return status;
  if (mode->State != Dhcp4Bound) {
    TftpPrint(u"DHCP configuration failed\n");
    return EFI_TIMEOUT;
  }
  return EFI_SUCCESS;
}

// The file name: the text of the nodes after the IPv4 node, in 8-bit characters (a pool string).
[[nodiscard]] EFI_STATUS FileNameOf(const EFI_DEVICE_PATH_PROTOCOL* filePath, CHAR8** name) {
  CHAR16* text = DevicePathToText(filePath, false, false);
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit freeText([&] { PoolFree(text); });
  UINTN length = StrLen(text);
  CHAR8* ascii = static_cast<CHAR8*>(PoolAllocZero(length + 1));
  if (ascii == nullptr) return EFI_OUT_OF_RESOURCES;
  // A name the server cannot be asked for in 8-bit characters is refused, not cut.
  if (EFI_ERROR(UnicodeStrToAsciiStrS(text, ascii, length + 1))) {
    PoolFree(ascii);
    return EFI_INVALID_PARAMETER;
  }
  *name = ascii;
  return EFI_SUCCESS;
}

// One download attempt into pages of bufferSize bytes.
[[nodiscard]] EFI_STATUS DownloadOnce(EFI_MTFTP4_PROTOCOL* mtftp, CHAR8* name, TFTP_PROGRESS* progress,
                                      UINTN bufferSize, EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS* address,
                                      UINTN* size) {
  EFI_PHYSICAL_ADDRESS pages = *address;
  EFI_STATUS status = LoaderAllocatePages(type, bufferSize, false, &pages);
  if (EFI_ERROR(status)) {
    TftpPrint(u"Failed to allocate space for image\n");
    return status;
  }
  ScopeExit release([&] { LoaderFreePages(pages, bufferSize); });
  progress->DownloadedBytes = 0;
  progress->LastReportedBytes = 0;
  EFI_MTFTP4_TOKEN token = {};
  token.Filename = reinterpret_cast<UINT8*>(name);
  token.BufferSize = bufferSize;
  token.Buffer = reinterpret_cast<VOID*>(static_cast<UINTN>(pages));
  token.Context = progress;
  token.CheckPacket = TftpProgressCallback;
  TftpPrint(u"Downloading the file <%a> from the TFTP server\n", name);
  status = mtftp->ReadFile(mtftp, &token);
  TftpPrint(u"\n");
  if (EFI_ERROR(status)) return status;
  // An empty file loads nothing, as from a file system; a service that reports more than the buffer holds
  // is not believed.
  if (token.BufferSize == 0) return EFI_INVALID_PARAMETER;
  if (token.BufferSize > bufferSize) return EFI_LOAD_ERROR;
  UINTN received = static_cast<UINTN>(token.BufferSize);
  // The caller releases the pages of the size it is given: those past a shorter file go now.
  UINTN keep = LoaderPageCount(received);
  UINTN allocated = LoaderPageCount(bufferSize);
  if (keep < allocated) gBS->FreePages(pages + keep * 4096, allocated - keep);
  release.Dismiss();
  *address = pages;
  *size = received;
  return EFI_SUCCESS;
}

// The download proper, once the children exist: configuration, name, size, attempts.
[[nodiscard]] EFI_STATUS Download(const IPv4_DEVICE_PATH& node, const EFI_DEVICE_PATH_PROTOCOL* filePath,
                                  EFI_DHCP4_PROTOCOL* dhcp, bool* dhcpStarted, EFI_MTFTP4_PROTOCOL* mtftp,
                                  EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  EFI_MTFTP4_CONFIG_DATA config = {};
  config.UseDefaultSetting = FALSE;
  if (node.StaticIpAddress) {
    config.StationIp = node.LocalIpAddress;
    config.SubnetMask = node.SubnetMask;
    config.GatewayIp = node.GatewayIpAddress;
  } else {
    EFI_DHCP4_MODE_DATA mode = {};
    EFI_STATUS status = AcquireAddress(dhcp, dhcpStarted, &mode);
    if (EFI_ERROR(status)) return status;
    config.StationIp = mode.ClientAddress;
    config.SubnetMask = mode.SubnetMask;
    config.GatewayIp = mode.RouterAddress;
  }
  config.ServerIp = node.RemoteIpAddress;
  config.LocalPort = 0;
  config.InitialServerPort = 0;
  config.TryCount = TftpTryCount;
  config.TimeoutValue = TftpTimeoutSeconds;
  EFI_STATUS status = mtftp->Configure(mtftp, &config);
  if (EFI_ERROR(status)) {
    TftpPrint(u"Error while configuring the MTFTP4 protocol\n");
    return status;
  }

  CHAR8* name = nullptr;
  status = FileNameOf(filePath, &name);
  if (EFI_ERROR(status)) return status;
  ScopeExit freeName([&] { PoolFree(name); });

  UINT64 announced = 0;
  UINT64 bufferSize = TftpMaximumBufferSize;
  if (!EFI_ERROR(TftpQueryFileSize(mtftp, name, &announced))) bufferSize = announced;
  TFTP_PROGRESS* progress = PoolAllocZero<TFTP_PROGRESS>();
  if (progress == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit freeProgress([&] { PoolFree(progress); });
  progress->AnnouncedSize = bufferSize == announced ? announced : 0;

  while (bufferSize <= TftpMaximumBufferSize) {
    status = DownloadOnce(mtftp, name, progress, static_cast<UINTN>(bufferSize), type, address, size);
    if (status != EFI_BUFFER_TOO_SMALL) return status;
    TftpPrint(u"Downloading failed, file larger than expected.\n");
    bufferSize = (bufferSize + TftpBufferGrowthStep) & ~static_cast<UINT64>(TftpBufferGrowthStep - 1);
  }
  return EFI_BUFFER_TOO_SMALL;
}

// The load of an IPv4 node: the children made, the download, the children gone again.
[[nodiscard]] EFI_STATUS LoadOverIpv4(const EFI_DEVICE_PATH_PROTOCOL* network, EFI_HANDLE handle,
                                      EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  const IPv4_DEVICE_PATH node = ReadIpv4Node(network);
  const EFI_DEVICE_PATH_PROTOCOL* filePath = NextDevicePathNode(network);
  SERVICE_CHILD dhcpChild = {&gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid, handle};
  SERVICE_CHILD mtftpChild = {&gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid, handle};
  bool dhcpStarted = false;
  // Everything the load made goes before the outcome is reported: DHCP stopped when this load started it,
  // both children closed and destroyed.
  ScopeExit cleanUp([&] {
    if (dhcpStarted && dhcpChild.Protocol != nullptr) {
      auto* dhcp = static_cast<EFI_DHCP4_PROTOCOL*>(dhcpChild.Protocol);
      dhcp->Stop(dhcp);
    }
    CloseServiceChild(&dhcpChild);
    CloseServiceChild(&mtftpChild);
  });
  if (!node.StaticIpAddress) {
    EFI_STATUS status = OpenServiceChild(&dhcpChild);
    if (EFI_ERROR(status)) {
      TftpPrint(u"Unable to open DHCP4 protocol\n");
      return status;
    }
  }
  EFI_STATUS status = OpenServiceChild(&mtftpChild);
  if (EFI_ERROR(status)) {
    TftpPrint(u"Unable to open MTFTP4 protocol\n");
    return status;
  }
  return Download(node, filePath, static_cast<EFI_DHCP4_PROTOCOL*>(dhcpChild.Protocol), &dhcpStarted,
                  static_cast<EFI_MTFTP4_PROTOCOL*>(mtftpChild.Protocol), type, address, size);
}

}  // namespace

bool TftpLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                           const EFI_DEVICE_PATH_PROTOCOL* remainingPath) {
  (void)devicePath;
  const EFI_DEVICE_PATH_PROTOCOL* network = Ipv4Node(remainingPath);
  if (network == nullptr) network = NodeOfKind(remainingPath, MESSAGING_DEVICE_PATH, MSG_IPv6_DP, 4);
  if (network == nullptr) return false;
  const EFI_DEVICE_PATH_PROTOCOL* next = NextDevicePathNode(network);
  if (NodeOfKind(next, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH) == nullptr) return false;
  return HandleHas(handle, gEfiDevicePathProtocolGuid) && HandleHas(handle, gEfiMtftp4ServiceBindingProtocolGuid);
}

EFI_STATUS TftpLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                          const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                          EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  (void)devicePath;
  // Only IPv4 is downloaded; an IPv6 node passes the row's test but names nothing this row can fetch, and
  // is reported as any other failure.
  const EFI_DEVICE_PATH_PROTOCOL* network = Ipv4Node(remainingPath);
  EFI_STATUS status = network != nullptr ? LoadOverIpv4(network, handle, type, address, size) : EFI_UNSUPPORTED;
  if (EFI_ERROR(status)) {
    *address = 0;
    TftpPrint(u"Failed to download the file - Error=%r\n", status);
  }
  return status;
}

EFI_STATUS TftpQueryFileSize(EFI_MTFTP4_PROTOCOL* mtftp, const CHAR8* fileName, UINT64* size) {
  if (mtftp == nullptr || fileName == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 sizeOption[] = "tsize";
  UINT8 zero[] = "0";
  EFI_MTFTP4_OPTION request = {sizeOption, zero};
  UINT32 packetLength = 0;
  EFI_MTFTP4_PACKET* packet = nullptr;
  EFI_STATUS status = mtftp->GetInfo(mtftp, nullptr, reinterpret_cast<UINT8*>(const_cast<CHAR8*>(fileName)),
                                     nullptr, 1, &request, &packetLength, &packet);
  // The answer is ours to free, whatever it was (an ERROR packet comes back with a failure too).
  ScopeExit freePacket([&] {
    if (packet != nullptr) PoolFree(packet);
  });
  if (EFI_ERROR(status)) return status;
  if (packet == nullptr) return EFI_UNSUPPORTED;
  UINT32 count = 0;
  EFI_MTFTP4_OPTION* options = nullptr;
  status = mtftp->ParseOptions(mtftp, packetLength, packet, &count, &options);
  if (EFI_ERROR(status)) return status;
  ScopeExit freeOptions([&] {
    if (options != nullptr) PoolFree(options);
  });
  for (UINT32 index = 0; index < count && options != nullptr; ++index) {
    const UINT8* name = options[index].OptionStr;
    if (name == nullptr || AsciiStrnCmp(reinterpret_cast<const CHAR8*>(name), "tsize", 5) != 0) continue;
    // The first "tsize" decides: a size of 0, or one that is not a plain decimal number, is no size.
    return ParseAnnouncedSize(options[index].ValueStr, size) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TftpProgressCallback(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token, UINT16 PacketLen,
                                       EFI_MTFTP4_PACKET* Packet) {
  (void)This;
  if (Token == nullptr || Token->Context == nullptr || Packet == nullptr || PacketLen < 2) return EFI_SUCCESS;
  // Only DATA packets count; the opcode is big-endian.
  const auto* bytes = reinterpret_cast<const UINT8*>(Packet);
  if ((static_cast<UINT16>(bytes[0]) << 8 | bytes[1]) != EFI_MTFTP4_OPCODE_DATA) return EFI_SUCCESS;
  auto* progress = static_cast<TFTP_PROGRESS*>(Token->Context);
  if (progress->DownloadedBytes == 0) {
    if (progress->AnnouncedSize != 0) {
      TftpPrint(u"%s       0 Kb", mEmptyBar);
    } else {
      TftpPrint(u"    0 Kb");
    }
  }
  // A packet shorter than the data header carries no data.
  if (PacketLen > TftpDataHeaderSize) progress->DownloadedBytes += PacketLen - TftpDataHeaderSize;
  UINT64 kilobytes = progress->DownloadedBytes / 1024;

  if (progress->AnnouncedSize != 0) {
    UINT64 lastStep = progress->LastReportedBytes * TftpProgressBarCells / progress->AnnouncedSize;
    UINT64 step = progress->DownloadedBytes * TftpProgressBarCells / progress->AnnouncedSize;
    if (step > TftpProgressBarCells) step = TftpProgressBarCells;
    if (step > lastStep) {
      TftpOutput(mEraseBar.Text);
      CHAR16 text[ProgressTextCharacters];
      MemCopy(text, mEmptyBar, sizeof(mEmptyBar));
      for (UINT64 cell = 1; cell < step; ++cell) text[cell] = u'=';
      text[step] = u'>';
      FormatUnicode(text + BarCharacters, (ProgressTextCharacters - BarCharacters) * sizeof(CHAR16), u" %7d Kb",
                    static_cast<INT32>(kilobytes));
      TftpOutput(text);
      progress->LastReportedBytes = progress->DownloadedBytes;
    }
    return EFI_SUCCESS;
  }
  UINT64 lastStep = progress->LastReportedBytes / TftpUnknownSizeRedrawStep;
  UINT64 step = progress->DownloadedBytes / TftpUnknownSizeRedrawStep;
  if (step > lastStep) {
    TftpOutput(mEraseCount.Text);
    CHAR16 count[UnknownSizeErase + 1];
    FormatUnicode(count, sizeof(count), u"%7d Kb", static_cast<INT32>(kilobytes));
    TftpOutput(count);
    progress->LastReportedBytes = progress->DownloadedBytes;
  }
  return EFI_SUCCESS;
}
