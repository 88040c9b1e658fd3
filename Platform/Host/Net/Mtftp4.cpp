// The MTFTP4 service: the children's protocol, the TFTP read transfer with its options, retransmission and
// block counting, and the datagrams over the controller's managed network with ARP for the next hop.
#include "Platform/Host/Net/Mtftp4.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "Platform/Host/Net/ServiceChildrenImpl.h"
#include "Platform/Host/Net/Udp4.h"
#include "Platform/Host/Platform.h"
#include "Uefi/Arp.h"

namespace host {

namespace {

constexpr UINT64 Second = 10000000;      // in 100 ns units
constexpr UINT64 FirstWaitStep = 100;    // 10 us: a server on the link answers within a few of these
constexpr UINT64 LastWaitStep = 100000;  // 10 ms: a silent server is waited for at this pace
constexpr UINT64 LastVirtualWaitStep = Second;  // on a virtual clock, where a datagram ends the wait early
constexpr size_t MaximumInbox = 256;     // datagrams held between two pumps; the oldest go first
constexpr std::chrono::microseconds BusyPollTime{200};  // on the host's clock, polled before a wait

bool ContiguousMask(UINT32 mask) { return mask != 0 && ((~mask + 1) & ~mask) == 0; }

// A host address on the subnet: not 0, not limited broadcast, not class D or E, not the subnet's own
// network or broadcast address.
bool UsableUnicast(UINT32 address, UINT32 mask) {
  if (address == 0 || address == 0xFFFFFFFF || (address >> 28) >= 0xE) return false;
  if (mask != 0xFFFFFFFF && mask != 0xFFFFFFFE) {
    if ((address & ~mask) == 0 || (address & ~mask) == ~mask) return false;
  }
  return true;
}

bool SameName(const UINT8* name, const char* known) {
  for (size_t i = 0;; ++i) {
    char a = static_cast<char>(name[i]), b = known[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
    if (a == 0) return true;
  }
}

// A decimal value of at most nine digits, nothing else; false otherwise.
bool Decimal(const UINT8* text, size_t length, UINT64* value) {
  if (length == 0 || length > 9) return false;
  UINT64 result = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
  }
  *value = result;
  return true;
}

// The NUL-terminated strings of an OACK (from byte 2): name and value pairs. False when a string runs past
// the end, a name is empty or a value is missing.
template <typename VISIT>
bool WalkOptions(const UINT8* packet, size_t length, VISIT&& visit) {
  size_t at = 2;
  while (at < length) {
    const UINT8* name = packet + at;
    const void* nameEnd = std::memchr(name, 0, length - at);
    if (nameEnd == nullptr || nameEnd == name) return false;
    at = static_cast<size_t>(static_cast<const UINT8*>(nameEnd) - packet) + 1;
    if (at >= length) return false;
    const UINT8* value = packet + at;
    const void* valueEnd = std::memchr(value, 0, length - at);
    if (valueEnd == nullptr) return false;
    size_t valueLength = static_cast<size_t>(static_cast<const UINT8*>(valueEnd) - value);
    at += valueLength + 1;
    visit(name, value, valueLength);
  }
  return true;
}

const UINT8 BlockSizeOption[] = "blksize";
const UINT8 TimeoutOption[] = "timeout";
const UINT8 SizeOption[] = "tsize";
UINT8* SupportedOptions[] = {const_cast<UINT8*>(BlockSizeOption), const_cast<UINT8*>(TimeoutOption),
                             const_cast<UINT8*>(SizeOption)};

}  // namespace

struct Mtftp4Service::TRANSFER {
  bool Info = false;              // GetInfo: only the server's answer to the options is wanted
  EFI_MTFTP4_TOKEN* Token = nullptr;
  EFI_EVENT Event = nullptr;      // the token's; nullptr for a waiting caller
  UINT8* Buffer = nullptr;
  UINT64 Capacity = 0;
  UINT32 Server = 0;
  UINT32 NextHop = 0;
  EFI_IPv4_ADDRESS NextHopAddress = {};
  EFI_MAC_ADDRESS Mac = {};
  bool Resolving = false;
  UINT16 InitialPort = ServerPort;
  UINT16 Tid = 0;                 // the server's port for this transfer, from its first answer
  UINT16 TryCount = DefaultTryCount;
  UINT16 Timeout = DefaultTimeout;
  std::vector<UINT8> Request;     // the RRQ
  std::vector<UINT8> LastSent;    // what a time-out sends again, and to which port
  UINT16 LastPort = 0;
  UINT16 Tries = 0;
  UINT64 Deadline = 0;
  bool OptionsAsked = false;
  bool OackSeen = false;
  UINT16 BlockSize = DefaultBlockSize;
  UINT16 AskedBlockSize = 0;
  UINT64 Block = 1;               // the block awaited, counted beyond the 16-bit wrap
  UINT64 Received = 0;
  UINT64 AnnouncedSize = 0;
  bool Done = false;
  EFI_STATUS Status = EFI_NOT_READY;
  std::vector<UINT8> Reply;       // GetInfo's answer (OACK, ERROR or DATA)
};

struct MTFTP4_INSTANCE : CHILD_RECORD<Mtftp4Service, EFI_MTFTP4_PROTOCOL> {
  using TRANSFER = Mtftp4Service::TRANSFER;
  int Busy = 0;                   // calls under way that use the record (a waiting read, a pump)
  int InCallback = 0;             // inside the token's check-packet callback
  bool Pumping = false;           // a pump is under way (a notify function's Poll may come in the middle)
  bool Configured = false;
  EFI_MTFTP4_CONFIG_DATA Config = {};
  EFI_IPv4_ADDRESS StationAddress = {};  // the ARP child's station address points here
  UINT32 Station = 0;
  UINT32 Mask = 0;
  UINT32 Gateway = 0;
  UINT32 Server = 0;
  UINT16 LocalPort = 0;
  // The link.
  ReceivingLink Link;
  EFI_HANDLE ArpChild = nullptr;
  EFI_ARP_PROTOCOL* Arp = nullptr;
  EFI_EVENT Resolved = nullptr;   // the ARP request's
  EFI_EVENT Tick = nullptr;       // a waiting caller's pace
  EFI_EVENT PumpTimer = nullptr;  // a transfer with an event is driven from here
  std::deque<std::vector<UINT8>> Inbox;
  std::unique_ptr<TRANSFER> Transfer;
};

struct Mtftp4Thunks {
  using INSTANCE = Mtftp4Service::INSTANCE;

  // The child of This, entered as a boot service; nullptr with the answer in *refused when the call is
  // not to go on (an unknown or destroyed child, or a refusal the test injected).
  static INSTANCE* Enter(EFI_MTFTP4_PROTOCOL* This, const char* name, EFI_STATUS* refused) {
    *refused = EFI_INVALID_PARAMETER;
    INSTANCE* instance = Mtftp4Service::EnterChild(This, name);
    if (instance == nullptr || instance->Service->Refuse(refused)) return nullptr;
    return instance->Released ? nullptr : instance;
  }
  static EFI_STATUS EFIAPI GetModeData(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_MODE_DATA* ModeData) {
    EFI_STATUS refused = EFI_SUCCESS;
    INSTANCE* instance = Enter(This, "Mtftp4.GetModeData", &refused);
    if (instance == nullptr) return refused;
    if (ModeData == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->GetModeData(instance, ModeData);
  }
  static EFI_STATUS EFIAPI Configure(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_CONFIG_DATA* Config) {
    EFI_STATUS refused = EFI_SUCCESS;
    INSTANCE* instance = Enter(This, "Mtftp4.Configure", &refused);
    if (instance == nullptr) return refused;
    return instance->Service->Configure(instance, Config);
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_OVERRIDE_DATA* OverrideData,
                                   UINT8* Filename, UINT8* ModeStr, UINT8 OptionCount,
                                   EFI_MTFTP4_OPTION* OptionList, UINT32* PacketLength,
                                   EFI_MTFTP4_PACKET** Packet) {
    EFI_STATUS refused = EFI_SUCCESS;
    INSTANCE* instance = Enter(This, "Mtftp4.GetInfo", &refused);
    if (instance == nullptr) return refused;
    return instance->Service->GetInfo(instance, OverrideData, Filename, ModeStr, OptionCount, OptionList,
                                      PacketLength, Packet);
  }
  static EFI_STATUS EFIAPI ParseOptions(EFI_MTFTP4_PROTOCOL* This, UINT32 PacketLen, EFI_MTFTP4_PACKET* Packet,
                                        UINT32* OptionCount, EFI_MTFTP4_OPTION** OptionList) {
    EFI_STATUS refused = EFI_SUCCESS;
    INSTANCE* instance = Enter(This, "Mtftp4.ParseOptions", &refused);
    if (instance == nullptr) return refused;
    return instance->Service->ParseOptions(PacketLen, Packet, OptionCount, OptionList);
  }
  static EFI_STATUS EFIAPI ReadFile(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token) {
    EFI_STATUS refused = EFI_SUCCESS;
    INSTANCE* instance = Enter(This, "Mtftp4.ReadFile", &refused);
    if (instance == nullptr) return refused;
    return instance->Service->ReadFile(instance, Token);
  }
  static EFI_STATUS EFIAPI WriteFile(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI ReadDirectory(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Poll(EFI_MTFTP4_PROTOCOL* This) {
    EFI_STATUS refused = EFI_SUCCESS;
    INSTANCE* instance = Enter(This, "Mtftp4.Poll", &refused);
    if (instance == nullptr) return refused;
    return instance->Service->Poll(instance);
  }
};

// ---------------------------------------------------------------------------------------------------------------
// The service and its children.

Mtftp4Service::Mtftp4Service(Platform& platform, NetworkController& controller)
    : ServiceWithChildren(platform, gEfiMtftp4ProtocolGuid, "Mtftp4"), controller_(controller), sender_(platform) {}

Mtftp4Service::~Mtftp4Service() {
  (void)Uninstall();
  while (!children_.empty()) {
    INSTANCE* instance = children_.front().get();
    if (!instance->Destroying && EFI_ERROR(DestroyChild(instance->Handle))) break;
    if (!children_.empty() && children_.front().get() == instance) {
      // Still waited for (cannot be, once the platform is going away): take it anyway.
      CloseLink(instance);
      ReleaseChild(instance);
    }
  }
  sender_.CloseAll();
}

EFI_STATUS Mtftp4Service::Install() {
  return InstallBinding(controller_.Handle(), gEfiMtftp4ServiceBindingProtocolGuid);
}

EFI_STATUS Mtftp4Service::Uninstall() {
  return UninstallBinding(controller_.Handle(), gEfiMtftp4ServiceBindingProtocolGuid);
}

bool Mtftp4Service::Refuse(EFI_STATUS* status) {
  ++calls_;
  if (failAt_ == 0 || calls_ != failAt_) return false;
  failAt_ = 0;
  *status = failStatus_;
  ++refusals_;
  return true;
}

void Mtftp4Service::FailCall(UINT64 n, EFI_STATUS status) {
  failAt_ = n == 0 ? 0 : calls_ + n;
  failStatus_ = status;
}

EFI_STATUS Mtftp4Service::MakeChild(INSTANCE* instance) {
  instance->Protocol = {&Mtftp4Thunks::GetModeData, &Mtftp4Thunks::Configure,  &Mtftp4Thunks::GetInfo,
                        &Mtftp4Thunks::ParseOptions, &Mtftp4Thunks::ReadFile,  &Mtftp4Thunks::WriteFile,
                        &Mtftp4Thunks::ReadDirectory, &Mtftp4Thunks::Poll};
  if (!OpenLink(instance)) {
    CloseLink(instance);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

void Mtftp4Service::UnmakeChild(INSTANCE* instance) { CloseLink(instance); }

void Mtftp4Service::EndChild(INSTANCE* instance) {
  if (instance->Transfer != nullptr) Finish(instance, EFI_ABORTED);
  CloseLink(instance);
}

// A call still uses the record (a caller waits in ReadFile or GetInfo and this is a notify function, or this
// is the check-packet callback): it sees the transfer aborted and frees the record on its way out.
bool Mtftp4Service::InUse(INSTANCE* instance) { return instance->Busy > 0; }

// A handle that is not one of this service's children, whatever it carries.
EFI_STATUS Mtftp4Service::NotOurChild(EFI_HANDLE) { return EFI_UNSUPPORTED; }

// Each child has a managed-network child for IPv4, an ARP child for its station address and next hop, and
// the events of its waits.
bool Mtftp4Service::OpenLink(INSTANCE* instance) {
  EventService& events = platform_.Events();
  if (!instance->Link.CreateEvent(platform_, &Receive, instance)) return false;
  if (EFI_ERROR(events.CreateEvent(0, 0, nullptr, nullptr, nullptr, &instance->Resolved))) {
    instance->Resolved = nullptr;
    return false;
  }
  if (EFI_ERROR(events.CreateEvent(EVT_TIMER, 0, nullptr, nullptr, nullptr, &instance->Tick))) {
    instance->Tick = nullptr;
    return false;
  }
  if (EFI_ERROR(events.CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnPumpTimer, instance, nullptr,
                                   &instance->PumpTimer))) {
    instance->PumpTimer = nullptr;
    return false;
  }
  if (EFI_ERROR(controller_.Arp().CreateChild(&instance->ArpChild))) {
    instance->ArpChild = nullptr;
    return false;
  }
  instance->Arp =
      static_cast<EFI_ARP_PROTOCOL*>(platform_.Protocols().Interface(instance->ArpChild, gEfiArpProtocolGuid));
  if (instance->Arp == nullptr) return false;
  EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
  config.ProtocolTypeFilter = ETHERTYPE_IPV4;
  config.EnableUnicastReceive = TRUE;
  config.FlushQueuesOnReset = TRUE;
  return instance->Link.Open(controller_.Mnp(), config);
}

void Mtftp4Service::CloseLink(INSTANCE* instance) {
  EventService& events = platform_.Events();
  instance->Link.Close(controller_.Mnp());
  if (instance->ArpChild != nullptr) controller_.Arp().DestroyChild(instance->ArpChild);
  instance->Arp = nullptr;
  instance->ArpChild = nullptr;
  for (EFI_EVENT* event : {&instance->Resolved, &instance->Tick, &instance->PumpTimer}) {
    if (*event != nullptr) events.CloseEvent(*event);
    *event = nullptr;
  }
  instance->Inbox.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// The protocol.

EFI_STATUS Mtftp4Service::GetModeData(INSTANCE* instance, EFI_MTFTP4_MODE_DATA* mode) {
  *mode = {};
  mode->ConfigData = instance->Config;
  mode->SupportedOptionCount = static_cast<UINT8>(std::size(SupportedOptions));
  mode->SupportedOptoins = SupportedOptions;
  return instance->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS Mtftp4Service::Configure(INSTANCE* instance, const EFI_MTFTP4_CONFIG_DATA* config) {
  if (config == nullptr) {
    if (instance->Transfer != nullptr) Finish(instance, EFI_ABORTED);
    if (instance->Arp != nullptr) instance->Arp->Configure(instance->Arp, nullptr);
    instance->Configured = false;
    instance->Config = {};
    return EFI_SUCCESS;
  }
  if (instance->Transfer != nullptr) return EFI_ACCESS_DENIED;
  if (config->UseDefaultSetting) return EFI_UNSUPPORTED;
  UINT32 station = HostOrder(config->StationIp), mask = HostOrder(config->SubnetMask);
  UINT32 gateway = HostOrder(config->GatewayIp), server = HostOrder(config->ServerIp);
  // Without a mask (a station address given without one) every server is taken to be on the link.
  if ((mask != 0 && !ContiguousMask(mask)) || !UsableUnicast(station, mask == 0 ? 0xFFFFFFFF : mask) ||
      !UsableUnicast(server, 0xFFFFFFFF)) {
    return EFI_INVALID_PARAMETER;
  }
  if (gateway != 0 && (mask == 0 || (gateway & mask) != (station & mask) || !UsableUnicast(gateway, mask))) {
    return EFI_INVALID_PARAMETER;
  }
  if (instance->Arp == nullptr) return EFI_DEVICE_ERROR;
  // The ARP child answers for the station address; a new one replaces the old.
  instance->Arp->Configure(instance->Arp, nullptr);
  instance->StationAddress = config->StationIp;
  EFI_ARP_CONFIG_DATA arp = {};
  arp.SwAddressType = ETHERTYPE_IPV4;
  arp.SwAddressLength = 4;
  arp.StationAddress = &instance->StationAddress;
  EFI_STATUS status = instance->Arp->Configure(instance->Arp, &arp);
  if (EFI_ERROR(status)) {
    instance->Configured = false;
    return status;
  }
  instance->Config = *config;
  instance->Station = station;
  instance->Mask = mask;
  instance->Gateway = gateway;
  instance->Server = server;
  instance->LocalPort = config->LocalPort;
  instance->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4Service::GetInfo(INSTANCE* instance, const EFI_MTFTP4_OVERRIDE_DATA* overrideData,
                                  const UINT8* filename, const UINT8* modeString, UINT8 optionCount,
                                  const EFI_MTFTP4_OPTION* options, UINT32* packetLength, EFI_MTFTP4_PACKET** packet) {
  if (filename == nullptr || optionCount == 0 || options == nullptr || packetLength == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (packet != nullptr) *packet = nullptr;
  if (!instance->Configured) return EFI_NOT_STARTED;
  if (instance->Transfer != nullptr) return EFI_ACCESS_DENIED;
  if (platform_.Events().CurrentTpl() != TPL_APPLICATION) return EFI_UNSUPPORTED;
  EFI_MTFTP4_TOKEN request = {};
  request.OverrideData = const_cast<EFI_MTFTP4_OVERRIDE_DATA*>(overrideData);
  request.Filename = const_cast<UINT8*>(filename);
  request.ModeStr = const_cast<UINT8*>(modeString);
  request.OptionCount = optionCount;
  request.OptionList = const_cast<EFI_MTFTP4_OPTION*>(options);
  auto transfer = std::make_unique<TRANSFER>();
  transfer->Info = true;
  TRANSFER* record = transfer.get();
  EFI_STATUS status = Begin(instance, std::move(transfer), &request);
  if (EFI_ERROR(status)) return status;
  status = Wait(instance, record);
  if (!record->Reply.empty()) {
    *packetLength = static_cast<UINT32>(record->Reply.size());
    if (packet != nullptr) {
      VOID* copy = nullptr;
      if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, record->Reply.size(), &copy))) {
        status = EFI_OUT_OF_RESOURCES;
      } else {
        std::memcpy(copy, record->Reply.data(), record->Reply.size());
        *packet = static_cast<EFI_MTFTP4_PACKET*>(copy);
      }
    }
  }
  EndWait(instance);
  return status;
}

EFI_STATUS Mtftp4Service::ParseOptions(UINT32 packetLength, const EFI_MTFTP4_PACKET* packet, UINT32* count,
                                       EFI_MTFTP4_OPTION** list) {
  if (packet == nullptr || count == nullptr || packetLength < 2) return EFI_INVALID_PARAMETER;
  const auto* bytes = reinterpret_cast<const UINT8*>(packet);
  if (ReadBigEndian16(bytes) != EFI_MTFTP4_OPCODE_OACK) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MTFTP4_OPTION> found;
  bool whole = WalkOptions(bytes, packetLength, [&](const UINT8* name, const UINT8* value, size_t) {
    found.push_back({const_cast<UINT8*>(name), const_cast<UINT8*>(value)});
  });
  if (!whole) return EFI_PROTOCOL_ERROR;
  *count = static_cast<UINT32>(found.size());
  if (found.empty()) return EFI_NOT_FOUND;
  if (list == nullptr) return EFI_SUCCESS;
  VOID* buffer = nullptr;
  if (EFI_ERROR(platform_.Memory().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_MTFTP4_OPTION),
                                                &buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(buffer, found.data(), found.size() * sizeof(EFI_MTFTP4_OPTION));
  *list = static_cast<EFI_MTFTP4_OPTION*>(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4Service::ReadFile(INSTANCE* instance, EFI_MTFTP4_TOKEN* token) {
  if (token == nullptr || token->Filename == nullptr || (token->Buffer == nullptr && token->BufferSize != 0) ||
      (token->OptionCount != 0 && token->OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!instance->Configured) return EFI_NOT_STARTED;
  if (instance->Transfer != nullptr) return EFI_ACCESS_DENIED;
  // A caller that does not give an event waits here, which only TPL_APPLICATION may do.
  if (token->Event == nullptr && platform_.Events().CurrentTpl() != TPL_APPLICATION) return EFI_UNSUPPORTED;
  auto transfer = std::make_unique<TRANSFER>();
  transfer->Token = token;
  transfer->Event = token->Event;
  transfer->Buffer = static_cast<UINT8*>(token->Buffer);
  transfer->Capacity = token->BufferSize;
  TRANSFER* record = transfer.get();
  EFI_STATUS status = Begin(instance, std::move(transfer), token);
  if (EFI_ERROR(status)) return status;
  if (token->Event != nullptr) {
    platform_.Events().SetTimer(instance->PumpTimer, TimerPeriodic, FirstWaitStep * 10);
    return EFI_SUCCESS;
  }
  status = Wait(instance, record);
  EndWait(instance);
  return status;
}

EFI_STATUS Mtftp4Service::Poll(INSTANCE* instance) {
  if (!instance->Configured) return EFI_NOT_STARTED;
  ++instance->Busy;
  (void)Pump(instance);
  Leave(instance);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// The transfer.

// Builds the request of request (file name, mode, options), finds the next hop and starts its resolution;
// the RRQ goes out once the next hop's address is known.
EFI_STATUS Mtftp4Service::Begin(INSTANCE* instance, std::unique_ptr<TRANSFER> transfer,
                                const EFI_MTFTP4_TOKEN* request) {
  TRANSFER& t = *transfer;
  t.Server = instance->Server;
  UINT32 gateway = instance->Gateway;
  t.InitialPort = instance->Config.InitialServerPort != 0 ? instance->Config.InitialServerPort : ServerPort;
  t.TryCount = instance->Config.TryCount != 0 ? instance->Config.TryCount : DefaultTryCount;
  t.Timeout = instance->Config.TimeoutValue != 0 ? instance->Config.TimeoutValue : DefaultTimeout;
  if (const EFI_MTFTP4_OVERRIDE_DATA* override = request->OverrideData) {
    if (HostOrder(override->ServerIp) != 0) t.Server = HostOrder(override->ServerIp);
    if (HostOrder(override->GatewayIp) != 0) gateway = HostOrder(override->GatewayIp);
    if (override->ServerPort != 0) t.InitialPort = override->ServerPort;
    if (override->TryCount != 0) t.TryCount = override->TryCount;
    if (override->TimeoutValue != 0) t.Timeout = override->TimeoutValue;
    if (!UsableUnicast(t.Server, 0xFFFFFFFF)) return EFI_INVALID_PARAMETER;
  }

  // RRQ: opcode, file name, mode, then each option's name and value.
  std::vector<UINT8>& rrq = t.Request;
  rrq = {0, EFI_MTFTP4_OPCODE_RRQ};
  auto append = [&rrq](const UINT8* text) {
    size_t length = strnlen(reinterpret_cast<const char*>(text), MaximumRequest + 1);
    rrq.insert(rrq.end(), text, text + length);
    rrq.push_back(0);
  };
  append(request->Filename);
  append(request->ModeStr != nullptr ? request->ModeStr : reinterpret_cast<const UINT8*>("octet"));
  for (UINT32 i = 0; i < request->OptionCount; ++i) {
    const EFI_MTFTP4_OPTION& option = request->OptionList[i];
    if (option.OptionStr == nullptr || option.ValueStr == nullptr) return EFI_INVALID_PARAMETER;
    size_t valueLength = strnlen(reinterpret_cast<const char*>(option.ValueStr), MaximumRequest + 1);
    UINT64 value = 0;
    if (SameName(option.OptionStr, "blksize")) {
      if (!Decimal(option.ValueStr, valueLength, &value) || value < MinimumBlockSize || value > 65464) {
        return EFI_INVALID_PARAMETER;
      }
      // Larger blocks would need fragments, which this client does not reassemble.
      t.AskedBlockSize = static_cast<UINT16>(std::min<UINT64>(value, MaximumBlockSize));
      append(option.OptionStr);
      append(reinterpret_cast<const UINT8*>(std::to_string(t.AskedBlockSize).c_str()));
    } else if (SameName(option.OptionStr, "timeout")) {
      if (!Decimal(option.ValueStr, valueLength, &value) || value < 1 || value > 255) return EFI_INVALID_PARAMETER;
      append(option.OptionStr);
      append(option.ValueStr);
    } else if (SameName(option.OptionStr, "tsize")) {
      append(option.OptionStr);
      append(option.ValueStr);
    } else {
      return EFI_UNSUPPORTED;
    }
    t.OptionsAsked = true;
  }
  if (rrq.size() > MaximumRequest) return EFI_INVALID_PARAMETER;

  if ((t.Server & instance->Mask) == (instance->Station & instance->Mask)) {
    t.NextHop = t.Server;
  } else if (gateway != 0) {
    t.NextHop = gateway;
  } else {
    return EFI_NO_MAPPING;
  }
  t.NextHopAddress = Ipv4Address(t.NextHop);
  if (instance->Arp == nullptr || instance->Link.Mnp() == nullptr) return EFI_DEVICE_ERROR;
  // Without a configured port each transfer takes one of its own, as TFTP clients do: a server still
  // repeating its answer to the last transfer (whose end it missed) cannot be taken for this one's.
  if (instance->Config.LocalPort == 0) {
    instance->LocalPort = nextPort_;
    nextPort_ = nextPort_ == 0xFFFF ? FirstLocalPort : static_cast<UINT16>(nextPort_ + 1);
  }
  instance->Inbox.clear();
  (void)platform_.Events().CheckEvent(instance->Resolved);  // a cancelled resolution left it signalled
  EFI_STATUS status = instance->Arp->Request(instance->Arp, &t.NextHopAddress, instance->Resolved, &t.Mac);
  if (status != EFI_SUCCESS && status != EFI_NOT_READY) return status;
  if (request != nullptr && t.Token != nullptr) t.Token->Status = EFI_NOT_READY;
  instance->Transfer = std::move(transfer);
  if (status == EFI_NOT_READY) {
    instance->Transfer->Resolving = true;
    // ARP has its own retries and time-out; this bound only keeps a lost resolution from waiting forever.
    instance->Transfer->Deadline = platform_.Events().Now() + (t.TryCount * UINT64{t.Timeout} + 10) * Second;
    return EFI_SUCCESS;
  }
  instance->Transfer->LastSent = instance->Transfer->Request;
  instance->Transfer->LastPort = instance->Transfer->InitialPort;
  SendRaw(instance, instance->Transfer->InitialPort, instance->Transfer->Request);
  instance->Transfer->Tries = 1;
  instance->Transfer->Deadline = platform_.Events().Now() + instance->Transfer->Timeout * Second;
  return EFI_SUCCESS;
}

// Runs the transfer until it ends, polling the link and pacing the waits: quick while the server answers,
// slower while it is silent. The record stays the instance's until EndWait.
EFI_STATUS Mtftp4Service::Wait(INSTANCE* instance, TRANSFER* transfer) {
  ++instance->Busy;
  UINT64 step = FirstWaitStep;
  auto quiet = std::chrono::steady_clock::now();
  while (!transfer->Done) {
    if (Pump(instance)) {
      step = FirstWaitStep;
      quiet = std::chrono::steady_clock::now();
      continue;
    }
    if (transfer->Done || instance->Tick == nullptr) break;
    // On the host's clock a server on the link answers within tens of microseconds, sooner than a sleep
    // ends: the link is polled without a pause for a while before the waits begin (a virtual clock does not
    // move while polling, so it waits at once).
    if (platform_.Events().RealTime() && std::chrono::steady_clock::now() - quiet < BusyPollTime) continue;
    // Never past the deadline: the time-out is taken when it falls due.
    UINT64 now = platform_.Events().Now();
    UINT64 pause = transfer->Deadline > now ? std::min(step, transfer->Deadline - now) : FirstWaitStep;
    platform_.Events().SetTimer(instance->Tick, TimerRelative, pause);
    EFI_EVENT tick = instance->Tick;
    UINTN index = 0;
    if (EFI_ERROR(platform_.Events().WaitForEvent(1, &tick, &index))) {
      if (!transfer->Done) Finish(instance, EFI_DEVICE_ERROR);
      break;
    }
    // A datagram that arrives ends the wait (the receive signals the tick), so on a virtual clock the steps
    // may grow long; the host's clock, and an ARP resolution (which signals nothing here), keep them short.
    UINT64 last = platform_.Events().RealTime() || transfer->Resolving ? LastWaitStep : LastVirtualWaitStep;
    step = std::min(step * 2, last);
  }
  // What the end sent (the last ACK, or the ERROR that stops the server) leaves before the caller goes on,
  // which may be to destroy this child.
  if (EFI_MANAGED_NETWORK_PROTOCOL* mnp = instance->Link.Mnp()) (void)mnp->Poll(mnp);
  return transfer->Done ? transfer->Status : EFI_ABORTED;
}

void Mtftp4Service::EndWait(INSTANCE* instance) {
  instance->Transfer.reset();
  Leave(instance);
}

void Mtftp4Service::Leave(INSTANCE* instance) {
  --instance->Busy;
  if (instance->Released && instance->Busy == 0) ReleaseChild(instance);
}

// One round: the link polled, the datagrams received since handled, the resolution and the time-out
// checked. True when a datagram of the transfer was handled.
bool Mtftp4Service::Pump(INSTANCE* instance) {
  // One pump at a time: a pump entered from inside another (a notify function's Poll while a datagram is
  // being handled, its callback running) would handle the next datagrams before the one in hand has moved
  // the transfer on, and take a copy of the block in hand for the next. The pump under way goes on.
  if (instance->Pumping) return false;
  instance->Pumping = true;
  bool moved = PumpOnce(instance);
  instance->Pumping = false;
  return moved;
}

bool Mtftp4Service::PumpOnce(INSTANCE* instance) {
  if (EFI_MANAGED_NETWORK_PROTOCOL* mnp = instance->Link.Mnp()) (void)mnp->Poll(mnp);
  bool moved = false;
  while (!instance->Inbox.empty()) {
    std::vector<UINT8> datagram = std::move(instance->Inbox.front());
    instance->Inbox.pop_front();
    if (instance->Transfer == nullptr || instance->Transfer->Done || instance->Transfer->Resolving) continue;
    Handle(instance, datagram.data(), datagram.size());
    moved = true;
  }
  TRANSFER* t = instance->Transfer.get();
  if (t == nullptr || t->Done) return moved;
  if (t->Resolving && platform_.Events().CheckEvent(instance->Resolved) == EFI_SUCCESS) {
    t->Resolving = false;
    EFI_MAC_ADDRESS none = {};
    if (std::memcmp(&t->Mac, &none, sizeof(none)) == 0) {
      Finish(instance, EFI_TIMEOUT);  // nobody answers for the next hop
      return moved;
    }
    t->LastSent = t->Request;
    t->LastPort = t->InitialPort;
    SendRaw(instance, t->InitialPort, t->Request);
    t->Tries = 1;
    t->Deadline = platform_.Events().Now() + t->Timeout * Second;
    return true;
  }
  CheckTimeout(instance);
  return moved;
}

void Mtftp4Service::CheckTimeout(INSTANCE* instance) {
  TRANSFER* t = instance->Transfer.get();
  if (t == nullptr || t->Done || platform_.Events().Now() < t->Deadline) return;
  if (t->Resolving || t->Tries >= t->TryCount) {
    Finish(instance, EFI_TIMEOUT);
    return;
  }
  if (t->Token != nullptr && t->Token->TimeoutCallback != nullptr) {
    EFI_STATUS status = t->Token->TimeoutCallback(&instance->Protocol, t->Token);
    if (EFI_ERROR(status)) {
      if (t->Tid != 0) SendError(instance, t->Tid, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted");
      Finish(instance, status);
      return;
    }
  }
  ++t->Tries;
  ++retransmissions_;
  SendRaw(instance, t->LastPort, t->LastSent);
  t->Deadline = platform_.Events().Now() + t->Timeout * Second;
}

// The transfer ends with status. A waiting caller finds it done; an event's owner is signalled, with the
// record gone first, so that its notify function may start the next transfer.
void Mtftp4Service::Finish(INSTANCE* instance, EFI_STATUS status) {
  TRANSFER* t = instance->Transfer.get();
  if (t == nullptr || t->Done) return;
  t->Done = true;
  t->Status = status;
  if (t->Resolving && instance->Arp != nullptr) {
    instance->Arp->Cancel(instance->Arp, &t->NextHopAddress, instance->Resolved);
    t->Resolving = false;
  }
  if (t->Token != nullptr) {
    if (!EFI_ERROR(status)) {
      t->Token->BufferSize = t->Received;
    } else if (status == EFI_BUFFER_TOO_SMALL) {
      t->Token->BufferSize = std::max(t->Received, t->AnnouncedSize);
    }
    t->Token->Status = status;
  }
  Complete(instance);
}

// An ended transfer with an event: the record goes, then the event is signalled. Inside the check-packet
// callback this waits until the callback has returned.
void Mtftp4Service::Complete(INSTANCE* instance) {
  TRANSFER* t = instance->Transfer.get();
  if (t == nullptr || !t->Done || t->Event == nullptr || instance->InCallback > 0) return;
  EFI_EVENT event = t->Event;
  if (instance->PumpTimer != nullptr) platform_.Events().SetTimer(instance->PumpTimer, TimerCancel, 0);
  instance->Transfer.reset();
  platform_.Events().SignalEvent(event);
}

// A datagram for this child: only UDP from the transfer's server to our port is read, and from its first
// answer on only from the port the server chose.
void Mtftp4Service::Handle(INSTANCE* instance, const UINT8* ip, size_t length) {
  std::optional<UDP4_DATAGRAM> datagram = ParseUdp4(ip, length);
  TRANSFER* t = instance->Transfer.get();
  if (!datagram || datagram->Destination != instance->Station || datagram->DestinationPort != instance->LocalPort ||
      datagram->Source != t->Server || datagram->Length < 2) {
    return;
  }
  if (t->Tid != 0 && datagram->SourcePort != t->Tid) {
    SendError(instance, datagram->SourcePort, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "Unknown transfer ID");
    return;
  }
  const UINT8* packet = datagram->Payload;
  size_t size = std::min<size_t>(datagram->Length, 0xFFFF);
  switch (ReadBigEndian16(packet)) {
    case EFI_MTFTP4_OPCODE_OACK:
      HandleOack(instance, datagram->SourcePort, packet, size);
      return;
    case EFI_MTFTP4_OPCODE_DATA:
      HandleData(instance, datagram->SourcePort, packet, size);
      return;
    case EFI_MTFTP4_OPCODE_ERROR:
      if (t->Info) t->Reply.assign(packet, packet + size);
      // The transfer ends whatever the callback says; only its own end through the protocol comes first.
      if (t->Token != nullptr && t->Token->CheckPacket != nullptr) {
        ++instance->InCallback;
        (void)t->Token->CheckPacket(&instance->Protocol, t->Token, static_cast<UINT16>(size),
                                    reinterpret_cast<EFI_MTFTP4_PACKET*>(const_cast<UINT8*>(packet)));
        --instance->InCallback;
      }
      if (!t->Done) Finish(instance, EFI_TFTP_ERROR);
      Complete(instance);
      return;
    default:
      return;  // nothing else belongs to a read
  }
}

// Hands a packet to the token's check-packet callback; false when the transfer goes no further: the
// callback refused the packet (the server is told), or ended the transfer itself through the protocol. The
// transfer's record outlives the callback either way.
bool Mtftp4Service::Passes(INSTANCE* instance, UINT16 sourcePort, const UINT8* packet, size_t length) {
  TRANSFER* t = instance->Transfer.get();
  if (t->Token == nullptr || t->Token->CheckPacket == nullptr) return true;
  ++instance->InCallback;
  EFI_STATUS status = t->Token->CheckPacket(&instance->Protocol, t->Token, static_cast<UINT16>(length),
                                            reinterpret_cast<EFI_MTFTP4_PACKET*>(const_cast<UINT8*>(packet)));
  --instance->InCallback;
  if (!t->Done && EFI_ERROR(status)) {
    SendError(instance, sourcePort, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Transfer aborted");
    Finish(instance, status);
  }
  if (!t->Done) return true;
  Complete(instance);
  return false;
}

void Mtftp4Service::HandleOack(INSTANCE* instance, UINT16 sourcePort, const UINT8* packet, size_t length) {
  TRANSFER* t = instance->Transfer.get();
  if (t->OackSeen) {
    // Our acknowledgement was lost and the server repeats its options: acknowledged again, but the
    // repetition is no progress and does not restart the wait.
    if (t->Block == 1) SendAck(instance, 0, false);
    return;
  }
  if (!t->OptionsAsked || t->Block != 1) {
    SendError(instance, sourcePort, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Unexpected OACK");
    Finish(instance, EFI_PROTOCOL_ERROR);
    return;
  }
  UINT16 blockSize = DefaultBlockSize;
  UINT64 announced = 0;
  bool valid = true;
  bool whole = WalkOptions(packet, length, [&](const UINT8* name, const UINT8* value, size_t valueLength) {
    UINT64 number = 0;
    if (SameName(name, "blksize")) {
      if (t->AskedBlockSize == 0 || !Decimal(value, valueLength, &number) || number < MinimumBlockSize ||
          number > t->AskedBlockSize) {
        valid = false;
      } else {
        blockSize = static_cast<UINT16>(number);
      }
    } else if (SameName(name, "tsize")) {
      if (Decimal(value, valueLength, &number)) announced = number;
    } else if (SameName(name, "timeout")) {
      if (Decimal(value, valueLength, &number) && number >= 1 && number <= 255) {
        t->Timeout = static_cast<UINT16>(number);
      }
    }
  });
  t->Tid = sourcePort;
  if (!whole || !valid) {
    SendError(instance, sourcePort, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Malformed OACK");
    Finish(instance, EFI_PROTOCOL_ERROR);
    return;
  }
  if (t->Info) {
    t->Reply.assign(packet, packet + length);
    // Only the options were wanted: the transfer ends here (RFC 2347).
    SendError(instance, sourcePort, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Options only");
    Finish(instance, EFI_SUCCESS);
    return;
  }
  t->AnnouncedSize = announced;
  if (announced > t->Capacity) {
    SendError(instance, sourcePort, EFI_MTFTP4_ERRORCODE_DISK_FULL, "Buffer too small");
    Finish(instance, EFI_BUFFER_TOO_SMALL);
    return;
  }
  if (!Passes(instance, sourcePort, packet, length)) return;
  t->BlockSize = blockSize;
  t->OackSeen = true;
  SendAck(instance, 0);
}

void Mtftp4Service::HandleData(INSTANCE* instance, UINT16 sourcePort, const UINT8* packet, size_t length) {
  TRANSFER* t = instance->Transfer.get();
  if (length < 4) return;
  if (t->Tid == 0) t->Tid = sourcePort;
  if (t->Info) {
    // The server knows no options and sends the file: it is told to stop.
    t->Reply.assign(packet, packet + length);
    SendError(instance, sourcePort, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Options only");
    Finish(instance, EFI_PROTOCOL_ERROR);
    return;
  }
  UINT16 block = ReadBigEndian16(packet + 2);
  UINT16 expected = static_cast<UINT16>(t->Block);
  if (block != expected) {
    // The block before the awaited one again: the server missed our acknowledgement. It is acknowledged
    // again, but only a new block restarts the wait, so a server that repeats a block forever is given up
    // after the tries, as a silent one is.
    if (t->Block > 1 && block == static_cast<UINT16>(expected - 1)) SendAck(instance, block, false);
    return;
  }
  size_t dataLength = length - 4;
  if (dataLength > t->BlockSize) {
    SendError(instance, sourcePort, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Block too large");
    Finish(instance, EFI_PROTOCOL_ERROR);
    return;
  }
  if (!Passes(instance, sourcePort, packet, length)) return;
  if (t->Received + dataLength > t->Capacity) {
    t->Received += dataLength;
    SendError(instance, sourcePort, EFI_MTFTP4_ERRORCODE_DISK_FULL, "Buffer too small");
    Finish(instance, EFI_BUFFER_TOO_SMALL);
    return;
  }
  if (dataLength != 0) std::memcpy(t->Buffer + t->Received, packet + 4, dataLength);
  t->Received += dataLength;
  ++t->Block;
  SendAck(instance, block);
  if (dataLength < t->BlockSize) Finish(instance, EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------------------
// The link.

void Mtftp4Service::SendAck(INSTANCE* instance, UINT16 block, bool progress) {
  TRANSFER* t = instance->Transfer.get();
  std::vector<UINT8> ack = {0, EFI_MTFTP4_OPCODE_ACK, static_cast<UINT8>(block >> 8), static_cast<UINT8>(block)};
  SendRaw(instance, t->Tid, ack);
  if (!progress) return;
  t->LastSent = std::move(ack);
  t->LastPort = t->Tid;
  t->Tries = 1;
  t->Deadline = platform_.Events().Now() + t->Timeout * Second;
}

void Mtftp4Service::SendError(INSTANCE* instance, UINT16 destinationPort, UINT16 code, const char* message) {
  std::vector<UINT8> error = {0, EFI_MTFTP4_OPCODE_ERROR, static_cast<UINT8>(code >> 8), static_cast<UINT8>(code)};
  error.insert(error.end(), message, message + std::strlen(message) + 1);
  SendRaw(instance, destinationPort, error);
}

// One UDP datagram to the transfer's server at destinationPort, in a frame to the next hop. A frame not taken
// is lost, as a frame can be: the time-out sends it again.
void Mtftp4Service::SendRaw(INSTANCE* instance, UINT16 destinationPort, const std::vector<UINT8>& payload) {
  TRANSFER* t = instance->Transfer.get();
  if (instance->Link.Mnp() == nullptr || t == nullptr) return;
  std::vector<UINT8> packet = BuildUdp4(instance->Station, t->Server, instance->LocalPort, destinationPort, nextId_++,
                                        payload.data(), payload.size());
  if (sender_.Send(instance->Link.Mnp(), MacFrom(t->Mac), ETHERTYPE_IPV4, std::move(packet))) ++sent_;
}

// A datagram the child's link received, at TPL_CALLBACK: copied out for the transfer's next pump.
void Mtftp4Service::Receive(VOID* context, const UINT8* bytes, size_t length) {
  auto* instance = static_cast<INSTANCE*>(context);
  // Datagrams matter only during a transfer; between transfers they are dropped.
  if (instance->Transfer == nullptr || bytes == nullptr) return;
  if (instance->Inbox.size() >= MaximumInbox) instance->Inbox.pop_front();
  instance->Inbox.emplace_back(bytes, bytes + length);
  // A caller waiting in ReadFile or GetInfo handles it now rather than at the end of its pause.
  if (instance->Busy > 0 && instance->Tick != nullptr) {
    instance->Service->platform_.Events().SignalEvent(instance->Tick);
  }
}

VOID EFIAPI Mtftp4Service::OnPumpTimer(EFI_EVENT, VOID* context) {
  auto* instance = static_cast<INSTANCE*>(context);
  if (instance->Transfer == nullptr || instance->Released) return;
  ++instance->Busy;
  (void)instance->Service->Pump(instance);
  instance->Service->Leave(instance);
}

// The service binding and children of this service, with its child record complete here.
template class ServiceWithChildren<Mtftp4Service, MTFTP4_INSTANCE, EFI_MTFTP4_PROTOCOL>;

}  // namespace host
