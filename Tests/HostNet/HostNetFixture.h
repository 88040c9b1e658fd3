// The fixture of the host network's tests: a fresh platform with its network, and small users of the
// managed-network and ARP protocols whose completion events only queue a deferred call, as network drivers'
// events do, so a test sees when that work has run.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Host/Net/Network.h"
#include "Tests/Harness/PlatformTest.h"

namespace hostnet_test {

inline constexpr UINT16 IPV4 = 0x0800;
inline constexpr UINT16 ARP = 0x0806;

// The managed-network configuration an IPv4 driver asks for.
inline EFI_MANAGED_NETWORK_CONFIG_DATA Ipv4Config(bool promiscuous = false) {
  EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
  config.ProtocolTypeFilter = IPV4;
  config.EnableUnicastReceive = TRUE;
  config.EnableMulticastReceive = TRUE;
  config.EnableBroadcastReceive = TRUE;
  config.EnablePromiscuousReceive = promiscuous ? TRUE : FALSE;
  config.FlushQueuesOnReset = TRUE;
  return config;
}

inline EFI_IPv4_ADDRESS Ip(UINT8 a, UINT8 b, UINT8 c, UINT8 d) { return EFI_IPv4_ADDRESS{{a, b, c, d}}; }

inline host::MAC_ADDRESS Mac(const char* text) { return *host::ParseMac(text); }

// An event at TPL_NOTIFY that only queues a deferred call at TPL_CALLBACK; the deferred call counts its runs
// and remembers what its owner wants seen at that moment.
class DeferredEvent {
 public:
  DeferredEvent() {
    EXPECT_EQ(Boot()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnSignal, this, &event_), EFI_SUCCESS);
  }
  virtual ~DeferredEvent() { Boot()->CloseEvent(event_); }
  DeferredEvent(const DeferredEvent&) = delete;
  DeferredEvent& operator=(const DeferredEvent&) = delete;

  EFI_EVENT Event() const { return event_; }
  int Runs() const { return runs_; }

 protected:
  virtual void OnDeferred() {}

 private:
  static EFI_BOOT_SERVICES* Boot() { return host::Platform::Current().BootServices(); }
  static VOID EFIAPI OnSignal(EFI_EVENT, VOID* context) {
    host::Platform::Current().FindComponent<host::DpcService>()->Queue(TPL_CALLBACK, &OnDeferredCall, context);
  }
  static VOID EFIAPI OnDeferredCall(VOID* context) {
    auto* self = static_cast<DeferredEvent*>(context);
    ++self->runs_;
    self->OnDeferred();
  }

  EFI_EVENT event_ = nullptr;
  int runs_ = 0;
};

// A managed-network completion token; its deferred call records the token's status.
class Completion : public DeferredEvent {
 public:
  Completion() { Token.Event = Event(); }
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  EFI_STATUS Seen = EFI_NOT_READY;  // the token's status when the deferred call ran

 protected:
  void OnDeferred() override { Seen = Token.Status; }
};

// An ARP resolution: the event, the buffer ARP writes, and what the buffer held when the deferred call ran.
class Resolution : public DeferredEvent {
 public:
  EFI_MAC_ADDRESS Buffer = {};
  std::optional<host::MAC_ADDRESS> Seen;

 protected:
  void OnDeferred() override { Seen = host::MacFrom(Buffer); }
};

// A frame a receiver took, copied before it was recycled.
struct TAKEN {
  std::vector<UINT8> Payload;
  UINT16 ProtocolType;
  BOOLEAN Broadcast;
  BOOLEAN Multicast;
  BOOLEAN Promiscuous;
};

// A user that keeps one receive posted and re-posts it from its deferred call after each frame, as an IPv4
// link does; every frame is copied, then recycled at once.
class Receiver : public DeferredEvent {
 public:
  explicit Receiver(EFI_MANAGED_NETWORK_PROTOCOL* mnp) : mnp_(mnp) {
    token_.Event = Event();
    EXPECT_EQ(mnp_->Receive(mnp_, &token_), EFI_SUCCESS);
  }
  ~Receiver() override { mnp_->Cancel(mnp_, &token_); }

  std::vector<TAKEN> Taken;

 protected:
  void OnDeferred() override {
    EFI_MANAGED_NETWORK_RECEIVE_DATA* data = token_.Packet.RxData;
    if (token_.Status != EFI_SUCCESS || data == nullptr) return;
    const UINT8* bytes = static_cast<const UINT8*>(data->PacketData);
    Taken.push_back(TAKEN{std::vector<UINT8>(bytes, bytes + data->DataLength), data->ProtocolType,
                          data->BroadcastFlag, data->MulticastFlag, data->PromiscuousFlag});
    host::Platform::Current().BootServices()->SignalEvent(data->RecycleEvent);
    token_.Packet.RxData = nullptr;
    EXPECT_EQ(mnp_->Receive(mnp_, &token_), EFI_SUCCESS);
  }

 private:
  EFI_MANAGED_NETWORK_PROTOCOL* mnp_;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN token_ = {};
};

// A transmission: its data, one fragment, and the completion.
class Sending : public Completion {
 public:
  Sending(const host::MAC_ADDRESS& destination, std::vector<UINT8> payload, UINT16 type = IPV4)
      : destination_(host::EfiMac(destination)), payload_(std::move(payload)) {
    data_.DestinationAddress = &destination_;
    data_.ProtocolType = type;
    data_.DataLength = static_cast<UINT32>(payload_.size());
    data_.FragmentCount = 1;
    data_.FragmentTable[0].FragmentLength = static_cast<UINT32>(payload_.size());
    data_.FragmentTable[0].FragmentBuffer = payload_.data();
    Token.Packet.TxData = &data_;
  }
  EFI_MANAGED_NETWORK_TRANSMIT_DATA& Data() { return data_; }

 private:
  EFI_MAC_ADDRESS destination_;
  std::vector<UINT8> payload_;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA data_ = {};
};

inline std::vector<UINT8> Payload(size_t length, UINT8 first) {
  std::vector<UINT8> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<UINT8>(first + i);
  return bytes;
}

class HostNetTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    network_ = &host::Network::Of(Host());
  }

  host::Network& Net() { return *network_; }

  // One poll period: every managed network delivers its ring and completes its transmissions, and the
  // deferred calls run.
  void Poll(int periods = 1) { Host().Advance100ns(periods * host::ManagedNetworkService::PollPeriod); }

  // A child of a controller's managed network, configured when config is given.
  EFI_MANAGED_NETWORK_PROTOCOL* MnpChild(host::NetworkController& controller,
                                         const std::optional<EFI_MANAGED_NETWORK_CONFIG_DATA>& config,
                                         EFI_HANDLE* handle = nullptr) {
    return Child<EFI_MANAGED_NETWORK_PROTOCOL>(controller.Mnp().Binding(), gEfiManagedNetworkProtocolGuid, [&](auto* mnp) {
      if (config) {
        EFI_MANAGED_NETWORK_CONFIG_DATA copy = *config;
        EXPECT_EQ(mnp->Configure(mnp, &copy), EFI_SUCCESS);
      }
    }, handle);
  }

  // A child of a controller's ARP service, configured for the IPv4 station address unless it is nullopt.
  EFI_ARP_PROTOCOL* ArpChild(host::NetworkController& controller, std::optional<EFI_IPv4_ADDRESS> station,
                             EFI_HANDLE* handle = nullptr) {
    return Child<EFI_ARP_PROTOCOL>(controller.Arp().Binding(), gEfiArpProtocolGuid, [&](auto* arp) {
      if (!station) return;
      stations_.push_back(*station);
      EFI_ARP_CONFIG_DATA config = {};
      config.SwAddressType = IPV4;
      config.SwAddressLength = 4;
      config.StationAddress = &stations_.back();  // kept alive by the fixture
      EXPECT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
    }, handle);
  }

  // Records every frame the segment carries.
  std::vector<host::FRAME>& Watch(host::Segment& segment) {
    segment.AddTap([this](const host::FRAME& frame) { wire_.push_back(frame); });
    return wire_;
  }

 private:
  template <class PROTOCOL, class SETUP>
  PROTOCOL* Child(EFI_SERVICE_BINDING_PROTOCOL* binding, const EFI_GUID& guid, SETUP setup, EFI_HANDLE* handle) {
    EFI_HANDLE child = nullptr;
    EXPECT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
    VOID* interface = nullptr;
    EXPECT_EQ(BootServices()->HandleProtocol(child, const_cast<EFI_GUID*>(&guid), &interface), EFI_SUCCESS);
    auto* protocol = static_cast<PROTOCOL*>(interface);
    if (protocol != nullptr) setup(protocol);
    if (handle != nullptr) *handle = child;
    return protocol;
  }

  host::Network* network_ = nullptr;
  std::deque<EFI_IPv4_ADDRESS> stations_;
  std::vector<host::FRAME> wire_;
};

// The suites of one of the platform's own services against a scripted server: a segment with the station's
// controller on it, SERVICE installed on that controller, and a SERVER at serverIp on the segment.
template <class SERVICE, class SERVER>
class ServiceTest : public host::PlatformTest {
 protected:
  explicit ServiceTest(UINT32 serverIp) : serverIp_(serverIp) {}

  void SetUp() override {
    host::PlatformTest::SetUp();
    network_ = &host::Network::Of(Host());
    lan_ = &network_->AddSegment();
    nic_ = &network_->AddController(*lan_, {.Mac = Mac("00:11:22:aa:bb:cc")});
    service_ = std::make_unique<SERVICE>(Host(), *nic_);
    ASSERT_EQ(service_->Install(), EFI_SUCCESS);
    NewServer();
  }
  void TearDown() override {
    server_.reset();
    service_.reset();
    host::PlatformTest::TearDown();
  }

  // A fresh server in place of the one on the segment, its script back to the defaults.
  void NewServer() { server_ = std::make_unique<SERVER>(Host(), *lan_, Mac("00:11:22:33:44:55"), serverIp_); }

  // A child of the service through its binding, with its handle in *handle when handle is given.
  template <class PROTOCOL>
  PROTOCOL* CreateChild(const EFI_GUID& guid, EFI_HANDLE* handle) {
    EFI_HANDLE child = nullptr;
    EXPECT_EQ(service_->Binding()->CreateChild(service_->Binding(), &child), EFI_SUCCESS);
    if (handle != nullptr) *handle = child;
    return static_cast<PROTOCOL*>(Host().Protocols().Interface(child, guid));
  }
  void Destroy(EFI_HANDLE handle) {
    EXPECT_EQ(service_->Binding()->DestroyChild(service_->Binding(), handle), EFI_SUCCESS);
  }

  host::Network* network_ = nullptr;
  host::Segment* lan_ = nullptr;
  host::NetworkController* nic_ = nullptr;
  std::unique_ptr<SERVICE> service_;
  std::unique_ptr<SERVER> server_;

 private:
  UINT32 serverIp_;
};

}  // namespace hostnet_test
