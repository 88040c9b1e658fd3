// The network driver of our U-Boot platform image: its driver binding, one service per simple-network card
// (the managed-network, ARP and DHCP4 service bindings on the card's handle), the card's receive and
// transmit paths and the poll that moves frames.
#include "Platform/Qemu/Net/Service.h"

#include "Platform/Qemu/ConsoleText.h"
#include "Platform/Qemu/Net/NetDriver.h"
#include "Uefi/DriverBinding.h"

namespace {

constinit EFI_SYSTEM_TABLE* mSystemTable = nullptr;
constinit QNET_STOP_REPORT mLastStop = {};

QNET_SERVICE* ServiceOfMnpBinding(EFI_SERVICE_BINDING_PROTOCOL* binding) {
  return QnetRecordOf<QNET_SERVICE>(binding, &QNET_SERVICE::MnpBinding);
}

// ---------------------------------------------------------------------------------------------------------------
// Receive buffers.

VOID EFIAPI OnRecycle(EFI_EVENT, VOID* context) {
  auto* buffer = static_cast<QNET_RX_BUFFER*>(context);
  // A second signal of the same frame (or one for a frame never lent) changes nothing.
  if (!buffer->Lent) return;
  ServiceReturnBuffer(buffer);
}

}  // namespace

bool QnetIsBroadcast(const EFI_MAC_ADDRESS& mac) {
  for (int index = 0; index < 6; ++index) {
    if (mac.Addr[index] != 0xFF) return false;
  }
  return true;
}

// A free buffer, or a new one while the service is under its bound; nullptr when the frame must be dropped.
// Runs at TPL_CALLBACK (the poll); the free list is also fed from recycle signals at TPL_NOTIFY.
QNET_RX_BUFFER* ServiceTakeBuffer(QNET_SERVICE* service) {
  {
    QnetTpl raised(TPL_NOTIFY);
    QNET_RX_BUFFER* buffer = service->FreeBuffers;
    if (buffer != nullptr) {
      service->FreeBuffers = buffer->Next;
      buffer->Next = nullptr;
      return buffer;
    }
  }
  if (service->BufferCount >= QnetMaximumRxBuffers) return nullptr;
  auto* buffer = QnetAllocZero<QNET_RX_BUFFER>();
  if (buffer == nullptr) return nullptr;
  if (EFI_ERROR(gQemuBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnRecycle, buffer,
                                               &buffer->RecycleEvent))) {
    QnetFree(buffer);
    return nullptr;
  }
  buffer->Service = service;
  buffer->AllNext = service->AllBuffers;
  service->AllBuffers = buffer;
  ++service->BufferCount;
  return buffer;
}

void ServiceReturnBuffer(QNET_RX_BUFFER* buffer) {
  QNET_SERVICE* service = buffer->Service;
  QnetTpl raised(TPL_NOTIFY);
  if (buffer->Lent) {
    buffer->Lent = FALSE;
    --service->LentCount;
  }
  buffer->Next = service->FreeBuffers;
  service->FreeBuffers = buffer;
}

// ---------------------------------------------------------------------------------------------------------------
// The card.

EFI_STATUS ServiceSendFrame(QNET_SERVICE* service, UINT32 length) {
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = service->Snp;
  // Short frames are padded to Ethernet's minimum; the padding is zero.
  if (length < 60) {
    QnetZero(service->TxFrame + length, 60 - length);
    length = 60;
  }
  EFI_STATUS status = snp->Transmit(snp, 0, length, service->TxFrame, nullptr, nullptr, nullptr);
  if (EFI_ERROR(status)) return status;
  ++service->Counters.Sent;
  // The card hands the buffer back through GetStatus once it has sent it; TxFrame is reused only then. A
  // card that is still sending keeps it for a few rounds at most.
  for (int round = 0; round < 1000; ++round) {
    VOID* sent = nullptr;
    UINT32 interrupts = 0;
    if (EFI_ERROR(snp->GetStatus(snp, &interrupts, &sent))) return EFI_DEVICE_ERROR;
    if (sent == service->TxFrame) return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

namespace {

// Reads one frame from the card into a buffer; false when the card has none.
bool ReceiveOne(QNET_SERVICE* service) {
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = service->Snp;
  QNET_RX_BUFFER* buffer = ServiceTakeBuffer(service);
  UINT8* into = buffer != nullptr ? buffer->Frame : service->Scratch;
  UINTN size = QnetFrameCapacity;
  UINTN headerSize = 0;
  EFI_STATUS status = snp->Receive(snp, &headerSize, &size, into, nullptr, nullptr, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL && size <= 65536) {
    // Longer than any frame we carry: read into a buffer of its size, only to take it off the card.
    VOID* large = nullptr;
    if (!EFI_ERROR(gQemuBootServices->AllocatePool(EfiBootServicesData, size, &large))) {
      status = snp->Receive(snp, nullptr, &size, large, nullptr, nullptr, nullptr);
      gQemuBootServices->FreePool(large);
    }
    if (buffer != nullptr) ServiceReturnBuffer(buffer);
    ++service->Counters.Dropped;
    return !EFI_ERROR(status);
  }
  if (EFI_ERROR(status)) {
    if (buffer != nullptr) ServiceReturnBuffer(buffer);
    return false;
  }
  ++service->Counters.Received;
  if (size < QnetEthernetHeader) {
    ++service->Counters.Malformed;
    if (buffer != nullptr) ServiceReturnBuffer(buffer);
    return true;
  }
  const UINT16 type = QnetRead16(into + 12);
  if (type == QnetArpType) ArpInput(service, into, static_cast<UINT32>(size));
  if (type == QnetIpv4Type) Dhcp4Input(service, into, static_cast<UINT32>(size));
  if (buffer == nullptr) {
    ++service->Counters.Dropped;
    return true;
  }
  buffer->Length = static_cast<UINT32>(size);
  if (!MnpDeliver(service, buffer)) {
    // ARP frames that no child asked for were ARP's own; they are no drop.
    if (type != QnetArpType) ++service->Counters.Dropped;
    ServiceReturnBuffer(buffer);
  }
  return true;
}

bool AnyBackgroundPolling(QNET_SERVICE* service) {
  for (QNET_MNP_CHILD* child = service->MnpChildren; child != nullptr; child = child->Next) {
    if (child->Configured && !child->Config.DisableBackgroundPolling) return true;
  }
  return service->ArpChildren != nullptr || service->Dhcp4Children != nullptr;
}

VOID EFIAPI OnPollTimer(EFI_EVENT, VOID* context) {
  auto* service = static_cast<QNET_SERVICE*>(context);
  if (AnyBackgroundPolling(service)) ServicePoll(service);
}

VOID EFIAPI OnClockTimer(EFI_EVENT, VOID* context) {
  auto* service = static_cast<QNET_SERVICE*>(context);
  service->Clock += QnetClockPeriod;
  ArpTick(service);
  Dhcp4Tick(service);
}

}  // namespace

void ServicePoll(QNET_SERVICE* service) {
  // A poll that a user's deferred call starts inside this one has nothing to add: this one goes on.
  {
    QnetTpl raised(TPL_NOTIFY);
    if (service->Polling) return;
    service->Polling = TRUE;
  }
  // A user re-posts its receive token from the deferred call its completion queued, so frames that wait in
  // a child's queue move one per round: the rounds go on while they move (bounded, so a flood cannot hold
  // the caller).
  for (UINT32 round = 0; round < QnetFramesPerPoll; ++round) {
    bool moved = false;
    {
      QnetTpl raised(TPL_CALLBACK);
      moved = MnpServeQueues(service);
      if (round == 0) {
        for (UINT32 frame = 0; frame < QnetFramesPerPoll && ReceiveOne(service); ++frame) {
        }

        if (MnpServeQueues(service)) moved = true;
        MnpCompleteSent(service);
      }
    }
    // The users' completions queue deferred calls; they run here, outside the poll.
    if (service->Dpc != nullptr) service->Dpc->DispatchDpc(service->Dpc);
    if (!moved) break;
  }
  service->Polling = FALSE;
}

// ---------------------------------------------------------------------------------------------------------------
// The driver binding.

namespace {

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL*) {
  // A handle that already has a managed network (the firmware's, or ours) is not ours to serve.
  EFI_STATUS status = gQemuBootServices->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                      nullptr, This->DriverBindingHandle, ControllerHandle,
                                                      EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(status)) return EFI_ALREADY_STARTED;
  return gQemuBootServices->OpenProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, nullptr,
                                         This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Brings the card up (started and initialized) and asks for what its filters can give; a card without
// filters (U-Boot's) delivers every frame, which the children's configurations then sort.
EFI_STATUS BringUp(EFI_SIMPLE_NETWORK_PROTOCOL* snp) {
  if (snp->Mode == nullptr) return EFI_DEVICE_ERROR;
  if (snp->Mode->State == EfiSimpleNetworkStopped) {
    EFI_STATUS status = snp->Start(snp);
    if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  }
  if (snp->Mode->State == EfiSimpleNetworkStarted) {
    EFI_STATUS status = snp->Initialize(snp, 0, 0);
    if (EFI_ERROR(status)) return status;
  }
  UINT32 wanted = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
                  EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
  wanted &= snp->Mode->ReceiveFilterMask;
  if (wanted != 0) (void)snp->ReceiveFilters(snp, wanted, 0, TRUE, 0, nullptr);
  return EFI_SUCCESS;
}

// The mode users see: the card's, with the MTU (the card's frame less the media header, at most the 1500 a
// tap carries) as MaxPacketSize, the media present unless the card can tell it is not, and Ethernet's
// broadcast address where the card leaves it zero (U-Boot's does: a frame sent there reaches no one).
void ReadMode(QNET_SERVICE* service) {
  QnetAssign(service->Mode, *service->Snp->Mode);
  UINT32 header = service->Mode.MediaHeaderSize != 0 ? service->Mode.MediaHeaderSize : QnetEthernetHeader;
  UINT32 mtu = service->Mode.MaxPacketSize > header ? service->Mode.MaxPacketSize - header : 0;
  if (mtu > QnetLargestMtu) mtu = QnetLargestMtu;
  service->Mode.MaxPacketSize = mtu;
  if (!service->Mode.MediaPresentSupported) service->Mode.MediaPresent = TRUE;
  static constexpr UINT8 Zero[6] = {};
  if (service->Mode.IfType == NET_IFTYPE_ETHERNET && QnetEqual(service->Mode.BroadcastAddress.Addr, Zero, 6)) {
    for (int index = 0; index < 6; ++index) service->Mode.BroadcastAddress.Addr[index] = 0xFF;
  }
}

void ServiceFree(QNET_SERVICE* service) {
  if (service->PollTimer != nullptr) gQemuBootServices->CloseEvent(service->PollTimer);
  if (service->ClockTimer != nullptr) gQemuBootServices->CloseEvent(service->ClockTimer);
  ArpServiceClean(service);
  while (service->AllBuffers != nullptr) {
    QNET_RX_BUFFER* buffer = service->AllBuffers;
    service->AllBuffers = buffer->AllNext;
    gQemuBootServices->CloseEvent(buffer->RecycleEvent);
    QnetFree(buffer);
  }
  QnetFree(service->TxFrame);
  QnetFree(service->Scratch);
  QnetFree(service);
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
  EFI_STATUS status = gQemuBootServices->OpenProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid,
                                                      reinterpret_cast<VOID**>(&snp), This->DriverBindingHandle,
                                                      ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  auto closeCard = [&] {
    gQemuBootServices->CloseProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                                     ControllerHandle);
  };
  status = BringUp(snp);
  if (EFI_ERROR(status)) {
    closeCard();
    return status;
  }
  auto* service = QnetAllocZero<QNET_SERVICE>();
  if (service == nullptr) {
    closeCard();
    return EFI_OUT_OF_RESOURCES;
  }
  service->Signature = QNET_SERVICE::SIGNATURE;
  service->Controller = ControllerHandle;
  service->DriverHandle = This->DriverBindingHandle;
  service->Snp = snp;
  service->MnpBinding = gQnetMnpEntries.Binding;
  service->ArpBinding = gQnetArpEntries.Binding;
  service->Dhcp4Binding = gQnetDhcp4Entries.Binding;
  ReadMode(service);
  VOID* dpc = nullptr;
  if (!EFI_ERROR(gQemuBootServices->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &dpc))) {
    service->Dpc = static_cast<EFI_DPC_PROTOCOL*>(dpc);
  }
  service->TxFrame = QnetAllocZero<UINT8>(QnetFrameCapacity);
  service->Scratch = QnetAllocZero<UINT8>(QnetFrameCapacity);
  status = service->TxFrame == nullptr || service->Scratch == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  if (!EFI_ERROR(status)) {
    status = gQemuBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPollTimer, service,
                                            &service->PollTimer);
  }
  if (!EFI_ERROR(status)) status = gQemuBootServices->SetTimer(service->PollTimer, TimerPeriodic, QnetPollPeriod);
  if (!EFI_ERROR(status)) {
    status = gQemuBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnClockTimer, service,
                                            &service->ClockTimer);
  }
  if (!EFI_ERROR(status)) status = gQemuBootServices->SetTimer(service->ClockTimer, TimerPeriodic, QnetClockPeriod);
  if (!EFI_ERROR(status)) {
    EFI_HANDLE handle = ControllerHandle;
    status = gQemuBootServices->InstallMultipleProtocolInterfaces(
        &handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &service->MnpBinding,
        &gEfiArpServiceBindingProtocolGuid, &service->ArpBinding, &gEfiDhcp4ServiceBindingProtocolGuid,
        &service->Dhcp4Binding, nullptr);
  }
  if (EFI_ERROR(status)) {
    ServiceFree(service);
    closeCard();
    return status;
  }
  if (mSystemTable != nullptr) {
    QemuText(mSystemTable)
        .Text(u"QemuNet: managed network, ARP and DHCP4 on a card with MTU ")
        .Decimal(service->Mode.MaxPacketSize)
        .Text(u"\r\n");
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer) {
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  EFI_STATUS status = gQemuBootServices->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                      reinterpret_cast<VOID**>(&binding), This->DriverBindingHandle,
                                                      ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  QNET_SERVICE* service = ServiceOfMnpBinding(binding);
  if (service == nullptr) return EFI_DEVICE_ERROR;

  // The first phase: the children the firmware names (or, with none named, every child) are destroyed.
  // DHCP4's children go first, then the managed network's (whose users, Velinet, let go of their ARP
  // children), then ARP's.
  EFI_STATUS result = EFI_SUCCESS;
  auto named = [&](EFI_HANDLE handle) {
    if (NumberOfChildren == 0) return true;
    for (UINTN index = 0; index < NumberOfChildren; ++index) {
      if (ChildHandleBuffer != nullptr && ChildHandleBuffer[index] == handle) return true;
    }
    return false;
  };
  struct KIND {
    const QNET_CHILD_ENTRIES* Entries;
    EFI_SERVICE_BINDING_PROTOCOL* Binding;
  };
  const KIND kinds[] = {{&gQnetDhcp4Entries, &service->Dhcp4Binding},
                        {&gQnetMnpEntries, &service->MnpBinding},
                        {&gQnetArpEntries, &service->ArpBinding}};
  // One child at a time, from the first kind again after each: a destroy may take other children with it.
  for (bool again = true; again;) {
    again = false;
    for (const KIND& kind : kinds) {
      for (UINT32 index = 0; !again; ++index) {
        EFI_HANDLE handle = kind.Entries->HandleAt(service, index);
        if (handle == nullptr) break;
        if (!named(handle)) continue;
        if (EFI_ERROR(kind.Binding->DestroyChild(kind.Binding, handle))) {
          result = EFI_DEVICE_ERROR;
          continue;
        }
        again = true;
      }
      if (again) break;
    }
  }
  if (NumberOfChildren != 0) return result;
  if (service->MnpChildren != nullptr || service->ArpChildren != nullptr || service->Dhcp4Children != nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // A frame still lent to a user would be freed under it: the service stays until every one is back.
  if (service->LentCount != 0) return EFI_DEVICE_ERROR;
  status = gQemuBootServices->UninstallMultipleProtocolInterfaces(
      ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &service->MnpBinding,
      &gEfiArpServiceBindingProtocolGuid, &service->ArpBinding, &gEfiDhcp4ServiceBindingProtocolGuid,
      &service->Dhcp4Binding, nullptr);
  if (EFI_ERROR(status)) return status;
  mLastStop.Stopped = TRUE;
  QnetAssign(mLastStop.Counters, service->Counters);
  mLastStop.Buffers = service->BufferCount;
  mLastStop.Lent = service->LentCount;
  if (mSystemTable != nullptr) {
    QemuText(mSystemTable)
        .Text(u"QemuNet: stopped: ")
        .Decimal(service->Counters.Received)
        .Text(u" frames received, ")
        .Decimal(service->Counters.Delivered)
        .Text(u" delivered, ")
        .Decimal(service->Counters.Dropped)
        .Text(u" dropped, ")
        .Decimal(service->Counters.Malformed)
        .Text(u" malformed, ")
        .Decimal(service->Counters.Sent)
        .Text(u" sent; every buffer back (")
        .Decimal(service->BufferCount)
        .Text(u")\r\n");
  }
  ServiceFree(service);
  gQemuBootServices->CloseProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                                   ControllerHandle);
  return EFI_SUCCESS;
}

constinit EFI_DRIVER_BINDING_PROTOCOL mBinding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
constinit EFI_HANDLE mBindingHandle = nullptr;

}  // namespace

EFI_STATUS QnetInstall(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable, EFI_HANDLE* bindingHandle) {
  mSystemTable = systemTable;
  mLastStop = {};
  mBinding.ImageHandle = imageHandle;
  mBindingHandle = nullptr;
  mBinding.DriverBindingHandle = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      gQemuBootServices->InstallProtocolInterface(&handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &mBinding);
  if (EFI_ERROR(status)) return status;
  mBinding.DriverBindingHandle = handle;
  mBindingHandle = handle;
  if (bindingHandle != nullptr) *bindingHandle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS QnetUninstall() {
  if (mBindingHandle == nullptr) return EFI_SUCCESS;
  EFI_STATUS status =
      gQemuBootServices->UninstallProtocolInterface(mBindingHandle, &gEfiDriverBindingProtocolGuid, &mBinding);
  if (!EFI_ERROR(status)) mBindingHandle = nullptr;
  return status;
}

const QNET_STOP_REPORT& QnetLastStop() { return mLastStop; }
