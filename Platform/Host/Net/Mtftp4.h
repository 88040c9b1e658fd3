// The MTFTP4 service of one controller and its children: a real TFTP client (RFC 1350, options RFC 2347,
// blksize RFC 2348, tsize and timeout RFC 2349) over IPv4 and UDP of its own, on a managed-network child per
// MTFTP4 child, with the next hop resolved through an ARP child (which also answers the server's requests
// for the station address).
//
//   host::Mtftp4Service mtftp(platform, controller);
//   mtftp.Install();     // the service binding on controller.Handle()
//
// ReadFile without an event waits (at TPL_APPLICATION) until the transfer ends; with one it returns at once
// and signals the event at the end. The check-packet callback sees the OACK and every new DATA packet (a
// retransmitted block is acknowledged again and not shown twice, and only a new block restarts the wait);
// an error from it ends the transfer with
// that status. Blocks are counted past 65535: the 16-bit block number wraps to 0 and the data goes on.
// GetInfo asks for the options, hands back the server's OACK and ends the transfer with an ERROR (code 8),
// as a client that only wanted the options does; a server that answers with DATA (it knows no options) gets
// EFI_PROTOCOL_ERROR with that packet, an ERROR packet gives EFI_TFTP_ERROR with it. Every wait is bounded:
// TimeoutValue seconds per try, TryCount tries (0 selects the defaults below), then EFI_TIMEOUT.
// WriteFile and ReadDirectory answer EFI_UNSUPPORTED; UseDefaultSetting answers EFI_UNSUPPORTED (there is no
// IPv4 driver below to take a default address from).
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "Platform/Host/Net/Network.h"
#include "Platform/Host/Net/ServiceChildren.h"
#include "Uefi/Mtftp4.h"

namespace host {

class Mtftp4Service;
struct MTFTP4_INSTANCE;

class Mtftp4Service : public ServiceWithChildren<Mtftp4Service, MTFTP4_INSTANCE, EFI_MTFTP4_PROTOCOL> {
 public:
  static constexpr UINT16 ServerPort = 69;
  static constexpr UINT16 DefaultTryCount = 3;
  static constexpr UINT16 DefaultTimeout = 3;       // seconds
  static constexpr UINT16 DefaultBlockSize = 512;
  static constexpr UINT16 MinimumBlockSize = 8;
  static constexpr UINT16 MaximumBlockSize = 1468;  // one unfragmented frame: 1500 - 20 - 8 - 4
  static constexpr size_t MaximumRequest = 512;     // RFC 2347's limit of a request with its options
  static constexpr UINT16 FirstLocalPort = 49152;

  Mtftp4Service(Platform& platform, NetworkController& controller);
  ~Mtftp4Service();
  Mtftp4Service(const Mtftp4Service&) = delete;
  Mtftp4Service& operator=(const Mtftp4Service&) = delete;

  EFI_STATUS Install();
  EFI_STATUS Uninstall();

  // CreateChild and DestroyChild as the binding's.
  size_t Children() const { return children_.size(); }
  UINT64 PacketsSent() const { return sent_; }
  UINT64 Retransmissions() const { return retransmissions_; }
  // Refuses the n-th call from now (1: the next) of the children's protocol or the service binding (but
  // never DestroyChild) with status, as firmware short of resources would; 0 ends it. Refusals() counts those made.
  void FailCall(UINT64 n, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  UINT64 Refusals() const { return refusals_; }

 private:
  using INSTANCE = MTFTP4_INSTANCE;
  struct TRANSFER;
  friend struct Mtftp4Thunks;
  friend struct MTFTP4_INSTANCE;
  friend class ServiceWithChildren<Mtftp4Service, MTFTP4_INSTANCE, EFI_MTFTP4_PROTOCOL>;

  bool Refuse(EFI_STATUS* status);
  // The steps of CreateChild and DestroyChild of its own.
  EFI_STATUS MakeChild(INSTANCE* instance);
  void UnmakeChild(INSTANCE* instance);
  void EndChild(INSTANCE* instance);
  bool InUse(INSTANCE* instance);
  EFI_STATUS NotOurChild(EFI_HANDLE childHandle);

  EFI_STATUS GetModeData(INSTANCE* instance, EFI_MTFTP4_MODE_DATA* mode);
  EFI_STATUS Configure(INSTANCE* instance, const EFI_MTFTP4_CONFIG_DATA* config);
  EFI_STATUS GetInfo(INSTANCE* instance, const EFI_MTFTP4_OVERRIDE_DATA* overrideData, const UINT8* filename,
                     const UINT8* modeString, UINT8 optionCount, const EFI_MTFTP4_OPTION* options,
                     UINT32* packetLength, EFI_MTFTP4_PACKET** packet);
  EFI_STATUS ParseOptions(UINT32 packetLength, const EFI_MTFTP4_PACKET* packet, UINT32* count,
                          EFI_MTFTP4_OPTION** list);
  EFI_STATUS ReadFile(INSTANCE* instance, EFI_MTFTP4_TOKEN* token);
  EFI_STATUS Poll(INSTANCE* instance);

  bool OpenLink(INSTANCE* instance);
  void CloseLink(INSTANCE* instance);
  EFI_STATUS Begin(INSTANCE* instance, std::unique_ptr<TRANSFER> transfer, const EFI_MTFTP4_TOKEN* request);
  EFI_STATUS Wait(INSTANCE* instance, TRANSFER* transfer);
  void EndWait(INSTANCE* instance);
  void Leave(INSTANCE* instance);
  bool Passes(INSTANCE* instance, UINT16 sourcePort, const UINT8* packet, size_t length);
  void Complete(INSTANCE* instance);
  bool Pump(INSTANCE* instance);
  bool PumpOnce(INSTANCE* instance);
  void Handle(INSTANCE* instance, const UINT8* ip, size_t length);
  void HandleData(INSTANCE* instance, UINT16 sourcePort, const UINT8* packet, size_t length);
  void HandleOack(INSTANCE* instance, UINT16 sourcePort, const UINT8* packet, size_t length);
  void Finish(INSTANCE* instance, EFI_STATUS status);
  void SendRaw(INSTANCE* instance, UINT16 destinationPort, const std::vector<UINT8>& payload);
  // An acknowledgement of block; progress (a new block or the options) restarts the wait and its tries.
  void SendAck(INSTANCE* instance, UINT16 block, bool progress = true);
  void SendError(INSTANCE* instance, UINT16 destinationPort, UINT16 code, const char* message);
  void CheckTimeout(INSTANCE* instance);
  static void Receive(VOID* context, const UINT8* frame, size_t length);
  static VOID EFIAPI OnPumpTimer(EFI_EVENT event, VOID* context);

  NetworkController& controller_;
  FrameSender sender_;
  UINT16 nextPort_ = FirstLocalPort;
  UINT16 nextId_ = 1;
  UINT64 sent_ = 0;
  UINT64 retransmissions_ = 0;
  UINT64 calls_ = 0;
  UINT64 failAt_ = 0;
  EFI_STATUS failStatus_ = EFI_OUT_OF_RESOURCES;
  UINT64 refusals_ = 0;
};

// Instantiated in the service's own source, where its child record is complete.
extern template class ServiceWithChildren<Mtftp4Service, MTFTP4_INSTANCE, EFI_MTFTP4_PROTOCOL>;

}  // namespace host
