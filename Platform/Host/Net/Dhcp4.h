// The DHCP4 service of one controller and its children: a real DHCP client (RFC 2131/2132) over a
// managed-network child of its own per DHCP4 child, for EtherType 0x0800. Start broadcasts DISCOVER (with the
// broadcast flag, so that servers broadcast their answers), takes the first OFFER, REQUESTs it and is bound at
// the ACK; DISCOVERs and REQUESTs are sent again after the configured time-outs (by default 4, 8, 16 and 32
// seconds, and 4, 8 and 16), and a NAK or silence ends the attempt back in Dhcp4Init. A bound child renews
// at T1 (a REQUEST to its server), rebinds at T2 (broadcast) and loses its address when the lease runs out.
//
//   host::Dhcp4Service dhcp(platform, controller);
//   dhcp.Install();      // the service binding on controller.Handle(); drivers watching for it see it appear
//
// Start with a completion event returns at once and signals the event when the attempt ends, bound or not;
// without one it waits (at TPL_APPLICATION) until then and returns EFI_SUCCESS or EFI_TIMEOUT (no answer) or
// EFI_ABORTED (refused). Start without the medium answers EFI_NO_MEDIA. Parse with a count too small (0)
// answers EFI_BUFFER_TOO_SMALL with the count. RenewRebind, Release, Build and TransmitReceive answer
// EFI_UNSUPPORTED. DestroyChild entered again for a child being destroyed answers EFI_SUCCESS.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "Platform/Host/Net/Network.h"
#include "Platform/Host/Net/ServiceChildren.h"
#include "Uefi/Dhcp4.h"

namespace host {

class Dhcp4Service;

// One DHCP4 child: its configuration, its own managed-network link, the attempt and the lease.
struct DHCP4_INSTANCE : CHILD_RECORD<Dhcp4Service, EFI_DHCP4_PROTOCOL> {
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  // The configuration, owned.
  bool Configured = false;
  EFI_DHCP4_CONFIG_DATA Config = {};
  std::vector<UINT32> DiscoverTimeouts;
  std::vector<UINT32> RequestTimeouts;
  std::vector<std::vector<UINT8>> Options;
  std::vector<EFI_DHCP4_PACKET_OPTION*> OptionPointers;
  // The link.
  ReceivingLink Link;
  EFI_EVENT Timer = nullptr;
  // The attempt.
  UINT32 Xid = 0;
  size_t Attempt = 0;
  UINT32 OfferedAddress = 0;
  UINT32 OfferServer = 0;
  EFI_EVENT Completion = nullptr;
  EFI_EVENT Waiter = nullptr;  // a blocking Start's
  EFI_STATUS Result = EFI_NOT_READY;
  // The lease.
  UINT32 ClientAddress = 0;
  UINT32 ServerAddress = 0;
  UINT32 Router = 0;
  UINT32 Mask = 0;
  UINT32 LeaseTime = 0;
  UINT32 Renewal = 0;
  UINT32 Rebinding = 0;
  std::vector<UINT8> Reply;  // an EFI_DHCP4_PACKET
};

class Dhcp4Service : public ServiceWithChildren<Dhcp4Service, DHCP4_INSTANCE, EFI_DHCP4_PROTOCOL> {
 public:
  static constexpr UINT32 ClientPort = 68;
  static constexpr UINT32 ServerPort = 67;
  static constexpr UINT32 DefaultDiscoverTimeouts[] = {4, 8, 16, 32};  // seconds
  static constexpr UINT32 DefaultRequestTimeouts[] = {4, 8, 16};
  static constexpr UINT32 MaximumMessage = 1500 - 20 - 8;  // a DHCP message in one unfragmented frame

  Dhcp4Service(Platform& platform, NetworkController& controller);
  ~Dhcp4Service();
  Dhcp4Service(const Dhcp4Service&) = delete;
  Dhcp4Service& operator=(const Dhcp4Service&) = delete;

  // Publishes or withdraws the service binding on the controller's handle (withdrawing destroys the children).
  EFI_STATUS Install();
  EFI_STATUS Uninstall();

  // CreateChild and DestroyChild as the binding's.
  size_t Children() const { return children_.size(); }
  UINT64 MessagesSent() const { return sent_; }

 private:
  using INSTANCE = DHCP4_INSTANCE;
  friend struct Dhcp4Thunks;
  friend class ServiceWithChildren<Dhcp4Service, DHCP4_INSTANCE, EFI_DHCP4_PROTOCOL>;

  // The steps of CreateChild and DestroyChild of its own.
  EFI_STATUS MakeChild(INSTANCE* instance);
  void UnmakeChild(INSTANCE* instance);
  void EndChild(INSTANCE* instance);
  EFI_STATUS NotOurChild(EFI_HANDLE childHandle);

  EFI_STATUS GetModeData(INSTANCE* instance, EFI_DHCP4_MODE_DATA* mode);
  EFI_STATUS Configure(INSTANCE* instance, const EFI_DHCP4_CONFIG_DATA* config);
  EFI_STATUS Start(INSTANCE* instance, EFI_EVENT completion);
  EFI_STATUS Stop(INSTANCE* instance);
  EFI_STATUS Parse(EFI_DHCP4_PACKET* packet, UINT32* count, EFI_DHCP4_PACKET_OPTION** list);

  bool OpenLink(INSTANCE* instance);
  void CloseLink(INSTANCE* instance);
  void Send(INSTANCE* instance, UINT8 messageType, UINT32 destination);
  void Process(INSTANCE* instance, const UINT8* frame, size_t length);
  void Arm(INSTANCE* instance, UINT64 seconds);
  void Finish(INSTANCE* instance, EFI_STATUS status);
  void OnTimer(INSTANCE* instance);
  static void Receive(VOID* context, const UINT8* frame, size_t length);
  static VOID EFIAPI OnTimerSignal(EFI_EVENT event, VOID* context);

  NetworkController& controller_;
  FrameSender sender_;
  UINT32 nextXid_;
  UINT64 sent_ = 0;
};

// Instantiated in the service's own source, where its child record is complete.
extern template class ServiceWithChildren<Dhcp4Service, DHCP4_INSTANCE, EFI_DHCP4_PROTOCOL>;

}  // namespace host
