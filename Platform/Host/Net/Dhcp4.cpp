// The DHCP4 service: the children's protocol, the client's states and time-outs, and DHCP messages over UDP
// and IPv4 on the controller's managed network.
#include "Platform/Host/Net/Dhcp4.h"

#include <algorithm>
#include <cstring>

#include "Platform/Host/Net/ServiceChildrenImpl.h"
#include "Platform/Host/Net/Udp4.h"
#include "Platform/Host/Platform.h"

namespace host {

namespace {

constexpr UINT8 BOOTREQUEST = 1;
constexpr UINT8 BOOTREPLY = 2;
constexpr UINT32 MagicCookie = 0x63825363;
constexpr size_t BootpFixed = 236;
constexpr size_t MessageOptions = BootpFixed + 4;  // options start after the magic cookie
constexpr size_t MinimumMessage = 300;              // BOOTP's smallest message, padded

constexpr UINT8 OptionPad = 0;
constexpr UINT8 OptionSubnetMask = 1;
constexpr UINT8 OptionRouter = 3;
constexpr UINT8 OptionRequestedAddress = 50;
constexpr UINT8 OptionLeaseTime = 51;
constexpr UINT8 OptionMessageType = 53;
constexpr UINT8 OptionServerId = 54;
constexpr UINT8 OptionRenewalTime = 58;
constexpr UINT8 OptionRebindingTime = 59;
constexpr UINT8 OptionClientId = 61;
constexpr UINT8 OptionEnd = 255;

constexpr UINT8 DHCPDISCOVER = 1;
constexpr UINT8 DHCPOFFER = 2;
constexpr UINT8 DHCPREQUEST = 3;
constexpr UINT8 DHCPACK = 5;
constexpr UINT8 DHCPNAK = 6;

// SetTimer counts in these units while DHCP counts in seconds; Arm is the place where one becomes
// the other.
constexpr UINT64 Second = 10000000;  // in 100 ns units
constexpr UINT32 InfiniteLease = 0xFFFFFFFF;


// The options of a DHCP message that the client reads.
struct MESSAGE {
  UINT8 Type = 0;
  UINT32 YourAddress = 0;
  UINT32 ServerId = 0;
  UINT32 Mask = 0;
  UINT32 Router = 0;
  // An acknowledgement without a lease time is therefore taken as a lease that does not run out.
  UINT32 Lease = InfiniteLease;
  UINT32 Renewal = 0;
  UINT32 Rebinding = 0;
  bool HasServerId = false;
};

// Walks the options of a DHCP message (bytes from its start, length bytes): calls visit(code, data, length)
// for each; false when an option runs past the end.
template <typename VISIT>
bool WalkOptions(const UINT8* message, size_t length, VISIT&& visit) {
  // The caller must have checked that length covers the fixed part and the cookie. If length is
  // exactly 240 there are no options and the walk succeeds without a visit.
  size_t at = MessageOptions;
  while (at < length) {
    UINT8 code = message[at];
    if (code == OptionEnd) return true;
    // A pad is a lone code byte without a length, so it advances by one and is not reported to
    // visit.
    if (code == OptionPad) {
      ++at;
      continue;
    }
    // The first test keeps the read of the length byte inside the message, so it must come before
    // the second, which checks the data. With 3 bytes left, an option of length 1 fits and one of
    // length 2 fails.
    if (at + 2 > length || at + 2 + message[at + 1] > length) return false;
    // The fourth argument points at the option's code byte. Parse needs it because the protocol's
    // option structure begins there and not at the data.
    visit(code, message + at + 2, message[at + 1], message + at);
    at += 2 + message[at + 1];
  }
  // Options that stop exactly at the end of the message are accepted even without an end option.
  return true;
}

}  // namespace

struct Dhcp4Thunks {
  using INSTANCE = Dhcp4Service::INSTANCE;

  static INSTANCE* Enter(EFI_DHCP4_PROTOCOL* This, const char* name) { return Dhcp4Service::EnterChild(This, name); }
  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_MODE_DATA* Mode) {
    INSTANCE* instance = Enter(This, "Dhcp4.GetModeData");
    if (instance == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->GetModeData(instance, Mode);
  }
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_CONFIG_DATA* Config) {
    INSTANCE* instance = Enter(This, "Dhcp4.Configure");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Configure(instance, Config);
  }
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL* This, EFI_EVENT Completion) {
    INSTANCE* instance = Enter(This, "Dhcp4.Start");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Start(instance, Completion);
  }
  static EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL*, BOOLEAN, EFI_EVENT) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL* This) {
    INSTANCE* instance = Enter(This, "Dhcp4.Stop");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Stop(instance);
  }
  static EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_PACKET*, UINT32, UINT8*, UINT32,
                                 EFI_DHCP4_PACKET_OPTION**, EFI_DHCP4_PACKET**) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* Packet, UINT32* Count,
                                 EFI_DHCP4_PACKET_OPTION** List) {
    INSTANCE* instance = Enter(This, "Dhcp4.Parse");
    if (instance == nullptr) return EFI_INVALID_PARAMETER;
    return instance->Service->Parse(Packet, Count, List);
  }
};

// ---------------------------------------------------------------------------------------------------------------
// The service and its children.

Dhcp4Service::Dhcp4Service(Platform& platform, NetworkController& controller)
    : ServiceWithChildren(platform, gEfiDhcp4ProtocolGuid, "Dhcp4"), controller_(controller), sender_(platform) {
  const MAC_ADDRESS& mac = controller.Mac();
  nextXid_ = static_cast<UINT32>(mac[2]) << 24 | static_cast<UINT32>(mac[3]) << 16 |
             static_cast<UINT32>(mac[4]) << 8 | mac[5];
}

Dhcp4Service::~Dhcp4Service() {
  (void)Uninstall();
  while (!children_.empty()) {
    if (EFI_ERROR(DestroyChild(children_.front()->Handle))) break;
  }
  sender_.CloseAll();
}

EFI_STATUS Dhcp4Service::Install() {
  return InstallBinding(controller_.Handle(), gEfiDhcp4ServiceBindingProtocolGuid);
}

EFI_STATUS Dhcp4Service::Uninstall() {
  return UninstallBinding(controller_.Handle(), gEfiDhcp4ServiceBindingProtocolGuid);
}

EFI_STATUS Dhcp4Service::MakeChild(INSTANCE* instance) {
  instance->Protocol = {&Dhcp4Thunks::GetModeData, &Dhcp4Thunks::Configure, &Dhcp4Thunks::Start,
                        &Dhcp4Thunks::RenewRebind, &Dhcp4Thunks::Release,   &Dhcp4Thunks::Stop,
                        &Dhcp4Thunks::Build,       &Dhcp4Thunks::TransmitReceive, &Dhcp4Thunks::Parse};
  if (!OpenLink(instance)) {
    CloseLink(instance);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

void Dhcp4Service::UnmakeChild(INSTANCE* instance) { CloseLink(instance); }

void Dhcp4Service::EndChild(INSTANCE* instance) {
  (void)Stop(instance);
  CloseLink(instance);
}

// A handle that is not one of this service's children, whatever it carries.
EFI_STATUS Dhcp4Service::NotOurChild(EFI_HANDLE) { return EFI_UNSUPPORTED; }

// Each child sends and receives through a managed-network child of its own for IPv4.
bool Dhcp4Service::OpenLink(INSTANCE* instance) {
  EventService& events = platform_.Events();
  if (EFI_ERROR(events.CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnTimerSignal, instance, nullptr,
                                   &instance->Timer))) {
    instance->Timer = nullptr;
    return false;
  }
  if (!instance->Link.CreateEvent(platform_, &Receive, instance)) return false;
  EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
  config.ProtocolTypeFilter = ETHERTYPE_IPV4;
  config.EnableUnicastReceive = TRUE;
  config.EnableBroadcastReceive = TRUE;
  config.FlushQueuesOnReset = TRUE;
  return instance->Link.Open(controller_.Mnp(), config);
}

void Dhcp4Service::CloseLink(INSTANCE* instance) {
  EventService& events = platform_.Events();
  instance->Link.Close(controller_.Mnp());
  if (instance->Timer != nullptr) events.CloseEvent(instance->Timer);
  instance->Timer = nullptr;
  if (instance->Waiter != nullptr) events.CloseEvent(instance->Waiter);
  instance->Waiter = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The protocol.

EFI_STATUS Dhcp4Service::GetModeData(INSTANCE* instance, EFI_DHCP4_MODE_DATA* mode) {
  *mode = {};
  mode->State = instance->State;
  mode->ConfigData = instance->Config;
  mode->ClientMacAddress = EfiMac(controller_.Mac());
  bool leased = instance->State == Dhcp4Bound || instance->State == Dhcp4Renewing ||
                instance->State == Dhcp4Rebinding;
  if (leased) {
    mode->ClientAddress = Ipv4Address(instance->ClientAddress);
    mode->ServerAddress = Ipv4Address(instance->ServerAddress);
    mode->RouterAddress = Ipv4Address(instance->Router);
    mode->SubnetMask = Ipv4Address(instance->Mask);
    mode->LeaseTime = instance->LeaseTime;
    mode->ReplyPacket = reinterpret_cast<EFI_DHCP4_PACKET*>(instance->Reply.data());
  }
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4Service::Configure(INSTANCE* instance, const EFI_DHCP4_CONFIG_DATA* config) {
  EFI_DHCP4_STATE state = instance->State;
  if (config == nullptr) {
    (void)Stop(instance);
    instance->Configured = false;
    instance->Config = {};
    instance->Options.clear();
    instance->OptionPointers.clear();
    instance->State = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  // While messages of an exchange are outstanding the configuration may not change, as the timer
  // indexes the time-out lists. A null configuration is handled above and is accepted in every
  // state.
  if (state != Dhcp4Stopped && state != Dhcp4Init && state != Dhcp4InitReboot && state != Dhcp4Bound) {
    return EFI_ACCESS_DENIED;
  }
  if ((config->DiscoverTryCount != 0 && config->DiscoverTimeout == nullptr) ||
      (config->RequestTryCount != 0 && config->RequestTimeout == nullptr) ||
      (config->OptionCount != 0 && config->OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Built in a local list, so that a null entry found halfway returns with the old configuration
  // untouched.
  std::vector<std::vector<UINT8>> options;
  for (UINT32 i = 0; i < config->OptionCount; ++i) {
    const EFI_DHCP4_PACKET_OPTION* option = config->OptionList[i];
    if (option == nullptr) return EFI_INVALID_PARAMETER;
    const auto* bytes = reinterpret_cast<const UINT8*>(option);
    // An option is a code byte, a length byte and the data, so one of length 4 is copied as 6
    // bytes.
    options.emplace_back(bytes, bytes + 2 + option->Length);
  }
  instance->DiscoverTimeouts.assign(config->DiscoverTimeout, config->DiscoverTimeout + config->DiscoverTryCount);
  // An empty list takes the defaults, so neither list is empty once the child is configured. Start
  // and Process rely on this when they read element 0.
  if (instance->DiscoverTimeouts.empty()) {
    instance->DiscoverTimeouts.assign(std::begin(DefaultDiscoverTimeouts), std::end(DefaultDiscoverTimeouts));
  }
  instance->RequestTimeouts.assign(config->RequestTimeout, config->RequestTimeout + config->RequestTryCount);
  if (instance->RequestTimeouts.empty()) {
    instance->RequestTimeouts.assign(std::begin(DefaultRequestTimeouts), std::end(DefaultRequestTimeouts));
  }
  instance->Options = std::move(options);
  instance->OptionPointers.clear();
  for (auto& option : instance->Options) {
    instance->OptionPointers.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(option.data()));
  }
  // Copies the plain fields; the assignments after it replace the caller's pointers, so the caller
  // may free its lists when Configure returns.
  instance->Config = *config;
  instance->Config.DiscoverTryCount = static_cast<UINT32>(instance->DiscoverTimeouts.size());
  instance->Config.DiscoverTimeout = instance->DiscoverTimeouts.data();
  instance->Config.RequestTryCount = static_cast<UINT32>(instance->RequestTimeouts.size());
  instance->Config.RequestTimeout = instance->RequestTimeouts.data();
  instance->Config.OptionList = instance->OptionPointers.empty() ? nullptr : instance->OptionPointers.data();
  instance->Configured = true;
  // A bound child keeps its lease and its running timer; the new settings serve its later
  // messages.
  if (state != Dhcp4Bound) instance->State = Dhcp4Init;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4Service::Start(INSTANCE* instance, EFI_EVENT completion) {
  if (instance->State == Dhcp4Stopped) return EFI_NOT_STARTED;
  if (instance->State != Dhcp4Init && instance->State != Dhcp4InitReboot) return EFI_ALREADY_STARTED;
  if (!controller_.Nic().MediaPresent()) return EFI_NO_MEDIA;
  // Waiting is allowed only at TPL_APPLICATION. At a higher level the timer and receive
  // notifications that end the attempt could not run either.
  if (completion == nullptr && platform_.Events().CurrentTpl() != TPL_APPLICATION) return EFI_UNSUPPORTED;
  instance->Xid = nextXid_++;
  instance->Attempt = 0;
  instance->Result = EFI_NOT_READY;
  instance->Completion = completion;
  instance->State = Dhcp4Selecting;
  // The result of sending is not checked: a message that could not go out is treated like one lost
  // on the wire, and the time-out armed next sends it again.
  Send(instance, DHCPDISCOVER, 0xFFFFFFFF);
  Arm(instance, instance->DiscoverTimeouts[0]);
  if (completion != nullptr) return EFI_SUCCESS;

  // Without an event the caller waits for the end of the attempt.
  if (EFI_ERROR(platform_.Events().CreateEvent(0, 0, nullptr, nullptr, nullptr, &instance->Waiter))) {
    (void)Stop(instance);
    return EFI_OUT_OF_RESOURCES;
  }
  // Result is tested before the first wait because the attempt may already be over by the time the
  // waiter exists. A signal alone does not end the loop, only a recorded outcome does.
  while (instance->Result == EFI_NOT_READY) {
    EFI_EVENT waiter = instance->Waiter;
    UINTN index = 0;
    if (EFI_ERROR(platform_.Events().WaitForEvent(1, &waiter, &index))) break;
  }
  platform_.Events().CloseEvent(instance->Waiter);
  instance->Waiter = nullptr;
  // EFI_NOT_READY is left here only when the wait itself failed.
  return instance->Result == EFI_NOT_READY ? EFI_ABORTED : instance->Result;
}

EFI_STATUS Dhcp4Service::Stop(INSTANCE* instance) {
  if (instance->Timer != nullptr) platform_.Events().SetTimer(instance->Timer, TimerCancel, 0);
  // The caller's event is forgotten without a signal; a blocking Start, in contrast, is woken and
  // returns EFI_ABORTED.
  instance->Completion = nullptr;
  if (instance->Result == EFI_NOT_READY) {
    instance->Result = EFI_ABORTED;
    if (instance->Waiter != nullptr) platform_.Events().SignalEvent(instance->Waiter);
  }
  // Start answers EFI_NOT_STARTED in this state until Configure brings the child back to
  // Dhcp4Init.
  instance->State = Dhcp4Stopped;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4Service::Parse(EFI_DHCP4_PACKET* packet, UINT32* count, EFI_DHCP4_PACKET_OPTION** list) {
  if (packet == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  if (packet->Length < MessageOptions || packet->Size < packet->Length + 8 ||
      ReadBigEndian32(reinterpret_cast<const UINT8*>(&packet->Dhcp4.Magik)) != MagicCookie) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* message = reinterpret_cast<const UINT8*>(&packet->Dhcp4);
  UINT32 found = 0;
  bool whole = WalkOptions(message, packet->Length, [&](UINT8, const UINT8*, UINT8, const UINT8* option) {
    if (list != nullptr && found < *count) {
      list[found] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(const_cast<UINT8*>(option));
    }
    ++found;
  });
  if (!whole) return EFI_INVALID_PARAMETER;
  bool small = list == nullptr || *count < found;
  *count = found;
  return small ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// The client.

void Dhcp4Service::Arm(INSTANCE* instance, UINT64 seconds) {
  if (instance->Timer != nullptr) platform_.Events().SetTimer(instance->Timer, TimerRelative, seconds * Second);
}

// The attempt Start began ends: its caller learns it (the event, or the waiting Start).
void Dhcp4Service::Finish(INSTANCE* instance, EFI_STATUS status) {
  instance->Result = status;
  EFI_EVENT completion = instance->Completion;
  // Cleared before the signal, so the event is signalled once per attempt and a notification that
  // starts a new attempt does not have its own event wiped out afterwards.
  instance->Completion = nullptr;
  if (completion != nullptr) platform_.Events().SignalEvent(completion);
  if (instance->Waiter != nullptr) platform_.Events().SignalEvent(instance->Waiter);
}

VOID EFIAPI Dhcp4Service::OnTimerSignal(EFI_EVENT, VOID* context) {
  auto* instance = static_cast<INSTANCE*>(context);
  instance->Service->OnTimer(instance);
}

void Dhcp4Service::OnTimer(INSTANCE* instance) {
  switch (instance->State) {
    case Dhcp4Selecting:
      // Start has sent the first message, so a list of n time-outs means n messages. With two, the
      // first expiry makes Attempt 1 and sends again; the second makes it 2 and ends the attempt
      // with EFI_TIMEOUT.
      if (++instance->Attempt < instance->DiscoverTimeouts.size()) {
        Send(instance, DHCPDISCOVER, 0xFFFFFFFF);
        Arm(instance, instance->DiscoverTimeouts[instance->Attempt]);
        return;
      }
      instance->State = Dhcp4Init;
      Finish(instance, EFI_TIMEOUT);
      return;
    case Dhcp4Requesting:
      if (++instance->Attempt < instance->RequestTimeouts.size()) {
        Send(instance, DHCPREQUEST, 0xFFFFFFFF);
        Arm(instance, instance->RequestTimeouts[instance->Attempt]);
        return;
      }
      instance->State = Dhcp4Init;
      Finish(instance, EFI_TIMEOUT);
      return;
    case Dhcp4Bound:
      // T1: renew with the server that gave the lease; T2 comes next.
      instance->State = Dhcp4Renewing;
      // Renewal is a new exchange with a new number, so late answers to the first one no longer
      // match. Rebinding keeps this number, and an answer to either request is accepted.
      instance->Xid = nextXid_++;
      Send(instance, DHCPREQUEST, instance->ServerAddress);
      // Timers are relative, so each stage waits for the difference. A lease of 3600 s with T1 at
      // 1800 and T2 at 3150 waits 1800, then 1350, then 450, which adds up to the whole lease.
      Arm(instance, instance->Rebinding - instance->Renewal);
      return;
    case Dhcp4Renewing:
      instance->State = Dhcp4Rebinding;
      Send(instance, DHCPREQUEST, 0xFFFFFFFF);
      Arm(instance, instance->LeaseTime - instance->Rebinding);
      return;
    case Dhcp4Rebinding:
      // The lease ran out.
      instance->State = Dhcp4Init;
      instance->ClientAddress = 0;
      instance->Reply.clear();
      return;
    default:
      return;
  }
}

// A DHCP message in a UDP datagram from port 68 to 67, in an IPv4 datagram to destination (broadcast frames
// for a broadcast; the server's address is reached through the same broadcast frame, as no ARP is done).
void Dhcp4Service::Send(INSTANCE* instance, UINT8 messageType, UINT32 destination) {
  if (instance->Link.Mnp() == nullptr) return;
  bool leased = instance->State == Dhcp4Renewing || instance->State == Dhcp4Rebinding;
  std::vector<UINT8> message(MessageOptions, 0);
  message[0] = BOOTREQUEST;
  message[1] = 1;  // Ethernet
  message[2] = ETHERNET_ADDRESS_SIZE;
  WriteBigEndian32(&message[4], instance->Xid);
  if (!leased) message[10] = 0x80;  // the broadcast flag: the answers come broadcast, before we have an address
  if (leased) WriteBigEndian32(&message[12], instance->ClientAddress);
  const MAC_ADDRESS& mac = controller_.Mac();
  std::copy(mac.begin(), mac.end(), message.begin() + 28);
  WriteBigEndian32(&message[BootpFixed], MagicCookie);
  auto option = [&](UINT8 code, std::initializer_list<UINT8> data) {
    message.push_back(code);
    message.push_back(static_cast<UINT8>(data.size()));
    message.insert(message.end(), data.begin(), data.end());
  };
  auto address = [&](UINT8 code, UINT32 value) {
    option(code, {static_cast<UINT8>(value >> 24), static_cast<UINT8>(value >> 16), static_cast<UINT8>(value >> 8),
                  static_cast<UINT8>(value)});
  };
  option(OptionMessageType, {messageType});
  option(OptionClientId, {1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]});
  if (messageType == DHCPREQUEST && instance->State == Dhcp4Requesting) {
    address(OptionRequestedAddress, instance->OfferedAddress);
    address(OptionServerId, instance->OfferServer);
  } else if (messageType == DHCPDISCOVER) {
    UINT32 wanted = HostOrder(instance->Config.ClientAddress);
    if (wanted != 0) address(OptionRequestedAddress, wanted);
  }
  for (const auto& configured : instance->Options) {
    UINT8 code = configured[0];
    if (code == OptionMessageType || code == OptionClientId || code == OptionRequestedAddress ||
        code == OptionServerId || code == OptionEnd || code == OptionPad) {
      continue;
    }
    if (message.size() + configured.size() + 1 > MaximumMessage) break;
    message.insert(message.end(), configured.begin(), configured.end());
  }
  message.push_back(OptionEnd);
  if (message.size() < MinimumMessage) message.resize(MinimumMessage, 0);

  std::vector<UINT8> packet;
  UINT32 source = leased ? instance->ClientAddress : 0;
  packet = BuildUdp4(source, destination, ClientPort, ServerPort, static_cast<UINT16>(instance->Xid), message.data(),
                     message.size());

  if (sender_.Send(instance->Link.Mnp(), BROADCAST_MAC, ETHERTYPE_IPV4, std::move(packet))) ++sent_;
}

// A frame the child's link received, at TPL_CALLBACK.
void Dhcp4Service::Receive(VOID* context, const UINT8* frame, size_t length) {
  auto* instance = static_cast<INSTANCE*>(context);
  instance->Service->Process(instance, frame, length);
}

// An IPv4 datagram from the wire: only a whole UDP datagram to port 68 carrying a reply to our transaction
// and our hardware address is read; everything in it is checked against its bounds.
void Dhcp4Service::Process(INSTANCE* instance, const UINT8* ip, size_t length) {
  // A datagram damaged on the way is not read: both checksums must hold (a UDP checksum of 0: none sent).
  std::optional<UDP4_DATAGRAM> datagram = ParseUdp4(ip, length);
  if (!datagram || datagram->DestinationPort != ClientPort) return;
  const UINT8* message = datagram->Payload;
  size_t size = datagram->Length;
  if (size < MessageOptions || message[0] != BOOTREPLY || ReadBigEndian32(message + 4) != instance->Xid) return;
  const MAC_ADDRESS& mac = controller_.Mac();
  if (!std::equal(mac.begin(), mac.end(), message + 28) || ReadBigEndian32(message + BootpFixed) != MagicCookie) return;

  MESSAGE reply;
  reply.YourAddress = ReadBigEndian32(message + 16);
  bool whole = WalkOptions(message, size, [&](UINT8 code, const UINT8* data, UINT8 optionLength, const UINT8*) {
    if (code == OptionMessageType && optionLength == 1) reply.Type = data[0];
    if (optionLength < 4) return;
    UINT32 value = ReadBigEndian32(data);
    switch (code) {
      case OptionServerId:
        reply.ServerId = value;
        reply.HasServerId = true;
        break;
      case OptionSubnetMask: reply.Mask = value; break;
      case OptionRouter: reply.Router = value; break;
      case OptionLeaseTime: reply.Lease = value; break;
      case OptionRenewalTime: reply.Renewal = value; break;
      case OptionRebindingTime: reply.Rebinding = value; break;
      default: break;
    }
  });
  if (!whole || reply.Type == 0) return;

  if (instance->State == Dhcp4Selecting) {
    if (reply.Type != DHCPOFFER || !reply.HasServerId || reply.YourAddress == 0) return;
    instance->OfferedAddress = reply.YourAddress;
    instance->OfferServer = reply.ServerId;
    instance->State = Dhcp4Requesting;
    instance->Attempt = 0;
    Send(instance, DHCPREQUEST, 0xFFFFFFFF);
    Arm(instance, instance->RequestTimeouts[0]);
    return;
  }
  bool awaiting = instance->State == Dhcp4Requesting || instance->State == Dhcp4Renewing ||
                  instance->State == Dhcp4Rebinding;
  if (!awaiting) return;
  UINT32 server = instance->State == Dhcp4Requesting ? instance->OfferServer : instance->ServerAddress;
  if (reply.HasServerId && reply.ServerId != server && instance->State != Dhcp4Rebinding) return;
  bool first = instance->State == Dhcp4Requesting;
  if (reply.Type == DHCPNAK) {
    instance->State = Dhcp4Init;
    instance->ClientAddress = 0;
    instance->Reply.clear();
    if (instance->Timer != nullptr) platform_.Events().SetTimer(instance->Timer, TimerCancel, 0);
    if (first) Finish(instance, EFI_ABORTED);
    return;
  }
  if (reply.Type != DHCPACK || reply.YourAddress == 0) return;

  instance->ClientAddress = reply.YourAddress;
  instance->ServerAddress = reply.HasServerId ? reply.ServerId : server;
  instance->Mask = reply.Mask;
  instance->Router = reply.Router;
  UINT32 lease = reply.Lease == 0 ? 1 : reply.Lease;
  instance->LeaseTime = lease;
  // T1 and T2 that are missing or out of order take their defaults (half and seven eighths of the lease).
  UINT32 renewal = reply.Renewal, rebinding = reply.Rebinding;
  if (rebinding == 0 || rebinding >= lease) rebinding = static_cast<UINT32>(static_cast<UINT64>(lease) * 7 / 8);
  if (renewal == 0 || renewal >= rebinding) renewal = lease / 2 < rebinding ? lease / 2 : rebinding;
  instance->Renewal = renewal;
  instance->Rebinding = rebinding;
  instance->Reply.assign(8 + size, 0);
  auto* packet = reinterpret_cast<EFI_DHCP4_PACKET*>(instance->Reply.data());
  packet->Size = static_cast<UINT32>(instance->Reply.size());
  packet->Length = static_cast<UINT32>(size);
  std::memcpy(&packet->Dhcp4, message, size);
  instance->State = Dhcp4Bound;
  if (lease == InfiniteLease) {
    if (instance->Timer != nullptr) platform_.Events().SetTimer(instance->Timer, TimerCancel, 0);
  } else {
    Arm(instance, renewal);
  }
  if (first) Finish(instance, EFI_SUCCESS);
}

// The service binding and children of this service, with its child record complete here.
template class ServiceWithChildren<Dhcp4Service, DHCP4_INSTANCE, EFI_DHCP4_PROTOCOL>;

}  // namespace host
