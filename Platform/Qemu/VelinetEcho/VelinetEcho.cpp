// The UDP echo on U-Boot: an application that binds the drivers to the first network card, gives Velinet the
// address policy its load options name, opens an IPv4 child on the card and echoes every UDP datagram to
// port 7 from the station address, waiting in boot services (where U-Boot runs its timers) until a datagram
// "stop" arrives or its time runs out. Then it stops the drivers on the card. One line per event:
//   VelinetEcho: address 10.0.2.15/24 in force
//   VelinetEcho: echoed 1472 bytes to 10.0.2.2 port 40000
//   VelinetEcho: done: 3 datagrams echoed, the card's drivers stopped (status 0x0000000000000000)
//
// Load options (U-Boot's bootargs): "static A.B.C.D/N" or "dhcp", then "seconds=N" (60 by default).
#include "Platform/Qemu/ConsoleText.h"
#include "Uefi/Ip4.h"
#include "Uefi/Ip4Config2.h"
#include "Uefi/Uefi.h"

namespace {

constexpr UINT8 UdpProtocol = 17;
constexpr UINT16 EchoPort = 7;
constexpr UINT32 LargestDatagram = 65535;
constexpr UINT64 OneSecond = 10000000;  // 100 ns units

constinit EFI_SYSTEM_TABLE* mSystem = nullptr;
constinit EFI_BOOT_SERVICES* mBoot = nullptr;

struct OPTIONS {
  bool Dhcp;
  UINT8 Address[4];
  UINT32 PrefixLength;
  UINT64 Seconds;
};

// Parses "static A.B.C.D/N" / "dhcp" and "seconds=N" from the UCS-2 load options; false on anything else.
bool ParseOptions(const CHAR16* text, UINTN characters, OPTIONS* options) {
  options->Dhcp = true;
  options->Seconds = 60;
  UINTN at = 0;
  auto skipSpaces = [&] {
    while (at < characters && (text[at] == u' ' || text[at] == u'\t')) ++at;
  };
  auto word = [&](const char* expected) {
    UINTN length = 0;
    while (expected[length] != 0) ++length;
    if (at + length > characters) return false;
    for (UINTN index = 0; index < length; ++index) {
      if (text[at + index] != static_cast<CHAR16>(expected[index])) return false;
    }
    at += length;
    return true;
  };
  auto number = [&](UINT64 limit, UINT64* value) {
    UINTN start = at;
    *value = 0;
    while (at < characters && text[at] >= u'0' && text[at] <= u'9') {
      *value = *value * 10 + (text[at] - u'0');
      if (*value > limit) return false;
      ++at;
    }
    return at != start;
  };
  for (;;) {
    skipSpaces();
    if (at >= characters || text[at] == 0) return true;
    if (word("dhcp")) {
      options->Dhcp = true;
    } else if (word("static ")) {
      skipSpaces();
      for (int part = 0; part < 4; ++part) {
        UINT64 value = 0;
        if (!number(255, &value)) return false;
        options->Address[part] = static_cast<UINT8>(value);
        if (part < 3 && !word(".")) return false;
      }
      UINT64 prefix = 0;
      if (!word("/") || !number(32, &prefix)) return false;
      options->PrefixLength = static_cast<UINT32>(prefix);
      options->Dhcp = false;
    } else if (word("seconds=")) {
      if (!number(24 * 3600, &options->Seconds)) return false;
    } else {
      return false;
    }
  }
}

void Address(QemuText& text, const UINT8* address) {
  for (int part = 0; part < 4; ++part) {
    if (part != 0) text.Text(u".");
    text.Decimal(address[part]);
  }
}

UINT32 PrefixOf(const UINT8* mask) {
  UINT32 bits = 0;
  for (int part = 0; part < 4; ++part) {
    for (UINT8 value = mask[part]; value & 0x80; value = static_cast<UINT8>(value << 1)) ++bits;
  }
  return bits;
}

// The one's-complement sum of UDP over IPv4 (the pseudo-header with it).
UINT16 UdpChecksum(const UINT8* source, const UINT8* destination, const UINT8* udp, UINT32 length) {
  UINT64 sum = 0;
  for (int index = 0; index < 4; index += 2) {
    sum += static_cast<UINT32>(source[index] << 8 | source[index + 1]);
    sum += static_cast<UINT32>(destination[index] << 8 | destination[index + 1]);
  }
  sum += UdpProtocol;
  sum += length;
  for (UINT32 index = 0; index + 1 < length; index += 2) sum += static_cast<UINT32>(udp[index] << 8 | udp[index + 1]);
  if (length & 1) sum += static_cast<UINT32>(udp[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  UINT16 result = static_cast<UINT16>(~sum);
  return result == 0 ? 0xFFFF : result;
}

// A completion event a token carries and WaitForEvent waits for: U-Boot refuses to wait for an event of type
// 0, so it is a wait event whose notify has nothing to do.
VOID EFIAPI NothingToDo(EFI_EVENT, VOID*) {}

EFI_STATUS CreateCompletion(EFI_EVENT* event) {
  return mBoot->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, NothingToDo, nullptr, event);
}

// Waits in WaitForEvent for event or until the timer fires; true when event was signalled.
bool WaitFor(EFI_EVENT event, EFI_EVENT timer) {
  EFI_EVENT events[2] = {event, timer};
  UINTN index = 0;
  if (EFI_ERROR(mBoot->WaitForEvent(2, events, &index))) return false;
  return index == 0;
}

// The interface's address in force, false while it has none.
bool AddressInForce(EFI_IP4_CONFIG2_PROTOCOL* config2, UINT8* address, UINT8* mask) {
  alignas(8) UINT8 buffer[1024];
  UINTN size = sizeof(buffer);
  if (EFI_ERROR(config2->GetData(config2, Ip4Config2DataTypeInterfaceInfo, &size, buffer))) return false;
  const auto* info = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(buffer);
  for (int part = 0; part < 4; ++part) {
    address[part] = info->StationAddress.Addr[part];
    mask[part] = info->SubnetMask.Addr[part];
  }
  return (address[0] | address[1] | address[2] | address[3]) != 0;
}

struct ECHO {
  EFI_IP4_PROTOCOL* Ip4;
  EFI_EVENT Timer;
  UINT8 Station[4];
  UINT8* Datagram;  // LargestDatagram bytes
  UINT64 Echoed;
};

// Echoes one received datagram; false when it asked the echo to stop.
bool EchoOne(ECHO* echo, const EFI_IP4_RECEIVE_DATA* data) {
  UINT32 length = 0;
  for (UINT32 index = 0; index < data->FragmentCount && length < LargestDatagram; ++index) {
    const EFI_IP4_FRAGMENT_DATA& fragment = data->FragmentTable[index];
    UINT32 take = fragment.FragmentLength;
    if (take > LargestDatagram - length) take = LargestDatagram - length;
    const auto* from = static_cast<const UINT8*>(fragment.FragmentBuffer);
    for (UINT32 at = 0; at < take; ++at) echo->Datagram[length + at] = from[at];
    length += take;
  }
  UINT8* udp = echo->Datagram;
  if (length < 8 || data->Header == nullptr) return true;
  UINT32 udpLength = static_cast<UINT32>(udp[4] << 8 | udp[5]);
  UINT16 destinationPort = static_cast<UINT16>(udp[2] << 8 | udp[3]);
  if (udpLength < 8 || udpLength > length || destinationPort != EchoPort) return true;
  const UINT8* peer = data->Header->SourceAddress.Addr;
  const UINT8* payload = udp + 8;
  UINT32 payloadLength = udpLength - 8;
  if (payloadLength >= 4 && payload[0] == 's' && payload[1] == 't' && payload[2] == 'o' && payload[3] == 'p' &&
      (payloadLength == 4 || payload[4] == '\n')) {
    QemuText text(mSystem);
    text.Text(u"VelinetEcho: stop from ");
    Address(text, peer);
    text.Text(u"\r\n");
    return false;
  }
  // The reply: the ports swapped, the checksum over our station address and the peer's.
  UINT8 sourcePort[2] = {udp[0], udp[1]};
  udp[0] = udp[2];
  udp[1] = udp[3];
  udp[2] = sourcePort[0];
  udp[3] = sourcePort[1];
  udp[6] = 0;
  udp[7] = 0;
  UINT16 checksum = UdpChecksum(echo->Station, peer, udp, udpLength);
  udp[6] = static_cast<UINT8>(checksum >> 8);
  udp[7] = static_cast<UINT8>(checksum);

  EFI_IP4_TRANSMIT_DATA transmit = {};
  for (int part = 0; part < 4; ++part) transmit.DestinationAddress.Addr[part] = peer[part];
  transmit.TotalDataLength = udpLength;
  transmit.FragmentCount = 1;
  transmit.FragmentTable[0].FragmentLength = udpLength;
  transmit.FragmentTable[0].FragmentBuffer = udp;
  EFI_IP4_COMPLETION_TOKEN token = {};
  token.Packet.TxData = &transmit;
  if (EFI_ERROR(CreateCompletion(&token.Event))) return true;
  EFI_STATUS status = echo->Ip4->Transmit(echo->Ip4, &token);
  if (!EFI_ERROR(status)) {
    EFI_EVENT timer = nullptr;
    if (!EFI_ERROR(mBoot->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer))) {
      (void)mBoot->SetTimer(timer, TimerRelative, 5 * OneSecond);
      if (!WaitFor(token.Event, timer)) {
        (void)echo->Ip4->Cancel(echo->Ip4, &token);
        status = EFI_TIMEOUT;
      } else {
        status = token.Status;
      }
      mBoot->CloseEvent(timer);
    }
  }
  mBoot->CloseEvent(token.Event);
  QemuText text(mSystem);
  if (EFI_ERROR(status)) {
    text.Text(u"VelinetEcho: the echo to ");
    Address(text, peer);
    text.Text(u" failed, status 0x").Hex(status, 16).Text(u"\r\n");
    return true;
  }
  ++echo->Echoed;
  text.Text(u"VelinetEcho: echoed ").Decimal(payloadLength).Text(u" bytes to ");
  Address(text, peer);
  text.Text(u" port ").Decimal(static_cast<UINT16>(udp[2] << 8 | udp[3])).Text(u"\r\n");
  return true;
}

// Receives and echoes until stopped or the timer fires.
void Serve(ECHO* echo) {
  EFI_IP4_COMPLETION_TOKEN token = {};
  if (EFI_ERROR(CreateCompletion(&token.Event))) return;
  for (;;) {
    token.Status = EFI_NOT_READY;
    token.Packet.RxData = nullptr;
    EFI_STATUS status = echo->Ip4->Receive(echo->Ip4, &token);
    if (EFI_ERROR(status)) {
      QemuText(mSystem).Text(u"VelinetEcho: receive refused, status 0x").Hex(status, 16).Text(u"\r\n");
      break;
    }
    if (!WaitFor(token.Event, echo->Timer)) {
      QemuText(mSystem).Text(u"VelinetEcho: time is up\r\n");
      (void)echo->Ip4->Cancel(echo->Ip4, &token);
      if (token.Status == EFI_SUCCESS && token.Packet.RxData != nullptr) {
        mBoot->SignalEvent(token.Packet.RxData->RecycleSignal);
      }
      break;
    }
    EFI_IP4_RECEIVE_DATA* data = token.Packet.RxData;
    if (token.Status != EFI_SUCCESS || data == nullptr) continue;
    bool more = EchoOne(echo, data);
    mBoot->SignalEvent(data->RecycleSignal);
    if (!more) break;
  }
  mBoot->CloseEvent(token.Event);
}

EFI_HANDLE FirstCard() {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(mBoot->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&gEfiSimpleNetworkProtocolGuid), nullptr,
                                          &count, &handles)) ||
      count == 0) {
    return nullptr;
  }
  EFI_HANDLE card = handles[0];
  mBoot->FreePool(handles);
  return card;
}

// Sets the address policy (and the static address) through Config2.
EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_PROTOCOL* config2, const OPTIONS& options) {
  EFI_IP4_CONFIG2_POLICY policy = options.Dhcp ? Ip4Config2PolicyDhcp : Ip4Config2PolicyStatic;
  EFI_STATUS status = config2->SetData(config2, Ip4Config2DataTypePolicy, sizeof(policy), &policy);
  if (EFI_ERROR(status) || options.Dhcp) return status;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS manual = {};
  for (int part = 0; part < 4; ++part) {
    manual.Address.Addr[part] = options.Address[part];
    UINT32 bits = options.PrefixLength > static_cast<UINT32>(8 * part) ? options.PrefixLength - 8 * part : 0;
    manual.SubnetMask.Addr[part] = static_cast<UINT8>(bits >= 8 ? 0xFF : (0xFF00 >> bits) & 0xFF);
  }
  status = config2->SetData(config2, Ip4Config2DataTypeManualAddress, sizeof(manual), &manual);
  // Velinet takes a manual address once its duplicate check is done and says so through an event.
  return status == EFI_NOT_READY ? EFI_SUCCESS : status;
}

EFI_STATUS Run(EFI_HANDLE image, const OPTIONS& options) {
  EFI_HANDLE card = FirstCard();
  if (card == nullptr) {
    QemuText(mSystem).Text(u"VelinetEcho: no network card\r\n");
    return EFI_NOT_FOUND;
  }
  // The first connect starts our managed network on the card, the second Velinet above it.
  for (int round = 0; round < 2; ++round) (void)mBoot->ConnectController(card, nullptr, nullptr, TRUE);
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL* config2 = nullptr;
  if (EFI_ERROR(mBoot->HandleProtocol(card, const_cast<EFI_GUID*>(&gEfiIp4ServiceBindingProtocolGuid),
                                      reinterpret_cast<VOID**>(&binding))) ||
      EFI_ERROR(mBoot->HandleProtocol(card, const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid),
                                      reinterpret_cast<VOID**>(&config2)))) {
    QemuText(mSystem).Text(u"VelinetEcho: Velinet did not bind to the card\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_STATUS status = SetPolicy(config2, options);
  if (EFI_ERROR(status)) {
    QemuText(mSystem).Text(u"VelinetEcho: the address policy was refused, status 0x").Hex(status, 16).Text(u"\r\n");
    return status;
  }
  ECHO echo = {};
  if (EFI_ERROR(mBoot->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &echo.Timer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  (void)mBoot->SetTimer(echo.Timer, TimerRelative, options.Seconds * OneSecond);

  // The address: waited for a tenth of a second at a time, inside boot services.
  UINT8 mask[4] = {};
  EFI_EVENT tick = nullptr;
  status = mBoot->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &tick);
  bool ready = false;
  while (!EFI_ERROR(status) && !ready) {
    ready = AddressInForce(config2, echo.Station, mask);
    if (ready || mBoot->CheckEvent(echo.Timer) == EFI_SUCCESS) break;
    (void)mBoot->SetTimer(tick, TimerRelative, OneSecond / 10);
    (void)WaitFor(tick, echo.Timer);
  }
  if (tick != nullptr) mBoot->CloseEvent(tick);
  EFI_HANDLE child = nullptr;
  if (!ready) {
    QemuText(mSystem).Text(u"VelinetEcho: no address within the time\r\n");
  } else {
    QemuText text(mSystem);
    text.Text(u"VelinetEcho: address ");
    Address(text, echo.Station);
    text.Text(u"/").Decimal(PrefixOf(mask)).Text(options.Dhcp ? u" in force (DHCP)\r\n" : u" in force (static)\r\n");
  }
  VOID* datagram = nullptr;
  if (ready && !EFI_ERROR(mBoot->AllocatePool(EfiBootServicesData, LargestDatagram, &datagram)) &&
      !EFI_ERROR(binding->CreateChild(binding, &child))) {
    echo.Datagram = static_cast<UINT8*>(datagram);
    status = mBoot->OpenProtocol(child, const_cast<EFI_GUID*>(&gEfiIp4ProtocolGuid), reinterpret_cast<VOID**>(&echo.Ip4),
                                 image, card, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    EFI_IP4_CONFIG_DATA config = {};
    config.DefaultProtocol = UdpProtocol;
    config.UseDefaultAddress = TRUE;
    config.TimeToLive = 64;
    if (!EFI_ERROR(status)) status = echo.Ip4->Configure(echo.Ip4, &config);
    if (EFI_ERROR(status)) {
      QemuText(mSystem).Text(u"VelinetEcho: the IPv4 child was refused, status 0x").Hex(status, 16).Text(u"\r\n");
    } else {
      QemuText(mSystem).Text(u"VelinetEcho: echoing UDP on port 7\r\n");
      Serve(&echo);
      (void)echo.Ip4->Configure(echo.Ip4, nullptr);
    }
    (void)binding->DestroyChild(binding, child);
  }
  if (datagram != nullptr) mBoot->FreePool(datagram);
  mBoot->CloseEvent(echo.Timer);
  // Velinet and our managed network leave the card: every buffer goes back to U-Boot.
  EFI_STATUS stopped = mBoot->DisconnectController(card, nullptr, nullptr);
  QemuText(mSystem)
      .Text(u"VelinetEcho: done: ")
      .Decimal(echo.Echoed)
      .Text(u" datagrams echoed, the card's drivers stopped (status 0x")
      .Hex(stopped, 16)
      .Text(u")\r\n");
  return ready ? stopped : EFI_TIMEOUT;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VelinetEchoEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  mSystem = systemTable;
  mBoot = systemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  OPTIONS options = {};
  const CHAR16* text = u"";
  UINTN characters = 0;
  if (!EFI_ERROR(mBoot->HandleProtocol(imageHandle, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                                       reinterpret_cast<VOID**>(&loaded))) &&
      loaded->LoadOptions != nullptr) {
    text = static_cast<const CHAR16*>(loaded->LoadOptions);
    characters = loaded->LoadOptionsSize / sizeof(CHAR16);
  }
  if (!ParseOptions(text, characters, &options)) {
    QemuText(mSystem).Text(u"VelinetEcho: the load options are not understood\r\n");
    return EFI_INVALID_PARAMETER;
  }
  return Run(imageHandle, options);
}
