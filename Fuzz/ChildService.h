// The service the child-operation fuzzers run on: one host platform for the run with a segment, our
// controller and a peer controller whose ARP answers for 10.0.0.2, and Velinet's image started once. Each
// input connects the controller (a fresh service with station 10.0.0.1/24), makes one child through the
// service binding, and at the end stops the service again, after which nothing may be left.
#pragma once

#include "Fuzz/FuzzPlatform.h"
#include "Net/ServiceChild.h"
#include "Platform/Host/Net/Network.h"
#include "Tests/Velinet/ChildSetup.h"
#include "Uefi/Arp.h"
#include "Velinet/Entry.h"
#include "Velinet/Service.h"

namespace fuzz {

inline constexpr UINT32 FuzzStation = 0x0a000001;  // 10.0.0.1
inline constexpr UINT32 FuzzMask = 0xffffff00;
inline constexpr UINT32 FuzzPeer = 0x0a000002;     // answers ARP

class ChildService {
 public:
  static ChildService& Get() {
    static ChildService* service = new ChildService();
    return *service;
  }

  // A fresh service with its station address, and one unconfigured child on it.
  void Begin() {
    poolBefore_ = Platform().LivePool();
    Check(gBS->ConnectController(nic_->Handle(), nullptr, nullptr, TRUE) == EFI_SUCCESS, "no service");
    binding_ = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(
        Platform().Host().Protocols().Interface(nic_->Handle(), gEfiIp4ServiceBindingProtocolGuid));
    Check(binding_ != nullptr, "no service binding");
    service_ = ServiceFromBinding(binding_);
    Check(velinet_test::SetStationAddress(service_, FuzzStation, FuzzMask) == EFI_SUCCESS, "no station address");
    childHandle_ = nullptr;
    Check(binding_->CreateChild(binding_, &childHandle_) == EFI_SUCCESS, "no child");
    ip4_ = &velinet_test::ChildRecord(childHandle_)->Ip4Protocol;
  }

  // The child destroyed, the service stopped, and nothing of either left.
  void End() {
    Check(binding_->DestroyChild(binding_, childHandle_) == EFI_SUCCESS, "the child was not destroyed");
    Check(gBS->DisconnectController(service_->MnpChild, driver_, nullptr) == EFI_SUCCESS, "the service did not stop");
    Poll(2);
    Platform().CheckClean(poolBefore_);
  }

  void Poll(int periods) {
    for (int i = 0; i < periods; ++i) Platform().Host().Advance100ns(host::ManagedNetworkService::PollPeriod);
  }

  EFI_IP4_PROTOCOL* Ip4() { return ip4_; }
  IPV4_CHILD* Child() { return RecordOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4_); }
  IPV4_SERVICE_CONTEXT* Service() { return service_; }

  static void Check(bool condition, const char* what) {
    if (!condition) FuzzPlatform::Fail(what);
  }

 private:
  ChildService() {
    FuzzPlatform& platform = Platform();
    host::Network& network = host::Network::Of(platform.Host());
    host::Segment& lan = network.AddSegment();
    nic_ = &network.AddController(lan, {.Mac = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}});
    host::NetworkController& peer = network.AddController(lan, {.Mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
    host::IMAGE_OPTIONS options;
    options.Entry = VelinetEntry;
    options.Name = "Velinet";
    options.Driver = true;
    driver_ = platform.Host().Images().Create(options);
    Check(platform.Host().StartImage(driver_) == EFI_SUCCESS, "Velinet did not start");
    // The peer's ARP answers for its address for the whole run.
    EFI_HANDLE arpChild = nullptr;
    Check(NetCreateChild(peer.Handle(), platform.ImageHandle(), &gEfiArpServiceBindingProtocolGuid, &arpChild) ==
              EFI_SUCCESS,
          "no peer ARP");
    EFI_ARP_PROTOCOL* arp = nullptr;
    Check(gBS->HandleProtocol(arpChild, const_cast<EFI_GUID*>(&gEfiArpProtocolGuid), reinterpret_cast<VOID**>(&arp)) ==
              EFI_SUCCESS,
          "no peer ARP protocol");
    static UINT32 peerAddress = SwapBytes32(FuzzPeer);
    EFI_ARP_CONFIG_DATA config = {};
    config.SwAddressType = host::ETHERTYPE_IPV4;
    config.SwAddressLength = 4;
    config.StationAddress = &peerAddress;
    Check(arp->Configure(arp, &config) == EFI_SUCCESS, "peer ARP not configured");
  }

  host::NetworkController* nic_ = nullptr;
  EFI_HANDLE driver_ = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL* binding_ = nullptr;
  IPV4_SERVICE_CONTEXT* service_ = nullptr;
  EFI_HANDLE childHandle_ = nullptr;
  EFI_IP4_PROTOCOL* ip4_ = nullptr;
  size_t poolBefore_ = 0;
};

// Reads the input a byte (or a value) at a time; past its end every read is 0.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return position_ >= size_; }
  UINT8 Byte() { return position_ < size_ ? data_[position_++] : 0; }
  UINT16 Word() { return static_cast<UINT16>(Byte() | Byte() << 8); }
  UINT32 Long() { return static_cast<UINT32>(Word()) | static_cast<UINT32>(Word()) << 16; }
  // One of a few interesting addresses, or any address.
  UINT32 Address() {
    static const UINT32 picks[] = {0x0a000001, 0x0a000002, 0x0a0000ff, 0xffffffff, 0x00000000, 0xe0000001,
                                   0xef010203, 0x0a0000fe, 0x0a010101, 0x7f000001, 0xc0a80001, 0xffffff00};
    UINT8 pick = Byte();
    return pick < sizeof(picks) / sizeof(picks[0]) * 16 ? picks[pick % (sizeof(picks) / sizeof(picks[0]))] : Long();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

inline EFI_IPv4_ADDRESS NetworkAddress(UINT32 hostOrder) {
  EFI_IPv4_ADDRESS address;
  WriteUnaligned32(&address, SwapBytes32(hostOrder));
  return address;
}

}  // namespace fuzz
