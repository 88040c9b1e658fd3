// An IPsec service of the host platform (EFI_IPSEC2_PROTOCOL) for tests of the IPv4 driver's security step.
// It does no cryptography: a test installs it after the driver and switches what ProcessExt does, so every
// path the driver takes with a real service is exercised.
//
// - PassThrough: nothing is done; the table and count are handed back unchanged.
// - Rebuild: the datagram's data is copied into buffers of the service (each byte XORed with a key, as a
//   decryption would change it) and handed back as a new table of two fragments with a recycle event; the
//   event's notification frees the buffers and is counted, so a test sees each rebuilt packet released.
// - RebuildWhole: as Rebuild, but the new data is a whole datagram (the header, in network order with its
//   options, before the payload) and the header given is zeroed: the driver reads the header anew.
// - RebuildEmpty: a new table with no fragment at all (and a recycle event), which no packet can be made of.
// - Fail: ProcessExt returns the configured status.
// DisabledFlag is the protocol's own field; SetDisabled sets it.
#pragma once

#include <list>
#include <vector>

#include "Platform/Host/Platform.h"
#include "Uefi/Ipsec.h"

namespace host {

enum class IPSEC_MODE { PassThrough, Rebuild, RebuildWhole, RebuildEmpty, Fail };

class IpsecService : public Component {
 public:
  explicit IpsecService(Platform& platform);
  ~IpsecService() override;

  void SetMode(IPSEC_MODE mode) { mode_ = mode; }
  void SetFailure(EFI_STATUS status) { failure_ = status; }
  void SetKey(UINT8 key) { key_ = key; }
  // Where a rebuilt table's first piece ends (0: at half the data, but never inside a whole datagram's
  // header).
  void SetSplit(UINT32 bytes) { split_ = bytes; }
  void SetDisabled(bool disabled) { protocol_.DisabledFlag = disabled ? TRUE : FALSE; }

  EFI_IPSEC2_PROTOCOL* Protocol() { return &protocol_; }
  EFI_HANDLE Handle() const { return handle_; }
  // ProcessExt calls in each direction, rebuilt packets handed out and those whose recycle event came.
  size_t Calls(EFI_IPSEC_TRAFFIC_DIR direction) const { return calls_[direction]; }
  size_t Rebuilt() const { return rebuilt_; }
  size_t Recycled() const { return recycled_; }
  size_t Outstanding() const { return rebuilds_.size(); }

 private:
  struct REBUILD {
    IpsecService* Service;
    std::vector<UINT8> Bytes;
    EFI_IPSEC_FRAGMENT_DATA Table[2];
    EFI_EVENT Recycle;
  };
  static EFI_STATUS EFIAPI ProcessExt(EFI_IPSEC2_PROTOCOL* This, EFI_HANDLE NicHandle, UINT8 IpVersion, VOID* IpHead,
                                      UINT8* LastHead, VOID** OptionsBuffer, UINT32* OptionsLength,
                                      EFI_IPSEC_FRAGMENT_DATA** FragmentTable, UINT32* FragmentCount,
                                      EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT* RecycleSignal);
  static EFI_STATUS EFIAPI Process(EFI_IPSEC2_PROTOCOL* This, EFI_HANDLE NicHandle, UINT8 IpVersion, VOID* IpHead,
                                   UINT8* LastHead, VOID* OptionsBuffer, UINT32 OptionsLength,
                                   EFI_IPSEC_FRAGMENT_DATA** FragmentTable, UINT32* FragmentCount,
                                   EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT* RecycleSignal);
  static VOID EFIAPI OnRecycle(EFI_EVENT event, VOID* context);

  Platform& platform_;
  EFI_IPSEC2_PROTOCOL protocol_ = {};
  EFI_HANDLE handle_ = nullptr;
  IPSEC_MODE mode_ = IPSEC_MODE::PassThrough;
  EFI_STATUS failure_ = EFI_ACCESS_DENIED;
  UINT8 key_ = 0;
  UINT32 split_ = 0;
  size_t calls_[2] = {};
  size_t rebuilt_ = 0;
  size_t recycled_ = 0;
  std::list<REBUILD> rebuilds_;
};

}  // namespace host
