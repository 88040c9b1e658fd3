// The service the address-configuration fuzzers run on: one host platform for the run with a segment and our
// controller, Velinet's image started once, and helpers to connect the controller (a fresh service through
// the real creation path, which reads the stored configuration), read every Config2 item and the stored
// variable, and stop the service again, after which nothing may be left.
#pragma once

#include <vector>

#include "Fuzz/ChildService.h"
#include "Uefi/Ip4Config2.h"
#include "Velinet/Config2.h"
#include "Velinet/ConfigStore.h"

namespace fuzz {

inline constexpr const CHAR16* FuzzVariable = u"001122AABBCC";

class Config2Service {
 public:
  static Config2Service& Get() {
    static Config2Service* service = new Config2Service();
    return *service;
  }

  host::NetworkController& Nic() { return *nic_; }
  host::Segment& Lan() { return *lan_; }

  // Connects the controller; the service, or nullptr when creation failed.
  IPV4_SERVICE_CONTEXT* Connect() {
    (void)gBS->ConnectController(nic_->Handle(), nullptr, nullptr, TRUE);
    binding_ = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(
        Platform().Host().Protocols().Interface(nic_->Handle(), gEfiIp4ServiceBindingProtocolGuid));
    service_ = binding_ == nullptr ? nullptr : ServiceFromBinding(binding_);
    return service_;
  }
  void Disconnect() {
    if (service_ != nullptr) {
      ChildService::Check(gBS->DisconnectController(service_->MnpChild, driver_, nullptr) == EFI_SUCCESS,
                          "the service did not stop");
    }
    service_ = nullptr;
    binding_ = nullptr;
    Poll(2);
  }
  EFI_SERVICE_BINDING_PROTOCOL* Binding() { return binding_; }
  IPV4_SERVICE_CONTEXT* Service() { return service_; }
  EFI_IP4_CONFIG2_PROTOCOL* Config2() { return &service_->Config2.Config2Protocol; }

  void Poll(int periods) {
    for (int i = 0; i < periods; ++i) Platform().Host().Advance100ns(host::ManagedNetworkService::PollPeriod);
  }

  // Everything Config2 reports, item by item (status and bytes), and the stored variable.
  std::vector<std::vector<UINT8>> Snapshot() {
    std::vector<std::vector<UINT8>> items;
    for (UINT32 type = 0; type < Config2ItemCount; ++type) {
      UINTN size = 0;
      auto dataType = static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(type);
      EFI_STATUS status = Config2()->GetData(Config2(), dataType, &size, nullptr);
      std::vector<UINT8> bytes(size);
      if (status == EFI_BUFFER_TOO_SMALL) status = Config2()->GetData(Config2(), dataType, &size, bytes.data());
      if (EFI_ERROR(status)) bytes.clear();
      if (type == Ip4Config2DataTypeInterfaceInfo && bytes.size() >= sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
        // The route table pointer points into this very buffer.
        reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(bytes.data())->RouteTable = nullptr;
      }
      bytes.push_back(static_cast<UINT8>(status));
      items.push_back(bytes);
    }
    items.push_back(Variable());
    return items;
  }
  static std::vector<UINT8> Variable(UINT32* attributes = nullptr) {
    UINTN size = 0;
    UINT32 attrs = 0;
    auto* guid = const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid);
    auto* name = const_cast<CHAR16*>(FuzzVariable);
    if (gRT->GetVariable(name, guid, &attrs, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<UINT8> bytes(size);
    if (EFI_ERROR(gRT->GetVariable(name, guid, &attrs, &size, bytes.data()))) return {};
    if (attributes != nullptr) *attributes = attrs;
    return bytes;
  }
  static void DeleteVariable() {
    (void)gRT->SetVariable(const_cast<CHAR16*>(FuzzVariable), const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid), 0,
                           0, nullptr);
  }

 private:
  Config2Service() {
    FuzzPlatform& platform = Platform();
    host::Network& network = host::Network::Of(platform.Host());
    lan_ = &network.AddSegment();
    nic_ = &network.AddController(*lan_, {.Mac = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}});
    host::IMAGE_OPTIONS options;
    options.Entry = VelinetEntry;
    options.Name = "Velinet";
    options.Driver = true;
    driver_ = platform.Host().Images().Create(options);
    ChildService::Check(platform.Host().StartImage(driver_) == EFI_SUCCESS, "Velinet did not start");
  }

  host::Segment* lan_ = nullptr;
  host::NetworkController* nic_ = nullptr;
  EFI_HANDLE driver_ = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL* binding_ = nullptr;
  IPV4_SERVICE_CONTEXT* service_ = nullptr;
};

}  // namespace fuzz
